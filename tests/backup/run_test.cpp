// A whole backup run of the sample site with its MariaDB database over the real sshd.
#include <sys/stat.h>

#include <filesystem>
#include <regex>

#include <gtest/gtest.h>

#include "backup/backup.h"
#include "core/file.h"
#include "i18n/catalog.h"
#include "peers/mariadb.h"
#include "support/recorder.h"
#include "support/remote_site.h"

namespace qv::backup {
namespace {

namespace fs = std::filesystem;
using qv::testing::Recorder;

// Runs whole backups of a sample site over a real sshd, with a MariaDB server behind it, and
// checks the returned RunInfo, the log and the files left in the working copy. The suite starts
// one database server and shares it; each test gets a new connection and a job_ that it adjusts,
// and must make the site before it calls Run. FakeArchiver stands in for the archive and records
// what was on disk when it was called. Expected texts are in English, so the fixture switches the
// language and puts Russian back afterwards.
class FakeArchiver final : public Archiver {
 public:
  // The flags are taken at the moment of the call, so they prove that the dump and the manifest
  // are written before the archive step. The logged warning is what makes an otherwise clean run
  // end with the status Warning.
  Result<ArchiveResult> Archive(const Context&, const std::string& dir, Reporter& rep) override {
    ++calls;
    sawDump = fs::exists(dir + "/db/shop.sql");
    sawManifest = fs::exists(dir + "/manifest.tsv");
    rep.Log(backup::LogLevel::Warn, "one archive warning");
    return ArchiveResult{.SnapshotID = "5e1f00d", .Added = 4096};
  }
  int calls = 0;
  bool sawDump = false, sawManifest = false;
};

// Folder sizes and the .env (which names the test database's port) differ from machine to
// machine; everything else in the manifest is fixed by the sample site.
std::string stable(const std::string& manifest) {
  std::string out;
  // Only the size is replaced: "d, 755, 1700000000, 4096" keeps its first three fields and gets
  // "*" for the fourth. The second pattern does the same for the row whose path is exactly ".env".
  std::regex dirSize(R"(^(d\t\d+\t\d+\t)\d+\t)");
  std::regex envSize(R"(^(f\t\d+\t\d+\t)\d+(\t"\.env"))");
  size_t start = 0;
  while (start < manifest.size()) {
    // Every row has to end with a line feed, the last one too, since the next search starts right
    // after it. Names cannot add one of their own, because the manifest escapes them.
    auto end = manifest.find('\n', start);
    std::string line = manifest.substr(start, end - start);
    line = std::regex_replace(line, dirSize, "$1*\t");
    line = std::regex_replace(line, envSize, "$1*$2");
    out += line + "\n";
    start = end + 1;
  }
  return out;
}

class RunTest : public qv::testing::RemoteSiteTest {
 protected:
  static void SetUpTestSuite() {
    RemoteSiteTest::SetUpTestSuite();
    auto m = peers::MariaDB::start();
    ASSERT_TRUE(m) << m.error().text();
    // The suite owns the server through this plain pointer from here until TearDownTestSuite
    // deletes it.
    db_ = m->release();
    ASSERT_TRUE(db_->createDatabase("shop", "shop", "s3cret pass"));
    ASSERT_TRUE(db_->sql("CREATE TABLE t (id INT PRIMARY KEY, name VARCHAR(50)) ENGINE=InnoDB;\n"
                         "INSERT INTO t VALUES (1, 'Чайник'), (2, 'tea 🫖');",
                         "shop"));
  }
  static void TearDownTestSuite() {
    delete db_;
    db_ = nullptr;
    RemoteSiteTest::TearDownTestSuite();
  }
  void SetUp() override {
    RemoteSiteTest::SetUp();
    // Stops a test at once if the suite's setup failed before the database was there.
    ASSERT_NE(db_, nullptr);
    i18n::setLang("en");
    job_.Project.Name = "Shop";
    job_.Project.Root = siteRoot_;
    // The credentials come from the site's own .env, and the name is left empty, so "shop" in the
    // results has to come from DB_DATABASE.
    job_.Project.DB = store::DBConfig{.Mode = store::DBMode::Env, .EnvPath = ".env", .Name = ""};
    job_.Dir = data_ / "work/Shop";
    job_.Client = connect();
    job_.Archiver = archiver_;
  }
  void TearDown() override {
    i18n::setLang("ru");
    RemoteSiteTest::TearDown();
  }
  // The port is the one the test server got. The password is in quotes because it contains a
  // space.
  std::string env(const std::string& password = "s3cret pass") const {
    return "DB_HOST=127.0.0.1\nDB_PORT=" + std::to_string(db_->port()) +
           "\nDB_DATABASE=shop\nDB_USERNAME=shop\nDB_PASSWORD=\"" + password + "\"\n";
  }

