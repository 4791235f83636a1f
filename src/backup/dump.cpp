#include "backup/dump.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>

#include "backup/dbcreds.h"
#include "backup/remote_file.h"
#include "backup/runner.h"
#include "core/fd.h"
#include "core/file.h"
#include "core/printf.h"
#include "core/strings.h"
#include "core/unicode.h"
#include "i18n/catalog.h"

namespace qv::backup {
namespace {

// The comment the dump tool writes after a full dump, looked for in the last bytes.
constexpr std::string_view kTrailer = "-- Dump completed";
constexpr size_t kTailSize = 4096;
constexpr size_t kChunk = 64 * 1024;

Error checkError(Error err) {
  std::string text = err.text();
  return Error::withPayload(std::move(text), DumpCheckError{err}, err);
}

Error broken(Error cause) { return checkError(i18n::Errorf("run.dumpBroken", {std::move(cause)})); }

// The compressed stream as libarchive pulls it.
struct Source {
  sshx::OutputReader& in;
  std::optional<Error> err;
  std::array<char, kChunk> buf{};
};

la_ssize_t pull(archive* a, void* data, const void** out) {
  auto* s = static_cast<Source*>(data);
  auto n = s->in.read(s->buf.data(), s->buf.size());
  if (!n) {
    s->err = n.error();
    archive_set_error(a, EIO, "%s", "the stream failed");
    return -1;
  }
  *out = s->buf.data();
  return static_cast<la_ssize_t>(*n);
}

// Why libarchive stopped: the stream's own error when reading failed, else libarchive's text.
Error archiveError(archive* a, const Source& src) {
  if (src.err) return *src.err;
  const char* text = archive_error_string(a);
  // A member cut off inside its trailer leaves no text behind.
  return Error(text != nullptr && *text != '\0' ? text : "truncated gzip input");
}

Result<void> writeAll(int fd, const std::string& path, const char* p, size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return fail(osError("write", path, errno));
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return ok();
}

// Flushes the file to the disk and closes it; either failure is the write's failure.
Result<void> closeFile(UniqueFd fd, const std::string& path) {
  if (::fsync(fd.get()) != 0) return fail(osError("sync", path, errno));
  if (::close(fd.release()) != 0) return fail(osError("close", path, errno));
  return ok();
}

void syncDir(const std::string& dir) {
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd) (void)::fsync(fd.get());
}

class CountingReader final : public sshx::OutputReader {
 public:
  CountingReader(sshx::OutputReader& in, std::atomic<int64_t>& count) : in_(in), count_(count) {}
  Result<size_t> read(char* buf, size_t n) override {
    auto r = in_.read(buf, n);
    if (r) count_ += static_cast<int64_t>(*r);
    return r;
  }

 private:
  sshx::OutputReader& in_;
  std::atomic<int64_t>& count_;
};

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

}  // namespace

std::string dumpScript(std::string_view dbName, std::string_view extra) {
  // The option file, which holds the password, is never written on the server: the tool reads it
  // from the script's input as /dev/stdin. The two temporary files hold no secret, and go on a
  // hang-up or a signal as well as at the end.
  return "umask 077\n"
         "err=$(mktemp) && st=$(mktemp) || exit 90\n"
         "trap 'rm -f \"$err\" \"$st\"' EXIT\n"
         "trap 'exit 1' HUP INT TERM PIPE\n"
         "DUMP=$(command -v mariadb-dump || command -v mysqldump) || exit 91\n"
         "help=$(\"$DUMP\" --help 2>/dev/null </dev/null)\n"
         "extra=\"" + std::string(extra) + "\"\n"
         "case \"$help\" in *set-gtid-purged*) extra=\"$extra --set-gtid-purged=OFF\" ;; esac\n"
         "case \"$help\" in *column-statistics*) extra=\"$extra --column-statistics=0\" ;; esac\n"
         "( \"$DUMP\" --defaults-extra-file=/dev/stdin --single-transaction --quick --routines --triggers "
         "--no-tablespaces --default-character-set=utf8mb4 $extra " + sshx::shq(dbName) +
         " 2>\"$err\"; echo $? >\"$st\" ) | gzip -c\n"
         "rc=$(cat \"$st\" 2>/dev/null)\n"
         "cat \"$err\" >&2\n"
         "exit \"${rc:-92}\"";
}

