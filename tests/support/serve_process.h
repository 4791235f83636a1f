// Starts `quorvel --serve` as a child process and talks to it as a page would.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "core/json.h"
#include "support/run_program.h"
#include "support/spawned.h"
#include "support/ws_client.h"

namespace qv::testing {

// Starts the program with its output piped and blocks in the constructor until the first line
// arrives, from which it takes the port and the token. Each call then opens its own WebSocket,
// sends the token, then the request, and reads one frame back. If no matching line came, the port
// stays 0 and the token empty, so a test should check them before calling.
class ServeProcess {
 public:
  ServeProcess(const std::string& program, const std::vector<std::string>& args,
               const std::map<std::string, std::string>& env, const std::string& workDir)
      : proc_(program, withServe(args), env, workDir, true) {
    readAddress();
  }

  const std::string& line() const { return line_; }
  pid_t pid() const { return proc_.pid(); }
  int port() const { return port_; }
  const std::string& token() const { return token_; }

  // One call over a fresh page connection; the answer's JSON.
  json::Json call(const std::string& service, const std::string& method, json::Json args = json::Json::array()) {
    WsClient ws;
    const std::string self = "127.0.0.1:" + std::to_string(port_);
    // 101 is the HTTP status for an accepted WebSocket upgrade; a refusal, a missing answer and
    // unparsable JSON all come back as a null value.
    if (ws.open(port_, "/bridge", self, "http://" + self) != 101) return nullptr;
    ws.sendText(R"({"token":")" + token_ + R"("})");
    json::Json msg = {{"id", 1}, {"service", service}, {"method", method}, {"args", std::move(args)}};
    ws.sendText(json::dump(msg));
    auto f = ws.read();
    if (!f) return nullptr;
    auto j = json::parse(f->payload);
    return j ? *j : nullptr;
  }

  // Waits for the process to end; its exit status, or -1 when it did not end in time.
  int wait(std::chrono::milliseconds limit) { return proc_.wait(limit); }

 private:
  static std::vector<std::string> withServe(std::vector<std::string> args) {
    args.insert(args.begin(), "--serve");
    return args;
  }

  void readAddress() {
    std::string got;
    while (got.find('\n') == std::string::npos) {
      pollfd p{proc_.out(), POLLIN, 0};
      // The 20 seconds apply to each wait for more output, not to the whole line; a timeout or end
      // of output leaves line_ empty.
      if (poll(&p, 1, 20000) <= 0) return;
      char buf[256];
      ssize_t n = read(proc_.out(), buf, sizeof(buf));
      if (n <= 0) return;
      got.append(buf, size_t(n));
    }
    // Keeps the newline, which the pattern below requires, and drops whatever was read after it.
    line_ = got.substr(0, got.find('\n') + 1);
    std::smatch m;
    static const std::regex re(R"(^http://127\.0\.0\.1:(\d+)/#token=([0-9a-f]{64})\n$)");
    if (std::regex_match(line_, m, re)) {
      port_ = std::stoi(m[1]);
      token_ = m[2];
    }
  }

  Spawned proc_;
  std::string line_;
  int port_ = 0;
  std::string token_;
};

}  // namespace qv::testing
