// Replacing the running program with a verified new build and starting it, with a way back.
//
// The restart (startSwap, in the running program): the current file gets a second name beside it
// (a hard link, ".~qvprev-<12 hex>"), the staged file is renamed over the program's name and the
// folder synced; then the swap process starts: the previous file, in swap mode, in a session of
// its own (setsid), with a pidfd of this process as descriptor 3 and no other descriptors besides
// standard input, output and error. The caller then quits. Any failure before the swap process
// runs renames the previous file back and is returned; this process runs on.
//
// The swap process (runSwapIfAsked, at the very start of main): waits on the pidfd until the old
// process has ended, then starts the new build with the old arguments minus "--hidden", the same
// environment, output and error, in a process group of its own, and a readiness pipe whose write
// end the new build finds through QUORVEL_READY_FD (signalReady). One byte on it within 60 s is
// success: the previous file is deleted. An exec failure, an exit, or silence for 60 s is failure:
// the new build's group is killed, the previous file renamed back and the folder synced, a record
// of the failure (kRestartFailedFile, 0600) is left in the data folder, and the previous build is
// started again the same way (without a readiness pipe).
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"

namespace qv::platform {

// The record a failed start leaves in the data folder: {"version": <offered>, "error": <text>}.
inline constexpr const char* kRestartFailedFile = "update-failed.json";

struct SwapRequest {
  std::string ExePath;     // the program file to replace
  std::string StagedPath;  // the verified new file beside it; gone after the call either way
  std::vector<std::string> Args;  // this process's arguments after the program name
  std::string DataDir;     // where a failed start leaves its record
  std::string Version;     // the version being installed, for that record
};

// The restart up to the swap process's start; see above. On failure the program file is the
// previous one again and no staged or previous file is left.
Result<void> startSwap(const SwapRequest& req);

// When this process was started as the swap process: performs the swap and returns the exit
// status to end with. Otherwise nothing, at once. `readyWait` is the new build's time to say it
// is up.
std::optional<int> runSwapIfAsked(int argc, char** argv,
                                  std::chrono::milliseconds readyWait = std::chrono::seconds(60));

// Takes the readiness descriptor a swap process handed to this start, if any, out of the
// environment (so no child inherits it). Call early in main.
void takeReadyPipe();
// Tells the swap process that started this build that the window or bridge is up. Once; does
// nothing without a readiness descriptor.
void signalReady();

}  // namespace qv::platform
