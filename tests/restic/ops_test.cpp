// The operations against real restic on temporary repositories.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "core/file.h"
#include "core/process.h"
#include "restic/restic.h"
#include "support/as_nobody.h"
#include "support/env.h"
#include "support/temp_dir.h"

namespace qv::restic {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The context is built once on first use and the same object serves every later call. Nothing here
// cancels it, so operations run under it end by themselves.
const Context& bg() {
  static const Context c = Context::background();
  return c;
}

void put(const std::string& path, const std::string& data) {
  // Parents are created first because an output stream does not make folders. The temporary stream
  // closes at the end of the next statement, so the whole file is on disk before restic is
  // started.
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << data;
}

// Every regular file under `root` by its relative path, with its contents.
std::map<std::string, std::string> tree(const std::string& root) {
  std::map<std::string, std::string> out;
  // Empty folders leave no entry, so comparing two trees says nothing about them. The map sorts by
  // path, which makes the order of the directory walk irrelevant.
  for (auto& e : fs::recursive_directory_iterator(root)) {
    if (e.is_regular_file()) out[fs::relative(e.path(), root).string()] = *readFile(e.path().string());
  }
  return out;
}

// Gives each test its own temporary folder, repository handle and small project tree. SetUp leaves
// the repository uncreated: tests call Init themselves, which lets one of them probe a path where
// nothing exists yet.
class ResticOps : public ::testing::Test {
 protected:
  void SetUp() override {
    repo.Bin = lookPath("restic");
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs with an empty
    // program path.
    ASSERT_FALSE(repo.Bin.empty()) << "restic is not installed";
    repo.Path = tmp / "backup/archive";
    repo.Password = "correct horse battery";
    repo.CacheDir = tmp / "cache";
    work = tmp / "work";
    put(work + "/files/index.php", "<?php echo 1;");
    put(work + "/files/sub/a.txt", std::string(100000, 'a'));
    // Read as a pattern, a[1].txt matches a1.txt and not itself. The two files hold different
    // contents, so a restore that takes the name as a pattern is noticed.
    put(work + "/files/a[1].txt", "bracketed");
    put(work + "/files/a1.txt", "plain");
    put(work + "/db/dump.sql", "CREATE TABLE t (x int);");
    put(work + "/manifest.tsv", "path\tsize\n");
  }

  // Returns the snapshot ID, or an empty string on failure. The check is an EXPECT because
  // GoogleTest's ASSERT macros cannot be used in a function that returns a value.
  std::string backup(const std::string& tag = "qv:p1") {
    std::vector<std::string> warnings;
    auto s = repo.Backup(bg(), work, {"files", "db", "manifest.tsv"}, {}, {tag}, warnings);
    EXPECT_TRUE(s) << s.error().text();
    return s ? s->SnapshotID : "";
  }

