// The site folder as the server lists it, the exclusion patterns, local names that every disk
// accepts, the scan of the working copy and manifest.tsv.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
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

// Names kept end to end in chunks that never move: a view of one stays valid while more are
// added, and a name costs its bytes instead of a string of its own.
class NameArena {
 public:
  using Ref = uint64_t;  // the chunk in the high 32 bits, the place in it in the low ones
  // Stores `a` and `b` one after the other; the reference points at `a`.
  Ref add(std::string_view a, std::string_view b = {});
  std::string_view view(Ref at, size_t len) const {
    return {chunks_[at >> 32].get() + (at & 0xffffffffu), len};
  }

 private:
  static constexpr size_t kChunk = 256 * 1024;
  std::vector<std::unique_ptr<char[]>> chunks_;
  size_t used_ = 0, room_ = 0;  // of the last chunk
};

// The listing of a site folder as the run keeps it: a compact record per item and its names in
// one arena. The local name is kept only when it differs from the server's.
class Listing {
 public:
  struct Item {
    int64_t size = 0;
    int64_t mtime = 0;
    NameArena::Ref at = 0;  // the path, the link target right after it
    uint32_t renamed = 0;   // 0: the local name is the path; else 1 + its place in locals_
    uint16_t pathLen = 0, linkLen = 0;
    uint32_t mode = 0;       // the value of the mode's octal digits
    uint8_t modeDigits = 0;  // how many there were; 0: none believed
    char type = 'f';
    bool doubtful = false;
  };
  // A path or link target longer than this is never stored (the listing keeps far shorter ones).
  static constexpr size_t kMaxName = 0xffff;

  // Keeps `e`, with its Local when that is set and differs from its Path. False (and nothing
  // kept) for a name longer than kMaxName.
  bool add(const Entry& e);

  size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  const Item& operator[](size_t i) const { return items_[i]; }
  std::string_view path(size_t i) const { return names_.view(items_[i].at, items_[i].pathLen); }
  std::string_view link(size_t i) const {
    return names_.view(items_[i].at + items_[i].pathLen, items_[i].linkLen);
  }
  std::string_view local(size_t i) const {
    const Item& it = items_[i];
    if (it.renamed == 0) return path(i);
    const Local& l = locals_[it.renamed - 1];
    return names_.view(l.at, l.len);
  }
  // The mode as listed ("" when it was not believed).
  std::string mode(size_t i) const;

  void setLocal(size_t i, std::string_view local);
  void sortByPath();
  // Drops the items for which `drop(i)` holds, keeping the order of the others.
  template <class F>
  void eraseIf(F drop) {
    size_t kept = 0;
    for (size_t i = 0; i < items_.size(); ++i) {
      if (!drop(i)) items_[kept++] = items_[i];
    }
    items_.resize(kept);
  }

 private:
  struct Local {
    NameArena::Ref at = 0;
    size_t len = 0;
  };
  std::vector<Item> items_;
  std::vector<Local> locals_;
  NameArena names_;
};

struct LocalInfo {
  bool dir = false;
  int64_t size = 0;
  int64_t mtime = 0;
};

// The items of the working copy, sorted by their "/"-separated relative path.
class LocalScan {
 public:
  struct Item {
    NameArena::Ref at = 0;
    uint32_t len = 0;
    bool dir = false;
    bool forgotten = false;  // no longer counted as held (see forget())
    int64_t size = 0;
    int64_t mtime = 0;
  };
  void add(std::string_view path, const LocalInfo& info);
  // Sorts the items once all are added; lookups need it.
  void sort();
  // The details of the item at `path`, or nullptr when there is none (or it was forgotten).
  const Item* find(std::string_view path) const;
  // Treats the item at `path` as absent from here on.
  void forget(std::string_view path);
  std::string_view path(const Item& it) const { return names_.view(it.at, it.len); }
  const std::vector<Item>& items() const { return items_; }

 private:
  Item* lookup(std::string_view path);
  std::vector<Item> items_;
  NameArena names_;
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
std::vector<Renamed> assignLocal(Listing& listing, bool foldCase, bool forWindows);

// The items that manifest.tsv at `path` records under another local name than their own, as local
// name -> server path, both in the file's quoted form (see quote()). A missing or unreadable
// manifest records none.
std::unordered_map<std::string, std::string> renamedInManifest(const std::string& path);

// Every item below `filesDir`, by "/"-separated relative path. Leftover temporary download files
// are deleted on the way.
Result<LocalScan> scanLocal(const std::string& filesDir);

// Writes the listing to `path` (through `path`.tmp), in the order of the server's paths, line by
// line as it goes rather than as one text.
Result<void> writeManifest(const std::string& path, const Listing& listing);

// The listing command for a site folder. A path of 4096 bytes or more is never printed: its
// record has the type "-", no details and the path's first kTooLongShown bytes, and a folder's
// contents below it are not listed.
std::string listCommand(std::string_view root);

}  // namespace qv::backup
