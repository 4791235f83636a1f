// The archive tool driver and its operations. The encrypted archive is a restic repository; the
// program never touches it itself but runs restic as a child process with JSON output, one
// process per operation. A Repo is the handle of one repository; passwords go to the child
// through its environment only, never on its command line.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
#include "core/process.h"
#include "core/time.h"
#include "store/records.h"

namespace qv::restic {

inline const ErrorId ErrRepoNotExist{"restic: repository does not exist"};
inline const ErrorId ErrLocked{"restic: repository is locked"};
inline const ErrorId ErrWrongPassword{"restic: wrong password"};
// A snapshot ID or a path inside a snapshot that restic must not be given (see validSnapshotID).
inline const ErrorId ErrBadSnapshotID{"restic: invalid snapshot ID"};
inline const ErrorId ErrBadSnapshotPath{"restic: invalid path inside the snapshot"};

// A failed restic run: its exit code (-1 when there is none) and the meaningful part of its
// error output. The error's text is Msg alone.
struct ExitError {
  int Code = -1;
  std::string Msg;
};

// The restic version the program is built for, and the oldest one it accepts.
inline constexpr std::string_view kVersion = "0.19.1";
inline constexpr std::string_view kMinVersion = "0.17.1";
// The host name of every snapshot and every retention run.
inline constexpr std::string_view kHost = "quorvel";

// ---- records read from restic's JSON output ----

struct BackupStatus {
  double PercentDone = 0;
  int64_t TotalBytes = 0, BytesDone = 0, TotalFiles = 0, FilesDone = 0;
};

struct BackupSummary {
  std::string SnapshotID;
  int64_t FilesNew = 0, FilesChanged = 0, FilesUnmodified = 0, DataAdded = 0,
          DataAddedPacked = 0, TotalFilesProcessed = 0, TotalBytesProcessed = 0;
  double TotalDuration = 0;
  qv::Time Start;  // the snapshot's own time (zero when restic did not say)
};

struct RestoreStatus {
  double PercentDone = 0;
  int64_t TotalBytes = 0, BytesRestored = 0, TotalFiles = 0, FilesRestored = 0;
};

struct SnapshotSummary {
  using JsonRecord = void;
  int64_t FilesNew = 0, FilesChanged = 0, DataAdded = 0, DataAddedPacked = 0,
          TotalFilesProcessed = 0, TotalBytesProcessed = 0;
};
template <class V, class R>
  requires store::RecordOf<R, SnapshotSummary>
void visitFields(V& v, R& r) {
  v("files_new", r.FilesNew);
  v("files_changed", r.FilesChanged);
  v("data_added", r.DataAdded);
  v("data_added_packed", r.DataAddedPacked);
  v("total_files_processed", r.TotalFilesProcessed);
  v("total_bytes_processed", r.TotalBytesProcessed);
}

struct Snapshot {
  using JsonRecord = void;
  std::string ID, ShortID, Original;
  qv::Time Time;
  std::vector<std::string> Tags, Paths;
  std::optional<SnapshotSummary> Summary;
};
template <class V, class R>
  requires store::RecordOf<R, Snapshot>
void visitFields(V& v, R& r) {
  v("id", r.ID);
  v("short_id", r.ShortID);
  v("original", r.Original);
  v("time", r.Time);
  v("tags", r.Tags);
  v("paths", r.Paths);
  v("summary", r.Summary);
}

// One entry of a folder listing; handed to the page unchanged.
struct Node {
  using JsonRecord = void;
  std::string Name, Type, Path;
  int64_t Size = 0;
  Time MTime;
};
template <class V, class R>
  requires store::RecordOf<R, Node>
void visitFields(V& v, R& r) {
  v("name", r.Name);
  v("type", r.Type);
  v("path", r.Path);
  v("size", r.Size);
  v("mtime", r.MTime);
}

// ---- the driver ----

struct Repo {
  std::string Bin;       // restic's full path
  std::string Path;      // a folder, "sftp:ID:/path" or "s3:endpoint/bucket/prefix"
  std::string Password;  // may be empty where only reading is intended (restic then fails)
  std::string CacheDir;  // empty: restic's default
  std::vector<std::string> Env;      // extra NAME=value entries
  std::vector<std::string> Options;  // each passed after "-o"
  std::shared_ptr<const Repo> from;  // source of the copy operations