  testing::TempDir tmp;
  Repo repo;
  std::string work;
};

TEST_F(ResticOps, SnapshotListBrowseAndRestoreByteIdentically) {
  ASSERT_TRUE(repo.Init(bg()));
  EXPECT_TRUE(repo.Exists());
  ASSERT_TRUE(repo.Probe(bg()));

  std::vector<std::string> warnings;
  auto sum = repo.Backup(bg(), work, {"files", "db", "manifest.tsv"}, {}, {"qv:p1"}, warnings);
  ASSERT_TRUE(sum) << sum.error().text();
  EXPECT_EQ(sum->SnapshotID.size(), 64u);
  // Six files come from SetUp: four under files (one of them in sub), the dump and the manifest.
  // Adding a file there changes this number and the later total.
  EXPECT_EQ(sum->FilesNew, 6);
  EXPECT_TRUE(warnings.empty());
  // A second snapshot under another tag gives the filter something to leave out: one snapshot is
  // expected for qv:p1 and two for the empty tag.
  backup("qv:other");

  auto snaps = repo.Snapshots(bg(), "qv:p1");
  ASSERT_TRUE(snaps) << snaps.error().text();
  ASSERT_EQ(snaps->size(), 1u);
  EXPECT_EQ((*snaps)[0].ID, sum->SnapshotID);
  EXPECT_EQ((*snaps)[0].Tags, std::vector<std::string>{"qv:p1"});
  ASSERT_TRUE((*snaps)[0].Summary.has_value());
  EXPECT_EQ((*snaps)[0].Summary->TotalFilesProcessed, 6);
  // Asks restic directly, filtered by host, to show that Backup recorded the snapshot under that
  // host name.
  auto hosts = repo.run(bg(), {}, {}, {"snapshots", "--json", "--no-lock", "--host", "quorvel"});
  ASSERT_TRUE(hosts);
  EXPECT_NE(hosts->find(sum->SnapshotID), std::string::npos);
  EXPECT_EQ(repo.Snapshots(bg(), "")->size(), 2u);

  auto top = repo.Ls(bg(), sum->SnapshotID, "/");
  ASSERT_TRUE(top) << top.error().text();
  std::vector<std::string> names;
  for (const auto& n : *top) names.push_back(n.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"db", "files", "manifest.tsv"}));
  auto files = repo.Ls(bg(), sum->SnapshotID, "/files");
  ASSERT_TRUE(files);
  // The listed folder must not appear among its own entries. The four expected are index.php,
  // a[1].txt, a1.txt and the folder sub; a.txt inside sub is not counted, so the listing goes one
  // level deep.
  for (const auto& n : *files) EXPECT_NE(n.Path, "/files");
  EXPECT_EQ(files->size(), 4u);

  const std::string id = sum->SnapshotID;
  // A file whose name holds pattern characters: only that file, not its look-alike a1.txt.
  auto one = repo.Restore(bg(), id, "/files/a[1].txt", false, {}, tmp / "t1");
  ASSERT_TRUE(one) << one.error().text();
  // The key has no files/ in front: the restored item lands directly in the target folder, without
  // the path it had in the snapshot.
  EXPECT_EQ(tree(tmp / "t1"), (std::map<std::string, std::string>{{"a[1].txt", "bracketed"}}));
  EXPECT_EQ(one->FilesRestored, 1);

  ASSERT_TRUE(repo.Restore(bg(), id, "/manifest.tsv", false, {}, tmp / "t2"));
  EXPECT_EQ(tree(tmp / "t2"), (std::map<std::string, std::string>{{"manifest.tsv", "path\tsize\n"}}));

  std::vector<RestoreStatus> seen;
  auto folder = repo.Restore(bg(), id, "/files", true,
                             [&](const RestoreStatus& s) { seen.push_back(s); }, tmp / "t3");
  ASSERT_TRUE(folder) << folder.error().text();
  EXPECT_EQ(tree(tmp / "t3"), tree(work + "/files"));
  ASSERT_FALSE(seen.empty());
  // The last progress report must agree with the returned result, so a progress display ends on
  // the final figure.
  EXPECT_EQ(seen.back().BytesRestored, folder->BytesRestored);
  EXPECT_EQ(folder->BytesRestored, folder->TotalBytes);

  ASSERT_TRUE(repo.Restore(bg(), id, "/", false, {}, tmp / "t4"));
  EXPECT_EQ(tree(tmp / "t4"), tree(work));
}

// A repository that cannot be read is not a missing one, which would lead to a new init.
TEST_F(ResticOps, AnUnreadableRepositoryIsNotMissing) {
  ASSERT_TRUE(repo.Init(bg()));
  // The test folder is root's alone: an unprivileged restic cannot reach the repository.
  EXPECT_TRUE(testing::asUnprivileged([&] {
    // The cache folder lies inside the same closed temporary folder, so a copy of the handle drops
    // it and the fixture's own handle stays as it was.
    Repo r = repo;
    r.CacheDir.clear();
    auto p = r.Probe(bg());
    // Both conditions are folded into the one value handed back: the probe must fail, and with
    // some error other than the missing-repository one.
    return !p && !is(p.error(), ErrRepoNotExist);
  }));
}

