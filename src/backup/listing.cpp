#include "backup/listing.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <fstream>
#include <set>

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
      if (++i >= g.size()) return false;
    } else if (g[i] == '[') {
      size_t j = i + 1;
      if (j < g.size() && (g[j] == '^' || g[j] == '!')) ++j;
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

int64_t parseInt(std::string_view s) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return 0;
  return v;
}

}  // namespace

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
    if (line.find('/') != std::string::npos) p.anchored = true;
    if (line.empty()) continue;
    p.glob = std::move(line);
    if (!wellFormed(p.glob)) p.glob.clear();  // kept in order, matches nothing
    pats_.push_back(std::move(p));
  }
}

bool Matcher::Excluded(std::string_view path, bool isDir) const {
  if (pats_.empty()) return false;
  const auto parts = split(path, '/');
  for (size_t i = 0; i < parts.size(); ++i) {
    const bool compIsDir = i + 1 < parts.size() || isDir;
    const std::string_view prefix = path.substr(0, static_cast<size_t>(parts[i].data() - path.data()) + parts[i].size());
    for (const Pattern& p : pats_) {
      if (p.glob.empty() || (p.dirOnly && !compIsDir)) continue;
      if (globMatch(p.glob, p.anchored ? prefix : parts[i])) return true;
    }
  }
  return false;
}

Result<void> parseList(sshx::OutputReader& in, const std::function<void(Entry&&)>& onEntry, size_t maxEntries) {
  std::string buf;
  buf.reserve(65536);
  std::vector<std::string> group;
  char chunk[65536];
  std::string token;
  size_t records = 0;
  auto flushGroup = [&] {
    if (group[0].empty() || group[5].empty()) {
      group.clear();
      return;
    }
    Entry e;
    e.Type = group[0][0];
    e.Size = parseInt(group[1]);
    e.MTime = parseInt(std::string_view(group[2]).substr(0, group[2].find('.')));
    e.Mode = std::move(group[3]);
    e.Link = std::move(group[4]);
    e.Path = std::move(group[5]);
    group.clear();
    onEntry(std::move(e));
  };
  for (;;) {
    auto n = in.read(chunk, sizeof chunk);
    if (!n) return fail(n.error());
    if (*n == 0) break;
    std::string_view data(chunk, *n);
    while (!data.empty()) {
      const auto nul = data.find('\0');
      const std::string_view piece = data.substr(0, nul);
      if (token.size() + piece.size() > kMaxListToken) {
        return fail(i18n::Errorf("run.listNameTooLong", {static_cast<int64_t>(kMaxListToken)}));
      }
      token.append(piece);
      if (nul == std::string_view::npos) break;
      data.remove_prefix(nul + 1);
      group.push_back(std::move(token));
      token.clear();
      if (group.size() == 6) {
        if (records++ == maxEntries) {
          return fail(i18n::Errorf("run.listTooLong", {static_cast<int64_t>(maxEntries)}));
        }
        flushGroup();
      }
    }
  }
  if (!token.empty()) {
    group.push_back(std::move(token));
    if (group.size() == 6) flushGroup();
  }
  return ok();
}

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
  if (!out.empty() && (out.back() == '.' || out.back() == ' ')) out += '_';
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

std::vector<Renamed> assignLocal(std::vector<Entry>& entries, bool foldCase, bool forWindows) {
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.Path < b.Path; });
  std::map<std::string, std::string> dirs{{"", ""}};
  std::set<std::string> taken;
  std::vector<Renamed> out;
  auto key = [&](const std::string& s) { return foldCase ? unicode::toLower(s) : s; };
  for (Entry& e : entries) {
    const auto slash = e.Path.rfind('/');
    const std::string parent = slash == std::string::npos ? "" : e.Path.substr(0, slash);
    const std::string name = slash == std::string::npos ? e.Path : e.Path.substr(slash + 1);
    auto it = dirs.find(parent);
    const std::string localParent = it != dirs.end() ? it->second : parent;
    const std::string safe = safeName(name, forWindows);
    auto join = [&](const std::string& n) { return localParent.empty() ? n : localParent + "/" + n; };
    std::string candidate = join(safe);
    int suffix = 1;
    while (taken.contains(key(candidate))) candidate = join(safe + "~" + std::to_string(++suffix));
    taken.insert(key(candidate));
    e.Local = candidate;
    if (e.Type == 'd') dirs[e.Path] = candidate;
    if (safe != name || suffix > 1) out.push_back(Renamed{.remote = e.Path, .local = candidate});
  }
  return out;
}

namespace {

Result<void> scanDir(int dirFd, const std::string& rel, const std::string& shown,
                     std::map<std::string, LocalInfo>& out) {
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
    if (::fstatat(::dirfd(d), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;  // gone meanwhile
      continue;                       // details unreadable: not recorded
    }
    if (S_ISDIR(st.st_mode)) {
      out[path] = LocalInfo{.dir = true, .size = 0, .mtime = 0};
      const int sub = ::openat(::dirfd(d), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub < 0) {
        if (errno == ENOENT) continue;
        return fail(osError("open", shown + "/" + name, errno));
      }
      if (auto r = scanDir(sub, path, shown + "/" + name, out); !r) return r;
      continue;
    }
    if (name.starts_with(".~qvtmp-")) {
      ::unlinkat(::dirfd(d), name.c_str(), 0);
      continue;
    }
    out[path] = LocalInfo{.dir = false, .size = static_cast<int64_t>(st.st_size), .mtime = st.st_mtim.tv_sec};
  }
  return ok();
}

}  // namespace

Result<std::map<std::string, LocalInfo>> scanLocal(const std::string& filesDir) {
  std::map<std::string, LocalInfo> out;
  const int fd = ::open(filesDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(osError("open", filesDir, errno));
  if (auto r = scanDir(fd, "", filesDir, out); !r) return fail(r.error());
  return out;
}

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

Result<void> writeManifest(const std::string& path, const std::vector<Entry>& entries) {
  // Sorted through pointers: a copy of a large listing would double the run's memory at its end.
  std::vector<const Entry*> sorted;
  sorted.reserve(entries.size());
  for (const Entry& e : entries) sorted.push_back(&e);
  std::sort(sorted.begin(), sorted.end(), [](const Entry* a, const Entry* b) { return a->Path < b->Path; });
  std::string text = "# type\tmode\tmtime\tsize\tpath\tlink\tlocal (если имя в копии другое)\n";
  for (const Entry* e : sorted) {
    text += e->Type;
    text += '\t' + e->Mode + '\t' + std::to_string(e->MTime) + '\t' + std::to_string(e->Size) + '\t' +
            quote(e->Path) + '\t' + quote(e->Link) + '\t' + (e->Local == e->Path ? std::string() : quote(e->Local)) +
            '\n';
  }
  return writeFileAtomic(path, text, 0644, path + ".tmp");
}

std::string listCommand(std::string_view root) {
  return "cd -- " + rpath(root) + " || exit 3\n" +
         "exec find . -mindepth 1 \\( -type d -o -type f -o -type l \\) -printf '%y\\0%s\\0%T@\\0%m\\0%l\\0%P\\0'";
}

}  // namespace qv::backup
