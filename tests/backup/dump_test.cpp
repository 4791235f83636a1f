// The database dump against a real sshd and a real MariaDB on loopback: the dump script runs as
// the test user over SSH and reaches the database by TCP.
#include <pwd.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "backup/dbcreds.h"
#include "backup/dump.h"
#include "backup/runner.h"
#include "core/file.h"
#include "i18n/catalog.h"
#include "peers/mariadb.h"
#include "peers/sshd.h"
#include "sshx/dial.h"
#include "sshx/remote.h"
#include "support/temp_dir.h"
#include "support/catalog.h"

namespace qv::backup {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qv::testing::TempDir;

using qv::testing::keyOf;

// Collects what a run reports so that tests can compare it afterwards. The mutex covers both
// lists, and the getters return copies, so a caller never holds a reference into a list that is
// still growing.
class Recorder final : public Reporter {
 public:
  void Log(LogLevel level, const std::string& message) override {
    std::lock_guard lk(mu_);
    logs_.emplace_back(json::nameOf(level), message);
  }
  void Report(const Progress& p) override {
    std::lock_guard lk(mu_);
    progress_.push_back(p);
  }
  std::vector<std::pair<std::string, std::string>> logs() const {
    std::lock_guard lk(mu_);
    return logs_;
  }
  std::vector<Progress> progress() const {
    std::lock_guard lk(mu_);
    return progress_;
  }
  std::string all() const {
    std::string out;
    // Goes through logs(), which takes the lock itself. Locking mu_ here as well would deadlock,
    // since std::mutex is not recursive.
    for (const auto& [level, text] : logs()) out += level + ": " + text + "\n";
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::pair<std::string, std::string>> logs_;
  std::vector<Progress> progress_;
};

// Writes a file in the test user's home, owned by that user.
void writeAsUser(const std::string& path, const std::string& text, mode_t mode) {
  // A failed ASSERT only leaves this helper, not the calling test. The file is written by the test
  // process, so the owner has to be changed afterwards for the login to read a 0600 file.
  ASSERT_TRUE(writeFileAtomic(path, text, mode));
  passwd* pw = ::getpwnam(peers::Sshd::kUser);
  ASSERT_EQ(::chown(path.c_str(), pw->pw_uid, pw->pw_gid), 0);
}

// The database login, not the system user: inside the fixture the SSH account is always spelled
// peers::Sshd::kUser.
constexpr const char* kUser = "shop";
// Both quote kinds may not meet in one value, but everything else may.
constexpr const char* kPassword = "p\"a\\ss #1 $x";

class DumpTest : public ::testing::Test {
 protected:
  // Both servers start once per suite and are shared by its tests through static pointers. If a
  // step here fails, a pointer can stay null, which SetUp checks before using it. DumpScriptTest
  // inherits this function, so its suite starts a pair of its own.
  static void SetUpTestSuite() {
    auto d = peers::Sshd::start();
    ASSERT_TRUE(d) << d.error().text();
    sshd_ = d->release();
    auto m = peers::MariaDB::start();
    ASSERT_TRUE(m) << m.error().text();
    db_ = m->release();
    ASSERT_TRUE(db_->createDatabase("shop-1", kUser, kPassword));
    // The data covers what a dump can easily lose: four-byte UTF-8, quotes, backslashes, control
    // characters, NULLs, raw bytes and a MyISAM table. DELIMITER is switched because the procedure
    // body contains semicolons. The three product rows fire the trigger and leave three audit
    // rows; a reload that fired it again would leave six, and the checksums would differ.
    ASSERT_TRUE(db_->sql(
        "CREATE TABLE products (id INT PRIMARY KEY AUTO_INCREMENT, name VARCHAR(100) NOT NULL,"
        "  note TEXT, price DECIMAL(10,2)) ENGINE=InnoDB;\n"
        "CREATE TABLE audit (id INT PRIMARY KEY AUTO_INCREMENT, product INT, what VARCHAR(20)) ENGINE=InnoDB;\n"
        "CREATE TABLE legacy (k CHAR(3), v BLOB) ENGINE=MyISAM;\n"
        "DELIMITER ;;\n"
        "CREATE DEFINER='shop'@'%' TRIGGER products_ai AFTER INSERT ON products FOR EACH ROW\n"
        "  INSERT INTO audit (product, what) VALUES (NEW.id, 'insert');;\n"
        "CREATE DEFINER='shop'@'%' PROCEDURE count_products(OUT n INT)\n"
        "  BEGIN SELECT COUNT(*) INTO n FROM products; END;;\n"
        "CREATE DEFINER='shop'@'%' FUNCTION price_with_tax(p DECIMAL(10,2)) RETURNS DECIMAL(10,2)\n"
        "  DETERMINISTIC RETURN p * 1.2;;\n"
        "DELIMITER ;\n"
        "INSERT INTO products (name, note, price) VALUES\n"
        "  ('Чайник', 'Привет, мир', 19.99), ('茶壶', 'emoji 😀 and 🫖', 5.00),\n"
        "  ('quote''s \\\\ back', 'line\\nbreak\\ttab', NULL);\n"
        "INSERT INTO legacy VALUES ('abc', X'00FF10'), ('d', NULL);\n",
        "shop-1"));
  }
  static void TearDownTestSuite() {
    // The pointers are reset after the delete because a later suite derived from this fixture uses
    // the same statics, and its SetUp relies on null meaning that no server is running.
    delete db_;
    db_ = nullptr;
    delete sshd_;
    sshd_ = nullptr;
  }

