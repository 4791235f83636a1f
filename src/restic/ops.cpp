/*
 * Turns repository operations into restic command lines, runs them through Repo::run and reads the
 * results back from restic's output. The argument builders and output readers are plain functions
 * that start no process and keep no state. Backup, Ls and Restore take restic's JSON line by line
 * through callbacks while it runs; Forget and Snapshots parse the collected text afterwards. Ls
 * and Restore check the snapshot ID and path before they build arguments from them. Forget drops
 * snapshots and Prune later frees the data they held, while retentionRemoves reckons the effect of
 * the same rules without running restic.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "core/file.h"
#include "restic/restic.h"

namespace qv::restic {
namespace {

// The ISO 8601 year and week of a calendar day: the week belongs to the year of its Thursday.
std::pair<int, int> isoWeek(const Civil& c) {
  using namespace std::chrono;
  // The shift below reaches the Thursday of the same week when weekday counts from 1 for Monday to
  // 7 for Sunday.
  const sys_days day{year{c.year} / month{static_cast<unsigned>(c.month)} / static_cast<unsigned>(c.day)};
  const sys_days thursday = day + days{4 - c.weekday};
  const year_month_day t{thursday};
  // Days since 1 January, counted from 0, so dividing by 7 and adding 1 gives the week. Friday
  // 2021-01-01 has its Thursday on 2020-12-31, ordinal 365, which makes it week 53 of 2020.
  const auto ordinal = (thursday - sys_days{t.year() / January / 1}).count();
  return {static_cast<int>(t.year()), static_cast<int>(ordinal / 7 + 1)};
}

// A missing key or a value that is not a number reads as 0, so a field that restic leaves out does
// not fail the whole message. A fraction is cut towards zero.
int64_t i64(const json::Json& o, const char* k) {
  auto it = o.find(k);
  if (it == o.end()) return 0;
  if (it->is_number_integer()) return it->get<int64_t>();
  if (it->is_number_float()) return static_cast<int64_t>(it->get<double>());
  return 0;
}
double f64(const json::Json& o, const char* k) {
  auto it = o.find(k);
  return it != o.end() && it->is_number() ? it->get<double>() : 0.0;
}
std::string str(const json::Json& o, const char* k) {
  auto it = o.find(k);
  return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A restic JSON message line and its "message_type", or nothing.
std::optional<json::Json> message(std::string_view line) {
  // A line that is not a JSON object gives nothing, and the callbacks below skip it instead of
  // failing the run.
  auto j = json::parse(line);
  if (!j || !j->is_object()) return std::nullopt;
  return std::move(*j);
}

RestoreStatus restoreStatus(const json::Json& o) {
  return {f64(o, "percent_done"), i64(o, "total_bytes"), i64(o, "bytes_restored"),
          i64(o, "total_files"), i64(o, "files_restored")};
}

// Drops restic's output but keeps the error, for operations whose caller needs to know just
// whether they succeeded.
Result<void> discard(Result<std::string> r) {
  if (!r) return fail(r.error());
  return ok();
}

}  // namespace

// ---- page values ----

bool validSnapshotID(std::string_view id) {
  if (id.size() < 8 || id.size() > 64) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

bool validSnapshotPath(std::string_view path) {
  if (path == "/") return true;
  if (path.empty() || path[0] != '/' || path.find('\0') != std::string_view::npos) return false;
  size_t start = 1;
  while (true) {
    // The last part has no slash after it, so min turns npos into the end of the path. A trailing
    // slash is refused: in "/a/" the second part starts at 3, the path's size, and is empty.
    const size_t end = std::min(path.find('/', start), path.size());
    const std::string_view part = path.substr(start, end - start);
    if (part.empty() || part == "." || part == "..") return false;
    if (end == path.size()) return true;
    start = end + 1;
  }
}

// ---- argument lists ----

std::vector<std::string> backupArgs(const std::vector<std::string>& paths,
                                    const std::vector<std::string>& tags) {
  std::vector<std::string> a{"backup", "--json", "--host", std::string(kHost)};
  for (const auto& t : tags) {
    a.push_back("--tag");
    a.push_back(t);
  }
  // Ends the options, so a path beginning with "-" is still taken as a file name.
  a.push_back("--");
  a.insert(a.end(), paths.begin(), paths.end());
  return a;
}

std::optional<std::vector<std::string>> forgetArgs(const std::string& tag,
                                                   const store::Retention& keep) {
  // Grouping by host and tags leaves the paths out, so snapshots of one tag set share one set of
  // keep counts even when their paths differ.
  std::vector<std::string> a{"forget", "--json", "--host", std::string(kHost), "--tag", tag,
                             "--group-by", "host,tags"};
  bool any = false;
  auto add = [&](const char* opt, int64_t n) {
    // A rule at 0 or below is left out altogether, and "any" records whether a keep option was
    // added at all.
    if (n <= 0) return;
    any = true;
    a.push_back(opt);
    a.push_back(std::to_string(n));
  };
  add("--keep-last", keep.Last);
  add("--keep-daily", keep.Daily);
  add("--keep-weekly", keep.Weekly);
  add("--keep-monthly", keep.Monthly);
  if (!any) return std::nullopt;
  return a;
}

std::vector<std::string> checkArgs(int percent) {
  std::vector<std::string> a{"check"};
  // At 0 restic checks the repository's structure without reading the stored data back; 5 adds
  // "--read-data-subset 5%".
  if (percent > 0) {
    a.push_back("--read-data-subset");
    a.push_back(std::to_string(percent) + "%");
  }
  return a;
}

std::vector<std::string> snapshotsArgs(const std::string& tag) {
  // With --no-lock the listing creates no lock in the repository.
  std::vector<std::string> a{"snapshots", "--json", "--no-lock"};
  if (!tag.empty()) {
    a.push_back("--tag");
    a.push_back(tag);
  }
  return a;
}

std::string escapePattern(std::string_view name) {
  std::string out;
  for (char c : name) {
    // The backslash must be escaped too, or it would escape the character after it. The name
    // "a*[1]" becomes "a\*\[1\]".
    if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

std::vector<std::string> restoreArgs(const std::string& snapshotID, const std::string& path,
                                     bool isFolder, const std::string& target) {
  std::vector<std::string> a{"restore", "--json", "--target", target};
  if (path.empty() || path == "/") {
    a.push_back(snapshotID);
  } else if (isFolder) {
    // The "ID:folder" form makes that folder the root of the restore, so its contents land
    // directly in the target without the parent folders.
    a.push_back(snapshotID + ":" + path);
  } else {
    // A single file is restored from its parent folder with a pattern anchored at that folder's
    // root. "/docs/a*.txt" gives "ID:/docs" with --include "/a\*.txt", and "/x" gives "ID:/" with
    // "/x". The leading slash keeps files of the same name in deeper folders out.
    const size_t slash = path.rfind('/');
    const std::string parent =
        slash == std::string::npos || slash == 0 ? std::string("/") : path.substr(0, slash);
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    a.push_back(snapshotID + ":" + parent);
    a.push_back("--include");
    a.push_back("/" + escapePattern(name));
  }
  return a;
}

bool retentionRemoves(std::vector<qv::Time> times, const store::Retention& keep) {
  // Without this exit no rule would keep anything and the loop would report a removal, whereas
  // Forget runs nothing for such rules.
  if (keep.Last <= 0 && keep.Daily <= 0 && keep.Weekly <= 0 && keep.Monthly <= 0) return false;
  // Newest first is required: a bucket is compared just with the last one kept, so equal buckets
  // must be neighbours, and the last index must be the oldest snapshot.
  std::stable_sort(times.begin(), times.end(), [](const Time& a, const Time& b) { return a > b; });
  // Each rule puts a snapshot in a bucket (its hour, day, week…); a snapshot whose bucket differs
  // from the previous kept one of that rule is kept while the rule has count left.
  struct Rule {
    int64_t count;
    int64_t (*bucket)(const Time& t, size_t nr);
    // Lies below every bucket number, so the newest snapshot always differs from it and is kept by
    // each active rule.
    int64_t last = -1;
  };
  Rule rules[] = {
      {keep.Last, [](const Time&, size_t nr) { return static_cast<int64_t>(nr); }},
      {keep.Daily,
       [](const Time& t, size_t) {
         const auto c = t.civil();
         return int64_t{c.year} * 10000 + c.month * 100 + c.day;
       }},
      {keep.Weekly,
       [](const Time& t, size_t) {
         // The ISO year, not the calendar year, keeps a week across New Year whole: 2024-12-30 and
         // 2025-01-02 both give 202501.
         const auto [year, week] = isoWeek(t.civil());
         return int64_t{year} * 100 + week;
       }},
      {keep.Monthly,
       [](const Time& t, size_t) {
         const auto c = t.civil();
         return int64_t{c.year} * 100 + c.month;
       }},
  };
  for (size_t nr = 0; nr < times.size(); ++nr) {
    bool kept = false;
    // There is no early exit once a snapshot is kept, because each rule that keeps it must spend
    // its own count and remember its own bucket.
    for (Rule& r : rules) {
      if (r.count <= 0) continue;
      const int64_t b = r.bucket(times[nr], nr);
      // With Daily 3 and snapshots on 5 March at 18:00 and 09:00, both have the same bucket, but
      // the second is the oldest and count is left, so it stays. Add one from 4 March and the
      // 09:00 one is no longer the oldest: no rule keeps it and the answer is true.
      if (b != r.last || nr == times.size() - 1) {
        kept = true;
        r.last = b;
        --r.count;
      }
    }
    if (!kept) return true;
  }
  return false;
}

// Gathers the times over all groups in the order restic gives them. Output that does not parse
// gives an empty list, and an entry without a readable time is skipped, so the list can be shorter
// than the number of snapshots kept.
std::vector<qv::Time> keptTimes(std::string_view out) {
  std::vector<qv::Time> times;
  auto j = json::parse(lastJSON(out));
  if (!j || !j->is_array()) return times;
  for (const auto& g : *j) {
    if (!g.is_object()) continue;
    auto k = g.find("keep");
    if (k == g.end() || !k->is_array()) continue;
    for (const auto& sn : *k) {
      if (!sn.is_object()) continue;
      if (auto t = Time::parse(str(sn, "time"))) times.push_back(*t);
    }
  }
  return times;
}

int64_t countRemoved(std::string_view out) {
  auto j = json::parse(lastJSON(out));
  if (!j || !j->is_array()) return 0;
  int64_t n = 0;
  for (const auto& g : *j) {
    if (!g.is_object()) continue;
    // A group with nothing to remove may carry null instead of a list, which counts as 0.
    if (auto r = g.find("remove"); r != g.end() && r->is_array()) n += static_cast<int64_t>(r->size());
  }
  return n;
}

// ---- operations ----

bool Repo::Local() const { return !Path.starts_with("sftp:") && !Path.starts_with("s3:"); }

bool Repo::Exists() const {
  if (!Local()) return false;
  std::error_code ec;
  // With the error code overload a failed lookup, such as a refused permission, returns false
  // instead of throwing.
  return std::filesystem::exists(std::filesystem::path(Path) / "config", ec);
}

Result<void> Repo::Init(const Context& ctx) const {
  const std::string parent = std::filesystem::path(Path).parent_path().string();
  if (!parent.empty()) {
    if (auto r = makeDirs(parent, 0755); !r) return r;
  }
  // Format version 2 is the one that supports compression.
  return discard(run(ctx, {}, {}, {"init", "--repository-version", "2", "--json"}));
}

// Missing is restic's own verdict alone (exit code 10, mapped by the driver): texts such as
// "unable to open config file" also come with a refused permission or an unknown S3 key, and
// taking those for a missing repository would start a new one. (The probe with a limit, in
// retry.cpp, also takes S3's retried "bucket does not exist" for a missing repository.)
Result<void> Repo::Probe(const Context& ctx) const {
  // The config is encrypted, so reading it tests the password as well as the repository's
  // presence.
  return discard(run(ctx, {}, {}, {"cat", "config", "--no-lock"}));
}

Result<void> Repo::Verify(const Context& ctx) const {
  return discard(run(ctx, {}, {}, {"cat", "config", "--no-lock"}));
}

// Creates this repository with the source's chunker parameters, so that files are cut at the same
// boundaries in both and data copied later deduplicates against data saved here directly. The
// parameters are fixed at creation, so this has to come before the first CopyFrom.
Result<void> Repo::InitCopy(const Context& ctx, const Repo& source) const {
  Repo r = *this;
  r.from = std::make_shared<const Repo>(source);
  return discard(
      r.run(ctx, {}, {}, {"init", "--repository-version", "2", "--copy-chunker-params", "--json"}));
}

Result<void> Repo::CopyFrom(const Context& ctx, const Repo& source, const std::string& tag) const {
  // The source is set on a local copy, so this handle stays unchanged and its other operations run
  // without one. An empty tag copies the snapshots of every tag.
  Repo r = *this;
  r.from = std::make_shared<const Repo>(source);
  std::vector<std::string> args{"copy"};
  if (!tag.empty()) {
    args.push_back("--tag");
    args.push_back(tag);
  }
  return discard(r.run(ctx, {}, {}, args));
}

// Hands the new password to restic in a temporary file, so just the file's path appears among the
// arguments. The run itself still opens the repository with the old Password, and this handle
// keeps it; after success later runs need a handle with the new one.
Result<void> Repo::ChangePassword(const Context& ctx, const std::string& newPassword) const {
  std::error_code ec;
  std::string tmpl = (std::filesystem::temp_directory_path(ec) / "qv-pw-XXXXXX").string();
  const int fd = ::mkstemp(tmpl.data());  // owner-only
  if (fd < 0) return fail(osError("create", tmpl, errno));
  // Removes the file on every return from here on, including a failed write and a failed restic
  // run. It is set up after mkstemp because that call puts the real name into tmpl.
  struct Remove {
    std::string p;
    ~Remove() { ::unlink(p.c_str()); }
  } remove{tmpl};
  size_t done = 0;
  // write may take fewer bytes than asked or be interrupted by a signal, so the loop goes on from
  // what was accepted.
  while (done < newPassword.size()) {
    const ssize_t w = ::write(fd, newPassword.data() + done, newPassword.size() - done);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) {
      // Saved first, since close may overwrite errno.
      const int e = errno;
      ::close(fd);
      return fail(osError("write", tmpl, e));
    }
    done += static_cast<size_t>(w);
  }
  // Closed before restic reads the file; an error reported this late may still mean that the
  // password was not fully written.
  if (::close(fd) != 0) return fail(osError("close", tmpl, errno));
  return discard(run(ctx, {}, {}, {"key", "passwd", "--new-password-file", tmpl}));
}

Result<BackupSummary> Repo::Backup(const Context& ctx, const std::string& dir,
                                   const std::vector<std::string>& paths,
                                   const std::function<void(const BackupStatus&)>& progress,
                                   const std::vector<std::string>& tags,
                                   std::vector<std::string>& warnings) const {
  BackupSummary sum;
  // One handler serves both output streams and sorts messages by type; types other than these
  // three are ignored.
  auto onMessage = [&](std::string_view line) {
    auto j = message(line);
    if (!j) return;
    const std::string type = str(*j, "message_type");
    if (type == "status") {
      if (progress) {
        progress({f64(*j, "percent_done"), i64(*j, "total_bytes"), i64(*j, "bytes_done"),
                  i64(*j, "total_files"), i64(*j, "files_done")});
      }
    } else if (type == "summary") {
      sum = {str(*j, "snapshot_id"),        i64(*j, "files_new"),
             i64(*j, "files_changed"),      i64(*j, "files_unmodified"),
             i64(*j, "data_added"),         i64(*j, "data_added_packed"),
             i64(*j, "total_files_processed"), i64(*j, "total_bytes_processed"),
             f64(*j, "total_duration"),     Time{}};
      if (auto start = Time::parse(str(*j, "backup_start"))) sum.Start = *start;
    } else if (type == "error") {
      if (std::string w = lastMeaningful(line); !w.empty()) warnings.push_back(std::move(w));
    }
  };
  // restic prints its "error" messages on standard error, the rest on standard output.
  auto r = run(ctx, dir, onMessage, backupArgs(paths, tags), onMessage);
  if (!r) {
    const ExitError* x = as<ExitError>(r.error());
    // Exit code 3 means that some source files could not be read. It passes when the summary named
    // a snapshot and the run was not cancelled; without a snapshot ID it remains an error, even if
    // warnings were collected.
    if (!(x != nullptr && x->Code == 3 && !sum.SnapshotID.empty() && !ctx.done())) {
      return fail(r.error());
    }
  }
  return sum;
}

// Removes the snapshots but leaves their data in the repository until Prune runs. On success
// "kept" is replaced, not appended to; when no rule applies or restic fails it is left untouched.
Result<int64_t> Repo::Forget(const Context& ctx, const std::string& tag,
                             const store::Retention& keep, std::vector<qv::Time>* kept) const {
  auto args = forgetArgs(tag, keep);
  if (!args) return int64_t{0};
  auto r = run(ctx, {}, {}, *args);
  if (!r) return fail(r.error());
  if (kept != nullptr) *kept = keptTimes(*r);
  return countRemoved(*r);
}

Result<void> Repo::Check(const Context& ctx, int percent) const {
  return discard(run(ctx, {}, {}, checkArgs(percent)));
}

Result<std::vector<Snapshot>> Repo::Snapshots(const Context& ctx, const std::string& tag) const {
  auto r = run(ctx, {}, {}, snapshotsArgs(tag));
  if (!r) return fail(r.error());
  std::vector<Snapshot> list;
  auto j = json::parse(lastJSON(*r));
  // Bad JSON and JSON of the wrong shape end in the same wrapped error, so unreadable output is
  // not mistaken for an empty list.
  Result<void> d = j ? json::decode(*j, list, "") : Result<void>(fail(j.error()));
  if (!d) return fail(Error::wrap("restic snapshots: " + d.error().text(), d.error()));
  return list;
}

Result<std::vector<Node>> Repo::Ls(const Context& ctx, const std::string& snapshotID,
                                   const std::string& folder) const {
  if (!validSnapshotID(snapshotID)) return fail(ErrBadSnapshotID);
  if (!validSnapshotPath(folder)) return fail(ErrBadSnapshotPath);
  std::vector<Node> nodes;
  auto r = run(
      ctx, {},
      [&](std::string_view line) {
        auto j = message(line);
        // The listing also contains a record for the snapshot itself, which is not a node.
        if (!j || str(*j, "struct_type") != "node") return;
        Node n;
        // An entry that does not decode is left out and the rest of the listing still arrives.
        if (!json::decode(*j, n, "")) return;
        // An exact comparison suffices because validSnapshotPath has already refused a trailing
        // slash.
        if (n.Path == folder) return;
        nodes.push_back(std::move(n));
      },
      {"ls", "--json", "--no-lock", snapshotID, folder});
  if (!r) return fail(r.error());
  return nodes;
}

Result<RestoreStatus> Repo::Restore(const Context& ctx, const std::string& snapshotID,
                                    const std::string& path, bool isFolder,
                                    const std::function<void(const RestoreStatus&)>& progress,
                                    const std::string& target) const {
  if (!validSnapshotID(snapshotID)) return fail(ErrBadSnapshotID);
  // An empty path is let through here because it stands for the whole snapshot.
  if (!path.empty() && !validSnapshotPath(path)) return fail(ErrBadSnapshotPath);
  RestoreStatus last;
  auto r = run(
      ctx, {},
      [&](std::string_view line) {
        auto j = message(line);
        if (!j) return;
        const std::string type = str(*j, "message_type");
        if (type != "status" && type != "summary") return;
        // Status and summary share their field names, so one reader serves both and the last
        // message becomes the result. A field it lacks reads as 0, so a summary without
        // "percent_done" returns PercentDone 0 after a complete restore.
        last = restoreStatus(*j);
        if (progress) progress(last);
      },
      restoreArgs(snapshotID, path, isFolder, target));
  if (!r) return fail(r.error());
  return last;
}

// Deletes data that no snapshot refers to any more, which is what gives the space back after
// Forget.
Result<void> Repo::Prune(const Context& ctx) const { return discard(run(ctx, {}, {}, {"prune"})); }

Result<void> Repo::Unlock(const Context& ctx) const {
  // Without further options restic removes just the locks it considers stale, so one held by a
  // running process stays.
  return discard(run(ctx, {}, {}, {"unlock"}));
}

}  // namespace qv::restic
