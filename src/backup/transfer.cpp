#include "backup/transfer.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <map>
#include <set>

#include "backup/runner.h"
#include "core/file.h"
#include "core/random.h"
#include "core/strings.h"
#include "core/unicode.h"
#include "i18n/catalog.h"

namespace qv::backup {
namespace {

using i18n::Errorf;

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

bool safeComponent(std::string_view c) { return !c.empty() && c != "." && c != ".."; }

// Opens (creating when missing) the folders of `parts` below `filesDir`, never following a link.
Result<Fd> openParents(const std::string& filesDir, const std::vector<std::string_view>& parts, size_t count) {
  Fd fd(::open(filesDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return fail(osError("open", filesDir, errno));
  std::string shown = filesDir;
  for (size_t i = 0; i < count; ++i) {
    const std::string part(parts[i]);
    shown += "/" + part;
    int next = ::openat(fd.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0 && errno == ENOENT) {
      if (::mkdirat(fd.get(), part.c_str(), 0755) != 0 && errno != EEXIST) return fail(osError("mkdir", shown, errno));
      next = ::openat(fd.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (next < 0) return fail(osError("open", shown, errno == ELOOP ? ENOTDIR : errno));
    fd = Fd(next);
  }
  return fd;
}

}  // namespace

std::string randHex() {
  auto b = randomBytes(6);
  return b ? hexLower(*b) : "000000000000";
}

Result<void> makeLocalDir(const std::string& filesDir, const std::string& local) {
  const auto parts = split(local, '/');
  if (!std::all_of(parts.begin(), parts.end(), safeComponent)) return fail(Error("bad path"));
  auto fd = openParents(filesDir, parts, parts.size());
  if (!fd) return fail(fd.error());
  return ok();
}

Result<void> writeFile(const std::string& filesDir, const ContentReader& content, std::atomic<int64_t>& counter,
                       const Entry& e) {
  const auto parts = split(e.Local, '/');
  if (!std::all_of(parts.begin(), parts.end(), safeComponent)) return fail(Error("bad path"));
  auto dir = openParents(filesDir, parts, parts.size() - 1);
  if (!dir) return fail(dir.error());
  const std::string name(parts.back());
  const std::string tmp = ".~qvtmp-" + randHex();
  const std::string shown = filesDir + "/" + e.Local;
  Fd out(::openat(dir->get(), tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (out.get() < 0) return fail(osError("open", shown, errno));
  auto discard = [&](Error err) {
    ::unlinkat(dir->get(), tmp.c_str(), 0);
    return fail(std::move(err));
  };
  char buf[128 * 1024];
  for (;;) {
    auto n = content(buf, sizeof buf);
    if (!n) return discard(n.error());
    if (*n == 0) break;
    counter.fetch_add(static_cast<int64_t>(*n));
    size_t off = 0;
    while (off < *n) {
      const ssize_t w = ::write(out.get(), buf + off, *n - off);
      if (w < 0) {
        if (errno == EINTR) continue;
        return discard(osError("write", shown, errno));
      }
      off += static_cast<size_t>(w);
    }
  }
  const timespec times[2] = {{.tv_sec = e.MTime, .tv_nsec = 0}, {.tv_sec = e.MTime, .tv_nsec = 0}};
  ::futimens(out.get(), times);
  if (::close(out.release()) != 0) return discard(osError("close", shown, errno));
  struct stat st {};
  if (::fstatat(dir->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) {
    return discard(Error("is a directory"));
  }
  if (::renameat(dir->get(), tmp.c_str(), dir->get(), name.c_str()) != 0) {
    return discard(osError("rename", shown, errno));
  }
  return ok();
}

std::string fetchCommand(std::string_view root) {
  // Hard-linked files are packed as files of their own, not as links to a name we may skip.
  return "cd -- " + rpath(root) + " || exit 3\n" +
         "exec tar -czf - --null --no-recursion --ignore-failed-read --hard-dereference -T -";
}

namespace {

// libarchive pulls the compressed stream from the command's output through this.
struct ArchiveSource {
  sshx::OutputReader* in;
  char buf[64 * 1024];
  int64_t received = 0;
  std::optional<Error> readErr;
};

la_ssize_t readSource(struct archive*, void* ud, const void** out) {
  auto* s = static_cast<ArchiveSource*>(ud);
  auto n = s->in->read(s->buf, sizeof s->buf);
  if (!n) {
    s->readErr = n.error();
    return -1;
  }
  *out = s->buf;
  s->received += static_cast<int64_t>(*n);
  return static_cast<la_ssize_t>(*n);
}

}  // namespace

Runner::SyncResult Runner::syncFiles(const Context& ctx) {
  SyncResult res;
  const store::Project& p = job_.Project;
  const std::string filesDir = job_.Dir + "/files";
  auto failWith = [&](Error e) {
    res.result = fail(std::move(e));
    return res;
  };
  auto cancelled = [&] { return ctx.done(); };

  // Listing.
  const Matcher matcher(p.Excludes.value_or(std::vector<std::string>{}));
  if (auto r = makeDirs(filesDir, 0755); !r) return failWith(r.error());
  progress("list", 0, 0);
  log("info", i18n::T("run.listing", {p.Root}));
  std::vector<Entry> listing;
  int64_t excluded = 0;
  std::vector<std::string> unsafe;
  auto listed = sshx::Stream(ctx, *job_.Client, listCommand(p.Root), nullptr, [&](sshx::OutputReader& out) {
    return parseList(out, [&](Entry&& e) {
      if (!safeRemotePath(e.Path)) {
        unsafe.push_back(e.Path);
        return;
      }
      if (matcher.Excluded(e.Path, e.Type == 'd')) {
        ++excluded;
        return;
      }
      listing.push_back(std::move(e));
    });
  });
  // The server decides names: one that would leave the site folder is never used.
  for (const auto& bad : unsafe) warn(i18n::T("run.badName", {quote(bad)}));
  bool partial = false;
  if (!listed.result) {
    if (cancelled()) return failWith(*ctx.err());
    const int status = sshx::ExitStatus(listed.result.error());
    if (status == 3) return failWith(Errorf("run.rootMissing", {p.Root}));
    if (status == 1 && !listing.empty()) {
      partial = true;
      for (const auto& line : firstLines(listed.stderrText, 5)) warn(i18n::T("run.listWarn", {line}));
    } else if (listed.stderrText.find("printf") != std::string::npos ||
               listed.stderrText.find("unknown predicate") != std::string::npos) {
      return failWith(Errorf("run.needGnuFind"));
    } else {
      const std::string text = unicode::trimSpace(listed.stderrText);
      return failWith(text.empty() ? listed.result.error() : Error(text));
    }
  }

  for (const auto& r : assignLocal(listing, true, true)) log("info", i18n::T("run.renamed", {r.remote, r.local}));
  std::vector<const Entry*> dirs, links;
  std::map<std::string, const Entry*> files;
  for (const Entry& e : listing) {
    if (e.Type == 'd') {
      dirs.push_back(&e);
    } else if (e.Type == 'l') {
      links.push_back(&e);
    } else {
      files[e.Local] = &e;
      res.size += e.Size;
    }
  }
  res.files = static_cast<int64_t>(files.size());
  log("info", i18n::T("run.listed", {res.files, FormatBytes(res.size), excluded}));
  if (!links.empty()) log("info", i18n::T("run.links", {static_cast<int64_t>(links.size())}));
  auto local = scanLocal(filesDir);
  if (!local) return failWith(local.error());

  // What changed: same size and a time within 2 seconds counts as unchanged.
  std::vector<const Entry*> download;
  int64_t total = 0;
  for (const auto& [path, e] : files) {
    auto it = local->find(path);
    const bool same = it != local->end() && !it->second.dir && it->second.size == e->Size &&
                      std::abs(it->second.mtime - e->MTime) <= 2;
    if (!same) {
      download.push_back(e);
      total += e->Size;
    }
  }
  std::sort(download.begin(), download.end(), [](const Entry* a, const Entry* b) { return a->Path < b->Path; });

  int64_t localFiles = 0;
  for (const auto& [path, info] : *local) localFiles += info.dir ? 0 : 1;
  if (files.empty() && localFiles > 0) return failWith(Errorf("run.remoteEmpty", {localFiles}));

  // Removals.
  if (partial) {
    warn(i18n::T("run.noDeletePartial"));
  } else {
    std::set<std::string> listedDirs;
    for (const Entry* d : dirs) listedDirs.insert(d->Local);
    std::vector<std::string> goneDirs;
    for (const auto& [path, info] : *local) {
      if (info.dir) {
        if (!listedDirs.contains(path)) goneDirs.push_back(path);
        continue;
      }
      if (files.contains(path)) continue;
      std::error_code ec;
      std::filesystem::remove_all(filesDir + "/" + path, ec);
      if (ec) {
        warn(i18n::T("run.moveFailed", {path, Error(ec.message())}));
      } else {
        ++res.removed;
      }
    }
    std::sort(goneDirs.begin(), goneDirs.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
    for (const auto& d : goneDirs) ::rmdir((filesDir + "/" + d).c_str());
    if (res.removed > 0) log("info", i18n::T("run.removed", {res.removed}));
  }

  for (const Entry* d : dirs) (void)makeLocalDir(filesDir, d->Local);

  // Downloads: one compressed tar stream for all changed files.
  if (download.empty()) {
    log("ok", i18n::T("run.upToDate"));
  } else {
    log("info", i18n::T("run.fetching", {static_cast<int64_t>(download.size()), FormatBytes(total)}));
    std::map<std::string, const Entry*> wanted;
    std::string names;
    for (const Entry* e : download) {
      wanted[e->Path] = e;
      names += "./" + e->Path;
      names += '\0';
    }
    std::atomic<int64_t> counter = 0;
    ProgressTicker ticker(rep_, "files", counter, total);
    size_t sent = 0;
    auto input = [&](char* buf, size_t n) -> Result<size_t> {
      const size_t k = std::min(n, names.size() - sent);
      std::copy_n(names.data() + sent, k, buf);
      sent += k;
      return k;
    };
    std::optional<Error> writeCancelled;
    auto unpack = [&](sshx::OutputReader& out) -> Result<void> {
      ArchiveSource src{.in = &out, .buf = {}, .received = 0, .readErr = std::nullopt};
      std::unique_ptr<struct archive, decltype(&archive_read_free)> a(archive_read_new(), archive_read_free);
      archive_read_support_filter_gzip(a.get());
      archive_read_support_format_tar(a.get());
      if (archive_read_open(a.get(), &src, nullptr, readSource, nullptr) != ARCHIVE_OK) {
        if (src.readErr) return fail(*src.readErr);
        if (src.received == 0) return ok();  // nothing was sent
        return fail(Error(archive_error_string(a.get()) ? archive_error_string(a.get()) : "bad archive"));
      }
      for (;;) {
        archive_entry* ent = nullptr;
        const int rc = archive_read_next_header(a.get(), &ent);
        if (rc == ARCHIVE_EOF) return ok();
        if (rc < ARCHIVE_WARN) {
          if (src.readErr) return fail(*src.readErr);
          return fail(Error(archive_error_string(a.get()) ? archive_error_string(a.get()) : "bad archive"));
        }
        std::string name = archive_entry_pathname(ent) ? archive_entry_pathname(ent) : "";
        if (name.starts_with("./")) name.erase(0, 2);
        auto it = wanted.find(name);
        if (it == wanted.end() || archive_entry_filetype(ent) != AE_IFREG) continue;
        const Entry* e = it->second;
        wanted.erase(it);
        auto content = [&](char* buf, size_t n) -> Result<size_t> {
          const la_ssize_t k = archive_read_data(a.get(), buf, n);
          if (k < 0) {
            if (src.readErr) return fail(*src.readErr);
            return fail(Error(archive_error_string(a.get()) ? archive_error_string(a.get()) : "bad archive"));
          }
          return static_cast<size_t>(k);
        };
        if (auto w = writeFile(filesDir, content, counter, *e); !w) {
          if (cancelled()) return fail(*ctx.err());
          if (src.readErr) return fail(*src.readErr);  // the stream broke, not the disk
          warn(i18n::T("run.writeFailed", {name, w.error()}));
          continue;
        }
        ++res.changed;
      }
    };
    auto fetched = sshx::Stream(ctx, *job_.Client, fetchCommand(p.Root), input, unpack);
    ticker.stop();
    res.downloaded = counter.load();
    if (!fetched.result) {
      if (cancelled()) return failWith(*ctx.err());
      const int status = sshx::ExitStatus(fetched.result.error());
      if (status == 1) {
        // Some files could not be read or changed while packed; the rest arrived.
        for (const auto& line : firstLines(fetched.stderrText, 3)) warn("tar: " + line);
      } else {
        const std::string text = unicode::trimSpace(fetched.stderrText);
        return failWith(text.empty() ? fetched.result.error() : Error(text));
      }
    }
    if (!wanted.empty()) {
      std::vector<std::string> missing;
      for (const auto& [path, e] : wanted) missing.push_back(path);
      const int64_t count = static_cast<int64_t>(missing.size());
      if (missing.size() > 5) {
        missing.resize(5);
        missing.push_back("…");
      }
      std::string joined;
      for (const auto& m : missing) joined += (joined.empty() ? "" : ", ") + m;
      warn(i18n::T("run.missing", {count, joined}));
    }
  }

  if (auto r = writeManifest(job_.Dir + "/manifest.tsv", listing); !r) warn(r.error().text());
  res.result = ok();
  return res;
}

}  // namespace qv::backup