  // The child's argument vector: Bin, the options, then `args`.
  std::vector<std::string> commandLine(const std::vector<std::string>& args) const;
  // `base` without any RESTIC_* or AWS_* entry (restic prefers RESTIC_PASSWORD_FILE and
  // _COMMAND to RESTIC_PASSWORD, so overriding alone would not do), then ours.
  std::vector<std::string> environment(const std::vector<std::string>& base) const;

  // Runs restic with `args` in `dir` (empty: ours). With `onLine`, every standard output line
  // goes there and nothing is collected; without, the output is returned, each line ended by
  // "\n". `onErrLine` sees every standard error line (restic writes its JSON error messages
  // there). Failures go through mapError; a cancelled run returns the context's error.
  Result<std::string> run(const Context& ctx, const std::string& dir, const LineFn& onLine,
                          const std::vector<std::string>& args, const LineFn& onErrLine = {}) const;

  // ---- operations ----
  Result<void> Init(const Context& ctx) const;
  // Whether a repository is there and the password fits; a missing one is ErrRepoNotExist.
  Result<void> Probe(const Context& ctx) const;
  // The same question within `limit`, for back ends that restic retries for many minutes (S3):
  // its retry lines are watched, one saying that the bucket does not exist ends the probe at
  // once with ErrRepoNotExist, and when the limit runs out the error ("archive.copyNoAnswer")
  // names restic's last retry cause. A `ctx` that ends first gives its own error.
  Result<void> Probe(const Context& ctx, std::chrono::milliseconds limit) const;
  Result<void> Verify(const Context& ctx) const;
  Result<void> InitCopy(const Context& ctx, const Repo& source) const;
  Result<void> CopyFrom(const Context& ctx, const Repo& source, const std::string& tag) const;
  Result<void> ChangePassword(const Context& ctx, const std::string& newPassword) const;
  // Saves `paths` (names inside `dir`) as one snapshot. Files restic could not read are added
  // to `warnings`; exit code 3 with a snapshot written counts as success.
  Result<BackupSummary> Backup(const Context& ctx, const std::string& dir,
                               const std::vector<std::string>& paths,
                               const std::function<void(const BackupStatus&)>& progress,
                               const std::vector<std::string>& tags,
                               std::vector<std::string>& warnings) const;
  // The number of snapshots removed; no rule above 0 runs nothing. `kept`, when given, receives
  // the times of the snapshots the rules kept.
  Result<int64_t> Forget(const Context& ctx, const std::string& tag,
                         const store::Retention& keep, std::vector<qv::Time>* kept = nullptr) const;
  Result<void> Check(const Context& ctx, int percent) const;
  // Oldest first, as restic lists them.
  Result<std::vector<Snapshot>> Snapshots(const Context& ctx, const std::string& tag) const;
  // One folder of a snapshot, not recursively, without the folder itself. An ID or folder that
  // fails validSnapshotID / validSnapshotPath is refused without running restic.
  Result<std::vector<Node>> Ls(const Context& ctx, const std::string& snapshotID,
                               const std::string& folder) const;
  // A file, a folder's contents or (path "" or "/") the whole snapshot into `target`; the ID and
  // a non-empty path are checked as for Ls.
  Result<RestoreStatus> Restore(const Context& ctx, const std::string& snapshotID,
                                const std::string& path, bool isFolder,
                                const std::function<void(const RestoreStatus&)>& progress,
                                const std::string& target) const;
  Result<void> Prune(const Context& ctx) const;
  Result<void> Unlock(const Context& ctx) const;
  // A local repository with a "config" file; always false for a remote one.
  bool Exists() const;
  // Not "sftp:" or "s3:".
  bool Local() const;
};

// restic's failures as errors: exit codes 10, 11 and 12 are the fixed errors, other codes an
// ExitError with the meaningful part of `stderrText`; other errors come back unchanged.
Error mapError(const Error& err, std::string_view stderrText);
// How this program's SFTP proxy mode begins the one line it writes when it fails.
inline constexpr std::string_view kProxyLinePrefix = "Quorvel: ";
// That line as restic passed it on ("subprocess <program>: Quorvel: …"), without restic's
// prefix; empty when there is none. It says more than restic's own lines that follow it.
std::string proxyLine(std::string_view stderrText);
// The last three meaningful lines of restic's error output, joined by blanks.
std::string lastMeaningful(std::string_view text);
// The JSON value on the last line of `out` (all of it when it starts with "[" or is one line).
std::string lastJSON(std::string_view out);

// Values that come from the page and end up among restic's arguments. A snapshot ID is 8 to 64
// hex digits; a path inside a snapshot is "/" or absolute with no empty, "." or ".." part and no
// NUL. Anything else is refused before restic runs: a value beginning with "-" would be read as
// one of its options.
bool validSnapshotID(std::string_view id);
bool validSnapshotPath(std::string_view path);

// ---- exact argument lists ----
std::vector<std::string> backupArgs(const std::vector<std::string>& paths,
                                    const std::vector<std::string>& tags);
// Nothing when no rule is above 0.
std::optional<std::vector<std::string>> forgetArgs(const std::string& tag,
                                                   const store::Retention& keep);
std::vector<std::string> checkArgs(int percent);
std::vector<std::string> snapshotsArgs(const std::string& tag);
std::vector<std::string> restoreArgs(const std::string& snapshotID, const std::string& path,
                                     bool isFolder, const std::string& target);
// `name` with restic's pattern characters escaped, so it matches only itself.
std::string escapePattern(std::string_view name);
// Whether forget with `keep` would remove any of the snapshots of one group taken at `times`,
// reckoned as restic does: newest first, each rule keeping the newest snapshot of each of its
// last n hours, days, ISO weeks or months (in the zone each snapshot was taken in), and the
// oldest snapshot too while a rule has room left.
bool retentionRemoves(std::vector<qv::Time> times, const store::Retention& keep);
// The times of the "keep" lists of forget's answer.
std::vector<qv::Time> keptTimes(std::string_view out);
// The sum of the "remove" lists of forget's answer; 0 when it does not decode.
int64_t countRemoved(std::string_view out);

// ---- the program ----

// The restic release carried inside the program file, when the build carries one.
struct Carried {
  std::string_view Zip;  // the zip's bytes
  std::string Name;      // its file name, for messages
  std::string SHA256;    // 64 lowercase hex digits, fixed at build time
};
// The carried restic of this build; none on Linux.
std::optional<Carried> carriedZip();

// Where an installed package keeps its own restic: <prefix>/lib/quorvel/restic beside the program
// in <prefix>/bin ("/usr/lib/quorvel/restic" for /usr/bin/quorvel). Empty when `exePath` is empty.
std::string packagedPath(const std::string& exePath);
// The packaged restic when it is an executable file, else restic found on PATH; empty: neither.
std::string findInstalled(const std::string& packaged);

// The path of the restic program: extracted from the carried zip into <dataDir>/bin (once;
// a non-empty extracted file is used as it is), or, without one, the package's own restic beside
// this program, or restic found on PATH.
Result<std::string> EnsureBinary(const std::string& dataDir);
Result<std::string> EnsureBinary(const std::string& dataDir, const std::optional<Carried>& zip);

// The version in what "restic version" printed ("0.19.1"); a restic older than kMinVersion, or
// output without a version, is refused.
Result<std::string> checkVersionText(std::string_view versionOutput);
// Runs "restic version" and checks it; the version it reported.
Result<std::string> CheckVersion(const Context& ctx, const std::string& bin);

// A restic program the program uses: its path and the version it reported.
struct Binary {
  std::string Path;
  std::string Version;
};

// The "-o" value that makes restic reach a server copy through this program: restic splits
// sftp.command honouring '…' and "…" but unescapes nothing, so the program path goes in single
// quotes (double when it holds a single quote); the whole value is one CSV field, as restic reads
// -o values. A path that no quoting carries intact (both quote kinds, a control character, a
// trailing backslash) or a server ID outside [A-Za-z0-9_-] is refused.
Result<std::string> SftpCommandOption(std::string_view self, std::string_view serverID);

// ---- retries ----

// A line restic prints on standard error while it retries a failing back-end call, e.g.
//   Stat(<config/>) returned error, retrying after 1.05s: Stat: The specified bucket does not exist
// or, once a retried call went through, "Stat(<config/>) operation successful after 2 retries".
struct RetryNotice {
  std::string Op;          // the call, "Stat(<config/>)"
  std::string Cause;       // why it failed, without the call's name and the request's address
  bool Recovered = false;  // the call went through after all; no cause
};
// The notice of one standard error line (plain, or the "message" of a JSON line), or nothing.
std::optional<RetryNotice> parseRetryLine(std::string_view line);
// Whether a retry cause is S3's answer for a bucket that does not exist.
bool bucketMissing(std::string_view cause);

}  // namespace qv::restic
