// The site folder as the server lists it, the exclusion patterns, local names that every disk
// accepts, the scan of the working copy and manifest.tsv.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "backup/backup.h"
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
  // The server gave a size, time or mode out of range: that field is 0 or empty, and a file is
  // fetched at every run, since nothing can show it unchanged.
  bool Doubtful = false;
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

// A token of the listing may be this long at most: the listing command never prints a longer
// one, so a server that does is lying and the listing stops.
inline constexpr size_t kMaxListToken = 1 << 20;

// A listing may hold this many records at most. Each listed item costs memory until the run ends,
// so a server that never stops listing must not take all of it; real sites stay far below.
inline constexpr size_t kMaxListEntries = 3'000'000;

// No path (or link target) the local system can use is longer: PATH_MAX without its NUL.
inline constexpr size_t kMaxLocalPath = 4095;

// Sizes above this and times outside [0, kMaxListTime] are not believed.
inline constexpr int64_t kMaxListSize = int64_t{1} << 62;
inline constexpr int64_t kMaxListTime = 253402300799;  // 9999-12-31 23:59:59 UTC

struct ListLimits {
  size_t maxEntries = kMaxListEntries;
  uint64_t maxBytes = kMaxListBytes;
  // A record whose path or link target is longer is left out and reported to `onTooLong`.
  size_t maxPath = kMaxLocalPath;
};

// How many characters of a path too long to keep name it in a warning.
inline constexpr size_t kTooLongShown = 80;

// Reads NUL-terminated records of six fields from the listing command's output. Records beyond
// `maxEntries`, bytes beyond `maxBytes` and a token beyond kMaxListToken end it with an error.
// A record too long for this computer reaches `onTooLong` with the first kTooLongShown bytes of
// its path (cut at a character's boundary) instead of `onEntry`; only those bytes are ever kept.
// Records of other types than d, f and l are dropped; a size, time or mode out of range makes
// the entry Doubtful.
Result<void> parseList(sshx::OutputReader& in, const std::function<void(Entry&&)>& onEntry,
                       const ListLimits& limits = {},
                       const std::function<void(std::string_view prefix)>& onTooLong = {});

// Whether a mode field is 1 to 6 octal digits.
bool octalMode(std::string_view mode);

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

// The listing command for a site folder. A path of 4096 bytes or more is never printed: its
// record has the type "-", no details and the path's first kTooLongShown bytes, and a folder's
// contents below it are not listed.
std::string listCommand(std::string_view root);

}  // namespace qv::backup
