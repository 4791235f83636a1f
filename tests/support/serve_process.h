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
#include "support/ws_client.h"

namespace qv::testing {

class ServeProcess {
 public:
  ServeProcess(const std::string& program, const std::vector<std::string>& args,
               const std::map<std::string, std::string>& env, const std::string& workDir) {
    std::vector<std::string> envStrings = environmentWith(env);
    std::vector<char*> envp = pointersTo(envStrings);
    std::vector<std::string> argStrings{program, "--serve"};
    argStrings.insert(argStrings.end(), args.begin(), args.end());
    std::vector<char*> argv = pointersTo(argStrings);

    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addchdir_np(&fa, workDir.c_str());
    if (posix_spawn(&pid_, program.c_str(), &fa, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    close(out[1]);
    out_ = out[0];
    readAddress();
  }
  ~ServeProcess() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) close(out_);
  }

  const std::string& line() const { return line_; }
  pid_t pid() const { return pid_; }
  int port() const { return port_; }
  const std::string& token() const { return token_; }

  // One call over a fresh page connection; the answer's JSON.
  json::Json call(const std::string& service, const std::string& method, json::Json args = json::Json::array()) {
    WsClient ws;
    const std::string self = "127.0.0.1:" + std::to_string(port_);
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
  int wait(std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return -1;
  }

 private:
  void readAddress() {
    std::string got;
    while (got.find('\n') == std::string::npos) {
      pollfd p{out_, POLLIN, 0};
      if (poll(&p, 1, 20000) <= 0) return;
      char buf[256];
      ssize_t n = read(out_, buf, sizeof(buf));
      if (n <= 0) return;
      got.append(buf, size_t(n));
    }
    line_ = got.substr(0, got.find('\n') + 1);
    std::smatch m;
    static const std::regex re(R"(^http://127\.0\.0\.1:(\d+)/#token=([0-9a-f]{64})\n$)");
    if (std::regex_match(line_, m, re)) {
      port_ = std::stoi(m[1]);
      token_ = m[2];
    }
  }

  pid_t pid_ = -1;
  int out_ = -1;
  std::string line_;
  int port_ = 0;
  std::string token_;
};

}  // namespace qv::testing
