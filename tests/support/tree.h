// A folder as a tree of names: every folder and every regular file with its content, by relative
// path, byte for byte; symbolic links are left out (a backup records them, it does not copy them).
#pragma once

#include <filesystem>
#include <map>
#include <string>

#include "core/file.h"

namespace qv::testing {

struct Tree {
  std::map<std::string, std::string> files;  // relative path → content
  std::map<std::string, bool> dirs;           // relative path → true
  bool operator==(const Tree&) const = default;
};

inline Tree treeOf(const std::string& root) {
  namespace fs = std::filesystem;
  Tree t;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const std::string rel = fs::relative(it->path(), root, ec).string();
    const auto st = it->symlink_status(ec);
    if (fs::is_directory(st)) {
      t.dirs[rel] = true;
    } else if (fs::is_regular_file(st)) {
      auto content = readFile(it->path().string());
      t.files[rel] = content ? *content : "(unreadable)";
    }
  }
  return t;
}

// The names of `a` and `b` that differ, for a failure message.
inline std::string treeDiff(const Tree& a, const Tree& b) {
  std::string out;
  for (const auto& [p, c] : a.files) {
    auto it = b.files.find(p);
    if (it == b.files.end()) out += "only in the first: " + p + "\n";
    else if (it->second != c) out += "different content: " + p + "\n";
  }
  for (const auto& [p, c] : b.files) {
    if (!a.files.contains(p)) out += "only in the second: " + p + "\n";
  }
  for (const auto& [p, d] : a.dirs) {
    if (!b.dirs.contains(p)) out += "folder only in the first: " + p + "\n";
  }
  for (const auto& [p, d] : b.dirs) {
    if (!a.dirs.contains(p)) out += "folder only in the second: " + p + "\n";
  }
  return out;
}

}  // namespace qv::testing