TEST_F(ResticOps, MissingRepositoryWrongPasswordAndHostileEnvironment) {
  auto missing = repo.Probe(bg());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(is(missing.error(), ErrRepoNotExist)) << missing.error().text();

  ASSERT_TRUE(repo.Init(bg()));
  // Copying the handle keeps the same path and changes just the password, so the failure can come
  // from nothing else.
  Repo wrong = repo;
  wrong.Password = "not it";
  auto w = wrong.Verify(bg());
  ASSERT_FALSE(w);
  EXPECT_TRUE(is(w.error(), ErrWrongPassword)) << w.error().text();
  EXPECT_EQ(w.error().text(), "restic: wrong password");

  // Variables of the user's own shell must not choose another repository or password.
  put(tmp / "pwfile", "not it");
  testing::ScopedEnv e1("RESTIC_PASSWORD_FILE", (tmp / "pwfile").c_str());
  testing::ScopedEnv e2("RESTIC_REPOSITORY", (tmp / "elsewhere").c_str());
  testing::ScopedEnv e3("RESTIC_PASSWORD", "not it");
  // The probe has to succeed with the handle's own path and password while all three variables
  // point elsewhere; a wrong value leaking through would make it fail.
  EXPECT_TRUE(repo.Probe(bg()));
  EXPECT_FALSE(fs::exists(tmp / "elsewhere"));
}

TEST_F(ResticOps, ChangePasswordLeavesNoFileBehind) {
  ASSERT_TRUE(repo.Init(bg()));
  // Counts entries with this prefix in the system's temporary folder. The test compares counts
  // instead of expecting zero, because other processes may have left such files there.
  auto before = [] {
    size_t n = 0;
    for (auto& e : fs::directory_iterator(fs::temp_directory_path())) {
      n += e.path().filename().string().starts_with("qv-pw-");
    }
    return n;
  };
  const size_t n0 = before();
  ASSERT_TRUE(repo.ChangePassword(bg(), "a new password with ümlauts"));
  EXPECT_EQ(before(), n0);
  Repo next = repo;
  next.Password = "a new password with ümlauts";
  EXPECT_TRUE(next.Verify(bg()));
  Repo wrong = repo;
  wrong.Password = "nope";
  // The failing path is checked too: with a wrong current password the change is refused, and the
  // count afterwards must still be the first one.
  EXPECT_FALSE(wrong.ChangePassword(bg(), "whatever"));
  EXPECT_EQ(before(), n0);
}

// Cancels `ctx` once restic has written its lock (a finished lock file has a 64-digit name; the
// backend writes it under a temporary one first).
std::jthread cancelWhenLocked(const std::string& locks, const Context& ctx) {
  // The thread takes its own copies of the path and the context, since it outlives this call. The
  // returned jthread requests a stop and joins when destroyed, so a test that leaves early through
  // an ASSERT does not hang on it.
  return std::jthread([locks, ctx](std::stop_token st) {
    while (!st.stop_requested()) {
      std::error_code ec;
      // With an error code, a locks folder that cannot be opened gives an empty loop instead of an
      // exception, and the next round tries again.
      for (auto& e : fs::directory_iterator(locks, ec)) {
        if (e.path().filename().string().size() == 64) return ctx.cancel();
      }
      std::this_thread::sleep_for(5ms);
    }
  });
}

