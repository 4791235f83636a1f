/*
 * Makes room among the old logs of a working copy, then opens a new one named after the start
 * time, readable by its owner only, and hands it out in a pointer that closes it.
 */
#include "backup/logfile.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <vector>

#include <fmt/format.h>

#include "core/file.h"

namespace qv::backup {

Result<std::unique_ptr<std::FILE, int (*)(std::FILE*)>> LogFile(const std::string& dir, const Time& start) {
  using FilePtr = std::unique_ptr<std::FILE, int (*)(std::FILE*)>;
  const std::string logs = dir + "/logs";
  if (auto r = makeDirs(logs, 0700); !r) return fail(r.error());
  std::vector<std::string> names;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(logs, ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  // Leaves room for the new file: with 100 names the loop removes just the first, with 103 the
  // first four. The zero-padded, year-first names sort oldest first. A failed removal does not
  // stop the run.
  if (!ec && names.size() >= 100) {
    std::sort(names.begin(), names.end());
    for (size_t i = 0; i < names.size() - 99; ++i) std::filesystem::remove_all(logs + "/" + names[i], ec);
  }
  const Civil c = start.civil();
  const std::string path = logs + "/" + fmt::format("{:04d}-{:02d}-{:02d}_{:02d}-{:02d}-{:02d}.log", c.year, c.month,
                                                    c.day, c.hour, c.minute, c.second);
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return fail(osError("open", path, errno));
  std::FILE* f = ::fdopen(fd, "w+");
  // Until fdopen succeeds the descriptor has no other owner, so it is closed by hand here.
  if (f == nullptr) {
    ::close(fd);
    return fail(osError("open", path, errno));
  }
  return FilePtr(f, std::fclose);
}

}  // namespace qv::backup
