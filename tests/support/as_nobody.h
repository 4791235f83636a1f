// Runs a check in a child process that has dropped root, so that file permissions apply even
// when the tests run as root (as they do in CI). Returns the child's verdict.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <functional>

namespace qv::testing {

inline bool asUnprivileged(const std::function<bool()>& check) {
  if (::geteuid() != 0) return check();
  pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    ::_exit(check() ? 0 : 1);
  }
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace qv::testing