// A check cancelled while it holds the exclusive lock comes back promptly and takes its lock
// with it. A restic killed outright (the program itself killed) leaves the lock, which blocks the
// next snapshot until the unlock step clears it.
TEST_F(ResticOps, CancelledCheckAndTheLockAKilledOneLeaves) {
  ASSERT_TRUE(repo.Init(bg()));
  std::string big(8 << 20, '\0');
  // Random bytes do not compress, so the check has real data to read and is still running when the
  // lock is noticed.
  std::ifstream("/dev/urandom", std::ios::binary).read(big.data(), static_cast<long>(big.size()));
  for (int i = 0; i < 6; ++i) put(work + "/files/big" + std::to_string(i), big + std::to_string(i));
  backup();

  Context ctx = Context::background().withCancel();
  auto watcher = cancelWhenLocked(repo.Path + "/locks", ctx);
  // The clock starts before the check, so the four-second bound covers restic's start, the taking
  // of the lock and the cancelled return together.
  const auto t0 = Clock::now();
  auto r = repo.Check(ctx, 100);
  std::chrono::duration<double> fired = Clock::now() - t0;
  // Ends the polling if no lock was ever seen; after a cancel the thread has already returned.
  watcher.request_stop();
  ASSERT_FALSE(r);
  EXPECT_TRUE(is(r.error(), ErrCanceled)) << r.error().text();
  EXPECT_LT(fired, 4s);
  EXPECT_TRUE(fs::is_empty(repo.Path + "/locks"));

  Context killCtx = Context::background().withCancel();
  auto killer = cancelWhenLocked(repo.Path + "/locks", killCtx);
  // Runs the command line and environment of the handle through runProcess instead of Check, so
  // that cancelling ends restic without giving it the chance to remove its lock.
  const Command killed{repo.commandLine({"check", "--read-data"}), repo.environment(currentEnvironment()), ""};
  ASSERT_FALSE(runProcess(killCtx, killed, [](std::string_view) {}));
  killer.request_stop();
  // A lock must really have stayed behind, or the refused backup and the unlock below would prove
  // nothing.
  ASSERT_FALSE(fs::is_empty(repo.Path + "/locks"));

  std::vector<std::string> warnings;
  auto locked = repo.Backup(bg(), work, {"files"}, {}, {"qv:p1"}, warnings);
  ASSERT_FALSE(locked);
  EXPECT_TRUE(is(locked.error(), ErrLocked)) << locked.error().text();
  ASSERT_TRUE(repo.Unlock(bg()));
  EXPECT_TRUE(repo.Backup(bg(), work, {"files"}, {}, {"qv:p1"}, warnings));
}

TEST_F(ResticOps, UnreadableFilesBecomeWarningsAndTheSnapshotStands) {
  ASSERT_TRUE(repo.Init(bg()));
  put(work + "/files/secret1.txt", "x");
  put(work + "/files/secret2.txt", "y");
  ::chmod((work + "/files/secret1.txt").c_str(), 0);
  ::chmod((work + "/files/secret2.txt").c_str(), 0);
  ::chmod(tmp.path().c_str(), 0777);
  // The folders were made by root, so they are opened to other users before the unprivileged
  // backup writes to them. The recursive chmod on the work folder would also make the two secret
  // files readable again, which is why their mode is set to 0 once more after it.
  for (const auto& p : {repo.Path, repo.CacheDir}) {
    fs::create_directories(p);
    ::system(("chmod -R a+rwX " + tmp / "backup" + " " + p).c_str());
  }
  ::system(("chmod -R a+rX " + work + " && chmod 0 " + work + "/files/secret1.txt " + work +
            "/files/secret2.txt").c_str());
  // The backup must run unprivileged because root reads files whatever their mode. Warnings are
  // expected one per file and in name order, beside a valid snapshot ID.
  const bool okay = testing::asUnprivileged([&] {
    std::vector<std::string> warnings;
    auto s = repo.Backup(bg(), work, {"files"}, {}, {"qv:p1"}, warnings);
    if (!s || s->SnapshotID.empty() || warnings.size() != 2) return false;
    return warnings[0].find("secret1.txt: ") != std::string::npos &&
           warnings[0].find("permission denied") != std::string::npos &&
           warnings[1].find("secret2.txt") != std::string::npos;
  });
  EXPECT_TRUE(okay);
  EXPECT_EQ(repo.Snapshots(bg(), "qv:p1")->size(), 1u);
}

