/*
 * Carries out one backup run: dumps the database, mirrors the files, hands the working copy to the
 * archiver and sums up the outcome in a RunInfo. A failed dump does not keep the files from being
 * mirrored; its text is collected in `errors`, and the archiver runs only while that list is
 * empty. Cancellation is checked between the phases and outranks every other status.
 */
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>

#include <fmt/format.h>

#include "backup/runner.h"
#include "core/file.h"
#include "i18n/catalog.h"

namespace qv::backup {

store::RunInfo Run(const Context& ctx, Reporter& rep, const Job& job) {
  const Time started = Time::now();
  const auto clockStart = std::chrono::steady_clock::now();
  Runner r(job, rep);
  store::RunInfo info;
  info.Started = started;
  std::vector<std::string> errors;

  if (auto made = makePrivateDir(job.Dir); !made) {
    errors.push_back(made.error().text());
  } else {
    if (job.Project.DB.Mode == store::DBMode::Env || job.Project.DB.Mode == store::DBMode::MyCnf) {
      auto dump = r.dumpDB(ctx);
      info.DBName = dump.name;
      info.DBSize = dump.size;
      // A dump cut short by cancellation is not recorded as a database error; the final status
      // tells of it. The file and archive steps do the same.
      if (!dump.result && !ctx.done()) {
        const std::string text = i18n::T("run.dbFailed", {dump.result.error()});
        r.log(backup::LogLevel::Error, text);
        errors.push_back(text);
      }
    } else {
      r.dropOldDumps("");  // the project has no database (any more)
    }
    if (!ctx.done()) {
      auto sync = r.syncFiles(ctx);
      info.Files = sync.files;
      info.Size = sync.size;
      info.Changed = sync.changed;
      info.Downloaded = sync.downloaded;
      if (!sync.result && !ctx.done()) {
        const std::string text = i18n::T("run.filesFailed", {sync.result.error()});
        r.log(backup::LogLevel::Error, text);
        errors.push_back(text);
      }
    }
  }
  std::error_code ec;
  // Goes before the archiver is given the folder, and after failed or canceled runs too. An error
  // here is ignored.
  std::filesystem::remove_all(job.Dir + "/.versions", ec);

  if (!ctx.done() && job.Archiver) {
    if (!errors.empty()) {
      // Logged through `rep` directly, so it does not add to the run's warning count.
      rep.Log(backup::LogLevel::Warn, i18n::T("run.noSnapshot"));
    } else {
      r.progress("archive", 0, 0);
      // Sends the archiver's warnings through Runner::warn, so they are part of the count read
      // into `info` below.
      WarnCounter counted(r);
      auto archived = job.Archiver->Archive(ctx, job.Dir, counted);
      if (archived) {
        info.SnapshotID = archived->SnapshotID;
        info.Archived = archived->Added;
      } else if (!ctx.done()) {
        const std::string text = i18n::T("run.archiveFailed", {archived.error()});
        r.log(backup::LogLevel::Error, text);
        errors = {text};
      }
    }
  }

  info.Finished = Time::now();
  info.Warnings = r.warnings();
  const std::string took = FormatDuration(std::chrono::steady_clock::now() - clockStart);
  // The order decides the status: a canceled run with errors is Canceled, and a run with both
  // errors and warnings is Error.
  if (ctx.done()) {
    info.Status = store::RunStatus::Canceled;
    info.Message = i18n::T("run.canceled");
    rep.Log(backup::LogLevel::Warn, info.Message);
  } else if (!errors.empty()) {
    info.Status = store::RunStatus::Error;
    // Two failures "a" and "b" become "a; b".
    for (const auto& e : errors) info.Message += (info.Message.empty() ? "" : "; ") + e;
    rep.Log(backup::LogLevel::Error, i18n::T("run.finishedErr", {took}));
  } else if (info.Warnings == 0) {
    info.Status = store::RunStatus::OK;
    rep.Log(backup::LogLevel::OK, i18n::T("run.finishedOK", {took}));
  } else {
    info.Status = store::RunStatus::Warning;
    info.Message = i18n::T("run.finishedWarn", {info.Warnings});
    rep.Log(backup::LogLevel::Warn, i18n::T("run.finishedWarnLog", {took, info.Warnings}));
  }
  r.progress("done", 0, 0);
  return info;
}

}  // namespace qv::backup
