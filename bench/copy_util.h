// Pieces the archive-copy benchmarks share: an archive of incompressible data, a timed step and
// the size of a folder.
#pragma once

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/process.h"
#include "restic/restic.h"

namespace qv::bench {

inline int64_t folderBytes(const std::string& dir) {
  int64_t n = 0;
  std::error_code ec;
  for (auto& e : std::filesystem::recursive_directory_iterator(dir, ec)) {
    if (e.is_regular_file(ec)) n += static_cast<int64_t>(e.file_size(ec));
  }
  return n;
}

// Runs one step and prints its time, and the rate over `mb` when that is above 0; false (with
// the error on stderr) when it fails.
inline bool timed(const char* what, double mb, const std::function<Result<void>()>& work) {
  const auto t0 = std::chrono::steady_clock::now();
  auto r = work();
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (!r) {
    std::fprintf(stderr, "%s failed: %s\n", what, r.error().text().c_str());
    return false;
  }
  if (mb > 0) {
    std::printf("%-44s %7.1f s  %7.1f MB/s\n", what, s, mb / s);
  } else {
    std::printf("%-44s %7.1f s\n", what, s);
  }
  std::fflush(stdout);
  return true;
}

// A restic archive in root/archive holding one snapshot of about `mb` MB of random data in 16 MiB
// files (restic can neither compress nor deduplicate it); nothing when it cannot be made.
inline std::optional<restic::Repo> incompressibleArchive(const Context& ctx, const std::string& root, int64_t mb) {
  const std::string work = root + "/work";
  std::filesystem::create_directories(work + "/files");
  std::ifstream rnd("/dev/urandom", std::ios::binary);
  std::string buf(16 << 20, '\0');
  for (int64_t i = 0; i * 16 < mb; ++i) {
    rnd.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    std::ofstream(work + "/files/part" + std::to_string(i), std::ios::binary)
        .write(buf.data(), static_cast<std::streamsize>(buf.size()));
  }
  restic::Repo archive;
  archive.Bin = lookPath("restic");
  archive.Path = root + "/archive";
  archive.Password = "bench password";
  archive.CacheDir = root + "/cache";
  std::vector<std::string> warnings;
  if (archive.Bin.empty() || !archive.Init(ctx) || !archive.Backup(ctx, work, {"files"}, {}, {"qv:bench"}, warnings)) {
    return std::nullopt;
  }
  return archive;
}

}  // namespace qv::bench
