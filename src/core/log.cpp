/*
 * Stamps a text with the current time and hands the finished line to stderr in one write, followed
 * by a flush.
 */
#include "core/log.h"

#include <cstdio>
#include <string>

#include <fmt/format.h>

#include "core/time.h"

namespace qv {

void logLine(std::string_view text) {
  const Civil c = Time::now().civil();
  std::string line = fmt::format("{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d} {}\n", c.year, c.month,
                                 c.day, c.hour, c.minute, c.second, text);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace qv
