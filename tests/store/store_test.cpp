// The data folder, config.json and the version copies.
#include "store/store.h"

#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/file.h"
#include "i18n/catalog.h"
#include "support/as_nobody.h"
#include "support/env.h"
#include "support/temp_dir.h"

namespace qv::store {
namespace {

namespace fs = std::filesystem;
using qv::testing::ScopedEnv;
using qv::testing::TempDir;

// Exercises the settings store through its public calls, mostly against real files in a fresh
// temporary folder per test. A test puts a config.json in place, or none, opens the store on the
// folder, changes something through it, then checks the records in memory and the bytes,
// permissions and neighbouring files on disk. Many cases start from the golden document that
// golden() reads, either unchanged or with members edited as JSON. The later tests cover how the
// data and backup folders are chosen and saves from several threads.
std::string golden() { return *readFile(QV_TEST_DATA "/config_golden.json"); }

// Saving this record adds a server and does not replace an earlier one with the same host and
// user, which is why the concurrency test can save it 40 times and count 40 servers.
Server sampleServer() {
  Server s;
  s.Host = "example.test";
  s.User = "deploy";
  return s;
}

TEST(StoreFile, RoundTripsByteForByte) {
  TempDir dir;
  ASSERT_TRUE(writeFileAtomic(dir / "config.json", golden(), 0600));
  auto st = Store::Open(dir.path());
  ASSERT_TRUE(st) << st.error().text();
  ASSERT_TRUE((*st)->SetLanguage("en"));  // the same value: the file is rewritten unchanged
  EXPECT_EQ(*readFile(dir / "config.json"), golden());

  // What was read is what the records hold: null and empty lists stay apart.
  auto projects = (*st)->Projects();
  // ASSERT, not EXPECT: the indexing below is undefined if fewer than two projects were loaded.
  ASSERT_EQ(projects.size(), 2u);
  EXPECT_EQ(projects[0].Name, "blog");
  EXPECT_TRUE(projects[0].Excludes.has_value());
  EXPECT_TRUE(projects[0].Excludes->empty());
  EXPECT_FALSE(projects[0].Schedule.Weekdays.has_value());
  // This is 2^53 + 1, which a double cannot hold: a size that passed through floating point would
  // come back as 9007199254740992.
  EXPECT_EQ(projects[1].LastRun->Size, 9007199254740993);
  // The days keep the order they have in the file; a sorted list would read 1, 7.
  EXPECT_EQ(projects[1].Schedule.Weekdays, (std::vector<int>{7, 1}));
  auto srv = (*st)->Server("3333333333333333");
  ASSERT_TRUE(srv);
  ASSERT_TRUE(srv->Setup && srv->Setup->Projects);
  EXPECT_TRUE(srv->Setup->Projects->empty());
  // Negative and far beyond 32 bits, so the ID needs a signed 64-bit field all the way from the
  // file.
  EXPECT_EQ((*st)->Settings().Telegram.ChatID, -1001234567890123);
  EXPECT_TRUE((*st)->Settings().DesktopNotifyOK);
  // 5 and 2 differ from the 3 and 1 that apply when the members are absent, so these checks prove
  // that the values come from the file.
  EXPECT_EQ(runLimits((*st)->Settings()).total, 5);
  EXPECT_EQ(runLimits((*st)->Settings()).perServer, 2);
}

// Files written before the desktop-notification switch and the run limits existed load with the
// switch off and three runs at once, one per server.
TEST(StoreFile, FileWithoutDesktopNotificationSwitchOrRunLimits) {
  // ordered_json keeps the members in file order, so the document differs from the golden one only
  // by the erased switches.
  auto doc = nlohmann::ordered_json::parse(golden());
  doc["settings"].erase("desktopNotifyOk");
  doc["settings"].erase("parallelRuns");
  doc["settings"].erase("runsPerServer");
  TempDir dir;
  ASSERT_TRUE(writeFileAtomic(dir / "config.json", doc.dump(2), 0600));
  auto st = Store::Open(dir.path());
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_FALSE((*st)->Settings().DesktopNotifyOK);
  EXPECT_EQ(runLimits((*st)->Settings()).total, 3);
  EXPECT_EQ(runLimits((*st)->Settings()).perServer, 1);
  // A neighbouring setting still arrives, so the missing members did not make the whole settings
  // object fall back to defaults.
  EXPECT_EQ((*st)->Settings().Telegram.BotName, "site_backup_bot");
}

// A hand-edited file cannot ask for no runs at all, nor for hundreds at once.
TEST(StoreFile, RunLimitsOutOfRangeCountAsTheNearestBound) {
  // Each row holds the two raw values and the two limits expected from them: 0 and -4 both rise to
  // 1, 1000 and 17 both drop to kMaxParallelRuns. Since 17 must drop or stay equal, the upper
  // bound cannot be above 17.
  for (auto [total, perServer, wantTotal, wantPer] :
       {std::tuple{0, -4, 1, 1}, std::tuple{1000, 17, kMaxParallelRuns, kMaxParallelRuns}}) {
    auto doc = nlohmann::ordered_json::parse(golden());
    doc["settings"]["parallelRuns"] = total;
    doc["settings"]["runsPerServer"] = perServer;
    TempDir dir;
    ASSERT_TRUE(writeFileAtomic(dir / "config.json", doc.dump(2), 0600));
    auto st = Store::Open(dir.path());
    // Out-of-range numbers are no reason to refuse the file; the bounds show in what runLimits()
    // returns.
    ASSERT_TRUE(st) << st.error().text();
    EXPECT_EQ(runLimits((*st)->Settings()).total, wantTotal) << total;
    EXPECT_EQ(runLimits((*st)->Settings()).perServer, wantPer) << perServer;
  }
}

TEST(StoreFile, MissingOrEmptyDocument) {
  TempDir dir;
  // Neither level exists yet, so Open has to create the parent as well.
  const std::string data = dir / "nested/data";
  auto st = Store::Open(data);
  ASSERT_TRUE(st);
  // The mask drops the setuid, setgid and sticky bits; what remains must be exactly 0700.
  EXPECT_EQ(fs::status(data).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_FALSE(fs::exists(data + "/config.json"));  // nothing is written until a change
  EXPECT_EQ((*st)->Settings().Language, "");
  EXPECT_TRUE((*st)->Servers().empty());
  EXPECT_EQ((*st)->RetentionPolicy(), kDefaultRetention);
  EXPECT_EQ((*st)->WorkDir(), data + "/work");

  ASSERT_TRUE((*st)->SaveServer(sampleServer()));
  struct stat sb {};
  ASSERT_EQ(::stat((data + "/config.json").c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0600u);
  auto text = *readFile(data + "/config.json");
  // Pins the layout of the file: two-space indent, version first, settings second.
  EXPECT_TRUE(text.starts_with("{\n  \"version\": 1,\n  \"settings\": {\n"));
  EXPECT_NE(text.back(), '\n');
  // A list that was never filled is written as null, not as [], the same distinction the round
  // trip relies on.
  EXPECT_NE(text.find("\"projects\": null"), std::string::npos);

  TempDir other;
  // An object without members is a valid document, and the next save supplies the version it
  // lacked.
  ASSERT_TRUE(writeFileAtomic(other / "config.json", "{}", 0600));
  auto empty = Store::Open(other.path());
  ASSERT_TRUE(empty);
  ASSERT_TRUE((*empty)->SetLanguage("ru"));
  EXPECT_NE(readFile(other / "config.json")->find("\"version\": 1,"), std::string::npos);
}

// A setup record written before it kept the earlier login method still loads: both members
// read as empty, and the server keeps the method it has.
TEST(StoreFile, SetupRecordWithoutEarlierLoginMethod) {
  auto doc = nlohmann::ordered_json::parse(golden());
  for (auto& s : doc["servers"]) {
    // On a mutable document, operator[] adds a null member when "setup" is missing. is_object()
    // skips that null as well as one that was already in the file.
    if (!s["setup"].is_object()) continue;
    s["setup"].erase("prevAuthType");
    s["setup"].erase("prevKeyPath");
  }
  TempDir dir;
  ASSERT_TRUE(writeFileAtomic(dir / "config.json", doc.dump(2), 0600));
  auto st = Store::Open(dir.path());
  ASSERT_TRUE(st) << st.error().text();
  // Counts the servers that were really checked; without it the test would pass even if no setup
  // record had loaded.
  int withSetup = 0;
  for (const auto& s : (*st)->Servers()) {
    if (!s.Setup) continue;
    ++withSetup;
    EXPECT_EQ(s.Setup->PrevAuthType, "") << s.Name;
    EXPECT_EQ(s.Setup->PrevKeyPath, "") << s.Name;
  }
  EXPECT_GT(withSetup, 0);
}

TEST(StoreFile, CorruptFileIsRefusedAndLeftUntouched) {
  // The expected message below is in English, so the language has to be fixed before the error
  // text is built.
  i18n::setLang("en");
  for (const std::string& bad : {
           // Different kinds of damage: a document cut in half, a fraction where a whole number
           // belongs, a string in place of an object, and a lone byte 0xE9 that is not valid
           // UTF-8. That byte is joined on separately because a raw string literal does not
           // process \x escapes.
           golden().substr(0, golden().size() / 2),
           std::string(R"({"projects": [{"lastRun": {"files": 22.5}}]})"),
           std::string(R"({"settings": "english"})"),
           std::string(R"({"servers": [{"name": "caf)") + "\xe9" + "\"}]}",
           std::string(""),
       }) {
    TempDir dir;
    ASSERT_TRUE(writeFileAtomic(dir / "config.json", bad, 0600));
    // Comparing the time as well as the bytes also catches a rewrite with identical content.
    const auto mtime = fs::last_write_time(dir / "config.json");
    auto st = Store::Open(dir.path());
    ASSERT_FALSE(st) << bad;
    const std::string want = "the settings file is corrupted (" + (dir / "config.json") + "): ";
    EXPECT_TRUE(st.error().text().starts_with(want)) << st.error().text();
    EXPECT_EQ(*readFile(dir / "config.json"), bad);
    EXPECT_EQ(fs::last_write_time(dir / "config.json"), mtime);
    // config.json must be the only entry: a refused file leaves no temporary file or copy beside
    // it.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
  }
  i18n::setLang("ru");
}

TEST(StoreFile, UnreadableFileAndUncreatableFolder) {
  TempDir dir;
  fs::create_directory(dir / "config.json");  // exists, but cannot be read as a file
  auto st = Store::Open(dir.path());
  ASSERT_FALSE(st);
  EXPECT_EQ(as<i18n::MessageKey>(st.error()), nullptr);  // the read error as it is

  // A regular file in the middle of the path makes creating the folder fail even for root, whom
  // permissions would not stop.
  ASSERT_TRUE(writeFileAtomic(dir / "plain", "x", 0600));
  auto blocked = Store::Open(dir / "plain/data");
  ASSERT_FALSE(blocked);
  ASSERT_NE(as<i18n::MessageKey>(blocked.error()), nullptr);
  // Unlike the read error above, this failure carries a catalog key, so it can be shown in the
  // user's language.
  EXPECT_EQ(as<i18n::MessageKey>(blocked.error())->key, "store.mkdir");
}

// A data folder that was already there (made by hand, or before this rule) is closed to other
// local users on start, and so is the folder of the working copies.
TEST(DataFolder, OnlyTheOwnerEntersTheDataFolderAndTheWorkingCopies) {
  TempDir dir;
  fs::create_directories(dir / "data/work/site");
  // Set explicitly, because the mode that create_directories leaves depends on the umask.
  fs::permissions(dir / "data", fs::perms(0755));
  fs::permissions(dir / "data/work", fs::perms(0755));
  auto st = Store::Open(dir / "data");
  ASSERT_TRUE(st) << st.error().text();
  for (const char* p : {"data", "data/work"}) {
    struct stat sb {};
    ASSERT_EQ(::stat((dir / p).c_str(), &sb), 0);
    // The mask 07777 includes the setuid, setgid and sticky bits, so none of them may be left on
    // either.
    EXPECT_EQ(sb.st_mode & 07777, 0700u) << p;
  }
}

TEST(StoreFile, FailedSaveLeavesMemoryAndTheOldFileWhole) {
  TempDir dir;
  // A subfolder, so that it can be made read-only while the temporary folder around it stays
  // writable for its owner.
  const std::string data = dir / "data";
  {
    auto st = Store::Open(data);
    ASSERT_TRUE(st);
    ASSERT_TRUE((*st)->SaveServer(sampleServer()));
  }
  const std::string before = *readFile(data + "/config.json");
  ::chmod(dir.path().c_str(), 0755);
  ::chmod((data + "/config.json").c_str(), 0644);
  ::chmod(data.c_str(), 0555);  // read-only folder: no temporary file can be made
  // As root the lambda runs in a forked child, where a failed EXPECT would not reach this process.
  // All checks are therefore folded into one bool, and the modes set above let the other user
  // enter the folders and read the file.
  const bool verdict = qv::testing::asUnprivileged([&] {
    auto st = Store::Open(data);
    if (!st) return false;
    Server s = sampleServer();
    s.Host = "second.test";
    auto saved = (*st)->SaveServer(s);
    // The error has to name the temporary file, which shows that the save failed at that step and
    // not for some other reason.
    if (saved || saved.error().text().find("config.json.tmp") == std::string::npos) return false;
    // Not in memory either: no later save writes it.
    return (*st)->Servers().size() == 1;
  });
  ::chmod(data.c_str(), 0700);
  // Judged only after the folder is writable again, so a failure here does not leave a read-only
  // folder behind.
  EXPECT_TRUE(verdict);
  EXPECT_EQ(*readFile(data + "/config.json"), before);
  EXPECT_FALSE(fs::exists(data + "/config.json.tmp"));
}

TEST(StoreFile, StaleTemporaryFileIsOverwritten) {
  TempDir dir;
  auto st = Store::Open(dir.path());
  ASSERT_TRUE((*st)->SaveServer(sampleServer()));
  const std::string before = *readFile(dir / "config.json");
  ASSERT_TRUE(writeFileAtomic(dir / "junk", "{half", 0644));
  fs::rename(dir / "junk", dir / "config.json.tmp");  // a crash before the rename
  auto reopened = Store::Open(dir.path());
  ASSERT_TRUE(reopened);
  // The server comes from config.json; the half-written leftover is not read.
  EXPECT_EQ((*reopened)->Servers().size(), 1u);
  ASSERT_TRUE((*reopened)->SetLanguage("en"));
  // The save reuses the same temporary name and renames it into place, so the stale file is gone
  // afterwards.
  EXPECT_FALSE(fs::exists(dir / "config.json.tmp"));
  EXPECT_NE(*readFile(dir / "config.json"), before);
}

TEST(StoreFile, NoteAppVersionKeepsFiveVersionCopies) {
  TempDir dir;
  auto st = Store::Open(dir.path());
  ASSERT_TRUE(st);
  // First start: no file yet, so no copy; the version is recorded.
  auto prev = (*st)->NoteAppVersion("0.5.2");
  ASSERT_TRUE(prev);
  EXPECT_EQ(*prev, "");
  EXPECT_FALSE(fs::exists(dir / "backups"));
  EXPECT_EQ((*st)->Settings().AppVersion, "0.5.2");

  // Same version: nothing written.
  const auto mtime = fs::last_write_time(dir / "config.json");
  EXPECT_EQ(*(*st)->NoteAppVersion("0.5.2"), "");
  EXPECT_EQ(fs::last_write_time(dir / "config.json"), mtime);

  fs::create_directory(dir / "backups");
  // All the prepared copies lie well in the past, one hour apart, with config-old0 the oldest and
  // config-old6 the newest. The copy made below is newer than any of them.
  const auto base = fs::file_time_type::clock::now() - std::chrono::hours(100);
  for (int i = 0; i < 7; ++i) {
    const std::string name = dir / ("backups/config-old" + std::to_string(i) + ".json");
    ASSERT_TRUE(writeFileAtomic(name, "{}", 0600));
    fs::last_write_time(name, base + std::chrono::hours(i));
  }
  // Older than every copy, so it would be the first to go if pruning looked at age alone. It stays
  // because its name is not that of a version copy.
  ASSERT_TRUE(writeFileAtomic(dir / "backups/notes.txt", "mine", 0600));
  fs::last_write_time(dir / "backups/notes.txt", base - std::chrono::hours(1));

  // Read before the call: the copy must hold the file as the previous version left it, with 0.5.2
  // still recorded inside.
  const std::string before = *readFile(dir / "config.json");
  prev = (*st)->NoteAppVersion("0.6.0-Beta 1");
  ASSERT_TRUE(prev);
  EXPECT_EQ(*prev, "0.5.2");
  EXPECT_EQ(*readFile(dir / "backups/config-0.5.2.json"), before);
  std::vector<std::string> left;
  for (auto& e : fs::directory_iterator(dir / "backups")) left.push_back(e.path().filename());
  // Directory iteration has no fixed order.
  std::sort(left.begin(), left.end());
  // Seven old copies and the new one make eight; the five newest stay, so config-old0 to
  // config-old2 are deleted.
  EXPECT_EQ(left, (std::vector<std::string>{"config-0.5.2.json", "config-old3.json", "config-old4.json",
                                            "config-old5.json", "config-old6.json", "notes.txt"}));

  // An odd previous version gets a file-name form; an empty one a dated name.
  ASSERT_TRUE((*st)->NoteAppVersion("0.7.0"));
  // In "0.6.0-Beta 1" the capital B and the space each become an underscore, while digits, dots,
  // the hyphen and lower-case letters stay.
  EXPECT_TRUE(fs::exists(dir / "backups/config-0.6.0-_eta_1.json"));
  TempDir fresh;
  // The file exists but records no version, so a copy is due and there is no version to name it
  // after.
  ASSERT_TRUE(writeFileAtomic(fresh / "config.json", "{}", 0600));
  auto st2 = Store::Open(fresh.path());
  ASSERT_TRUE((*st2)->NoteAppVersion("0.6.0"));
  const Civil c = Time::now().civil();
  char name[64];
  std::snprintf(name, sizeof name, "backups/config-before-%04d-%02d-%02d.json", c.year, c.month, c.day);
  EXPECT_TRUE(fs::exists(fresh / name));
}

TEST(StoreFile, VersionCopyFailureLeavesTheVersionUnrecorded) {
  TempDir dir;
  auto st = Store::Open(dir.path());
  ASSERT_TRUE((*st)->NoteAppVersion("0.5.0"));
  // A regular file occupies the name of the folder, so the copy cannot be made.
  ASSERT_TRUE(writeFileAtomic(dir / "backups", "not a folder", 0600));
  EXPECT_FALSE((*st)->NoteAppVersion("0.6.0"));
  // With 0.5.0 still recorded, a later call sees the version change again and can retry the copy.
  EXPECT_EQ((*st)->Settings().AppVersion, "0.5.0");
}

TEST(DataFolder, EnvironmentAndLegacyFolder) {
  TempDir dir;
  {
    // The override below is a relative path, so the working directory matters. It is put back
    // before the first ASSERT, which would otherwise leave the test with the directory changed.
    const auto cwd = fs::current_path();
    fs::current_path(dir.path());
    ScopedEnv env("BACKUP_DATA_DIR", "./rel/../data/");
    auto d = DefaultDir();
    fs::current_path(cwd);
    ASSERT_TRUE(d);
    // The result is absolute, with "rel/.." and the trailing slash removed, although "rel" does
    // not exist. canonical() is needed because the temporary folder may be reached through a
    // symbolic link, which the working directory resolves.
    EXPECT_EQ(*d, fs::canonical(dir.path()).string() + "/data");
  }
  ScopedEnv noEnv("BACKUP_DATA_DIR", nullptr);
  ScopedEnv xdg("XDG_DATA_HOME", dir.path().c_str());
  fs::create_directories(dir / "Quorv/work");
  auto d = DefaultDir();
  ASSERT_TRUE(d);
  EXPECT_EQ(*d, dir / "Quorvel");
  // The subfolder came along, so the earlier folder was renamed with its content and not just
  // replaced by an empty one.
  EXPECT_TRUE(fs::exists(dir / "Quorvel/work"));
  EXPECT_FALSE(fs::exists(dir / "Quorv"));

  // Both present: the earlier folder stays where it is.
  fs::create_directories(dir / "Quorv");
  ASSERT_TRUE(DefaultDir());
  EXPECT_TRUE(fs::exists(dir / "Quorv"));
}

TEST(DataFolder, BackupFolderDefaultsToHome) {
  TempDir dir;
  // Points the home folder into the temporary one, so the default never resolves to the real home
  // of whoever runs the tests.
  ScopedEnv home("HOME", dir.path().c_str());
  auto st = Store::Open(dir / "data");
  EXPECT_EQ(*(*st)->BackupDir(), dir / "Quorvel");
  EXPECT_EQ(*(*st)->ArchivePath(), dir / "Quorvel/archive");
  ASSERT_TRUE((*st)->SetBackupDir("  /mnt/disk/backups "));
  // The spaces around the given path are gone, and the archive folder follows the new setting at
  // once.
  EXPECT_EQ(*(*st)->ArchivePath(), "/mnt/disk/backups/archive");
}

TEST(StoreConcurrency, ParallelChangesAllReachTheFile) {
  TempDir dir;
  auto st = *Store::Open(dir.path());
  {
    // The jthreads join when this vector is destroyed at the end of the inner block, so every save
    // has finished before the file is reopened.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&, t] {
        // Four threads make ten saves each, with reads of the list in between. Every save rewrites
        // the whole file, so a save based on a stale list would lose servers and the reopened
        // store would hold fewer than 40.
        for (int i = 0; i < 10; ++i) {
          Server s = sampleServer();
          s.Name = "s" + std::to_string(t) + "-" + std::to_string(i);
          EXPECT_TRUE(st->SaveServer(s));
          (void)st->Servers();
        }
      });
    }
  }
  auto reopened = Store::Open(dir.path());
  ASSERT_TRUE(reopened);
  EXPECT_EQ((*reopened)->Servers().size(), 40u);
}

}  // namespace
}  // namespace qv::store
