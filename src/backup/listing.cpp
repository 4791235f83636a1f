/*
 * Turns a server's file listing into a compact table, chooses local names for its items, scans the
 * local copy and saves the manifest. listCommand makes find print records of six NUL-ended fields,
 * and parseList reads exactly that format. Listing keeps the entries, with their names packed into
 * a NameArena. assignLocal sorts the listing and sets the local names; writeManifest saves them,
 * and renamedInManifest reads the changed ones back. LocalScan holds what scanLocal found on disk
 * and is searched by path, so it has to be sorted first. Matcher tests paths against exclusion
 * patterns.
 */
#include "backup/listing.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <fstream>
#include <optional>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "backup/runner.h"
#include "core/file.h"
#include "core/printf.h"
#include "core/strings.h"
#include "core/unicode.h"
#include "i18n/catalog.h"

namespace qv::backup {
namespace {

// A bracket that never closes makes the whole pattern malformed: it matches nothing.
bool wellFormed(std::string_view g) {
  for (size_t i = 0; i < g.size(); ++i) {
    if (g[i] == '\\') {
      // A backslash escapes the next character, so one at the very end makes the pattern malformed
      // too.
      if (++i >= g.size()) return false;
    } else if (g[i] == '[') {
      size_t j = i + 1;
      if (j < g.size() && (g[j] == '^' || g[j] == '!')) ++j;
      // A "]" right after the opening, or after its "^" or "!", is a member of the set and does
      // not close it: in "[!]a]" the last bracket closes.
      if (j < g.size() && g[j] == ']') ++j;
      while (j < g.size() && g[j] != ']') {
        if (g[j] == '\\') ++j;
        ++j;
      }
      if (j >= g.size()) return false;
      i = j;
    }
  }
  return true;
}

bool globMatch(const std::string& glob, std::string_view s) {
  return fnmatch(glob.c_str(), std::string(s).c_str(), FNM_PATHNAME) == 0;
}

}  // namespace

// Surrounding slashes become flags and leave the glob: "/cache/" is stored as "cache", anchored
// and for directories only. Blank lines and lines starting with "#" are skipped.
Matcher::Matcher(const std::vector<std::string>& lines) {
  for (const auto& raw : lines) {
    std::string line = unicode::trimSpace(raw);
    if (line.empty() || line.starts_with("#")) continue;
    Pattern p;
    if (line.ends_with("/")) {
      while (line.ends_with("/")) line.pop_back();
      p.dirOnly = true;
    }
    if (line.starts_with("/")) {
      while (line.starts_with("/")) line.erase(0, 1);
      p.anchored = true;
    }
    // The outer slashes are gone by now, so only an inner one counts: "wp/cache" is matched from
    // the root, while "*.log" is tried on the name at every level.
    if (line.find('/') != std::string::npos) p.anchored = true;
    // A line of slashes alone has nothing left to match.
    if (line.empty()) continue;
    p.glob = std::move(line);
    if (!wellFormed(p.glob)) p.glob.clear();  // kept in order, matches nothing
    pats_.push_back(std::move(p));
  }
}

// Tests the path level by level from the top, so an excluded directory takes everything below it
// along. For "x/cache/f" the pattern "cache/" matches at the second level.
bool Matcher::Excluded(std::string_view path, bool isDir) const {
  if (pats_.empty()) return false;
  const auto parts = split(path, '/');
  for (size_t i = 0; i < parts.size(); ++i) {
    // A component with another one after it must be a directory; only for the last does isDir
    // decide.
    const bool compIsDir = i + 1 < parts.size() || isDir;
    // The parts are views into path, so the distance between the two pointers gives the length of
    // the prefix: for "a/b/c" the second part starts at 2 and the prefix is "a/b".
    const std::string_view prefix = path.substr(0, static_cast<size_t>(parts[i].data() - path.data()) + parts[i].size());
    for (const Pattern& p : pats_) {
      if (p.glob.empty() || (p.dirOnly && !compIsDir)) continue;
      if (globMatch(p.glob, p.anchored ? prefix : parts[i])) return true;
    }
  }
  return false;
}

namespace {

// A whole decimal number (a minus sign allowed); nothing else.
std::optional<int64_t> wholeNumber(std::string_view s) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars stops at the first character it cannot use, so the end pointer is checked as well:
  // "12x" is refused, not read as 12.
  if (s.empty() || ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// The first `n` bytes of `s`, not cutting a UTF-8 character in two.
std::string_view headOf(std::string_view s, size_t n) {
  if (s.size() <= n) return s;
  // s[k] is the first byte left out. While it is a continuation byte, the cut would split a
  // character and moves back: for "aé" (three bytes) and n = 2 it moves to 1 and gives "a".
  size_t k = n;
  while (k > 0 && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80) --k;
  return s.substr(0, k);
}

// One record of the listing, checked: false when it is dropped.
bool toEntry(std::array<std::string, 6>& f, Entry& e) {
  // A record without a one-letter type or a path is dropped. A bad size, time or mode only marks
  // the entry as doubtful, so the file itself stays in the listing.
  if (f[0].size() != 1 || f[5].empty()) return false;
  e.Type = f[0][0];
  if (e.Type != 'd' && e.Type != 'f' && e.Type != 'l') return false;
  const auto size = wholeNumber(f[1]);
  if (size && *size >= 0 && *size <= kMaxListSize) {
    e.Size = *size;
  } else {
    e.Doubtful = true;
  }
  // find prints the time with a fraction; only the whole seconds before the dot are kept.
  const auto mtime = wholeNumber(std::string_view(f[2]).substr(0, f[2].find('.')));
  if (mtime && *mtime >= 0 && *mtime <= kMaxListTime) {
    e.MTime = *mtime;
  } else {
    e.Doubtful = true;
  }
  if (octalMode(f[3])) {
    e.Mode = std::move(f[3]);
  } else {
    e.Doubtful = true;
  }
  e.Link = std::move(f[4]);
  e.Path = std::move(f[5]);
  return true;
}

}  // namespace

bool octalMode(std::string_view mode) {
  // Six octal digits take at most 18 bits, so an accepted mode always fits the 32-bit number that
  // Listing::add builds from it.
  return !mode.empty() && mode.size() <= 6 && std::ranges::all_of(mode, [](char c) { return c >= '0' && c <= '7'; });
}

Result<void> parseList(sshx::OutputReader& in, const std::function<void(Entry&&)>& onEntry, const ListLimits& limits,
                       const std::function<void(std::string_view)>& onTooLong) {
  // Only this much of a token is kept: a longer path is named by its beginning and left out.
  const size_t keep = std::max(limits.maxPath, kTooLongShown);
  // These fields and the counters below outlive a single read, because a record or even one token
  // may be spread over several chunks.
  std::array<std::string, 6> fields;
  size_t field = 0;
  size_t tokenLen = 0;   // bytes of the current token, kept or not
  bool tooLong = false;  // the current record's path or link target is too long
  uint64_t total = 0;
  size_t records = 0;
  auto tooLongFound = [&](std::string_view path) {
    if (onTooLong) onTooLong(headOf(path, kTooLongShown));
  };
  char chunk[65536];
  for (;;) {
    auto n = in.read(chunk, sizeof chunk);
    if (!n) return fail(n.error());
    if (*n == 0) break;
    total += *n;
    // Counted on the raw bytes before they are parsed, so dropped records use up the limit too.
    if (total > limits.maxBytes) {
      return fail(i18n::Errorf("run.listTooBig", {FormatBytes(static_cast<int64_t>(limits.maxBytes))}));
    }
    std::string_view data(chunk, *n);
    while (!data.empty()) {
      const auto nul = data.find('\0');
      const std::string_view piece = data.substr(0, nul);
      // Checked before the piece is added, so even a token whose NUL never comes ends with an
      // error.
      if (tokenLen + piece.size() > kMaxListToken) {
        return fail(i18n::Errorf("run.listNameTooLong", {static_cast<int64_t>(kMaxListToken)}));
      }
      tokenLen += piece.size();
      std::string& token = fields[field];
      // The rest of a long token is counted in tokenLen but not stored, which bounds the memory
      // used per field.
      if (token.size() < keep) token.append(piece.substr(0, keep - token.size()));
      // No NUL in this piece: the token goes on in the next chunk, with field and tokenLen left as
      // they are.
      if (nul == std::string_view::npos) break;
      data.remove_prefix(nul + 1);
      // Fields 4 and 5 are the link target and the path. The full length is compared, since the
      // stored token may have been cut.
      if (field >= 4 && tokenLen > limits.maxPath) tooLong = true;
      tokenLen = 0;
      if (++field < fields.size()) continue;
      // The count is compared before it grows: with a limit of 2, records 1 and 2 pass and the
      // third fails. Dropped records count as well.
      if (records++ == limits.maxEntries) {
        return fail(i18n::Errorf("run.listTooLong", {static_cast<int64_t>(limits.maxEntries)}));
      }
      Entry e;
      if (fields[0] == "-" || tooLong) {
        tooLongFound(fields[5]);  // "-": the listing command left it out itself
      } else if (toEntry(fields, e)) {
        onEntry(std::move(e));
      }
      // toEntry may have moved strings out of the fields; clearing gives them a known empty state
      // for the next record.
      for (auto& f : fields) f.clear();
      field = 0;
      tooLong = false;
    }
  }
  return ok();
}

// Stores a and b back to back and returns where a starts; the caller has to remember the lengths.
// Earlier views stay valid, because a full chunk is left in place and a new one is added.
NameArena::Ref NameArena::add(std::string_view a, std::string_view b) {
  const size_t need = a.size() + b.size();
  // The test for no chunks matters for an empty first name: it needs no room, yet a chunk must
  // exist to point into.
  if (need > room_ - used_ || chunks_.empty()) {
    // The rest of the last chunk stays unused: a name is never split between two.
    room_ = std::max(kChunk, need);
    chunks_.push_back(std::make_unique_for_overwrite<char[]>(room_));
    used_ = 0;
  }
  char* at = chunks_.back().get() + used_;
  std::copy(a.begin(), a.end(), at);
  std::copy(b.begin(), b.end(), at + a.size());
  // The chunk's index is in the upper 32 bits and the offset in the lower: offset 16 in the third
  // chunk gives (2 << 32) | 16.
  const Ref ref = (static_cast<Ref>(chunks_.size() - 1) << 32) | used_;
  used_ += need;
  return ref;
}

// Refuses names longer than kMaxName, since both lengths are narrowed to 16 bits below.
bool Listing::add(const Entry& e) {
  if (e.Path.size() > kMaxName || e.Link.size() > kMaxName) return false;
  Item it;
  it.size = e.Size;
  it.mtime = e.MTime;
  it.type = e.Type;
  it.doubtful = e.Doubtful;
  if (octalMode(e.Mode)) {
    // The mode is kept as a number plus its count of digits, so that leading zeros survive: "0755"
    // becomes 493 with 4 digits, and mode() turns that back into "0755".
    for (char c : e.Mode) it.mode = it.mode * 8 + static_cast<uint32_t>(c - '0');
    it.modeDigits = static_cast<uint8_t>(e.Mode.size());
  }
  it.at = names_.add(e.Path, e.Link);
  it.pathLen = static_cast<uint16_t>(e.Path.size());
  it.linkLen = static_cast<uint16_t>(e.Link.size());
  items_.push_back(it);
  if (!e.Local.empty()) setLocal(items_.size() - 1, e.Local);
  return true;
}

std::string Listing::mode(size_t i) const {
  const Item& it = items_[i];
  std::string out(it.modeDigits, '0');
  uint32_t v = it.mode;
  // Fills in the digits from the right and stops at zero; the places left over keep their "0".
  for (size_t k = out.size(); k > 0 && v != 0; --k, v /= 8) out[k - 1] = static_cast<char>('0' + v % 8);
  return out;
}

// Sets the local name of item i. A name equal to the remote path takes no space; a second call
// with another name adds a new record and leaves the old one unused.
void Listing::setLocal(size_t i, std::string_view local) {
  Item& it = items_[i];
  if (local == path(i)) {
    it.renamed = 0;
    return;
  }
  locals_.push_back(Local{.at = names_.add(local), .len = local.size()});
  // The index is stored plus one, because 0 means that the local name is the remote path.
  it.renamed = static_cast<uint32_t>(locals_.size());
}

// Only the items move, not their names, so views stay valid but indexes taken earlier do not. The
// order is by bytes, and a directory comes before its contents because its path is a prefix of
// theirs.
void Listing::sortByPath() {
  std::sort(items_.begin(), items_.end(), [this](const Item& a, const Item& b) {
    return names_.view(a.at, a.pathLen) < names_.view(b.at, b.pathLen);
  });
}

void LocalScan::add(std::string_view path, const LocalInfo& info) {
  items_.push_back(Item{.at = names_.add(path), .len = static_cast<uint32_t>(path.size()), .dir = info.dir,
                        .forgotten = false, .size = info.size, .mtime = info.mtime});
}

void LocalScan::sort() {
  std::sort(items_.begin(), items_.end(), [this](const Item& a, const Item& b) { return path(a) < path(b); });
}

// A binary search, correct only after sort() and with no add() since.
LocalScan::Item* LocalScan::lookup(std::string_view p) {
  auto it = std::lower_bound(items_.begin(), items_.end(), p, [this](const Item& a, std::string_view k) { return path(a) < k; });
  return it != items_.end() && path(*it) == p ? &*it : nullptr;
}

// The cast lets find share lookup with forget; nothing is changed through it.
const LocalScan::Item* LocalScan::find(std::string_view p) const {
  const Item* it = const_cast<LocalScan*>(this)->lookup(p);
  return it != nullptr && !it->forgotten ? it : nullptr;
}

void LocalScan::forget(std::string_view p) {
  // The item is marked, not erased, so the order stays intact and other items do not move.
  if (Item* it = lookup(p)) it->forgotten = true;
}

// Accepts relative paths made of plain names only: "a/b" passes, while "/a", "a//b", "./a" and
// "a/../b" do not.
bool safeRemotePath(std::string_view path) {
  if (path.empty() || path.starts_with("/")) return false;
  for (auto part : split(path, '/')) {
    if (part.empty() || part == "." || part == "..") return false;
  }
  return true;
}

namespace {

// `name` with every byte that starts no valid UTF-8 character replaced by "_": Windows disks
// store names as UTF-16 and refuse such bytes.
std::string validCharacters(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (size_t i = 0; i < name.size();) {
    const auto lead = static_cast<unsigned char>(name[i]);
    const size_t len = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
    // Bytes 0x80 to 0xC1 and those above 0xF4 cannot start a character. A character cut off at the
    // end fails the check too, and each of its bytes becomes its own "_".
    if (lead < 0x80 || (lead >= 0xC2 && lead <= 0xF4 && unicode::validUtf8(name.substr(i, len)))) {
      out.append(name.substr(i, len));
      i += len;
    } else {
      out += '_';
      ++i;
    }
  }
  return out;
}

}  // namespace

std::string safeName(std::string_view name, bool forWindows) {
  if (!forWindows) return std::string(name);
  std::string out;
  out.reserve(name.size());
  for (char c : unicode::validUtf8(name) ? std::string(name) : validCharacters(name)) {
    const bool bad = static_cast<unsigned char>(c) < 0x20 || std::string_view("<>:\"\\|?*").find(c) != std::string_view::npos;
    out += bad ? '_' : c;
  }
  // Windows drops a dot or space at the end of a name, so another character has to follow it.
  if (!out.empty() && (out.back() == '.' || out.back() == ' ')) out += '_';
  // Device names are reserved with any extension and in any case, so the part before the first dot
  // is compared: "con.txt" becomes "_con.txt", and "con.", already "con._" here, becomes "_con._".
  const std::string stem = unicode::toUpper(out.substr(0, out.find('.')));
  static const std::set<std::string> kReserved = [] {
    std::set<std::string> s{"CON", "PRN", "AUX", "NUL"};
    for (int i = 1; i <= 9; ++i) {
      s.insert("COM" + std::to_string(i));
      s.insert("LPT" + std::to_string(i));
    }
    return s;
  }();
  if (kReserved.contains(stem)) out = "_" + out;
  return out;
}

// Gives every item a local path that is unique in its folder and returns the items whose own name
// had to change. The sort is essential: a folder's local name must be settled before its contents
// are placed under it.
std::vector<Renamed> assignLocal(Listing& listing, bool foldCase, bool forWindows) {
  listing.sortByPath();
  // A large listing must not be copied: the names below are views into the listing's arena,
  // which never moves them; only a name that folding changes is kept once more, in `folded`.
  std::unordered_map<std::string_view, std::string_view> dirs{{"", ""}};
  std::unordered_map<std::string_view, std::unordered_set<std::string_view>> taken;  // local folder → names
  NameArena folded;
  std::vector<Renamed> out;
  // The name `s` is compared by; a view that lasts as long as `s` or `folded`.
  auto lasting = [&](std::string_view s, const std::string& k) -> std::string_view {
    // When folding changes nothing, s itself is the key and costs no memory.
    return k == s ? s : folded.view(folded.add(k), k.size());
  };
  auto keyOf = [&](std::string_view s) { return foldCase ? unicode::toLower(std::string(s)) : std::string(s); };
  for (size_t i = 0; i < listing.size(); ++i) {
    const std::string_view path = listing.path(i);
    const auto slash = path.rfind('/');
    const std::string_view parent = slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
    const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    auto it = dirs.find(parent);
    // A parent that the listing does not hold as a directory keeps its remote path.
    const std::string_view localParent = it != dirs.end() ? it->second : parent;
    const std::string parentKey = keyOf(localParent);
    auto folder = taken.find(parentKey);
    if (folder == taken.end()) folder = taken.emplace(lasting(localParent, parentKey), std::unordered_set<std::string_view>{}).first;
    auto& names = folder->second;
    const std::string safe = safeName(name, forWindows);
    std::string candidate = safe;
    std::string candidateKey = keyOf(candidate);
    int suffix = 1;
    // With case folding, "README" sorts first and keeps its name; "Readme" has the same key and
    // becomes "Readme~2". The loop goes on, as that name may be taken too.
    while (names.contains(candidateKey)) {
      candidate = safe + "~" + std::to_string(++suffix);
      candidateKey = keyOf(candidate);
    }
    std::string local(localParent);
    if (!localParent.empty()) local += '/';
    local += candidate;
    listing.setLocal(i, local);
    // Read back from the listing because local and candidate end with this round, while the key
    // put into names must outlive it.
    const std::string_view stored = listing.local(i);
    names.insert(lasting(stored.substr(stored.size() - candidate.size()), candidateKey));
    if (listing[i].type == 'd') dirs[path] = listing.local(i);
    // An item that only lies in a renamed folder is not reported, as its own name is unchanged.
    if (safe != name || suffix > 1) out.push_back(Renamed{.remote = std::string(path), .local = std::string(listing.local(i))});
  }
  return out;
}

namespace {

// Takes over dirFd and closes it on every path. Each level of the recursion keeps its directory
// open, so the depth of the tree sets how many descriptors are in use.
Result<void> scanDir(int dirFd, const std::string& rel, const std::string& shown, LocalScan& out) {
  DIR* d = ::fdopendir(dirFd);
  if (d == nullptr) {
    const int err = errno;
    ::close(dirFd);
    return fail(osError("open", shown, err));
  }
  struct CloseDir {
    void operator()(DIR* p) const { ::closedir(p); }
  };
  std::unique_ptr<DIR, CloseDir> guard(d);
  for (;;) {
    // readdir returns null both at the end and on failure; only errno, cleared beforehand, tells
    // them apart.
    errno = 0;
    dirent* de = ::readdir(d);
    if (de == nullptr) {
      if (errno != 0) return fail(osError("read", shown, errno));
      break;
    }
    const std::string name = de->d_name;
    if (name == "." || name == "..") continue;
    const std::string path = rel.empty() ? name : rel + "/" + name;
    struct stat st {};
    // Links are not followed: a link to a directory is recorded as a non-directory and never
    // entered.
    if (::fstatat(::dirfd(d), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;  // gone meanwhile
      continue;                       // details unreadable: not recorded
    }
    if (S_ISDIR(st.st_mode)) {
      out.add(path, LocalInfo{.dir = true, .size = 0, .mtime = 0});
      // O_NOFOLLOW also covers a directory replaced by a link after the check above: the open then
      // fails instead of leading out of the tree.
      const int sub = ::openat(::dirfd(d), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub < 0) {
        if (errno == ENOENT) continue;
        return fail(osError("open", shown + "/" + name, errno));
      }
      if (auto r = scanDir(sub, path, shown + "/" + name, out); !r) return r;
      continue;
    }
    // Temporary files with this prefix are deleted during the scan and not recorded, so scanning
    // also changes the disk.
    if (name.starts_with(".~qvtmp-")) {
      ::unlinkat(::dirfd(d), name.c_str(), 0);
      continue;
    }
    out.add(path, LocalInfo{.dir = false, .size = static_cast<int64_t>(st.st_size), .mtime = st.st_mtim.tv_sec});
  }
  return ok();
}

}  // namespace

Result<LocalScan> scanLocal(const std::string& filesDir) {
  LocalScan out;
  // Here a link is followed, so the top folder itself may be one.
  const int fd = ::open(filesDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(osError("open", filesDir, errno));
  if (auto r = scanDir(fd, "", filesDir, out); !r) return fail(r.error());
  out.sort();
  return out;
}

// Maps local names to remote paths for rows with a local name. Both keep the quoted form they have
// in the file. A file that cannot be opened gives an empty map, and the first row wins if a local
// name repeats.
std::unordered_map<std::string, std::string> renamedInManifest(const std::string& path) {
  std::unordered_map<std::string, std::string> out;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    // type, mode, time, size, path, link, local: names are quoted, so a tab only separates.
    if (line.starts_with("#")) continue;
    const auto fields = split(line, '\t');
    if (fields.size() != 7 || fields[6].empty()) continue;
    out.emplace(std::string(fields[6]), std::string(fields[4]));
  }
  return out;
}

Result<void> writeManifest(const std::string& path, const Listing& listing) {
  // In the order of the paths; a listing is mostly sorted so already, else it is sorted through
  // the items' places rather than copied.
  std::vector<uint32_t> order;
  bool sorted = true;
  // Equal neighbours count as sorted; the loop ends at the first pair out of order.
  for (size_t i = 1; i < listing.size() && sorted; ++i) sorted = !(listing.path(i) < listing.path(i - 1));
  if (!sorted) {
    order.resize(listing.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = static_cast<uint32_t>(i);
    std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return listing.path(a) < listing.path(b); });
  }
  return writeFileAtomic(path, 0600, path + ".tmp", [&](const FilePut& put) -> Result<void> {
    if (auto w = put("# type\tmode\tmtime\tsize\tpath\tlink\tlocal (если имя в копии другое)\n"); !w) return w;
    std::string line;
    for (size_t k = 0; k < listing.size(); ++k) {
      const size_t i = sorted ? k : order[k];
      const Listing::Item& e = listing[i];
      const std::string_view local = listing.local(i);
      const std::string_view remote = listing.path(i);
      // Only octal digits: a mode is the one field written unquoted.
      line.assign(1, e.type);
      // The last column stays empty when the names agree, but its tab is still written:
      // renamedInManifest accepts only rows of seven fields.
      line += '\t' + listing.mode(i) + '\t' + std::to_string(e.mtime) + '\t' + std::to_string(e.size) + '\t' +
              quote(remote) + '\t' + quote(listing.link(i)) + '\t' + (local == remote ? std::string() : quote(local)) +
              '\n';
      if (auto w = put(line); !w) return w;
    }
    return ok();
  });
}

// Builds the script that lists everything below root, without root itself. Only directories,
// regular files and links are printed, apart from the records for overlong paths.
std::string listCommand(std::string_view root) {
  // find sees "./" before each path; in the C locale "?" is one byte.
  const std::string tooLong = "./" + std::string(kMaxLocalPath + 1, '?') + "*";
  // An overlong path is pruned, so find does not descend into it, and is reported with type "-",
  // four empty fields and its beginning, which keeps parseList's count of six. In -path the
  // wildcards match slashes too, so the length of the whole path is tested. A failed cd exits with
  // 3; after exec the exit status is find's own.
  return "cd -- " + rpath(root) + " || exit 3\n" +
         "LC_ALL=C exec find . -mindepth 1 \\( -path '" + tooLong + "' -prune -printf '-\\0\\0\\0\\0\\0%." +
         std::to_string(kTooLongShown) + "P\\0' \\) -o \\( \\( -type d -o -type f -o -type l \\) " +
         "-printf '%y\\0%s\\0%T@\\0%m\\0%l\\0%P\\0' \\)";
}

}  // namespace qv::backup