size_t TailBuffer::write(const char* p, size_t n) {
  if (n >= max_) {
    buf_.assign(p + (n - max_), max_);
  } else {
    buf_.append(p, n);
    if (buf_.size() > max_) buf_.erase(0, buf_.size() - max_);
  }
  return n;
}

WriteDumpResult writeDump(const std::string& path, sshx::OutputReader& stream) {
  WriteDumpResult res{.bytes = 0, .complete = false, .result = ok()};
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) {
    res.result = fail(checkError(osError("open", path, errno)));
    return res;
  }
  auto failed = [&res](Error e) {
    // A lost connection or a server that stopped sending is not a broken dump.
    const bool transport = is(e, sshx::ErrConnectionLost) || is(e, sshx::ErrStalled);
    res.result = fail(transport ? checkError(std::move(e)) : broken(std::move(e)));
    return res;
  };
  std::unique_ptr<archive, decltype(&archive_read_free)> a(archive_read_new(), archive_read_free);
  Source src{.in = stream, .err = std::nullopt};
  archive_read_support_filter_gzip(a.get());
  // "empty" reads a stream without data as no entry; "raw" hands out the decompressed bytes.
  archive_read_support_format_empty(a.get());
  archive_read_support_format_raw(a.get());
  archive_entry* entry = nullptr;
  int r = archive_read_open(a.get(), &src, nullptr, pull, nullptr);
  if (r == ARCHIVE_OK) r = archive_read_next_header(a.get(), &entry);
  if (r == ARCHIVE_EOF) {
    // Nothing came (the script ended before the tool wrote anything).
    if (auto c = closeFile(std::move(fd), path); !c) return failed(c.error());
    return res;
  }
  if (r != ARCHIVE_OK) return failed(archiveError(a.get(), src));
  if (archive_filter_code(a.get(), 0) != ARCHIVE_FILTER_GZIP) return failed(Error("the data is not gzip-compressed"));

  TailBuffer tail(kTailSize);
  std::array<char, kChunk> buf{};
  for (;;) {
    const la_ssize_t n = archive_read_data(a.get(), buf.data(), buf.size());
    if (n == 0) break;
    if (n < 0) return failed(archiveError(a.get(), src));
    if (auto w = writeAll(fd.get(), path, buf.data(), static_cast<size_t>(n)); !w) return failed(w.error());
    tail.write(buf.data(), static_cast<size_t>(n));
    res.bytes += n;
  }
  if (auto c = closeFile(std::move(fd), path); !c) return failed(c.error());
  res.complete = contains(tail.data(), kTrailer);
  return res;
}

std::vector<std::string> dumpWarnings(std::string_view errText) {
  std::vector<std::string> out;
  for (auto& line : firstLines(errText, 10)) {
    if (contains(line, "Deprecated program name")) continue;
    out.push_back(std::move(line));
    if (out.size() == 3) break;
  }
  return out;
}

Error dumpError(std::string_view errText, const Error& failure) {
  if (sshx::ExitStatus(failure) == kDumpNoTool) return i18n::Errorf("run.noMysqldump");
  std::string detail;
  for (const auto& line : dumpWarnings(errText)) detail += (detail.empty() ? "" : " ") + line;
  detail = unicode::trimSpace(detail);
  if (contains(errText, "Access denied")) return i18n::Errorf("run.dbAccessDenied", {detail});
  if (contains(errText, "Unknown database")) return i18n::Errorf("run.dbUnknown", {detail});
  if (contains(errText, "Can't connect") || contains(errText, "Unknown MySQL server host")) {
    return i18n::Errorf("run.dbConnect", {detail});
  }
  if (detail.empty()) return failure;
  return Error(detail);
}

bool tlsRetryAllowed(store::DBMode dbMode, std::string_view dbHost) {
  // In mode "mycnf" the host lives in the login's own option files, which we never read: the
  // database may be elsewhere, so its certificate error stands.
  if (dbMode != store::DBMode::Env) return false;
  const std::string host = unicode::toLower(dbHost);
  return host.empty() || host == "localhost" || host == "127.0.0.1" || host == "::1";
}