TEST_F(ResticOps, PasswordNeverOnACommandLine) {
  ASSERT_TRUE(repo.Init(bg()));
  // 24 MiB of random data keep the backup running long enough for the scanner to find its process.
  std::string big(24 << 20, '\0');
  std::ifstream("/dev/urandom", std::ios::binary).read(big.data(), static_cast<long>(big.size()));
  put(work + "/files/big", big);

  std::atomic<bool> done = false, sawRestic = false, sawPassword = false;
  std::jthread scanner([&] {
    while (!done) {
      for (auto& e : fs::directory_iterator("/proc")) {
        // A process may end between the listing and this read. The stream then yields an empty
        // string, which matches nothing.
        std::ifstream in(e.path() / "cmdline", std::ios::binary);
        std::string cmd((std::istreambuf_iterator<char>(in)), {});
        if (cmd.find("restic") != std::string::npos && cmd.find("backup") != std::string::npos) {
          sawRestic = true;
        }
        if (cmd.find(repo.Password) != std::string::npos) sawPassword = true;
      }
    }
  });
  std::vector<std::string> warnings;
  auto s = repo.Backup(bg(), work, {"files"}, {}, {"qv:p1"}, warnings);
  // The scanner loop watches this flag and not the jthread's stop token, so it must be set before
  // the join and before any early return, or the join would wait forever.
  done = true;
  scanner.join();
  ASSERT_TRUE(s) << s.error().text();
  // Shows that the scanner did catch restic at work; without it, never seeing the password would
  // mean little.
  EXPECT_TRUE(sawRestic.load());
  EXPECT_FALSE(sawPassword.load());
}

// Retention over synthetic snapshot times; one repository is made once and copied per case.
TEST_F(ResticOps, RetentionKeepsWhatTheRulesSay) {
  ASSERT_TRUE(repo.Init(bg()));
  const std::vector<std::pair<std::string, std::string>> times = {
      {"A", "2025-01-10 10:00:00"}, {"B", "2025-02-03 09:00:00"}, {"C", "2025-02-20 09:00:00"},
      {"D", "2025-03-03 08:00:00"}, {"E", "2025-03-03 18:00:00"}, {"F", "2025-03-05 12:00:00"},
      {"G", "2025-03-10 12:00:00"}};
  std::map<std::string, std::string> nameOf;  // snapshot ID -> letter
  // Calls restic directly because the snapshot time has to be set with --time. The ID is read from
  // the last JSON in the output, and a failed parse gives an empty ID.
  auto take = [&](const std::string& tag, const std::string& time) {
    auto out = repo.run(bg(), work, {},
                        {"backup", "--json", "--host", "quorvel", "--tag", tag, "--time", time,
                         "--", "files"});
    EXPECT_TRUE(out) << out.error().text();
    auto j = json::parse(lastJSON(*out));
    return j ? (*j)["snapshot_id"].get<std::string>() : "";
  };
  for (const auto& [name, time] : times) nameOf[take("qv:p1", time)] = name;
  // Older than the seven others, so a forget that overlooked the tag would be likely to drop it.
  const std::string other = take("qv:other", "2024-12-01 10:00:00");

  // Each rule keeps the newest snapshot of its period. With Daily 3 these are G, F and E, since D
  // is earlier on the same day as E. With Daily 1 and Weekly 3, G is kept by both, F stands for
  // the week of March 3 and C for that of February 17, giving CFG. Four zeros remove nothing.
  struct Case {
    store::Retention keep;
    std::string kept;  // letters, oldest first
  } cases[] = {
      {{0, 0, 0, 0}, "ABCDEFG"},
      {{.Last = 2}, "FG"},
      {{.Daily = 3}, "EFG"},
      {{.Weekly = 2}, "FG"},
      {{.Monthly = 2}, "CG"},
      {{.Last = 1, .Monthly = 3}, "ACG"},
      {{.Daily = 1, .Weekly = 3}, "CFG"},
  };
  int i = 0;
  for (const auto& c : cases) {
    Repo r = repo;
    r.Path = tmp / ("case" + std::to_string(i++));
    fs::copy(repo.Path, r.Path, fs::copy_options::recursive);
    auto removed = r.Forget(bg(), "qv:p1", c.keep);
    ASSERT_TRUE(removed) << removed.error().text();
    std::string kept;
    bool otherKept = false;
    auto list = r.Snapshots(bg(), "");
    ASSERT_TRUE(list) << list.error().text();
    for (const auto& s : *list) {
      // Letters are appended in list order, so the comparison also relies on Snapshots returning
      // the oldest first.
      if (s.ID == other) otherKept = true;
      else kept += nameOf[s.ID];
    }
    // The counter was already raised when the folder was named, hence the minus one.
    EXPECT_EQ(kept, c.kept) << "case " << i - 1;
    EXPECT_EQ(*removed, static_cast<int64_t>(times.size() - c.kept.size())) << "case " << i - 1;
    EXPECT_TRUE(otherKept) << "another project's snapshot was touched";
  }
}

