// Bridge benchmark: `quorvel --serve` on a fresh data folder, one page connection over the
// loopback WebSocket. Measures the round trip of single calls (each runs on a thread of its own
// in the backend), the rate of many calls in flight at once, and the backend's peak memory.
// Usage: bench_bridge <quorvel program>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/json.h"
#include "support/serve_process.h"
#include "support/temp_dir.h"
#include "support/ws_client.h"

using namespace qv;
using Clock = std::chrono::steady_clock;

namespace {

std::string peakRss(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.starts_with("VmHWM:")) return line.substr(6);
  }
  return "?";
}

int threadCount(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.starts_with("Threads:")) return std::atoi(line.c_str() + 8);
  }
  return 0;
}

std::string callText(int id) {
  return R"({"id":)" + std::to_string(id) + R"(,"service":"AppService","method":"Info","args":[]})";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: bench_bridge <quorvel program>\n");
    return 2;
  }
  const std::string program = std::filesystem::absolute(argv[1]).string();
  qv::testing::TempDir dir;
  qv::testing::ServeProcess serve(program, {}, {{"BACKUP_DATA_DIR", dir / "data"}, {"BACKUP_SECRETS", "file"}},
                                  dir.path());
  if (serve.port() == 0) {
    std::fprintf(stderr, "the backend did not start: %s\n", serve.line().c_str());
    return 1;
  }
  qv::testing::WsClient ws;
  const std::string self = "127.0.0.1:" + std::to_string(serve.port());
  if (ws.open(serve.port(), "/bridge", self, "http://" + self) != 101) return 1;
  ws.sendText(R"({"token":")" + serve.token() + R"("})");

  // Round trips, one call at a time.
  const int single = 2000;
  std::vector<double> micros;
  micros.reserve(single);
  for (int i = 0; i < single; ++i) {
    const auto t0 = Clock::now();
    ws.sendText(callText(i));
    auto f = ws.read();
    if (!f) return 1;
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  std::sort(micros.begin(), micros.end());
  std::printf("single calls (AppService.Info), %d round trips: p50 %.0f us, p99 %.0f us, max %.0f us\n", single,
              micros[single / 2], micros[single * 99 / 100], micros.back());

  // Many calls in flight: send a burst, then read every answer.
  int mostThreads = 0;
  for (int burst : {100, 1000, 15000}) {
    const auto t0 = Clock::now();
    for (int i = 0; i < burst; ++i) ws.sendText(callText(100000 + i));
    mostThreads = std::max(mostThreads, threadCount(serve.pid()));
    for (int i = 0; i < burst; ++i) {
      if (!ws.read(std::chrono::milliseconds(30000))) return 1;
      if (i % 500 == 0) mostThreads = std::max(mostThreads, threadCount(serve.pid()));
    }
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    std::printf("burst of %d calls in flight: %.3f s, %.0f calls/s, all answered\n", burst, s, burst / s);
  }
  std::printf("backend threads at most (sampled): %d\n", mostThreads);
  std::printf("backend peak resident memory:%s\n", peakRss(serve.pid()).c_str());
  return 0;
}
