// A real OpenSSH server for tests: sshd on 127.0.0.1 on a free port, with throwaway host keys,
// its own configuration and log, and a non-root user that logs in by password,
// keyboard-interactive or key. Tests start and stop it themselves.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "core/error.h"

namespace qv::peers {

class Sshd {
 public:
  static constexpr const char* kUser = "qvtest";
  static constexpr const char* kPassword = "Qv-test-pass-7";

  // Starts a server. Fails (never skips) when sshd cannot be started.
  static Result<std::unique_ptr<Sshd>> start();
  struct Options {
    std::vector<std::string> extraUsers;  // allowed to log in besides the test user
    // root may log in with the keys of rootKeysFile() (in the server's own folder; root's own
    // ~/.ssh is never read or written).
    bool rootLogin = false;
    bool sftp = true;  // false: no "sftp" subsystem, its requests are refused
  };
  static Result<std::unique_ptr<Sshd>> start(const Options& o);
  std::string rootKeysFile() const { return dir_ + "/root_authorized_keys"; }
  ~Sshd();
  Sshd(const Sshd&) = delete;
  Sshd& operator=(const Sshd&) = delete;

  const std::string& host() const { return host_; }
  int port() const { return port_; }
  // The test user's home folder; resetUser() empties its ~/.ssh.
  std::string userHome() const;
  void resetUser();
  // Writes `line` as the test user's only authorized key.
  Result<void> authorize(const std::string& line);
  // The PATH of the test user's sessions (after authorize; resetUser clears it), for shims.
  Result<void> setUserPath(const std::string& path);
  // Slows the server's tar to about 2.5 MB/s (a shim first on the user's PATH), so a transfer
  // on loopback lasts long enough to be watched, cut or cancelled mid-way.
  Result<void> throttleTar();

  // The host key's public file and its fingerprint as ssh-keygen prints it.
  std::string hostKeyPub() const { return dir_ + "/hostkey.pub"; }
  std::string hostKeyFingerprint() const;
  // Replaces the host key and restarts on the same port.
  Result<void> swapHostKey();
  // What sshd logged so far.
  std::string log() const;
  pid_t pid() const { return pid_; }

 private:
  Sshd() = default;
  Result<void> launch();
  void stop();

  Options opts_;
  std::string dir_;
  std::string host_ = "127.0.0.1";
  int port_ = 0;
  pid_t pid_ = -1;
};

// Runs a program (argument vector, no shell) and returns its exit status and standard output.
struct CommandResult {
  int status = -1;
  std::string out;
  std::string err;
};
CommandResult runCommand(const std::vector<std::string>& argv, const std::string& input = "");

}  // namespace qv::peers
