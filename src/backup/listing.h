// The site folder as the server lists it, the exclusion patterns, local names that every disk
// accepts, the scan of the working copy and manifest.tsv.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/error.h"
#include "sshx/remote.h"

namespace qv::backup {

struct Entry {
  char Type = 'f';  // 'd' folder, 'f' regular file, 'l' symbolic link
  int64_t Size = 0;
  int64_t MTime = 0;  // whole seconds since 1970
  std::string Mode;   // octal, as listed
  std::string Link;
  std::string Path;   // relative to the site folder, "/"-separated
  std::string Local;  // the name in the working copy, "/"-separated
};

struct LocalInfo {
  bool dir = false;
  int64_t size = 0;
  int64_t mtime = 0;
};

struct Renamed {
  std::string remote;
  std::string local;
};

class Matcher {
 public:
  explicit Matcher(const std::vector<std::string>& lines);
  bool Excluded(std::string_view path, bool isDir) const;

 private:
  struct Pattern {
    std::string glob;
    bool anchored = false;
    bool dirOnly = false;
  };
  std::vector<Pattern> pats_;
};

// A token of the listing may be this long at most.
inline constexpr size_t kMaxListToken = 1 << 20;

// A listing may hold this many records at most. Each listed item costs memory until the run ends,
// so a server that never stops listing must not take all of it; real sites stay far below.
inline constexpr size_t kMaxListEntries = 3'000'000;

// Reads NUL-terminated records of six fields from the listing command's output; more than
// `maxEntries` records end it with an error.
Result<void> parseList(sshx::OutputReader& in, const std::function<void(Entry&&)>& onEntry,
                       size_t maxEntries = kMaxListEntries);

// Whether a listed path is safe to map into the working copy: relative, with no empty, "." or
// ".." component.
bool safeRemotePath(std::string_view path);

// The name a disk with Windows names can store for `name` (control characters, <>:"\|?* and bytes
// that are not UTF-8 become "_", a trailing dot or space gets "_" after it, a device name gets "_"
// before it); `name` itself when forWindows is false.
std::string safeName(std::string_view name, bool forWindows);
// Sorts by Path and fills Local: each name through safeName, and under foldCase a name that only
// letter case tells from an earlier one gets "~2", "~3"…. Returns the items whose own name had to
// change. The rules come from the disk of the working copy (platform::nameRulesFor).
std::vector<Renamed> assignLocal(std::vector<Entry>& entries, bool foldCase, bool forWindows);

// The items that manifest.tsv at `path` records under another local name than their own, as local
// name -> server path, both in the file's quoted form (see quote()). A missing or unreadable
// manifest records none.
std::unordered_map<std::string, std::string> renamedInManifest(const std::string& path);

// Every item below `filesDir`, keyed by "/"-separated relative path. Leftover temporary
// download files are deleted on the way.
Result<std::map<std::string, LocalInfo>> scanLocal(const std::string& filesDir);

Result<void> writeManifest(const std::string& path, const std::vector<Entry>& entries);

// The listing command for a site folder.
std::string listCommand(std::string_view root);

}  // namespace qv::backup
