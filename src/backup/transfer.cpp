#include "backup/transfer.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <limits>
#include <map>
#include <set>
#include <unordered_set>

#include "backup/runner.h"
#include "core/fd.h"
#include "core/printf.h"
#include "core/file.h"
#include "core/random.h"
#include "core/strings.h"
#include "core/unicode.h"
#include "i18n/catalog.h"
#include "platform/names.h"

namespace qv::backup {
namespace {

using i18n::Errorf;

bool safeComponent(std::string_view c) { return !c.empty() && c != "." && c != ".."; }

// Warnings name this many items at most.
constexpr size_t kNamesShown = 5;

// a + b for sizes of at least 0, stopping at the largest value instead of overflowing.
int64_t addCapped(int64_t a, int64_t b) {
  int64_t sum = 0;
  return __builtin_add_overflow(a, b, &sum) ? std::numeric_limits<int64_t>::max() : sum;
}

// Opens (creating when missing) the folders of `parts` below `filesDir`, never following a link.
Result<UniqueFd> openParents(const std::string& filesDir, const std::vector<std::string_view>& parts, size_t count) {
  UniqueFd fd(::open(filesDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return fail(osError("open", filesDir, errno));
  std::string shown = filesDir;
  for (size_t i = 0; i < count; ++i) {
    const std::string part(parts[i]);
    shown += "/" + part;
    int next = ::openat(fd.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0 && errno == ENOENT) {
      if (::mkdirat(fd.get(), part.c_str(), 0700) != 0 && errno != EEXIST) return fail(osError("mkdir", shown, errno));
      next = ::openat(fd.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (next < 0) return fail(osError("open", shown, errno == ELOOP ? ENOTDIR : errno));
    fd = UniqueFd(next);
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
                       std::string_view local, int64_t mtime, bool doubtful) {
  const auto parts = split(local, '/');
  if (!std::all_of(parts.begin(), parts.end(), safeComponent)) return fail(Error("bad path"));
  auto dir = openParents(filesDir, parts, parts.size() - 1);
  if (!dir) return fail(dir.error());
  const std::string name(parts.back());
  const std::string tmp = ".~qvtmp-" + randHex();
  const std::string shown = filesDir + "/" + std::string(local);
  UniqueFd out(::openat(dir->get(), tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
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
  if (!doubtful) {  // else the time may be the server's nonsense: the file keeps the time of its arrival
    const timespec times[2] = {{.tv_sec = mtime, .tv_nsec = 0}, {.tv_sec = mtime, .tv_nsec = 0}};
    ::futimens(out.get(), times);
  }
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

namespace {

constexpr double kMB = 1e6;

}  // namespace

// Each compressor is worth its time only while the link is slower than the compressor reads:
// about 120 MB/s for zstd -1 on two cores, 50 MB/s for pigz -1 and 25 MB/s for gzip -1 on one.
// A slower link gets zstd -3, whose output is smaller at a cost two cores still carry; stronger
// levels are left alone, since a measurement on a busy machine can come out far too low.
Compression chooseCompression(ServerTools tools, double linkRate) {
  const bool known = linkRate > 0;
  if (tools.zstd) {
    if (known && linkRate >= 120 * kMB) return {.codec = Codec::None, .level = 0};
    if (!known || linkRate >= 40 * kMB) return {.codec = Codec::Zstd, .level = 1};
    return {.codec = Codec::Zstd, .level = 3};
  }
  if (known && linkRate >= (tools.pigz ? 50 : 25) * kMB) return {.codec = Codec::None, .level = 0};
  return {.codec = tools.pigz ? Codec::Pigz : Codec::Gzip, .level = 1};
}

std::string compressionName(Compression c) {
  switch (c.codec) {
    case Codec::None: return "none";
    case Codec::Zstd: return "zstd -" + std::to_string(c.level);
    case Codec::Pigz: return "pigz -" + std::to_string(c.level);
    case Codec::Gzip: return "gzip -" + std::to_string(c.level);
  }
  return "none";
}

std::string fetchCommand(std::string_view root, Compression c) {
  // Hard-linked files are packed as files of their own, not as links to a name we may skip.
  std::string program;
  if (c.codec == Codec::Zstd) {
    program = "zstd -q -T0 -" + std::to_string(c.level);
  } else if (c.codec != Codec::None) {
    program = compressionName(c);
  }
  return "cd -- " + rpath(root) + " || exit 3\n" + "exec tar -cf - " +
         (program.empty() ? "" : "--use-compress-program='" + program + "' ") +
         "--null --no-recursion --ignore-failed-read --hard-dereference -T -";
}

// A zstd too old for -T0 counts as none.
const char* const kLinkProbeCommand =
    "zstd -q -T0 -1 </dev/null >/dev/null 2>&1 && printf 'zstd '\n"
    "pigz -1 </dev/null >/dev/null 2>&1 && printf 'pigz '\n"
    "echo; exec head -c 1048576 /dev/zero";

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

// The text of libarchive's last error, or a general one.
Error archiveError(struct archive* a) {
  const char* text = archive_error_string(a);
  return Error(text ? text : "bad archive");
}

// A failed remote command: the first lines of its standard error when it said something, on one
// line, else the error itself. A server that stopped sending is said as such.
Error remoteError(const sshx::StreamOutcome& o) {
  if (is(o.result.error(), sshx::ErrStalled)) return o.result.error();
  std::string text;
  for (const auto& line : firstLines(o.stderrText, 3)) text += (text.empty() ? "" : " ") + line;
  return text.empty() ? o.result.error() : Error(text);
}

// What the link probe found: the server's compressors and the link's speed in bytes a second
// (0: not measured).
struct LinkProbe {
  ServerTools tools;
  double rate = 0;
};

// The probe waits this long at most; a link that has not carried its bytes by then is measured
// on what did arrive.
constexpr auto kLinkProbeTime = std::chrono::seconds(3);
// Downloads smaller than this skip the probe.
constexpr int64_t kProbeWorthFrom = 16 << 20;
// The line naming the compressors is short; a longer one is not the probe's answer.
constexpr size_t kProbeLineMax = 256;

LinkProbe probeLink(const Context& ctx, sshx::Client& client) {
  using Clock = std::chrono::steady_clock;
  const Context bounded = ctx.withTimeout(kLinkProbeTime);
  std::string line;
  bool lineDone = false;
  size_t total = 0, timed = 0;
  Clock::time_point first{}, last{};
  (void)sshx::Stream(bounded, client, kLinkProbeCommand, nullptr, [&](sshx::OutputReader& out) -> Result<void> {
    char buf[64 * 1024];
    for (;;) {
      auto n = out.read(buf, sizeof buf);
      if (!n) return fail(n.error());
      if (*n == 0) return ok();
      const auto now = Clock::now();
      total += *n;
      if (total > kLinkProbeBytes + kProbeLineMax) return fail(Error("too much output"));
      const std::string_view chunk(buf, *n);
      if (!lineDone) {
        const auto nl = chunk.find('\n');
        line.append(chunk.substr(0, nl));
        if (line.size() > kProbeLineMax) return fail(Error("too much output"));
        if (nl == std::string_view::npos) continue;
        // The clock starts when the first bytes are here: the command's start and the first
        // round trip are not the link's speed. The rest of this chunk is not timed.
        lineDone = true;
        first = now;
        continue;
      }
      timed += *n;
      last = now;
    }
  });
  LinkProbe p;
  for (std::string_view word : split(line, ' ')) {
    if (word == "zstd") p.tools.zstd = true;
    if (word == "pigz") p.tools.pigz = true;
  }
  const double seconds = std::chrono::duration<double>(last - first).count();
  if (timed >= 64 * 1024 && seconds > 0) p.rate = static_cast<double>(timed) / seconds;
  return p;
}

// One mirror of the site folder into files/ of the working copy, in the order it happens: list
// the site, sort the listing, compare it with the working copy, remove what the server no longer
// has, fetch what changed, write the manifest.
class FileSync {
 public:
  FileSync(Runner& r, const Context& ctx)
      : r_(r), ctx_(ctx), p_(r.job().Project), filesDir_(r.job().Dir + "/files") {}

  Runner::SyncResult run() {
    if (auto made = makeDirs(filesDir_, 0700); !made) return failed(made.error());
    rules_ = platform::nameRulesFor(filesDir_);
    if (auto listed = list(); !listed) return failed(listed.error());
    sortListing();
    auto local = scanLocal(filesDir_);
    if (!local) return failed(local.error());
    local_ = std::move(*local);
    compareWithLastManifest();
    planDownloads();
    if (const int64_t n = localFiles(); files_.empty() && n > 0) return failed(Errorf("run.remoteEmpty", {n}));
    removeGone();
    local_ = {};  // compared and cleaned: not needed while the files arrive
    for (const uint32_t d : dirs_) (void)makeLocalDir(filesDir_, std::string(listing_.local(d)));
    if (auto fetched = fetch(); !fetched) return failed(fetched.error());
    if (auto w = writeManifest(r_.job().Dir + "/manifest.tsv", listing_); !w) r_.warn(w.error().text());
    res_.result = ok();
    return res_;
  }

 private:
  Runner::SyncResult failed(Error e) {
    res_.result = fail(std::move(e));
    return res_;
  }

  // Lists the site. Names come from the server: one that would leave the site folder is never
  // used, excluded ones are counted, and so are those too long for this computer. A listing that
  // unreadable folders cut short is partial.
  Result<void> list() {
    const Matcher matcher(p_.Excludes.value_or(std::vector<std::string>{}));
    r_.progress("list", 0, 0);
    r_.log(backup::LogLevel::Info, i18n::T("run.listing", {p_.Root}));
    std::vector<std::string> unsafe;
    ListLimits limits;
    limits.maxBytes = r_.job().ListBudget;
    limits.maxPath = maxLocalPath();
    auto tooLong = [&](std::string_view prefix) {
      if (tooLong_++ == 0) firstTooLong_ = prefix;
    };
    auto listed = sshx::Stream(ctx_, *r_.job().Client, listCommand(p_.Root), nullptr, [&](sshx::OutputReader& out) {
      return parseList(out, [&](Entry&& e) {
        if (!safeRemotePath(e.Path)) {
          unsafe.push_back(std::move(e.Path));
        } else if (matcher.Excluded(e.Path, e.Type == 'd')) {
          ++excluded_;
        } else {
          listing_.add(e);
        }
      }, limits, tooLong);
    });
    for (const auto& bad : unsafe) r_.warn(i18n::T("run.badName", {quote(bad)}));
    if (listed.result) return ok();
    if (ctx_.done()) return fail(*ctx_.err());
    const int status = sshx::ExitStatus(listed.result.error());
    if (status == 3) return fail(Errorf("run.rootMissing", {p_.Root}));
    if (status == 1 && !listing_.empty()) {
      partial_ = true;
      for (const auto& line : firstLines(listed.stderrText, 5)) r_.warn(i18n::T("run.listWarn", {line}));
      return ok();
    }
    if (listed.stderrText.find("printf") != std::string::npos ||
        listed.stderrText.find("unknown predicate") != std::string::npos) {
      return fail(Errorf("run.needGnuFind"));
    }
    return fail(remoteError(listed));
  }

  // The longest item path below files/ that keeps the whole local path within PATH_MAX.
  size_t maxLocalPath() const {
    const size_t base = filesDir_.size() + 1;
    return base >= kMaxLocalPath ? 0 : kMaxLocalPath - base;
  }

  // Gives every item its local name and sorts the listing into folders, links and files. An item
  // whose local name came out too long (renaming adds a few bytes) is left out like the others.
  void sortListing() {
    for (const auto& r : assignLocal(listing_, rules_.foldCase, rules_.windowsNames)) {
      r_.logVerbatim(backup::LogLevel::Info, renamedText(r));
    }
    const size_t maxPath = maxLocalPath();
    listing_.eraseIf([&](size_t i) {
      if (listing_.local(i).size() <= maxPath) return false;
      if (tooLong_++ == 0) firstTooLong_ = listing_.path(i).substr(0, kTooLongShown);
      return true;
    });
    if (tooLong_ > 0) r_.warn(i18n::T("run.pathTooLong", {tooLong_, quote(firstTooLong_ + "…")}));
    warnDoubtful();
    size_t links = 0;
    for (size_t i = 0; i < listing_.size(); ++i) {
      const Listing::Item& e = listing_[i];
      if (e.type == 'd') {
        dirs_.push_back(static_cast<uint32_t>(i));
      } else if (e.type == 'l') {
        ++links;
      } else {
        files_.push_back(static_cast<uint32_t>(i));
        res_.size = addCapped(res_.size, e.size);
      }
    }
    std::sort(files_.begin(), files_.end(), [this](uint32_t a, uint32_t b) { return listing_.local(a) < listing_.local(b); });
    res_.files = static_cast<int64_t>(files_.size());
    r_.log(backup::LogLevel::Info, i18n::T("run.listed", {res_.files, FormatBytes(res_.size), excluded_}));
    if (links > 0) r_.log(backup::LogLevel::Info, i18n::T("run.links", {static_cast<int64_t>(links)}));
  }

  // One warning for the items whose size, time or mode the server gave out of range, naming a few.
  void warnDoubtful() {
    int64_t count = 0;
    std::string joined;
    for (size_t i = 0; i < listing_.size(); ++i) {
      if (!listing_[i].doubtful) continue;
      if (++count <= static_cast<int64_t>(kNamesShown)) {
        joined += (joined.empty() ? "" : ", ") + quote(listing_.path(i));
      } else if (count == static_cast<int64_t>(kNamesShown) + 1) {
        joined += ", …";
      }
    }
    if (count > 0) r_.warn(i18n::T("run.badDetails", {count, joined}));
  }

  // What changed: a file of the same size and a time within 2 seconds counts as unchanged; one
  // whose details the server gave out of range never does.
  void planDownloads() {
    for (const uint32_t i : files_) {
      const Listing::Item& e = listing_[i];
      const LocalScan::Item* have = local_.find(listing_.local(i));
      const bool same = !e.doubtful && have != nullptr && !have->dir && have->size == e.size &&
                        have->mtime >= e.mtime - 2 && have->mtime <= e.mtime + 2;
      if (!same) {
        download_.push_back(i);
        total_ = addCapped(total_, e.size);
      }
    }
    std::sort(download_.begin(), download_.end(), [this](uint32_t a, uint32_t b) { return listing_.path(a) < listing_.path(b); });
  }

  int64_t localFiles() const {
    int64_t n = 0;
    for (const auto& it : local_.items()) n += it.dir || it.forgotten ? 0 : 1;
    return n;
  }

  // Why an item has another name in the copy: its disk cannot store the name, or cannot tell it
  // from another one on the server that differs only in letter case.
  std::string renamedText(const Renamed& r) const {
    const auto slash = r.remote.rfind('/');
    const std::string name = slash == std::string::npos ? r.remote : r.remote.substr(slash + 1);
    const bool unstorable = safeName(name, rules_.windowsNames) != name;
    return i18n::T(unstorable ? "run.renamed" : "run.renamedCase", {quote(r.remote), quote(r.local)});
  }

  // The previous manifest tells which server file each local name held. A local file that held
  // another one is fetched again whatever its size and time: the names were given by other rules
  // (a copy made where names had to change, now on a disk that keeps them), or a case twin went
  // away. Items that earlier runs stored under changed names and that now keep their own are told
  // once; their renamed copies go with the other files the server no longer has.
  void compareWithLastManifest() {
    const auto former = renamedInManifest(r_.job().Dir + "/manifest.tsv");
    std::unordered_set<std::string> formerlyRenamed;
    for (const auto& [local, remote] : former) formerlyRenamed.insert(remote);
    int64_t kept = 0;
    for (size_t i = 0; i < listing_.size(); ++i) {
      const bool own = listing_[i].renamed == 0;
      if (former.empty() && own) continue;
      const std::string remote = quote(listing_.path(i));
      if (own && formerlyRenamed.contains(remote)) ++kept;
      if (listing_[i].type != 'f') continue;
      auto held = former.find(own ? remote : quote(listing_.local(i)));
      const bool same = held != former.end() ? held->second == remote : own;
      if (same) continue;
      if (const auto* it = local_.find(listing_.local(i)); it != nullptr && !it->dir) local_.forget(listing_.local(i));
    }
    if (kept > 0) r_.log(backup::LogLevel::Info, i18n::T("run.namesKept", {kept}));
  }

  // Removes what the server no longer has, files first and then the emptied folders, deepest
  // first. Never after a partial listing: what was not listed may still be there.
  void removeGone() {
    if (partial_) {
      r_.warn(i18n::T("run.noDeletePartial"));
      return;
    }
    std::vector<std::string_view> listedDirs;
    listedDirs.reserve(dirs_.size());
    for (const uint32_t d : dirs_) listedDirs.push_back(listing_.local(d));
    std::sort(listedDirs.begin(), listedDirs.end());
    std::vector<std::string> goneDirs;
    for (const auto& item : local_.items()) {
      if (item.forgotten) continue;
      const std::string path(local_.path(item));
      if (item.dir) {
        if (!std::binary_search(listedDirs.begin(), listedDirs.end(), std::string_view(path))) goneDirs.push_back(path);
        continue;
      }
      if (listedFile(path)) continue;
      std::error_code ec;
      std::filesystem::remove_all(filesDir_ + "/" + path, ec);
      if (ec) {
        r_.warn(i18n::T("run.moveFailed", {quote(path), Error(ec.message())}));
      } else {
        ++res_.removed;
      }
    }
    std::sort(goneDirs.begin(), goneDirs.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
    for (const auto& d : goneDirs) ::rmdir((filesDir_ + "/" + d).c_str());
    if (res_.removed > 0) r_.log(backup::LogLevel::Info, i18n::T("run.removed", {res_.removed}));
  }

  // Fetches every changed file in one compressed tar stream; the names travel on its input.
  Result<void> fetch() {
    if (download_.empty()) {
      r_.log(backup::LogLevel::OK, i18n::T("run.upToDate"));
      return ok();
    }
    r_.log(backup::LogLevel::Info, i18n::T("run.fetching", {static_cast<int64_t>(download_.size()), FormatBytes(total_)}));
    arrived_.assign(download_.size(), false);
    const Compression c = chooseStream();
    // The names go out as "./path\0" each, made as the input asks for them.
    size_t next = 0;      // the next name in download_
    std::string pending;  // what is made but not yet taken
    size_t taken = 0;
    auto input = [&](char* buf, size_t n) -> Result<size_t> {
      size_t k = 0;
      while (k < n) {
        if (taken == pending.size()) {
          if (next == download_.size()) break;
          pending.assign("./");
          pending += listing_.path(download_[next++]);
          pending += '\0';
          taken = 0;
        }
        const size_t m = std::min(n - k, pending.size() - taken);
        std::copy_n(pending.data() + taken, m, buf + k);
        taken += m;
        k += m;
      }
      return k;
    };
    ProgressTicker ticker(r_.reporter(), "files", counter_, total_);
    auto fetched = sshx::Stream(ctx_, *r_.job().Client, fetchCommand(p_.Root, c), input,
                                [this](sshx::OutputReader& out) { return unpack(out); });
    ticker.stop();
    res_.downloaded = counter_.load();
    if (!fetched.result) {
      if (ctx_.done()) return fail(*ctx_.err());
      // Status 1: some files could not be read or changed while packed; the rest arrived.
      if (sshx::ExitStatus(fetched.result.error()) != 1) return fail(remoteError(fetched));
      for (const auto& line : firstLines(fetched.stderrText, 3)) r_.warn("tar: " + line);
    }
    warnMissing();
    return ok();
  }

  // The stream's compression for this server and link, said once in the log.
  Compression chooseStream() {
    // A few MiB go the same way whatever the choice: they are not worth the probe's round trip.
    if (total_ < kProbeWorthFrom && r_.job().LinkRate <= 0) {
      const Compression c{.codec = Codec::Gzip, .level = 1};
      r_.log(backup::LogLevel::Info, i18n::T("run.compressionUnmeasured", {compressionName(c)}));
      return c;
    }
    LinkProbe probe = probeLink(ctx_, *r_.job().Client);
    if (r_.job().LinkRate > 0) probe.rate = r_.job().LinkRate;
    const Compression c = chooseCompression(probe.tools, probe.rate);
    const std::string rate = FormatBytes(static_cast<int64_t>(probe.rate));
    if (probe.rate <= 0) {
      r_.log(backup::LogLevel::Info, i18n::T("run.compressionUnmeasured", {compressionName(c)}));
    } else if (c.codec == Codec::None) {
      r_.log(backup::LogLevel::Info, i18n::T("run.compressionNone", {rate}));
    } else {
      r_.log(backup::LogLevel::Info, i18n::T("run.compression", {compressionName(c), rate}));
    }
    return c;
  }

  // Writes each wanted regular file of the stream into place; everything else in it is skipped.
  // The stream is read as plain, gzip or zstd, whichever it turns out to be, and by libarchive's
  // own decoders only: never through an outside program that a server's choice could start.
  Result<void> unpack(sshx::OutputReader& out) {
    ArchiveSource src{.in = &out, .buf = {}, .received = 0, .readErr = std::nullopt};
    std::unique_ptr<struct archive, decltype(&archive_read_free)> a(archive_read_new(), archive_read_free);
    archive_read_support_filter_gzip(a.get());
    archive_read_support_filter_zstd(a.get());
    archive_read_support_format_tar(a.get());
    if (archive_read_open(a.get(), &src, nullptr, readSource, nullptr) != ARCHIVE_OK) {
      if (src.readErr) return fail(*src.readErr);
      if (src.received == 0) return ok();  // nothing was sent
      return fail(archiveError(a.get()));
    }
    for (;;) {
      archive_entry* ent = nullptr;
      const int rc = archive_read_next_header(a.get(), &ent);
      if (rc == ARCHIVE_EOF) return ok();
      if (rc < ARCHIVE_WARN) return fail(src.readErr ? *src.readErr : archiveError(a.get()));
      std::string name = archive_entry_pathname(ent) ? archive_entry_pathname(ent) : "";
      if (name.starts_with("./")) name.erase(0, 2);
      const size_t at = wantedAt(name);
      if (at == download_.size() || archive_entry_filetype(ent) != AE_IFREG) continue;
      const uint32_t e = download_[at];
      arrived_[at] = true;
      auto content = [&](char* buf, size_t n) -> Result<size_t> {
        const la_ssize_t k = archive_read_data(a.get(), buf, n);
        if (k < 0) return fail(src.readErr ? *src.readErr : archiveError(a.get()));
        return static_cast<size_t>(k);
      };
      if (auto w = writeFile(filesDir_, content, counter_, listing_.local(e), listing_[e].mtime, listing_[e].doubtful); !w) {
        if (ctx_.done()) return fail(*ctx_.err());
        if (src.readErr) return fail(*src.readErr);  // the stream broke, not the disk
        r_.warn(i18n::T("run.writeFailed", {quote(name), w.error()}));
        continue;
      }
      ++res_.changed;
    }
  }

  // Wanted files that the stream did not bring, five of them by name.
  void warnMissing() {
    int64_t missing = 0;
    std::string joined;
    for (size_t i = 0; i < download_.size(); ++i) {
      if (arrived_[i]) continue;
      if (++missing <= 5) {
        joined += (joined.empty() ? "" : ", ") + quote(listing_.path(download_[i]));
      } else if (missing == 6) {
        joined += ", …";
      }
    }
    if (missing > 0) r_.warn(i18n::T("run.missing", {missing, joined}));
  }

  // Whether the listing has a file under this local name.
  bool listedFile(const std::string& local) const {
    auto it = std::lower_bound(files_.begin(), files_.end(), std::string_view(local),
                               [this](uint32_t e, std::string_view l) { return listing_.local(e) < l; });
    return it != files_.end() && listing_.local(*it) == local;
  }

  // The place in download_ of a file still awaited from the stream under its remote path, else
  // download_.size().
  size_t wantedAt(const std::string& path) const {
    auto it = std::lower_bound(download_.begin(), download_.end(), std::string_view(path),
                               [this](uint32_t e, std::string_view p) { return listing_.path(e) < p; });
    if (it == download_.end() || listing_.path(*it) != path) return download_.size();
    const auto at = static_cast<size_t>(it - download_.begin());
    return arrived_[at] ? download_.size() : at;
  }

  Runner& r_;
  const Context& ctx_;
  const store::Project& p_;
  const std::string filesDir_;
  Runner::SyncResult res_;

  platform::NameRules rules_;
  Listing listing_;
  int64_t excluded_ = 0;
  int64_t tooLong_ = 0;         // items left out as too long for this computer
  std::string firstTooLong_;    // the beginning of the first one's path
  bool partial_ = false;
  // Memory here grows with the site: a large one lists hundreds of thousands of files, so the
  // lookups are sorted vectors of places in listing_ rather than maps of copied names.
  std::vector<uint32_t> dirs_;
  std::vector<uint32_t> files_;  // sorted by local name
  LocalScan local_;
  std::vector<uint32_t> download_;  // sorted by remote path
  std::vector<bool> arrived_;           // per download_ entry: the stream brought it
  int64_t total_ = 0;
  std::atomic<int64_t> counter_ = 0;
};

}  // namespace

Runner::SyncResult Runner::syncFiles(const Context& ctx) { return FileSync(*this, ctx).run(); }

}  // namespace qv::backup
