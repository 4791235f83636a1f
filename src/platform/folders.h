// Well-known folders of the user. On Windows these are %AppData% and the profile folder; on
// Linux the XDG data folder and $HOME.
#pragma once

#include <string>

#include "core/error.h"

namespace qv::platform {

// The roaming application-data folder: $XDG_DATA_HOME, else ~/.local/share.
Result<std::string> appDataDir();
// The user's home folder: $HOME, else the password database.
Result<std::string> homeDir();
// The user's configuration folder: $XDG_CONFIG_HOME when it is absolute, else ~/.config.
Result<std::string> configDir();
// The user's downloads folder: XDG_DOWNLOAD_DIR of user-dirs.dirs, else ~/Downloads.
Result<std::string> downloadsDir();
// The operating system and architecture of this build, as "linux/amd64".
std::string osArch();

}  // namespace qv::platform
