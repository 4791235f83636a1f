// Pieces the benchmarks share: measuring a piece of work in a child process, running a shell
// pipeline, a quiet reporter and the generated site.
#pragma once

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>

#include "backup/backup.h"
#include "core/file.h"

namespace qv::bench {

namespace fs = std::filesystem;

struct Figures {
  double seconds = 0;
  long peakKiB = 0;
  double cpuSeconds = 0;  // user and system time of the process and the children it waited for
  bool ok = false;
};

// Runs `work` in a child process and measures it there, so each figure has its own peak memory.
inline Figures measure(const std::function<bool()>& work) {
  std::fflush(stdout);  // the child must not print the parent's pending output again
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(work() ? 0 : 1);
  int status = 0;
  rusage ru{};
  ::wait4(pid, &status, 0, &ru);
  Figures f;
  f.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  f.peakKiB = ru.ru_maxrss;
  f.cpuSeconds = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
                 static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
  f.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return f;
}

inline bool shell(const std::string& cmd) {
  pid_t pid = ::fork();
  if (pid == 0) {
    ::execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

class Quiet : public backup::Reporter {
 public:
  void Log(backup::LogLevel level, const std::string& text) override {
    if (level == backup::LogLevel::Warn || level == backup::LogLevel::Error) {
      std::fprintf(stderr, "  %s %s\n", std::string(qv::json::nameOf(level)).c_str(), text.c_str());
    }
  }
  void Report(const backup::Progress&) override {}
};

// About 20,000 files in 200 folders, 200 MB: mostly small text-like files, some large random ones.
inline int64_t generateSite(const std::string& root, uid_t uid, gid_t gid) {
  int64_t total = 0;
  std::string buf;
  uint64_t x = 88172645463325252ull;
  auto next = [&] {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return x;
  };
  for (int i = 0; i < 20000; ++i) {
    const std::string dir = root + "/d" + std::to_string(i % 200) + "/s" + std::to_string(i % 7);
    fs::create_directories(dir);
    size_t size = 1024 + next() % 12000;
    if (i % 100 == 0) size = 200'000 + next() % 320'000;
    buf.resize(size);
    const bool random = i % 2 == 0;
    for (size_t k = 0; k < size; k += 8) {
      const uint64_t v = random ? next() : 0x2020657475726f71ull + (k / 64);
      std::memcpy(buf.data() + k, &v, std::min<size_t>(8, size - k));
    }
    const std::string path = dir + "/file" + std::to_string(i) + (i % 3 ? ".php" : ".jpg");
    (void)writeFileAtomic(path, buf, 0644);
    total += static_cast<int64_t>(size);
  }
  for (auto& e : fs::recursive_directory_iterator(root)) (void)!::lchown(e.path().c_str(), uid, gid);
  (void)!::lchown(root.c_str(), uid, gid);
  return total;
}

inline void row(const char* what, const Figures& f) {
  std::printf("%-40s %8.2f s %10ld KiB %8.2f s %s\n", what, f.seconds, f.peakKiB, f.cpuSeconds, f.ok ? "" : "(FAILED)");
}

}  // namespace qv::bench