std::vector<std::string> parseDumpRecord(std::string_view text) {
  std::vector<std::string> out;
  for (std::string_view line : split(text, '\n')) {
    if (!line.ends_with(".sql") || !dbNameSupported(line.substr(0, line.size() - 4))) continue;
    if (std::find(out.begin(), out.end(), line) == out.end()) out.emplace_back(line);
  }
  return out;
}

namespace {

// The dumps this program made, from the record; without one (a copy made before the record
// existed), the dump of the project's last run.
std::vector<std::string> madeDumps(const Job& job) {
  if (auto text = readFile(job.Dir + "/" + std::string(kDumpRecord))) return parseDumpRecord(*text);
  if (job.Project.LastRun) return parseDumpRecord(job.Project.LastRun->DBName + ".sql");
  return {};
}

Result<void> writeDumpRecord(const Job& job, const std::vector<std::string>& names) {
  std::string text;
  for (const auto& n : names) text += n + "\n";
  const std::string path = job.Dir + "/" + std::string(kDumpRecord);
  return writeFileAtomic(path, text, 0600, path + ".tmp");
}

// How the dump tool logs in: the option file that travels on the script's input (empty in mode
// "mycnf", where the login's own ~/.my.cnf serves) and the database host for the TLS rule.
struct DumpLogin {
  std::string optionFile;
  std::string host;
};

// Reads the project's credentials; `name` gets the database's name as soon as it is known.
Result<DumpLogin> dumpLogin(const Context& ctx, Runner& r, std::string& name) {
  const store::Project& p = r.job().Project;
  if (p.DB.Mode == store::DBMode::MyCnf) {
    name = p.DB.Name;
    if (!dbNameSupported(name)) return fail(i18n::Errorf("db.nameUnsupported", {quote(name)}));
    return DumpLogin{};
  }
  if (p.DB.Mode != store::DBMode::Env) {
    return fail(i18n::Errorf("store.dbModeUnknown", {std::string(json::nameOf(p.DB.Mode))}));
  }
  const std::string path = joinRemote(p.Root, p.DB.EnvPath);
  r.log(backup::LogLevel::Info, i18n::T("run.dbReadEnv", {path}));
  auto text = ReadRemoteFile([&](const std::string& script) { return sshx::Run(ctx, *r.job().Client, script); }, path);
  if (!text) return fail(ctx.done() ? *ctx.err() : i18n::Errorf("run.envReadFailed", {path, text.error()}));
  EnvCreds found = CredsFromEnv(ParseEnv(*text));
  name = found.creds.Name;
  if (!found.result) return fail(found.result.error());
  auto opts = found.creds.OptionFile();
  if (!opts) return fail(opts.error());
  return DumpLogin{.optionFile = std::move(*opts), .host = found.creds.Host};
}

struct Streamed {
  sshx::StreamOutcome out;
  WriteDumpResult written;
  int64_t received = 0;  // compressed bytes
};

// Runs the dump script and writes what it sends into `part`. A local database whose certificate
// the tool refuses is asked once more without the certificate check.
Streamed streamDump(const Context& ctx, Runner& r, const DumpLogin& login, const std::string& name,
                    const std::string& part) {
  Streamed s;
  std::string extra;
  for (int attempt = 1; attempt <= 2; ++attempt) {
    std::atomic<int64_t> received{0};
    s.written = WriteDumpResult{};
    ProgressTicker ticker(r.reporter(), "db", received, 0);
    sshx::InputReader input = [&login, off = size_t{0}](char* buf, size_t n) mutable -> Result<size_t> {
      const size_t k = std::min(n, login.optionFile.size() - off);
      std::memcpy(buf, login.optionFile.data() + off, k);
      off += k;
      return k;
    };
    s.out = sshx::Stream(ctx, *r.job().Client, dumpScript(name, extra), std::move(input),
                         [&](sshx::OutputReader& in) -> Result<void> {
                           CountingReader counted(in, received);
                           s.written = writeDump(part, counted);
                           return s.written.result;
                         });
    ticker.stop();
    s.received = received.load();
    if (attempt == 1 && !s.out.result && !ctx.done() && contains(s.out.stderrText, "Certificate verification") &&
        tlsRetryAllowed(r.job().Project.DB.Mode, login.host)) {
      r.log(backup::LogLevel::Info, i18n::T("run.dbTLSRetry"));
      extra = " --skip-ssl-verify-server-cert";
      continue;
    }
    break;
  }
  return s;
}

// Puts a whole dump in place of the earlier one; anything less is removed and the earlier dump
// stays.
Result<void> keepDump(const Context& ctx, Runner& r, const Streamed& s, const std::string& part,
                      const std::string& target) {
  if (!s.out.result) {
    ::unlink(part.c_str());
    if (ctx.done()) return fail(*ctx.err());
    // The server that stopped sending is the news, whatever the tool said before.
    if (is(s.out.result.error(), sshx::ErrStalled)) return fail(s.out.result.error());
    const DumpCheckError* dc = as<DumpCheckError>(s.out.result.error());
    if (dc != nullptr && unicode::trimSpace(s.out.stderrText).empty()) return fail(dc->err);
    return fail(dumpError(s.out.stderrText, s.out.result.error()));
  }
  if (!s.written.complete) {
    ::unlink(part.c_str());
    return fail(i18n::Errorf("run.dumpIncomplete"));
  }
  for (const auto& line : dumpWarnings(s.out.stderrText)) r.warn("mysqldump: " + line);
  if (::rename(part.c_str(), target.c_str()) != 0) {
    const int e = errno;
    ::unlink(part.c_str());
    return fail(osError("rename", target, e));
  }
  syncDir(target.substr(0, target.rfind('/')));
  ::unlink((target + ".gz").c_str());
  return ok();
}

}  // namespace