// Whether the rules can remove anything, decided here from the snapshot times, against what
// restic's own forget would remove: day and ISO week boundaries (a week that starts in the old
// year, a year with 53 weeks), several snapshots in one day, and snapshots taken in a zone whose
// day differs from UTC's, whose buckets are that zone's.
TEST_F(ResticOps, TheLocalRetentionDecisionIsRestics) {
  ASSERT_TRUE(repo.Init(bg()));
  // The key is also the tag. In isoweeks, 2020-12-31 and 2021-01-03 share week 53 of 2020,
  // 2024-12-29 ends week 52, and 2024-12-30 opens week 1 of 2025 together with 2025-01-05. Five
  // snapshots thus fall into three weeks, and Weekly 3 removes two.
  const std::map<std::string, std::vector<std::string>> sets = {
      {"one", {"2025-06-01 10:00:00"}},
      {"midnight", {"2025-06-01 23:59:59", "2025-06-02 00:00:00", "2025-06-03 12:00:00"}},
      {"sameday", {"2025-06-01 08:00:00", "2025-06-01 12:00:00", "2025-06-01 20:00:00"}},
      {"isoweeks", {"2020-12-31 10:00:00", "2021-01-03 10:00:00", "2024-12-29 10:00:00", "2024-12-30 10:00:00",
                    "2025-01-05 10:00:00"}},
      {"months", {"2025-01-31 22:00:00", "2025-02-01 01:00:00", "2025-02-28 10:00:00", "2025-04-15 10:00:00"}},
      {"daily", {"2025-06-01 10:00:00", "2025-06-02 10:00:00", "2025-06-03 10:00:00", "2025-06-04 10:00:00"}},
  };
  // Taken in Tokyo: 08:00 there is still the previous day in UTC.
  const std::vector<std::string> tokyo = {"2025-03-01 08:00:00", "2025-03-01 20:00:00", "2025-03-02 08:00:00"};
  auto take = [&](const Repo& r, const std::string& tag, const std::string& time) {
    auto out = r.run(bg(), work, {}, {"backup", "--json", "--host", "quorvel", "--tag", tag, "--time", time, "--", "files"});
    ASSERT_TRUE(out) << out.error().text();
  };
  for (const auto& [tag, times] : sets) {
    for (const auto& t : times) take(repo, tag, t);
  }
  Repo inTokyo = repo;
  // The zone is set for this handle's restic alone. With Last 2 and Daily 2, Tokyo's days are
  // March 1, 1 and 2, so the first snapshot goes; counted in UTC they would be February 28, March
  // 1 and 1, and all three would stay.
  inTokyo.Env.push_back("TZ=Asia/Tokyo");
  for (const auto& t : tokyo) take(inTokyo, "tokyo", t);

  auto all = repo.Snapshots(bg(), "");
  ASSERT_TRUE(all) << all.error().text();
  std::map<std::string, std::vector<Time>> timesOf;
  for (const auto& sn : *all) timesOf[sn.Tags.at(0)].push_back(sn.Time);
  // One group per set plus the Tokyo one; a lost group would otherwise go uncompared.
  ASSERT_EQ(timesOf.size(), sets.size() + 1);

  const store::Retention policies[] = {
      {.Last = 1}, {.Last = 3}, {.Daily = 1}, {.Daily = 2}, {.Daily = 7}, {.Weekly = 1}, {.Weekly = 3},
      {.Monthly = 1}, {.Monthly = 2}, {.Last = 2, .Daily = 2}, {.Daily = 1, .Weekly = 2, .Monthly = 3},
  };
  for (const auto& keep : policies) {
    auto args = forgetArgs("x", keep);
    ASSERT_TRUE(args);
    // Removes the elements at positions 4 and 5, the tag filter, so this depends on the order in
    // which forgetArgs builds its list.
    args->erase(args->begin() + 4, args->begin() + 6);  // every tag: one group per tag
    // Nothing is deleted, so each policy is judged against the same snapshots.
    args->push_back("--dry-run");
    auto out = repo.run(bg(), {}, {}, *args);
    ASSERT_TRUE(out) << out.error().text();
    auto j = json::parse(lastJSON(*out));
    ASSERT_TRUE(j && j->is_array()) << *out;
    const std::string policy = json::dump(json::encode(keep));
    for (const auto& g : *j) {
      const std::string tag = g["tags"][0].get<std::string>();
      // A missing, null or empty list all count as nothing to remove.
      const bool resticRemoves = g.contains("remove") && g["remove"].is_array() && !g["remove"].empty();
      EXPECT_EQ(retentionRemoves(timesOf[tag], keep), resticRemoves) << tag << " " << policy;
    }
  }
}