  void SetUp() override {
    ASSERT_NE(sshd_, nullptr);
    ASSERT_NE(db_, nullptr);
    // The tests compare English message texts, so the language is fixed here; TearDown switches it
    // to Russian.
    i18n::setLang("en");
    sshd_->resetUser();
    auto k = sshx::LoadOrCreateAppKey(dir_.path());
    ASSERT_TRUE(k);
    key_ = *k;
    auto hk = sshx::HostKeys::NewHostKeys(dir_ / "known_hosts");
    ASSERT_TRUE(hk);
    sshx::Target t{.Host = sshd_->host(), .Port = sshd_->port(), .User = peers::Sshd::kUser,
                   .Auth = {sshx::AuthMethod{.kind = sshx::AuthMethod::Kind::PublicKey, .key = key_.signer, .password = ""}}};
    // The first connection must fail: the known_hosts store is new, so the server's key is
    // unknown. The error carries the fingerprint, which is then trusted. Only after that, and once
    // the login's public key is authorized, can the second Dial succeed.
    auto first = sshx::Dial(Context::background(), **hk, t);
    ASSERT_FALSE(first);
    const sshx::HostKeyError* hke = as<sshx::HostKeyError>(first.error());
    ASSERT_NE(hke, nullptr) << first.error().text();
    ASSERT_TRUE((*hk)->Trust(t.addr(), hke->Fingerprint));
    ASSERT_TRUE(sshd_->authorize(key_.publicLine));
    auto c = sshx::Dial(Context::background(), **hk, t);
    ASSERT_TRUE(c) << c.error().text();
    client_ = *c;

    site_ = sshd_->userHome() + "/qv-dump-site";
    std::error_code ec;
    // Clears a folder left by an interrupted run, so each test starts with an empty site and no
    // .env.
    fs::remove_all(site_, ec);
    ASSERT_TRUE(makeDirs(site_, 0755));
    passwd* pw = ::getpwnam(peers::Sshd::kUser);
    ASSERT_EQ(::chown(site_.c_str(), pw->pw_uid, pw->pw_gid), 0);

    // The trailing slash here and the ./ in EnvPath are there to be tidied: the messages checked
    // below name the file as ~/qv-dump-site/.env.
    job_.Project.Root = "~/qv-dump-site/";
    job_.Project.DB = store::DBConfig{.Mode = store::DBMode::Env, .EnvPath = "./.env", .Name = ""};
    job_.Dir = dir_ / "work";
    job_.Client = client_;
  }

  void TearDown() override {
    std::error_code ec;
    fs::remove_all(site_, ec);
    // The dump tool reads this file from the login's home, so one left behind would change later
    // tests, for example by switching comments off and with them the completion trailer.
    fs::remove(sshd_->userHome() + "/.my.cnf", ec);
    i18n::setLang("ru");
  }

  // Writes the .env with CRLF line ends, so reading it must not leave a carriage return in a
  // value. The caller passes the whole password line and thereby chooses the quoting.
  void writeEnv(const std::string& db, const std::string& user, const std::string& passwordLine) {
    writeAsUser(site_ + "/.env",
                "APP_ENV=production\r\n"
                "DB_HOST=" + db_->host() + "\r\n"
                "DB_PORT=" + std::to_string(db_->port()) + "\r\n"
                "DB_DATABASE=" + db + "\r\n"
                "DB_USERNAME=" + user + "\r\n" + passwordLine + "\r\n",
                0600);
  }
  // Single quotes are used because kPassword itself contains a double quote.
  void writeEnv() { writeEnv("shop-1", kUser, std::string("DB_PASSWORD='") + kPassword + "'"); }

  std::string dumpPath(const std::string& name = "shop-1") const { return job_.Dir + "/db/" + name + ".sql"; }

