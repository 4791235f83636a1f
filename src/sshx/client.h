// One SSH connection. A single I/O thread owns the libssh session and does every read and write
// on it; callers on other threads talk to it through channel handles, so a command's input and
// output flow at the same time without either one blocking the other.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "core/context.h"
#include "core/error.h"

struct ssh_session_struct;

namespace qv::sshx {

// The connection died under a command (reset, timed out, the server went away): commands on it
// fail with the catalog error "ssh.lost", which wraps this identity and libssh's own words.
inline const ErrorId ErrConnectionLost{"the connection to the server was lost"};
// Nothing came from the server for a command within the stall limit while we waited for it: the
// command is stopped and fails with the catalog error "ssh.stalled", which carries this identity.
inline const ErrorId ErrStalled{"the server stopped sending"};

// How long a command may keep us waiting without a byte before it counts as stalled.
inline constexpr std::chrono::milliseconds kDefaultStallLimit = std::chrono::minutes(3);
// The stall limit of sessions made from now on (0: none); the program's start sets it once.
void SetDefaultStallLimit(std::chrono::milliseconds limit);
std::chrono::milliseconds DefaultStallLimit();
// Takes the default from QUORVEL_STALL_SECONDS when it holds a whole number of seconds from 1 to
// 86400 (tests shorten the limit with it); anything else leaves the default as it is.
void StallLimitFromEnvironment();

// Standard error kept by a command's channel.
struct ErrCap {
  size_t bytes = 64 * 1024;  // the first this many bytes are kept
  bool stops = false;        // more than that stops the command, which fails with "ssh.errTooLarge"
};

// A remote command that ended with a non-zero status or a signal (payload of its error).
struct ExitError {
  int status = -1;     // -1 when it ended by a signal
  std::string signal;  // "KILL", "TERM", … when it ended by one
};

class Client;

// One session running a command or a subsystem. Not thread-safe itself: one caller thread uses it, the I/O thread serves it.
class Channel {
 public:
  ~Channel();
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Sends input; blocks while the input buffer is full. Fails once the command is gone.
  Result<void> write(const Context& ctx, std::string_view data);
  // No more input: the command sees end of file after what was written.
  void closeInput();
  // Up to `n` bytes of output; 0 at the end of the output. Blocks until data comes, the command
  // ends, or the server keeps it waiting past the stall limit.
  Result<size_t> read(char* buf, size_t n);
  // Reads and drops the rest of the output.
  void drain();
  // Sends the KILL signal and closes the session. Never waits for the I/O thread.
  void kill();
  // Waits for the command's end: its exit as an ExitError for a non-zero status or a
  // signal, the connection's error when it ended without one.
  Result<void> wait();
  // The first bytes of standard error (at most the cap given when the command started).
  std::string stderrText() const;
  // Changes this command's stall limit (0: none).
  void setStallLimit(std::chrono::milliseconds limit);
  struct State;

 private:
  friend class Client;
  Channel(std::shared_ptr<Client> client, std::shared_ptr<State> st)
      : client_(std::move(client)), st_(std::move(st)) {}
  std::shared_ptr<Client> client_;
  std::shared_ptr<State> st_;
};

class Client : public std::enable_shared_from_this<Client> {
 public:
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Runs `command` in a new session, with the session's stall limit. Output the caller has not
  // read yet waits on the server beyond a fixed buffer.
  Result<std::unique_ptr<Channel>> exec(const Context& ctx, const std::string& command, ErrCap errCap = {});
  // Opens the subsystem `name` ("sftp") in a new session. Its standard error goes to `errSink`
  // as it arrives, on the I/O thread, and is not kept. No stall limit: the peer of a subsystem
  // may stay quiet as long as its client has nothing to ask.
  Result<std::unique_ptr<Channel>> subsystem(const std::string& name, std::function<void(std::string_view)> errSink);

  // Sends a keep-alive request on the I/O thread.
  void sendKeepAlive();
  // Gives up the connection when sent data stays unacknowledged this long (0: never).
  void setUnansweredLimit(std::chrono::milliseconds limit);
  // The stall limit of the commands started from now on (0: none).
  void setStallLimit(std::chrono::milliseconds limit);
  // Closes the connection: every running command fails at once.
  void close();
  bool closed() const;

  // Takes over a session that is connected and authenticated, with its socket.
  static std::shared_ptr<Client> adopt(ssh_session_struct* session, int fd);

 private:
  friend class Channel;
  Client(ssh_session_struct* session, int fd);
  void loop(std::stop_token st);
  void wake();
  void post(std::function<void()> fn);
  void failAll(const Error& err);
  Result<std::unique_ptr<Channel>> start(const Context& ctx, std::shared_ptr<Channel::State> st);

  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::jthread io_;
};

}  // namespace qv::sshx