Runner::DumpResult Runner::dumpDB(const Context& ctx) {
  DumpResult res{.name = "", .size = 0, .result = ok()};
  auto failed = [&res](Error e) {
    res.result = fail(std::move(e));
    return res;
  };
  progress("db", 0, 0);
  auto login = dumpLogin(ctx, *this, res.name);
  if (!login) return failed(login.error());

  log(backup::LogLevel::Info, i18n::T("run.dbDumping", {res.name}));
  const std::string dir = job().Dir + "/db";
  if (auto made = makeDirs(dir, 0700); !made) return failed(made.error());
  const std::string target = dir + "/" + res.name + ".sql";
  const std::string part = target + ".part";
  const Streamed dumped = streamDump(ctx, *this, *login, res.name, part);
  if (auto kept = keepDump(ctx, *this, dumped, part, target); !kept) return failed(kept.error());

  res.size = dumped.written.bytes;
  log(backup::LogLevel::OK, i18n::T("run.dbDone", {res.name, FormatBytes(res.size), FormatBytes(dumped.received)}));
  dropOldDumps(res.name);
  return res;
}

void Runner::dropOldDumps(const std::string& keep) {
  const std::string kept = keep.empty() ? "" : keep + ".sql";
  std::vector<std::string> made = madeDumps(job());
  // Recorded before anything goes: a run stopped midway leaves every name still to remove in it.
  std::vector<std::string> record = made;
  if (!kept.empty() && std::find(record.begin(), record.end(), kept) == record.end()) record.push_back(kept);
  if (auto w = writeDumpRecord(job(), record); !w) {
    warn(w.error().text());
    return;
  }
  std::string removed;
  for (const auto& name : made) {
    if (name == kept) continue;
    const std::string path = job().Dir + "/db/" + name;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;  // gone already, or not a dump
    if (::unlink(path.c_str()) != 0) {
      warn(osError("remove", path, errno).text());
      continue;
    }
    removed += (removed.empty() ? "" : ", ") + quote(name);
  }
  std::vector<std::string> now;
  if (!kept.empty()) now.push_back(kept);
  (void)writeDumpRecord(job(), now);
  if (!removed.empty()) log(backup::LogLevel::Info, i18n::T("run.dbOldRemoved", {removed}));
}

}  // namespace qv::backup