  // Files in /tmp that the test user owns and that hold `text`.
  static std::vector<std::string> userTempFilesWith(const std::string& text) {
    passwd* pw = ::getpwnam(peers::Sshd::kUser);
    std::vector<std::string> found;
    std::error_code ec;
    // With ec, a /tmp that cannot be opened gives an empty result instead of an exception.
    for (const auto& e : fs::directory_iterator("/tmp", ec)) {
      struct stat st {};
      // lstat does not follow links, and only regular files go on to readFile, so a pipe or a link
      // to a device in /tmp cannot stall the search. An entry that vanished meanwhile is skipped.
      if (::lstat(e.path().c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != pw->pw_uid) continue;
      auto body = readFile(e.path());
      if (body && body->find(text) != std::string::npos) found.push_back(e.path());
    }
    return found;
  }

  static inline peers::Sshd* sshd_ = nullptr;
  static inline peers::MariaDB* db_ = nullptr;
  TempDir dir_;
  sshx::AppKey key_;
  std::shared_ptr<sshx::Client> client_;
  std::string site_;
  Job job_;
};

TEST_F(DumpTest, DumpLoadsBackIntoAnEqualDatabase) {
  ASSERT_TRUE(makeDirs(job_.Dir + "/db", 0755));
  // A compressed dump of the same database from earlier; it must be gone once the new plain dump
  // is in place.
  ASSERT_TRUE(writeFileAtomic(dumpPath() + ".gz", "old compressed dump", 0644));
  writeEnv();
  Recorder rec;
  Runner runner(job_, rec);
  Runner::DumpResult r = runner.dumpDB(Context::background());
  ASSERT_TRUE(r.result) << r.result.error().text() << "\n" << rec.all();
  EXPECT_EQ(r.name, "shop-1");

  auto dump = readFile(dumpPath());
  ASSERT_TRUE(dump);
  // The reported size is that of the finished, uncompressed file.
  EXPECT_EQ(r.size, static_cast<int64_t>(dump->size()));
  EXPECT_NE(dump->find("-- Dump completed"), std::string::npos);
  EXPECT_NE(dump->find("😀"), std::string::npos);
  EXPECT_NE(dump->find("Привет, мир"), std::string::npos);
  EXPECT_FALSE(fs::exists(dumpPath() + ".part"));
  EXPECT_FALSE(fs::exists(dumpPath() + ".gz"));
  EXPECT_EQ(runner.warnings(), 0);

  const auto logs = rec.logs();
  // Exactly three messages: reading the credentials, starting the dump, and the result. A further
  // warning or retry would show up here.
  ASSERT_EQ(logs.size(), 3u) << rec.all();
  EXPECT_EQ(logs[0], std::make_pair(std::string("info"), std::string("Reading database credentials from ~/qv-dump-site/.env")));
  EXPECT_EQ(logs[1], std::make_pair(std::string("info"), std::string("Dumping database shop-1…")));
  EXPECT_EQ(logs[2].first, "ok");
  EXPECT_TRUE(logs[2].second.starts_with("Database shop-1 saved: " + FormatBytes(r.size) + " (")) << logs[2].second;
  const auto progress = rec.progress();
  // At least two reports are needed, the opening one with nothing done and a later one with a
  // count above zero.
  ASSERT_GE(progress.size(), 2u);
  EXPECT_EQ(progress.front().Phase, "db");
  EXPECT_EQ(progress.front().Done, 0);
  EXPECT_GT(progress.back().Done, 0);
  EXPECT_LT(progress.back().Done, r.size);  // compressed bytes

  // The password stays in the private option file, which is gone afterwards.
  EXPECT_EQ(rec.all().find(kPassword), std::string::npos);
  // Neither the dump nor the log may carry the password, and no regular file of the login's in
  // /tmp may still hold it.
  EXPECT_EQ(dump->find(kPassword), std::string::npos);
  EXPECT_EQ(userTempFilesWith(kPassword), std::vector<std::string>{});

  // Loaded into a fresh database, every table, routine and trigger is back.
  ASSERT_TRUE(db_->sql("CREATE DATABASE shop_copy CHARACTER SET utf8mb4"));
  auto loaded = db_->sql(*dump, "shop_copy");
  ASSERT_TRUE(loaded) << loaded.error().text();
  // The three tables are audit, legacy and products. Routines and triggers are not part of that
  // count, so the queries below look for them by name.
  auto before = db_->checksums("shop-1");
  auto after = db_->checksums("shop_copy");
  ASSERT_TRUE(before && after);
  EXPECT_EQ(before->size(), 3u);
  EXPECT_EQ(*before, *after);
  EXPECT_EQ(*db_->sql("SELECT routine_name FROM information_schema.routines WHERE routine_schema = 'shop_copy' "
                      "ORDER BY routine_name"),
            "count_products\nprice_with_tax\n");
  EXPECT_EQ(*db_->sql("SELECT trigger_name FROM information_schema.triggers WHERE trigger_schema = 'shop_copy'"),
            "products_ai\n");
  // Row 2 is the second product inserted. Reading its name back as the same characters shows that
  // the character set survived both the dump and the load.
  EXPECT_EQ(*db_->sql("SELECT name FROM products WHERE id = 2", "shop_copy"), "茶壶\n");
  ASSERT_TRUE(db_->sql("DROP DATABASE shop_copy"));
}

TEST_F(DumpTest, FailuresKeepThePreviousDumpAndLeaveNoPart) {
  const std::string previous = "-- previous dump\nCREATE TABLE kept (x INT);\n-- Dump completed\n";
  ASSERT_TRUE(makeDirs(job_.Dir + "/db", 0755));
  // A finished dump from an earlier run. Each failure below has to leave it byte for byte as it
  // is, which holds only if new output goes to the .part file until it is known to be whole.
  ASSERT_TRUE(writeFileAtomic(dumpPath(), previous, 0644));

  // Wrong password: MySQL's own words, the password nowhere.
  writeEnv("shop-1", kUser, "DB_PASSWORD=\"not-the-password\"");
  Recorder rec;
  Runner runner(job_, rec);
  Runner::DumpResult r = runner.dumpDB(Context::background());
  ASSERT_FALSE(r.result);
  EXPECT_EQ(keyOf(r.result.error()), "run.dbAccessDenied") << r.result.error().text();
  EXPECT_NE(r.result.error().text().find("Access denied for user 'shop'"), std::string::npos) << r.result.error().text();
  EXPECT_EQ(r.result.error().text().find("not-the-password"), std::string::npos);
  // The name is filled in even when the dump fails, so the caller can still say which database it
  // was.
  EXPECT_EQ(r.name, "shop-1");
  EXPECT_EQ(*readFile(dumpPath()), previous);
  EXPECT_FALSE(fs::exists(dumpPath() + ".part"));

  // A database the login may not see.
  writeEnv("other", kUser, std::string("DB_PASSWORD='") + kPassword + "'");
  r = runner.dumpDB(Context::background());
  ASSERT_FALSE(r.result);
  // Which of the two errors comes back depends on how the server answers a login without rights on
  // a database, so both are accepted.
  EXPECT_TRUE(keyOf(r.result.error()) == "run.dbAccessDenied" || keyOf(r.result.error()) == "run.dbUnknown")
      << r.result.error().text();
  EXPECT_FALSE(fs::exists(dumpPath("other") + ".part"));

  // A dump without the completion trailer (the login's option file turns comments off).
  writeEnv();
  writeAsUser(sshd_->userHome() + "/.my.cnf", "[mysqldump]\nskip-comments\n", 0600);
  r = runner.dumpDB(Context::background());
  ASSERT_FALSE(r.result);
  // The credentials are right, yet the result is refused: without the trailer, a complete dump
  // cannot be told from one that was cut short.
  EXPECT_EQ(keyOf(r.result.error()), "run.dumpIncomplete") << r.result.error().text();
  EXPECT_EQ(*readFile(dumpPath()), previous);
  EXPECT_FALSE(fs::exists(dumpPath() + ".part"));

  // No .env at all.
  fs::remove(site_ + "/.env");
  r = runner.dumpDB(Context::background());
  ASSERT_FALSE(r.result);
  // This fails while the credentials are read, before any dump starts; the text names the file in
  // its tidied form and then gives the reason.
  EXPECT_EQ(keyOf(r.result.error()), "run.envReadFailed");
  EXPECT_TRUE(r.result.error().text().starts_with("could not read ~/qv-dump-site/.env: ")) << r.result.error().text();
  EXPECT_EQ(*readFile(dumpPath()), previous);
}

// A .env that is no plain file of sensible size is refused at once: a link to an endless device,
// a named pipe nobody writes, a folder, something huge. The earlier dump stays.
TEST_F(DumpTest, EnvThatIsNoPlainFileIsRefusedAtOnce) {
  const std::string previous = "-- previous dump\n-- Dump completed\n";
  ASSERT_TRUE(makeDirs(job_.Dir + "/db", 0755));
  ASSERT_TRUE(writeFileAtomic(dumpPath(), previous, 0644));
  const std::string env = site_ + "/.env";
  passwd* pw = ::getpwnam(peers::Sshd::kUser);
  // One row per kind of unreadable .env. The make step is a function, run only when its turn
  // comes, because all rows use the same path.
  struct Case {
    std::string what;
    std::function<void()> make;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"a link to /dev/zero", [&] { fs::create_symlink("/dev/zero", env); },
       "it is not a regular file (a folder, a device, a named pipe or a link to one of them is never read)"},
      {"a named pipe", [&] { ASSERT_EQ(::mkfifo(env.c_str(), 0644), 0); },
       "it is not a regular file (a folder, a device, a named pipe or a link to one of them is never read)"},
      {"a folder", [&] { fs::create_directory(env); },
       "it is not a regular file (a folder, a device, a named pipe or a link to one of them is never read)"},
      {"a file of 1 MiB and a byte", [&] { writeAsUser(env, std::string((1 << 20) + 1, '#'), 0644); },
       "it is larger than 1 MiB"},
      {"a file its owner may not read", [&] { writeAsUser(env, "DB_NAME=x\n", 0); }, "no permission to read it"},
      {"a dangling link", [&] { fs::create_symlink(site_ + "/nowhere", env); }, "there is no such file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::error_code ec;
    // Removes the previous row's entry whatever its kind. remove_all deletes a link itself and not
    // what it points to, so /dev/zero is untouched.
    fs::remove_all(env, ec);
    // An ASSERT inside make only returns from the lambda; this wrapper turns such a failure into
    // the end of the test.
    ASSERT_NO_FATAL_FAILURE(c.make());
    (void)::lchown(env.c_str(), pw->pw_uid, pw->pw_gid);
    Recorder rec;
    Runner runner(job_, rec);
    // The 60 s deadline only keeps a hang from blocking the suite. A refusal has to arrive within
    // 10 s, which a read waiting on the pipe or on endless zeros would miss.
    const auto started = std::chrono::steady_clock::now();
    Runner::DumpResult r = runner.dumpDB(Context::background().withTimeout(60s));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    ASSERT_FALSE(r.result);
    EXPECT_EQ(keyOf(r.result.error()), "run.envReadFailed");
    // The whole text is compared, so the reason must fit the case. The large file has 1048577
    // bytes, one more than the 1 MiB limit.
    EXPECT_EQ(r.result.error().text(), "could not read ~/qv-dump-site/.env: " + c.reason);
    EXPECT_EQ(*readFile(dumpPath()), previous);
  }
  fs::remove_all(env);
}

// After a whole dump, the earlier dumps this program made leave db/ (a renamed database), and a
// project without a database keeps none; whatever else is in db/ stays.
TEST_F(DumpTest, EarlierDumpsOfOurOwnMakingGo) {
  const std::string db = job_.Dir + "/db";
  ASSERT_TRUE(makeDirs(db, 0755));
  // Only the first two names are later claimed as this program's dumps, through the last run or
  // the record. The other two are never claimed and must survive to the end, although mine.sql has
  // the same ending as a dump.
  for (const char* name : {"old_db.sql", "older.sql", "mine.sql", "notes.txt"}) {
    ASSERT_TRUE(writeFileAtomic(db + "/" + name, "x", 0644));
  }
  writeEnv();
  {
    // A copy from before the record: the last run's dump is known as ours.
    job_.Project.LastRun = store::RunInfo{};
    job_.Project.LastRun->DBName = "older";
    Recorder rec;
    Runner runner(job_, rec);
    ASSERT_TRUE(runner.dumpDB(Context::background()).result) << rec.all();
    EXPECT_FALSE(fs::exists(db + "/older.sql"));
    // Nothing yet says that old_db.sql was made by this program, so it stays. The last run named
    // only the database older, which stands for older.sql.
    EXPECT_TRUE(fs::exists(db + "/old_db.sql"));
    EXPECT_EQ(rec.logs().back(),
              std::make_pair(std::string("info"),
                             std::string("Removed from the working copy the earlier dumps this program made: \"older.sql\" — "
                                         "they stay in earlier archive snapshots")));
    // The successful run writes the record, one file name per line, so the next run no longer
    // depends on the last run's database name.
    EXPECT_EQ(*readFile(job_.Dir + "/" + std::string(kDumpRecord)), "shop-1.sql\n");
  }
  {
    // The record now claims old_db.sql, which must go, and shop-1.sql, which is also the dump
    // being made and must stay. The third name points outside db/, where a recorded dump never
    // lies.
    ASSERT_TRUE(writeFileAtomic(job_.Dir + "/" + std::string(kDumpRecord), "old_db.sql\nshop-1.sql\n../../x.sql\n", 0600));
    Recorder rec;
    Runner runner(job_, rec);
    ASSERT_TRUE(runner.dumpDB(Context::background()).result) << rec.all();
    EXPECT_FALSE(fs::exists(db + "/old_db.sql"));
    EXPECT_TRUE(fs::exists(dumpPath()));
  }
  {
    // A failed dump removes nothing.
    ASSERT_TRUE(writeFileAtomic(job_.Dir + "/" + std::string(kDumpRecord), "old_db.sql\nshop-1.sql\n", 0600));
    // The file is put back and listed in the record, so it would be removed if the clean-up ran.
    // The wrong password makes the dump fail first.
    ASSERT_TRUE(writeFileAtomic(db + "/old_db.sql", "x", 0644));
    writeEnv("shop-1", kUser, "DB_PASSWORD=\"not-the-password\"");
    Recorder rec;
    Runner runner(job_, rec);
    ASSERT_FALSE(runner.dumpDB(Context::background()).result);
    EXPECT_TRUE(fs::exists(db + "/old_db.sql"));
  }
  // The project no longer has a database: a whole run removes every dump of ours.
  job_.Project.DB = store::DBConfig{.Mode = store::DBMode::None, .EnvPath = "", .Name = ""};
  Recorder rec;
  // This goes through the whole run instead of dumpDB, because with mode None there is no dump to
  // make and the clean-up has to happen all the same. Both recorded names go, the current dump
  // included.
  const store::RunInfo info = backup::Run(Context::background(), rec, job_);
  EXPECT_EQ(info.Status, store::RunStatus::OK) << rec.all();
  EXPECT_FALSE(fs::exists(db + "/old_db.sql"));
  EXPECT_FALSE(fs::exists(dumpPath()));
  EXPECT_TRUE(fs::exists(db + "/mine.sql"));
  EXPECT_TRUE(fs::exists(db + "/notes.txt"));
  EXPECT_NE(rec.all().find("info: Removed from the working copy the earlier dumps this program made: \"old_db.sql\", "
                           "\"shop-1.sql\" — "),
            std::string::npos)
      << rec.all();
}

// On the dump tool's command line such a name would be read as an option; --all-databases would
// ask for every database the login can see.
TEST_F(DumpTest, NameStartingWithADashIsRefusedBeforeTheDump) {
  writeEnv("--all-databases", kUser, std::string("DB_PASSWORD='") + kPassword + "'");
  Recorder rec;
  Runner runner(job_, rec);
  Runner::DumpResult r = runner.dumpDB(Context::background());
  ASSERT_FALSE(r.result);
  EXPECT_EQ(keyOf(r.result.error()), "db.nameUnsupported");
  EXPECT_EQ(r.name, "--all-databases");
  // Even the db folder is missing, so the refusal came before anything was prepared for the dump.
  EXPECT_FALSE(fs::exists(job_.Dir + "/db"));
  EXPECT_EQ(rec.logs().size(), 1u) << rec.all();  // only the .env was read

  // A typed name: refused without a single command, on a connection that could run none.
  job_.Project.DB = store::DBConfig{.Mode = store::DBMode::MyCnf, .EnvPath = "", .Name = "-shop"};
  // Any attempt to run a command on the closed connection would give a different error, so getting
  // db.nameUnsupported shows that the name is checked first.
  client_->close();
  Recorder rec2;
  Runner runner2(job_, rec2);
  r = runner2.dumpDB(Context::background());
  ASSERT_FALSE(r.result);
  EXPECT_EQ(keyOf(r.result.error()), "db.nameUnsupported");
  EXPECT_EQ(r.result.error().text(), "the database name \"-shop\" contains unsupported characters");
  EXPECT_TRUE(rec2.logs().empty()) << rec2.all();
}

TEST_F(DumpTest, LoginOptionFileModeDumps) {
  // The login's own option file (~/.my.cnf) has the credentials.
  writeAsUser(sshd_->userHome() + "/.my.cnf",
              "[client]\nuser=shop\npassword=" + *optionQuote(kPassword) + "\nhost=" + db_->host() +
                  "\nport=" + std::to_string(db_->port()) + "\n",
              0600);
  // In this mode the name comes from the project, since no .env supplies one, and the tool finds
  // the login itself in ~/.my.cnf.
  job_.Project.DB = store::DBConfig{.Mode = store::DBMode::MyCnf, .EnvPath = "", .Name = "shop-1"};
  Recorder rec;
  Runner runner(job_, rec);
  Runner::DumpResult r = runner.dumpDB(Context::background());
  ASSERT_TRUE(r.result) << r.result.error().text();
  EXPECT_EQ(r.name, "shop-1");
  EXPECT_GT(r.size, 0);
  // The first message is already the dump's own: no .env was read, and none exists in this test.
  EXPECT_EQ(rec.logs().front().second, "Dumping database shop-1…");
  EXPECT_TRUE(fs::exists(dumpPath()));
}

TEST_F(DumpTest, CancelMidDumpRemovesThePart) {
  // A second session holds a table lock, so the dump stops in the middle and waits for it.
  auto lock = db_->hold("LOCK TABLES legacy WRITE;", "shop-1");
  // The lock has to be held until the test ends; once released, the dump would carry on and might
  // finish before the cancel.
  ASSERT_TRUE(lock) << lock.error().text();
  writeEnv();
  Recorder rec;
  Runner runner(job_, rec);
  Context ctx = Context::background().withCancel();
  // These are plain variables written by the other thread. They are read only after join(), which
  // makes that safe without a lock.
  bool sawWaiting = false, sawPart = false;
  std::chrono::steady_clock::time_point cancelledAt;
  std::jthread canceller([&] {
    // Polls for up to 300 × 50 ms = 15 s until one session of the dump's login waits for the table
    // lock. The cancel follows even if that is never seen, so the test cannot hang; the flag then
    // reports the failure.
    for (int i = 0; i < 300 && !sawWaiting; ++i) {
      std::this_thread::sleep_for(50ms);
      auto n = db_->sql("SELECT COUNT(*) FROM information_schema.processlist WHERE user = 'shop' AND "
                        "state = 'Waiting for table metadata lock'");
      sawWaiting = n && *n == "1\n";
    }
    // Looked up before the cancel: without a .part file at this point, its absence afterwards
    // would prove nothing.
    sawPart = fs::exists(dumpPath() + ".part");
    cancelledAt = std::chrono::steady_clock::now();
    ctx.cancel();
  });
  Runner::DumpResult r = runner.dumpDB(ctx);
  const auto returnedAt = std::chrono::steady_clock::now();
  canceller.join();
  EXPECT_TRUE(sawWaiting);
  EXPECT_TRUE(sawPart);
  ASSERT_FALSE(r.result);
  EXPECT_TRUE(is(r.result.error(), ErrCanceled)) << r.result.error().text();
  // Measured from the cancel and not from the start, since the wait for the lock may itself take
  // seconds.
  EXPECT_LT(returnedAt - cancelledAt, 5s);
  EXPECT_EQ(r.name, "shop-1");
  EXPECT_FALSE(fs::exists(dumpPath() + ".part"));
  // No earlier dump existed in this test, so a file under the final name could only be the partial
  // one.
  EXPECT_FALSE(fs::exists(dumpPath()));
}

// The script itself with stand-in dump tools: a PATH of its own, with only the programs it needs.
class DumpScriptTest : public DumpTest {
 protected:
  void SetUp() override {
    DumpTest::SetUp();
    // The script runs as the test user, who has to be able to enter this folder and run the tools
    // placed in it by the test process.
    ASSERT_EQ(::chmod(tools_.path().c_str(), 0755), 0);
    // No dump tool is linked here, so the script finds only those a test adds, whatever is
    // installed on the machine.
    for (const char* prog : {"mktemp", "cat", "rm", "gzip", "sleep"}) {
      fs::create_symlink(fs::path("/bin") / prog, tools_ / prog);
    }
  }

