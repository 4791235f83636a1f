// Single-instance guard: one running instance per application identifier and data folder.
// The first instance listens on a Unix socket in the user's runtime folder; a later start
// connects, hands over its arguments and ends. Only peers of the same user are heard.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "core/error.h"

namespace qv::shell {

class SingleInstance {
 public:
  using OnSecond = std::function<void(std::vector<std::string> args)>;

  // The instance owns the socket (and `lockFd`, when given); `onSecond` runs on the guard's own
  // thread for every later start.
  static Result<std::unique_ptr<SingleInstance>> listen(const std::string& socketPath, OnSecond onSecond,
                                                        int lockFd = -1);
  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

 private:
  SingleInstance(std::string path, int fd, int lockFd, OnSecond onSecond);
  void serve(std::stop_token st);

  std::string path_;
  int fd_ = -1;
  int lockFd_ = -1;
  int wake_[2] = {-1, -1};
  OnSecond onSecond_;
  std::jthread thread_;
};

// Where the socket for `appID` and `dataDir` lives: the user's runtime folder, a name made of
// the identifier and a digest of the data folder (instances with other data folders don't meet).
std::string socketPathFor(const std::string& appID, const std::string& dataDir);

// Whether an instance runs for the socket: it holds the lock for its whole life. Nothing is
// created when none runs.
bool instanceRunning(const std::string& socketPath);

// The outcome of trying to become the running instance.
struct HandedOver {};  // another instance runs and took the arguments
using Acquired = std::unique_ptr<SingleInstance>;

// Hands `args` to a running instance, or becomes the running instance. With `handOver` false a
// running instance is an error instead (ErrAlreadyRunning) and hears nothing.
inline const ErrorId ErrAlreadyRunning{"another instance is running with this data folder"};
Result<std::variant<HandedOver, Acquired>> acquire(const std::string& socketPath,
                                                    const std::vector<std::string>& args,
                                                    SingleInstance::OnSecond onSecond, bool handOver = true);

}  // namespace qv::shell