// restic itself starts the program named by SftpCommandOption, by its exact path and with the
// exact arguments, for paths with blanks, commas, quotes and backslashes.
TEST(ResticSftpCommand, ResticRunsTheQuotedPathWithItsArguments) {
  qv::testing::TempDir tmp;
  for (const std::string folder : {R"(a b,c"d\e)", R"(it's, a\b)"}) {
    const std::string dir = tmp / folder;
    const std::string marker = tmp / "marker";
    fs::create_directories(dir);
    const std::string self = dir + "/q proxy";
    // The script writes its own path and each argument on a line of the marker file, then exits
    // with 1. The marker lies outside the oddly named folder, which keeps those characters out of
    // the script's quoting.
    put(self, "#!/bin/sh\nprintf '%s\\n' \"$0\" \"$@\" > '" + marker + "'\nexit 1\n");
    fs::permissions(self, fs::perms::owner_all);
    // Clears the marker of the previous round, so a file found later was written in this one.
    fs::remove(marker);

    Repo r;
    r.Bin = lookPath("restic");
    ASSERT_FALSE(r.Bin.empty()) << "restic is not installed";
    r.Path = "sftp:abc:/srv/copy";
    r.Password = "pw";
    r.CacheDir = tmp / "cache";
    auto opt = SftpCommandOption(self, "abc");
    ASSERT_TRUE(opt) << opt.error().text();
    r.Options = {*opt};
    // Listing must fail because the script speaks no SFTP; the marker is what shows that restic
    // started it.
    EXPECT_FALSE(r.Snapshots(bg(), ""));
    auto args = readFile(marker);
    ASSERT_TRUE(args) << folder << ": restic did not start the program";
    EXPECT_EQ(*args, self + "\nsftp-proxy\nabc\n");
  }
}

}  // namespace
}  // namespace qv::restic
