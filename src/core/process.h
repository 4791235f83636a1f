// Child processes: started from an argument vector (never through a shell) with an explicit
// environment, no standard input, no inherited descriptors, default signal handling, a signal
// for when this program dies (and, where asked, a keeper that drains their output after it),
// and a process group of their own that is killed as a whole when
// the caller's context is cancelled. Standard output and standard
// error are read at the same time on the calling thread, so neither pipe can fill up and stall
// the child.
#pragma once

#include <signal.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"

namespace qv {

struct Command {
  std::vector<std::string> Argv;  // Argv[0] is the program's path
  std::vector<std::string> Env;   // the child's whole environment, NAME=value
  std::string Dir;                // working folder; empty: ours
  // On cancel the group first gets SIGINT and this long to clean up (remove its locks, say)
  // before SIGKILL; zero kills at once.
  std::chrono::milliseconds Grace{0};
  // What the child gets when this program ends without stopping it (killed, say): SIGINT lets
  // it clean up as on a cancel, SIGKILL ends it at once; 0 lets it live on. The kernel sends it
  // when the thread that started the child ends, which runProcess outlives the child for.
  int ParentDeathSignal = SIGKILL;
  // A child that writes as it cleans up (restic says "cleaning up" before it removes its lock)
  // would die of SIGPIPE once this program is gone. With this set, a small keeper process
  // outlives the program and drains the child's output until the child closes it; a child that
  // is still there `Grace` after the program died has its group killed, as on a cancel (the
  // keeper gives up at the latest kKeeperLimit after). While the program lives, the keeper only
  // waits.
  bool KeepOutputDrained = false;
};

inline constexpr std::chrono::minutes kKeeperLimit{10};

// Called with each line of a stream, without its "\n" and without a "\r" before it.
using LineFn = std::function<void(std::string_view line)>;

struct ProcessOutcome {
  int Code = -1;           // exit status; -1 when the child ended by a signal
  int Signal = 0;          // the signal that ended it, or 0
  std::string StderrHead;  // the first kMaxStderrHead bytes of standard error
};

inline constexpr size_t kMaxLine = 16u << 20;          // longest standard output line
inline constexpr size_t kMaxStderrHead = 64u << 10;    // standard error kept for messages

// A standard output line longer than kMaxLine: the run fails with this error.
inline const ErrorId ErrLineTooLong{"output line longer than 16 MiB"};

// The payload of a child that ended with a non-zero status or by a signal.
struct ExitStatus {
  int Code = -1;  // -1 when ended by a signal
  int Signal = 0;
};
// "exit status 3" or "signal: killed", with an ExitStatus payload.
Error exitError(const ProcessOutcome& o);

// Runs the child to its end. `onOut` gets every standard output line, `onErr` (optional) every
// standard error line; both run on the calling thread. The outcome holds the exit status, also a
// non-zero one. Errors: a failure to start; the context's error when it was cancelled (the child's
// group is killed at once, or interrupted and killed after cmd.Grace); ErrLineTooLong when a standard output line exceeded kMaxLine (the rest
// of the output is read and dropped, the child is waited for). The pipes are given up at the
// latest 5 seconds after the child ended or the context fired, so a grandchild that keeps them
// open cannot stall the caller.
Result<ProcessOutcome> runProcess(const Context& ctx, const Command& cmd, const LineFn& onOut,
                                  const LineFn& onErr = {});

// Our own environment as NAME=value entries.
std::vector<std::string> currentEnvironment();
// `base` without the entries whose name `drop` accepts, then `add`; a later entry replaces an
// earlier one of the same name.
std::vector<std::string> mergeEnvironment(const std::vector<std::string>& base,
                                          const std::function<bool(std::string_view name)>& drop,
                                          const std::vector<std::string>& add);

// The full path of `name` found on $PATH (an executable regular file), or empty.
std::string lookPath(const std::string& name);

}  // namespace qv
