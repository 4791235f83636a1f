// Looks for secrets where they must never be: files of the data folder (config.json, the
// program's and the runs' logs), texts a test collected (events the page received, error
// texts), and the command lines of every process seen while it watched (/proc/*/cmdline, sampled
// on a thread of its own). Each hit names the place and the secret's first characters only.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace qv::testing {

class SecretScan {
 public:
  SecretScan() = default;
  ~SecretScan() { stopSampling(); }
  SecretScan(const SecretScan&) = delete;
  SecretScan& operator=(const SecretScan&) = delete;

  // A value that must appear nowhere; values under 6 characters would match by chance and are
  // refused.
  void addSecret(const std::string& value) {
    if (value.size() < 6) return;
    std::lock_guard lk(mu_);
    if (std::find(secrets_.begin(), secrets_.end(), value) == secrets_.end()) secrets_.push_back(value);
  }

  // Reads the command line of every process every few milliseconds until stopSampling.
  void startSampling() {
    if (sampler_.joinable()) return;
    stop_ = false;
    sampler_ = std::thread([this] {
      while (!stop_) {
        sampleOnce();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
  }
  void stopSampling() {
    stop_ = true;
    if (sampler_.joinable()) sampler_.join();
  }
  // How many distinct command lines the sampler saw (so a test knows it looked at all).
  size_t commandLinesSeen() {
    std::lock_guard lk(mu_);
    return seen_.size();
  }

  // A text the program produced: an event, an error, an answer.
  void checkText(const std::string& where, const std::string& text) {
    std::lock_guard lk(mu_);
    texts_.emplace_back(where, text);
  }

  // Every regular file under `dir`, except paths under one of `skip` (relative to dir).
  void checkTree(const std::string& dir, const std::vector<std::string>& skip) {
    namespace fs = std::filesystem;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      const std::string rel = fs::relative(it->path(), dir, ec).string();
      if (std::any_of(skip.begin(), skip.end(), [&](const std::string& s) { return rel == s || rel.starts_with(s + "/"); })) {
        if (it->is_directory(ec)) it.disable_recursion_pending();
        continue;
      }
      if (!it->is_regular_file(ec)) continue;
      std::ifstream f(it->path(), std::ios::binary);
      std::stringstream ss;
      ss << f.rdbuf();
      checkText(it->path().string(), ss.str());
    }
  }

  std::vector<std::string> hits() {
    std::lock_guard lk(mu_);
    std::vector<std::string> out;
    auto match = [&](const std::string& where, const std::string& text) {
      for (const auto& s : secrets_) {
        if (text.find(s) != std::string::npos) out.push_back(where + " holds the secret " + s.substr(0, 3) + "…");
      }
    };
    for (const auto& [where, text] : texts_) match(where, text);
    for (const auto& cmd : seen_) {
      match("the command line of " + cmd.substr(0, cmd.find('\0')), cmd);
    }
    return out;
  }

 private:

  void sampleOnce() {
    DIR* d = ::opendir("/proc");
    if (d == nullptr) return;
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
      // Plain reads: a process may end while its file is read.
      const int fd = ::open((std::string("/proc/") + e->d_name + "/cmdline").c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) continue;
      std::string cmd;
      char buf[4096];
      for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) cmd.append(buf, static_cast<size_t>(n));
      ::close(fd);
      if (cmd.empty()) continue;
      std::lock_guard lk(mu_);
      seen_.insert(std::move(cmd));
    }
    ::closedir(d);
  }

  std::mutex mu_;
  std::vector<std::string> secrets_;
  std::vector<std::pair<std::string, std::string>> texts_;
  std::set<std::string> seen_;
  std::atomic<bool> stop_{false};
  std::thread sampler_;
};

}  // namespace qv::testing