  // A stand-in tool that prints its help text for --help, and otherwise its name, its arguments,
  // the option file it was given and the trailer.
  void addTool(const std::string& name, const std::string& help) {
    // The option file is printed by cutting the --defaults-extra-file= prefix off the first
    // argument, so the output shows its content only if the script passes that option first. The
    // help text sits between single quotes in the shell code and must not contain one.
    ASSERT_TRUE(writeFileAtomic(tools_ / name,
                                "#!/bin/sh\n"
                                "[ \"$1\" = --help ] && { echo '" + help + "'; exit 0; }\n"
                                "echo \"tool: " + name + "\"\n"
                                "for a; do echo \"arg: $a\"; done\n"
                                "cat \"${1#--defaults-extra-file=}\"\n"
                                "echo \"-- Dump completed\"\n",
                                0755));
  }

  // Keeps both ends of a run apart: how the remote command ended, and what the local writer made
  // of its output. One can fail while the other succeeds.
  struct Outcome {
    sshx::StreamOutcome stream;
    WriteDumpResult written;
    std::string dump;
  };
  Outcome run(const std::string& extra, const std::string& optionFile) {
    Outcome o;
    const std::string path = dir_ / "out.sql.part";
    std::string input = optionFile;
    o.stream = sshx::Stream(
        Context::background(), *client_,
        "PATH=" + sshx::shq(tools_.path()) + "; export PATH\n" +
            (tmp_.empty() ? "" : "TMPDIR=" + sshx::shq(tmp_) + "; export TMPDIR\n") + dumpScript("shop-1", extra),
        [&input](char* buf, size_t n) -> Result<size_t> {
          // Hands out the option file in pieces of at most n bytes and drops what was taken. With
          // 10 bytes and n = 4 the calls return 4, 4, 2 and then 0, which ends the input.
          const size_t k = std::min(n, input.size());
          std::copy_n(input.data(), k, buf);
          input.erase(0, k);
          return k;
        },
        [&](sshx::OutputReader& out) -> Result<void> {
          // The outcome is stored as well as returned: the stream needs the error to stop, and the
          // tests need the byte count and the completeness flag.
          o.written = writeDump(path, out);
          return o.written.result;
        });
    auto text = readFile(path);
    o.dump = text ? *text : "";
    return o;
  }

