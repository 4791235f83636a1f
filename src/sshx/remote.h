// Running commands on a server: whole output (Run) or streamed (Stream), keep-alive probes,
// installing a public key, password logins and the shell quoting rule.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "core/context.h"
#include "core/error.h"
#include "core/ticker.h"
#include "sshx/client.h"
#include "sshx/dial.h"

namespace qv::sshx {

inline constexpr size_t kStderrCap = 64 * 1024;

// The single-quote rule for texts put into a remote command line.
std::string shq(std::string_view s);

// Output of a failed Run (payload of its error), for callers that want it.
struct CommandOutput {
  std::string out;
};

// What a Run keeps of a command's output. A command that prints more is stopped, and the Run
// fails with "ssh.outputTooLarge" or "ssh.errTooLarge".
struct RunCaps {
  size_t out = 2 * 1024 * 1024;  // standard output
  size_t err = kStderrCap;       // standard error
};

// Runs a short command and returns its standard output. A command that ends with a non-zero
// status or a signal gives an error whose text is its trimmed standard error, or the library's
// text when that is empty, with what it printed as CommandOutput. Any other end (the connection
// lost, the server stalled, a cap passed) is that error itself.
Result<std::string> Run(const Context& ctx, Client& client, const std::string& command, RunCaps caps = {});

// The command's standard output as the consumer reads it.
class OutputReader {
 public:
  virtual ~OutputReader() = default;
  // Up to n bytes; 0 at the end.
  virtual Result<size_t> read(char* buf, size_t n) = 0;
};

// Standard input for Stream: fills buf and returns the count, 0 at the end.
using InputReader = std::function<Result<size_t>(char* buf, size_t n)>;
using Consumer = std::function<Result<void>(OutputReader& out)>;

struct StreamOutcome {
  std::string stderrText;  // the first 64 KiB
  Result<void> result;
};

struct StreamOptions {
  // In place of the session's stall limit (0: none), for a command that may rightly stay silent
  // for long.
  std::optional<std::chrono::milliseconds> stallLimit{};
};

// Runs a command with its output handed to `consumer` as a stream, optionally feeding `input`
// as its standard input at the same time. Cancelling kills the remote command.
StreamOutcome Stream(const Context& ctx, Client& client, const std::string& command, InputReader input,
                     const Consumer& consumer, const StreamOptions& opts = {});

// The exit status carried by a Stream error, else -1.
int ExitStatus(const Error& err);

// Keep-alive probes every `interval` while the object lives. A connection whose probes go
// unanswered for three intervals is closed, so commands on it fail instead of hanging.
class KeepAlive {
 public:
  KeepAlive(std::shared_ptr<Client> client, std::chrono::milliseconds interval);
  ~KeepAlive();
  KeepAlive(const KeepAlive&) = delete;
  KeepAlive& operator=(const KeepAlive&) = delete;
  // Only the first call counts; afterwards the connection is never closed by this object.
  void stop();

 private:
  std::shared_ptr<Client> client_;
  Ticker ticker_;
};

// Adds `keyLine` to ~/.ssh/authorized_keys once (700 on the folder, 600 on the file).
Result<void> InstallPublicKey(const Context& ctx, Client& client, const std::string& keyLine);

// Password login, then keyboard-interactive answering every question with the password.
std::vector<AuthMethod> PasswordAuth(const std::string& password);

}  // namespace qv::sshx
