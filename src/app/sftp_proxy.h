// The SFTP proxy mode: restic reaches a copy on one of the user's servers by starting this
// program as "quorvel sftp-proxy <serverID>". The process logs in as a backup run would (stored
// login, app key or key file, known_hosts), opens the server's "sftp" subsystem and pipes its own
// standard input and output to it. It writes nothing in the data folder.
#pragma once

#include <string>

namespace qv::app {

// 0 when the session ended normally; 1 after a failure, with one line "Quorvel: <text>" on
// standard error in the user's language.
int RunSFTPProxy(const std::string& serverID);

}  // namespace qv::app