  static inline peers::MariaDB* db_ = nullptr;
  // Shared with job_, so a test can still read the counters after the run.
  std::shared_ptr<FakeArchiver> archiver_ = std::make_shared<FakeArchiver>();
  Job job_;
};

TEST_F(RunTest, BacksUpFilesAndDatabaseThenOnlyWhatChanged) {
  const auto site = makeSite(env(), 24);
  std::filesystem::create_directories(job_.Dir);
  // The run has to tighten a folder that already exists, not just create new ones correctly; the
  // check for 0700 below depends on this wider start.
  std::filesystem::permissions(job_.Dir, std::filesystem::perms(0755));  // made by an earlier release
  Recorder rec;
  store::RunInfo first = backup::Run(Context::background(), rec, job_);
  ASSERT_EQ(first.Status, store::RunStatus::Warning) << first.Message << "\n" << rec.dump();  // the archiver's one warning
  EXPECT_EQ(first.Message, "Done with warnings: 1");
  EXPECT_EQ(first.Files, static_cast<int64_t>(site.files.size()));
  EXPECT_EQ(first.Changed, first.Files);
  EXPECT_EQ(first.DBName, "shop");
  EXPECT_GT(first.DBSize, 0);
  EXPECT_EQ(first.SnapshotID, "5e1f00d");
  EXPECT_EQ(first.Archived, 4096);
  EXPECT_EQ(archiver_->calls, 1);
  EXPECT_TRUE(archiver_->sawDump && archiver_->sawManifest);

  // Site files, the dump, the manifest and the log are the owner's alone.
  for (const auto& e : std::filesystem::recursive_directory_iterator(job_.Dir)) {
    struct stat st {};
    // lstat looks at the item itself, so a link would not be judged by its target.
    ASSERT_EQ(::lstat(e.path().c_str(), &st), 0);
    if (S_ISDIR(st.st_mode) || S_ISREG(st.st_mode)) {
      EXPECT_EQ(st.st_mode & 077, 0u) << e.path();
    }
  }
  struct stat top {};
  ASSERT_EQ(::stat(job_.Dir.c_str(), &top), 0);
  EXPECT_EQ(top.st_mode & 07777, 0700u);

  // The log tells the story in order.
  const std::vector<std::string> story = {
      "info Reading database credentials from " + siteRoot_ + "/.env",
      "info Dumping database shop…",
      "ok Database shop saved: ",
      "info Listing files in " + siteRoot_ + "…",
      "info " + std::to_string(first.Files) + " files on the server, ",
      "info Symbolic links: 3 — recorded in manifest.tsv, not copied",
      "info Downloading " + std::to_string(first.Files) + " files, ",
      "warn one archive warning",
      "warn Done in ",
  };
  size_t at = 0;
  // The position moves on only when a line starts with the next expected text. Other lines may
  // come in between, but a missing or misplaced one leaves the position short of the end.
  for (const auto& line : rec.lines()) {
    if (at < story.size() && line.starts_with(story[at])) ++at;
  }
  EXPECT_EQ(at, story.size()) << "missing: " << (at < story.size() ? story[at] : "") << "\n" << rec.dump();
  EXPECT_EQ(rec.progress().back().Phase, "done");

  const std::string manifest = stable(*readFile(job_.Dir + "/manifest.tsv"));
  // With the variable set, the expected file is rewritten from this run first, so the comparison
  // after it passes by itself.
  if (std::getenv("QV_UPDATE_GOLDEN") != nullptr) {
    ASSERT_TRUE(writeFileAtomic(QV_TEST_DATA "/sample_manifest.tsv", manifest, 0644));
  }
  EXPECT_EQ(manifest, *readFile(QV_TEST_DATA "/sample_manifest.tsv"));
  const std::string dump = *readFile(job_.Dir + "/db/shop.sql");
  EXPECT_NE(dump.find("Чайник"), std::string::npos);
  EXPECT_NE(dump.find("-- Dump completed"), std::string::npos);
  EXPECT_EQ(dump.find("s3cret"), std::string::npos);

  Recorder second;
  store::RunInfo again = backup::Run(Context::background(), second, job_);
  EXPECT_EQ(again.Changed, 0) << second.dump();
  EXPECT_EQ(again.Downloaded, 0);
  EXPECT_TRUE(second.has("ok No files changed"));

  ASSERT_TRUE(writeFileAtomic(siteRoot_ + "/data/d5/f5.bin", "new content", 0644));
  Recorder third;
  store::RunInfo changed = backup::Run(Context::background(), third, job_);
  EXPECT_EQ(changed.Changed, 1);
  // The one changed file holds "new content", which is 11 bytes; nothing else is fetched.
  EXPECT_EQ(changed.Downloaded, 11);
  EXPECT_EQ(*readFile(job_.Dir + "/files/data/d5/f5.bin"), "new content");
  EXPECT_FALSE(fs::exists(job_.Dir + "/.versions"));
}

TEST_F(RunTest, DatabaseAndFileFailuresAreJoinedAndNoSnapshotIsMade) {
  makeSite(env("wrong password"), 6);
  job_.Project.Root = siteRoot_;
  // The .env path is made absolute before Root is pointed at a missing folder. The credentials can
  // still be read, so the database fails on its password and the files on their folder, which
  // gives two separate errors to join.
  job_.Project.DB.EnvPath = siteRoot_ + "/.env";
  job_.Project.Root = siteRoot_ + "/missing";
  Recorder rec;
  store::RunInfo info = backup::Run(Context::background(), rec, job_);
  EXPECT_EQ(info.Status, store::RunStatus::Error);
  EXPECT_TRUE(info.Message.starts_with("Database: MySQL denied access: ")) << info.Message;
  EXPECT_NE(info.Message.find("; Files: folder " + siteRoot_ + "/missing was not found"), std::string::npos)
      << info.Message;
  // The message goes on to the user, so the password from .env must not be in it.
  EXPECT_EQ(info.Message.find("wrong password"), std::string::npos);
  EXPECT_EQ(archiver_->calls, 0);
  EXPECT_TRUE(rec.has("warn The snapshot was not saved to the archive because of errors"));
  EXPECT_TRUE(rec.has("error Finished with errors in "));
}

TEST_F(RunTest, NoDatabaseNoArchiverAndCancellation) {
  makeSite(env(), 6);
  job_.Project.DB = store::DBConfig{.Mode = store::DBMode::None, .EnvPath = "", .Name = ""};
  job_.Archiver = nullptr;
  Recorder rec;
  store::RunInfo info = backup::Run(Context::background(), rec, job_);
  EXPECT_EQ(info.Status, store::RunStatus::OK) << rec.dump();
  EXPECT_EQ(info.Message, "");
  EXPECT_EQ(info.DBName, "");
  EXPECT_FALSE(rec.has("warn The snapshot"));
  EXPECT_TRUE(rec.has("ok Done in "));

  // The first run already fetched the rest of the site, so this file is what remains, and its 64
  // MiB leave time to cancel in the middle.
  ASSERT_TRUE(writeFileAtomic(siteRoot_ + "/zz-big.bin", peers::noise(64 * 1024 * 1024), 0644));
  // An old folder that has to be gone even when the run is cancelled.
  fs::create_directories(job_.Dir + "/.versions/old");
  Context ctx = Context::background().withCancel();
  Recorder cancelled;
  cancelled.onProgress = [&](const Progress& p) {
    // Waits until some bytes have arrived, so the cancel lands inside the transfer and not before
    // it starts.
    if (p.Phase == "files" && p.Done > 0) ctx.cancel();
  };
  store::RunInfo stopped = backup::Run(ctx, cancelled, job_);
  EXPECT_EQ(stopped.Status, store::RunStatus::Canceled);
  EXPECT_EQ(stopped.Message, "Backup canceled");
  EXPECT_TRUE(cancelled.has("warn Backup canceled"));
  EXPECT_FALSE(fs::exists(job_.Dir + "/.versions"));
}

}  // namespace
}  // namespace qv::backup
