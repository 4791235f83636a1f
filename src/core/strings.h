// Small text helpers shared by the modules.
#pragma once

#include <string_view>
#include <vector>

namespace qv {

// The pieces of `s` between the separators, empty pieces included ("a,,b" gives three).
inline std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    const auto i = s.find(sep, start);
    out.push_back(s.substr(start, i == std::string_view::npos ? std::string_view::npos : i - start));
    if (i == std::string_view::npos) return out;
    start = i + 1;
  }
}

}  // namespace qv