  TempDir tools_;
  std::string tmp_;  // the script's TMPDIR when set
};

// The test user's processes whose command line holds `needle`.
std::vector<pid_t> userProcesses(const std::string& needle) {
  passwd* pw = ::getpwnam(peers::Sshd::kUser);
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    struct stat st {};
    // The owner of a /proc entry is the user the process runs as. Processes that end during the
    // walk fail here or at cmdline and are skipped.
    if (::stat(e.path().c_str(), &st) != 0 || st.st_uid != pw->pw_uid) continue;
    auto cmd = readFile(e.path() / "cmdline");
    if (!cmd) continue;
    // The kernel separates the arguments with NUL bytes; as spaces, sleep and 37 can be found as
    // "sleep 37".
    std::replace(cmd->begin(), cmd->end(), '\0', ' ');
    if (cmd->find(needle) != std::string::npos) out.push_back(static_cast<pid_t>(std::stol(e.path().filename())));
  }
  return out;
}

// The option file with the password is never written on the server, so a script killed outright
// leaves none behind; a hang-up leaves nothing at all.
TEST_F(DumpScriptTest, AKilledScriptLeavesNoPassword) {
  // This tool reads the option file to its end and then becomes sleep through exec. The dump is
  // thus caught at a point where the password has already been delivered, with a command line that
  // is easy to find.
  ASSERT_TRUE(writeFileAtomic(tools_ / "mariadb-dump",
                              "#!/bin/sh\n"
                              "[ \"$1\" = --help ] && exit 0\n"
                              "cat \"${1#--defaults-extra-file=}\" >/dev/null\n"
                              "exec sleep 37\n",
                              0755));
  const std::string secret = "Kill-me-secret-7c1d";
  // A temporary folder of this test's own: other tests of the same user may use /tmp meanwhile.
  tmp_ = tools_ / "tmp";
  fs::create_directory(tmp_);
  passwd* pw = ::getpwnam(peers::Sshd::kUser);
  // The script creates its temporary files as the test user, so that user must own the folder.
  ASSERT_EQ(::chown(tmp_.c_str(), pw->pw_uid, pw->pw_gid), 0);
  for (const int sig : {SIGKILL, SIGHUP}) {
    SCOPED_TRACE(sig == SIGKILL ? "kill -9" : "hang-up");
    // Clears what the SIGKILL round leaves, so the count for the hang-up starts at zero.
    for (const auto& e : fs::directory_iterator(tmp_)) fs::remove(e.path());
    Outcome o;
    // run() blocks until the script is gone, so it gets its own thread. Its outcome is read only
    // after the join.
    std::jthread dumping([&] { o = run("", "[client]\npassword=" + secret + "\n"); });
    // Waits up to 200 × 50 ms = 10 s for the tool to reach its sleep, which it does only after
    // reading the option file.
    for (int i = 0; i < 200 && userProcesses("sleep 37").empty(); ++i) std::this_thread::sleep_for(50ms);
    ASSERT_FALSE(userProcesses("sleep 37").empty());
    // The script's shell first, then whatever it left running (as a lost connection does).
    for (pid_t pid : userProcesses("command -v mariadb-dump")) ::kill(pid, sig);
    // Gives the signalled shell a moment before the tool it was waiting for is killed too.
    std::this_thread::sleep_for(200ms);
    for (pid_t pid : userProcesses("sleep 37")) ::kill(pid, sig);
    dumping.join();
    EXPECT_FALSE(o.stream.result);
    EXPECT_EQ(userTempFilesWith(secret), std::vector<std::string>{});
    size_t left = 0;
    // The search of /tmp above does not enter subfolders, so the script's own temporary folder is
    // checked separately, file by file.
    for (const auto& e : fs::directory_iterator(tmp_)) {
      ++left;
      EXPECT_EQ(readFile(e.path())->find(secret), std::string::npos) << e.path();
    }
    if (sig == SIGKILL) {
      // SIGKILL cannot be caught, so the script has no chance to delete these.
      EXPECT_EQ(left, 2u);  // the dump's error output and status, which hold no secret
    } else {
      EXPECT_EQ(left, 0u);  // the hang-up is caught: nothing is left
    }
  }
}

TEST_F(DumpScriptTest, NeitherToolInstalled) {
  Outcome o = run("", "[client]\n");
  ASSERT_FALSE(o.stream.result);
  // The script reports a missing tool through an exit status of its own, which dumpError turns
  // into the message for the user.
  EXPECT_EQ(sshx::ExitStatus(o.stream.result.error()), kDumpNoTool);
  EXPECT_EQ(keyOf(dumpError(o.stream.stderrText, o.stream.result.error())), "run.noMysqldump");
  // Empty output is no write error: the local side succeeds with 0 bytes, and only the exit status
  // tells that the dump failed.
  EXPECT_TRUE(o.written.result);
  EXPECT_EQ(o.written.bytes, 0);
}

TEST_F(DumpScriptTest, ToolChoiceAndVersionDependentOptions) {
  // The password holds a double quote inside single quotes, so the text must reach the tool
  // unchanged, without being interpreted by a shell on the way.
  const std::string opts = "[client]\nuser=\"shop\"\npassword='p\"w'\n";
  // Only mysqldump, whose help names both options.
  addTool("mysqldump", "  --set-gtid-purged=name  --column-statistics  Write ANALYZE TABLE statements");
  Outcome o = run("", opts);
  ASSERT_TRUE(o.stream.result) << o.stream.stderrText;
  ASSERT_TRUE(o.written.complete) << o.dump;
  EXPECT_NE(o.dump.find("tool: mysqldump\n"), std::string::npos) << o.dump;
  // Both version-dependent options are switched off explicitly, and the database name comes last.
  EXPECT_NE(o.dump.find("arg: --set-gtid-purged=OFF\narg: --column-statistics=0\narg: shop-1\n"), std::string::npos)
      << o.dump;
  // The option file came through standard input.
  EXPECT_NE(o.dump.find(opts), std::string::npos) << o.dump;
  EXPECT_EQ(userTempFilesWith("password='p\"w'"), std::vector<std::string>{});

  // mariadb-dump is preferred; a help text naming neither option gets neither; the retry's
  // option goes in front of the name.
  addTool("mariadb-dump", "  --single-transaction  --quick");
  // The extra option starts with a space because it is appended directly to the arguments before
  // it. mysqldump is still present, so this run also shows which tool wins.
  o = run(" --skip-ssl-verify-server-cert", opts);
  ASSERT_TRUE(o.stream.result) << o.stream.stderrText;
  EXPECT_NE(o.dump.find("tool: mariadb-dump\n"), std::string::npos) << o.dump;
  EXPECT_EQ(o.dump.find("gtid"), std::string::npos) << o.dump;
  EXPECT_EQ(o.dump.find("column-statistics"), std::string::npos) << o.dump;
  EXPECT_NE(o.dump.find("arg: --default-character-set=utf8mb4\narg: --skip-ssl-verify-server-cert\narg: shop-1\n"),
            std::string::npos)
      << o.dump;
}

TEST_F(DumpScriptTest, ToolFailureStatusAndErrorOutput) {
  ASSERT_TRUE(writeFileAtomic(tools_ / "mariadb-dump",
                              "#!/bin/sh\n"
                              "[ \"$1\" = --help ] && exit 0\n"
                              "echo 'mariadb-dump: Deprecated program name. It will be removed' >&2\n"
                              "echo 'mariadb-dump: Got error: 1049: \"Unknown database '\\''shop-1'\\''\"' >&2\n"
                              "exit 2\n",
                              0755));
  // The option file is empty, as this tool never looks at it.
  Outcome o = run("", "");
  ASSERT_FALSE(o.stream.result);
  // The tool's own status 2 must come through, although its output passes through further steps of
  // the script.
  EXPECT_EQ(sshx::ExitStatus(o.stream.result.error()), 2);
  const Error e = dumpError(o.stream.stderrText, o.stream.result.error());
  EXPECT_EQ(keyOf(e), "run.dbUnknown");
  // Of the two lines on the error output, the deprecation notice is left out of the message; the
  // one with error 1049 decides the key and is quoted.
  EXPECT_EQ(e.text(), "no such database: mariadb-dump: Got error: 1049: \"Unknown database 'shop-1'\"");
  EXPECT_EQ(o.written.bytes, 0);
}

}  // namespace
}  // namespace qv::backup
