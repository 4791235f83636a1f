// The server setup against real peers: sshd with administrators that use sudo with a password,
// without one, or not at all, and root by key; MariaDB on the system's default socket and a
// "remote" one on 127.0.0.2; real useradd, setfacl and sudo. Every test leaves the system as it
// found it: no account "quorvel", no ACL entry for it, no MySQL user.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <thread>
#include <mutex>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>

#include "app/server_service.h"
#include "app/setup_service.h"
#include "app/bindings.h"
#include "backup/backup.h"
#include "core/file.h"
#include "core/random.h"
#include "i18n/catalog.h"
#include "peers/admins.h"
#include "peers/mariadb.h"
#include "sshx/remote.h"
#include "peers/sshd.h"
#include "support/catalog.h"
#include "support/recorder.h"
#include "support/temp_dir.h"

namespace qv::app {
namespace {

namespace fs = std::filesystem;
using peers::Admins;
using peers::runCommand;
using qv::testing::keyOf;
using qv::testing::TempDir;

constexpr const char* kDBAdmin = "qvdba";
constexpr const char* kDBAdminPassword = "db\\s pass\"\\n'x";  // backslash sequences an option file would read

class Log {
 public:
  void operator()(const std::string& name, const json::Json& payload) {
    std::function<void(const std::string&)> hook;
    {
      std::lock_guard lk(mu_);
      if (name != "setup:log") return;
      lines_.push_back(payload);
      hook = hook_;
    }
    if (hook) hook(payload["text"].get<std::string>());
  }
  // Called with each line's text as it is logged.
  void onLine(std::function<void(const std::string&)> fn) {
    std::lock_guard lk(mu_);
    hook_ = std::move(fn);
  }
  std::vector<json::Json> take() {
    std::lock_guard lk(mu_);
    return std::exchange(lines_, {});
  }

 private:
  std::mutex mu_;
  std::vector<json::Json> lines_;
  std::function<void(const std::string&)> hook_;
};

std::string texts(const std::vector<json::Json>& lines) {
  std::string out;
  for (const auto& l : lines) out += l["level"].get<std::string>() + ": " + l["text"].get<std::string>() + "\n";
  return out;
}

class SetupPeers : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    cleanQuorvel({});
    auto admins = Admins::create();
    ASSERT_TRUE(admins) << admins.error().text();
    admins_ = admins->release();
    auto d = peers::Sshd::start({.extraUsers = {"quorvel", Admins::kSudo, Admins::kNoPasswd, Admins::kNoSudo},
                                 .rootLogin = true});
    ASSERT_TRUE(d) << d.error().text();
    sshd_ = d->release();
    auto local = peers::MariaDB::start({.host = "127.0.0.1", .socket = "/run/mysqld/mysqld.sock"});
    ASSERT_TRUE(local) << local.error().text();
    local_ = local->release();
    auto remote = peers::MariaDB::start({.host = "127.0.0.2", .socket = ""});
    ASSERT_TRUE(remote) << remote.error().text();
    remote_ = remote->release();
    ASSERT_TRUE(remote_->sql("CREATE USER '" + std::string(kDBAdmin) + "'@'%' IDENTIFIED BY " +
                             peers::sqlText(kDBAdminPassword) + "; GRANT ALL ON *.* TO '" + kDBAdmin +
                             "'@'%' WITH GRANT OPTION;"));
    for (auto* db : {local_, remote_}) {
      for (const char* name : {"my_site", "myXsite"}) {
        ASSERT_TRUE(db->sql(std::string("CREATE DATABASE ") + name + "; CREATE TABLE " + name +
                            ".t (id INT PRIMARY KEY, v TEXT); INSERT INTO " + name + ".t VALUES (1, 'secret row');"));
      }
    }
  }
  static void TearDownTestSuite() {
    delete remote_;
    delete local_;
    delete sshd_;
    delete admins_;
    remote_ = nullptr;
    local_ = nullptr;
    sshd_ = nullptr;
    admins_ = nullptr;
  }

  // What a setup may have left, in undo order: ACL entries on the folders and their parents,
  // MySQL users, the account.
  static void cleanQuorvel(const std::vector<std::string>& folders) {
    if (::getpwnam("quorvel") != nullptr) {
      for (const auto& f : folders) {
        runCommand({"setfacl", "-R", "-x", "u:quorvel", f});
        runCommand({"sh", "-c", "find \"$1\" -type d -exec setfacl -x d:u:quorvel {} + 2>/dev/null", "sh", f});
        for (fs::path p = fs::path(f).parent_path(); p != "/"; p = p.parent_path()) {
          runCommand({"setfacl", "-x", "u:quorvel", p.string()});
        }
      }
    }
    for (auto* db : {local_, remote_}) {
      if (db != nullptr) (void)db->sql("DROP USER IF EXISTS 'quorvel'@'localhost'; DROP USER IF EXISTS 'quorvel'@'%';");
    }
    if (::getpwnam("quorvel") != nullptr) runCommand({"/usr/sbin/userdel", "-r", "quorvel"});
    // A home that an undo kept because it held other files.
    std::error_code ec;
    if (::getpwnam("quorvel") == nullptr) fs::remove_all("/home/quorvel", ec);
  }

  void SetUp() override {
    ASSERT_NE(sshd_, nullptr);
    ASSERT_NE(local_, nullptr);
    i18n::setLang("en");
    auto st = store::Store::Open(data_.path());
    ASSERT_TRUE(st);
    st_ = *st;
    auto key = sshx::LoadOrCreateAppKey(data_.path());
    auto hk = sshx::HostKeys::NewHostKeys(data_ / "known_hosts");
    ASSERT_TRUE(key && hk);
    key_ = *key;
    hk_ = *hk;
    // The site user logs in with a key file of its own before the setup.
    ASSERT_TRUE(sshd_->authorize(key_.publicLine));
    servers_ = std::make_shared<ServerService>(st_, hk_, key_);
    svc_ = std::make_shared<SetupService>(st_, servers_, key_.publicLine, std::ref(log_));
    store::Server s;
    s.Name = "web";
    s.Host = sshd_->host();
    s.Port = sshd_->port();
    s.User = peers::Sshd::kUser;
    s.AuthType = "keyfile";
    s.KeyPath = key_.path;
    auto saved = st_->SaveServer(s);
    ASSERT_TRUE(saved) << saved.error().text();
    server_ = *saved;
    auto first = sshx::Dial(Context::background(), *hk_,
                            sshx::Target{.Host = s.Host, .Port = static_cast<int>(s.Port), .User = s.User, .Auth = {}});
    ASSERT_FALSE(first);
    const auto* hke = as<sshx::HostKeyError>(first.error());
    ASSERT_NE(hke, nullptr);
    ASSERT_TRUE(hk_->Trust(sshd_->host() + ":" + std::to_string(sshd_->port()), hke->Fingerprint));

    // The site: readable by its owner only, in a home that only its owner may enter.
    home_ = sshd_->userHome();
    site_ = home_ + "/site-" + hexLower(*randomBytes(4));
    passwd* pw = ::getpwnam(peers::Sshd::kUser);
    for (const std::string& d : {site_, site_ + "/www", site_ + "/www/img", site_ + "/static"}) {
      fs::create_directories(d);
      ASSERT_EQ(::chown(d.c_str(), pw->pw_uid, pw->pw_gid), 0);
      ::chmod(d.c_str(), 0750);
    }
    for (const std::string& f : {site_ + "/www/index.php", site_ + "/www/img/a.png", site_ + "/static/s.css"}) {
      ASSERT_TRUE(writeFileAtomic(f, "content " + f, 0640));
      ASSERT_EQ(::chown(f.c_str(), pw->pw_uid, pw->pw_gid), 0);
    }
    ::chmod(home_.c_str(), 0700);
  }

  void TearDown() override {
    cleanQuorvel({site_});
    std::error_code ec;
    fs::remove_all(site_, ec);
    ::chmod(home_.c_str(), 0755);
    sshd_->resetUser();
    fs::remove(sshd_->rootKeysFile(), ec);
  }

  void writeEnv(const std::string& text, const std::string& name = "www/.env") {
    passwd* pw = ::getpwnam(peers::Sshd::kUser);
    ASSERT_TRUE(writeFileAtomic(site_ + "/" + name, text, 0640));
    ASSERT_EQ(::chown((site_ + "/" + name).c_str(), pw->pw_uid, pw->pw_gid), 0);
  }

  store::Project project(const std::string& name, const std::string& root, store::DBConfig db) {
    store::Project p;
    p.Name = name;
    p.ServerID = server_.ID;
    p.Root = root;
    p.DB = std::move(db);
    auto saved = st_->SaveProject(p);
    EXPECT_TRUE(saved) << (saved ? "" : saved.error().text());
    return saved ? *saved : store::Project{};
  }

  // Named ACL entries ("user:NAME:…") on the site, everything in it and its parents.
  std::string namedAcl() const {
    std::string out;
    auto r = runCommand({"getfacl", "-R", "-p", "-n", site_});
    out += r.out;
    for (fs::path p = fs::path(site_).parent_path(); p != "/"; p = p.parent_path()) {
      out += runCommand({"getfacl", "-p", "-n", p.string()}).out;
    }
    std::string named;
    static const std::regex entry(R"(^(default:)?user:[^:]+:.*$)");
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
      if (std::regex_match(line, entry)) named += line + "\n";
    }
    return named;
  }

  // Runs a shell command as quorvel over SSH with the app key.
  Result<std::string> asQuorvel(const std::string& cmd) {
    auto c = servers_->dialAs(Context::background(), "quorvel", server_);
    if (!c) return fail(c.error());
    auto out = sshx::Run(Context::background(), **c, cmd);
    (*c)->close();
    return out;
  }

  static inline Admins* admins_ = nullptr;
  static inline peers::Sshd* sshd_ = nullptr;
  static inline peers::MariaDB* local_ = nullptr;
  static inline peers::MariaDB* remote_ = nullptr;

  TempDir data_;
  std::shared_ptr<store::Store> st_;
  sshx::AppKey key_;
  std::shared_ptr<sshx::HostKeys> hk_;
  std::shared_ptr<ServerService> servers_;
  std::shared_ptr<SetupService> svc_;
  Log log_;
  store::Server server_;
  std::string home_, site_;
};

// The whole way with an administrator whose sudo asks for a password: inspect, apply (twice),
// read as quorvel, undo; afterwards nothing of the setup is left and no password was shown.
TEST_F(SetupPeers, ApplyReadsAsQuorvelAndUndoLeavesNothing) {
  const std::string rel = "~/" + fs::path(site_).filename().string();
  writeEnv("DB_HOST=localhost\nDB_NAME=my_site\nDB_USER=shop\nDB_PASSWORD=site-pass\n");
  store::Project shop = project("shop", rel + "/www", {.Mode = store::DBMode::Env, .EnvPath = ".env", .Name = ""});
  store::Project files = project("files", site_ + "/static", {.Mode = store::DBMode::None, .EnvPath = "", .Name = ""});

  auto report = svc_->Inspect(Context::background(), server_.ID, Admins::kSudo, Admins::kPassword);
  ASSERT_TRUE(report) << report.error().text();
  EXPECT_FALSE(report->IsRoot);
  EXPECT_TRUE(report->ACL);
  EXPECT_FALSE(report->UserExists);
  EXPECT_TRUE(report->MySQLAdmin);
  EXPECT_NE(report->MySQLServer.find("MariaDB"), std::string::npos);
  EXPECT_EQ(report->SiteHome, home_);
  EXPECT_FALSE(report->NeedsMySQLPassword());
  ASSERT_EQ(report->Projects.size(), 2u);
  const auto& rshop = report->Projects[0].Name == "shop" ? report->Projects[0] : report->Projects[1];
  EXPECT_EQ(rshop.Root, site_ + "/www");
  EXPECT_TRUE(rshop.Exists);
  EXPECT_EQ(rshop.EnvPath, site_ + "/www/.env");
  EXPECT_EQ(rshop.DBName, "my_site");
  EXPECT_TRUE(log_.take().empty());  // Inspect logs nothing
  EXPECT_EQ(namedAcl(), "");
  EXPECT_FALSE(asQuorvel("true"));

  auto applied = svc_->Apply(Context::background(), server_.ID, " " + std::string(Admins::kSudo) + " ",
                             Admins::kPassword, "", "");
  auto lines = log_.take();
  ASSERT_TRUE(applied) << applied.error().text() << "\n" << texts(lines);
  EXPECT_EQ(applied->User, "quorvel");
  EXPECT_EQ(applied->AuthType, "appkey");
  EXPECT_EQ(applied->KeyPath, "");
  ASSERT_TRUE(applied->Setup);
  EXPECT_EQ(applied->Setup->PrevUser, peers::Sshd::kUser);
  EXPECT_EQ(applied->Setup->PrevAuthType, "keyfile");
  EXPECT_EQ(applied->Setup->PrevKeyPath, key_.path);
  EXPECT_TRUE(applied->Setup->MySQL);
  const std::string logText = texts(lines);
  for (const char* want : {"info: Connecting to the server as  qvadmin …", "info: Creating user quorvel…",
                           "ok: User quorvel is ready", "ok: Read-only: " , "ok: MySQL user quorvel is ready",
                           "info: Checking login as quorvel…", "ok: Database my_site can be dumped",
                           "ok: Done: the app now logs in as quorvel and can only read"}) {
    EXPECT_NE(logText.find(want), std::string::npos) << want << "\n" << logText;
  }
  auto shopNow = *st_->Project(shop.ID);
  EXPECT_EQ(shopNow.Root, site_ + "/www");
  EXPECT_EQ(shopNow.DB, (store::DBConfig{.Mode = store::DBMode::MyCnf, .EnvPath = "", .Name = "my_site"}));

  // quorvel reads the files and exactly the granted database: my_site, never myXsite.
  EXPECT_TRUE(asQuorvel("cat " + site_ + "/www/img/a.png"));
  EXPECT_FALSE(asQuorvel("touch " + site_ + "/www/new"));
  auto own = asQuorvel("mysql -N -B -e 'SELECT v FROM my_site.t'");
  ASSERT_TRUE(own) << own.error().text();
  EXPECT_EQ(*own, "secret row\n");
  EXPECT_FALSE(asQuorvel("mysql -N -B -e 'SELECT v FROM myXsite.t'"));
  EXPECT_FALSE(asQuorvel("mysql -N -B -e 'INSERT INTO my_site.t VALUES (2, \"x\")'"));
  // A backup of files and database now runs as quorvel, with the server's stored login.
  {
    auto client = servers_->dial(Context::background(), *st_->Server(server_.ID));
    ASSERT_TRUE(client) << client.error().text();
    qv::testing::Recorder rec;
    const backup::Job job{.Project = *st_->Project(shop.ID), .Dir = data_ / "work/shop", .Client = *client, .Archiver = nullptr};
    const store::RunInfo run = backup::Run(Context::background(), rec, job);
    (*client)->close();
    EXPECT_EQ(run.Status, store::RunStatus::OK) << run.Message << "\n" << rec.dump();
    EXPECT_EQ(run.DBName, "my_site");
    EXPECT_NE(readFile(job.Dir + "/db/my_site.sql")->find("secret row"), std::string::npos);
    EXPECT_EQ(run.Files, 3);  // index.php, img/a.png and .env
  }
  const std::string newPassword = [] {
    auto cnf = readFile("/home/quorvel/.my.cnf");
    std::smatch m;
    return cnf && std::regex_search(*cnf, m, std::regex("password=\"([^\"]+)\"")) ? m[1].str() : std::string();
  }();
  ASSERT_EQ(newPassword.size(), 32u);

  // A second Apply keeps the first earlier login and project settings.
  auto again = svc_->Apply(Context::background(), server_.ID, Admins::kSudo, Admins::kPassword, "", "");
  lines = log_.take();
  ASSERT_TRUE(again) << again.error().text() << "\n" << texts(lines);
  EXPECT_EQ(again->Setup->PrevUser, peers::Sshd::kUser);
  EXPECT_EQ(again->Setup->PrevAuthType, "keyfile");
  EXPECT_EQ((*again->Setup->Projects)[shop.ID].Root, rel + "/www");
  EXPECT_EQ((*again->Setup->Projects)[shop.ID].DB.Mode, store::DBMode::Env);

  const std::string config = *readFile(data_ / "config.json");
  auto undone = svc_->Undo(Context::background(), server_.ID, Admins::kSudo, Admins::kPassword, "", "");
  auto undoLines = log_.take();
  ASSERT_TRUE(undone) << undone.error().text() << "\n" << texts(undoLines);
  EXPECT_EQ(undone->User, peers::Sshd::kUser);
  EXPECT_EQ(undone->AuthType, "keyfile");
  EXPECT_EQ(undone->KeyPath, key_.path);
  EXPECT_FALSE(undone->Setup);
  EXPECT_EQ(st_->Project(shop.ID)->Root, rel + "/www");
  EXPECT_EQ(st_->Project(shop.ID)->DB, (store::DBConfig{.Mode = store::DBMode::Env, .EnvPath = ".env", .Name = ""}));
  EXPECT_EQ(st_->Project(files.ID)->Root, site_ + "/static");
  EXPECT_NE(texts(undoLines).find("ok: Setup undone: the app logs in as qvtest again"), std::string::npos)
      << texts(undoLines);

  EXPECT_EQ(namedAcl(), "");
  EXPECT_EQ(::getpwnam("quorvel"), nullptr);
  EXPECT_FALSE(fs::exists("/home/quorvel"));
  EXPECT_EQ(*local_->sql("SELECT COUNT(*) FROM mysql.global_priv WHERE User = 'quorvel'"), "0\n");

  // No password anywhere the user or a log could see.
  const std::string seen = texts(lines) + logText + texts(undoLines) + config + *readFile(data_ / "config.json");
  for (const std::string& secret : {std::string(Admins::kPassword), newPassword}) {
    EXPECT_EQ(seen.find(secret), std::string::npos) << secret;
  }
  // Undo again: nothing to do, nothing logged.
  auto twice = svc_->Undo(Context::background(), server_.ID, Admins::kSudo, Admins::kPassword, "", "");
  ASSERT_TRUE(twice);
  EXPECT_TRUE(log_.take().empty());
}

// Administrators without rights, or with a wrong password: a clear refusal, the log ending with
// it, and nothing changed on the server or in the store. NOPASSWD sudo and root by key work.
TEST_F(SetupPeers, AdministratorRights) {
  writeEnv("DB_NAME=my_site\nDB_USER=shop\n");
  project("shop", site_ + "/www", {.Mode = store::DBMode::Env, .EnvPath = ".env", .Name = ""});
  const std::string before = *readFile(data_ / "config.json");
  struct Case {
    std::string login, password, key;
  };
  for (const Case& c : {Case{Admins::kSudo, "wrong-ssh", "setup.adminAuth"},
                        Case{Admins::kNoSudo, Admins::kPassword, "setup.sudo"},
                        Case{"nosuchadmin", "x", "setup.adminAuth"}}) {
    auto r = svc_->Apply(Context::background(), server_.ID, c.login, c.password, "", "");
    auto lines = log_.take();
    ASSERT_FALSE(r) << c.login;
    EXPECT_EQ(keyOf(r.error()), c.key) << c.login << ": " << r.error().text();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back()["level"], "error");
    EXPECT_EQ(lines.back()["text"].get<std::string>(), capitalize(r.error().text()));
    EXPECT_EQ(texts(lines).find(c.password), std::string::npos);
  }
  EXPECT_EQ(*readFile(data_ / "config.json"), before);
  EXPECT_EQ(::getpwnam("quorvel"), nullptr);

  // A login by key whose sudo password is wrong: sudo's refusal, not its text.
  const std::string keys = std::string("/home/") + Admins::kSudo + "/.ssh";
  fs::create_directories(keys);
  ASSERT_TRUE(writeFileAtomic(keys + "/authorized_keys", key_.publicLine + "\n", 0600));
  ASSERT_EQ(runCommand({"chown", "-R", std::string(Admins::kSudo) + ":", keys}).status, 0);
  auto wrongSudo = svc_->Apply(Context::background(), server_.ID, Admins::kSudo, "wrong-sudo", "", "");
  auto sudoLines = log_.take();
  fs::remove_all(keys);
  ASSERT_FALSE(wrongSudo);
  EXPECT_EQ(keyOf(wrongSudo.error()), "setup.sudo") << wrongSudo.error().text();
  ASSERT_FALSE(sudoLines.empty());
  EXPECT_EQ(sudoLines.back()["text"], "No administrator rights: wrong password or the user cannot use sudo");
  EXPECT_EQ(*readFile(data_ / "config.json"), before);

  auto nopw = svc_->Inspect(Context::background(), server_.ID, Admins::kNoPasswd, Admins::kPassword);
  ASSERT_TRUE(nopw) << nopw.error().text();
  EXPECT_EQ(nopw->Projects[0].DBName, "my_site");

  ASSERT_TRUE(writeFileAtomic(sshd_->rootKeysFile(), key_.publicLine + "\n", 0600));
  auto root = svc_->Inspect(Context::background(), server_.ID, "", "");
  ASSERT_TRUE(root) << root.error().text();
  EXPECT_TRUE(root->IsRoot);
  EXPECT_EQ(root->SiteHome, home_);
}

// An account or MySQL user "quorvel" that the program did not make is never taken over.
TEST_F(SetupPeers, NoTakeover) {
  writeEnv("DB_NAME=my_site\nDB_USER=shop\n");
  project("shop", site_ + "/www", {.Mode = store::DBMode::Env, .EnvPath = ".env", .Name = ""});

  ASSERT_TRUE(local_->sql("CREATE USER 'quorvel'@'localhost' IDENTIFIED BY 'theirs';"));
  auto db = svc_->Apply(Context::background(), server_.ID, Admins::kNoPasswd, Admins::kPassword, "", "");
  ASSERT_FALSE(db);
  EXPECT_EQ(keyOf(db.error()), "setup.fail.mysqltaken");
  EXPECT_EQ(log_.take().back()["text"], capitalize(db.error().text()));
  EXPECT_EQ(::getpwnam("quorvel"), nullptr);  // stopped before creating the account
  EXPECT_EQ(*local_->sql("SELECT COUNT(*) FROM mysql.user WHERE User = 'quorvel' AND authentication_string = PASSWORD('theirs')"),
            "1\n");
  ASSERT_TRUE(local_->sql("DROP USER 'quorvel'@'localhost';"));

  ASSERT_EQ(runCommand({"/usr/sbin/useradd", "-m", "-s", "/bin/sh", "-c", "Someone else", "quorvel"}).status, 0);
  auto user = svc_->Apply(Context::background(), server_.ID, Admins::kNoPasswd, Admins::kPassword, "", "");
  auto lines = log_.take();
  ASSERT_FALSE(user);
  EXPECT_EQ(keyOf(user.error()), "setup.fail.usertaken");
  EXPECT_NE(texts(lines).find("error: The server already has a user quorvel that this app did not create"),
            std::string::npos)
      << texts(lines);
  EXPECT_FALSE(fs::exists("/home/quorvel/.ssh/authorized_keys"));
  EXPECT_EQ(namedAcl(), "");
}

// Values from a site's dotenv file that would steer the scripts are refused before anything runs;
// a file that is not a regular file of at most 1 MiB leaves the project without a database.
TEST_F(SetupPeers, HostileEnvFiles) {
  project("shop", site_ + "/www", {.Mode = store::DBMode::Env, .EnvPath = ".env", .Name = ""});
  const std::string marker = "/tmp/qv-setup-hostile-" + hexLower(*randomBytes(4));
  struct Case {
    std::string env, key;
  };
  for (const Case& c : {
           Case{"DB_HOST=\"localhost\\nQV-BEGIN-../../../.." + marker + "\\nowned\"\nDB_NAME=my_site\nDB_USER=u\n",
                "setup.badEnvHost"},
           Case{"DB_HOST=-oProxyCommand=touch\nDB_NAME=my_site\nDB_USER=u\n", "setup.badEnvHost"},
           Case{"DB_HOST='db host'\nDB_NAME=my_site\nDB_USER=u\n", "setup.badEnvHost"},
           Case{"DB_HOST=/var/run/mysqld/mysqld.sock\nDB_NAME=my_site\nDB_USER=u\n", "setup.badEnvHost"},
           Case{"DB_HOST=127.0.0.1\nDB_PORT=3307\nDB_NAME=my_site\nDB_USER=u\n", "setup.localPort"},
       }) {
    writeEnv(c.env);
    auto r = svc_->Apply(Context::background(), server_.ID, Admins::kNoPasswd, Admins::kPassword, "", "");
    auto lines = log_.take();
    ASSERT_FALSE(r) << c.env;
    EXPECT_EQ(keyOf(r.error()), c.key) << c.env << ": " << r.error().text();
    EXPECT_FALSE(fs::exists(marker));
    EXPECT_EQ(::getpwnam("quorvel"), nullptr);
  }
  // A name the dump cannot take safely, an endless device and a huge file: no database.
  writeEnv("DB_NAME=my`site\nDB_USER=u\n");
  auto named = svc_->Inspect(Context::background(), server_.ID, Admins::kNoPasswd, Admins::kPassword);
  ASSERT_TRUE(named) << named.error().text();
  EXPECT_EQ(named->Projects[0].DBName, "");
  fs::remove(site_ + "/www/.env");
  fs::create_symlink("/dev/urandom", site_ + "/www/.env");
  auto device = svc_->Inspect(Context::background(), server_.ID, Admins::kNoPasswd, Admins::kPassword);
  ASSERT_TRUE(device) << device.error().text();
  EXPECT_EQ(device->Projects[0].DBName, "");
  fs::remove(site_ + "/www/.env");
  writeEnv("DB_NAME=my_site\nDB_USER=u\n" + std::string(2 << 20, '#'));
  auto huge = svc_->Inspect(Context::background(), server_.ID, Admins::kNoPasswd, Admins::kPassword);
  ASSERT_TRUE(huge) << huge.error().text();
  EXPECT_EQ(huge->Projects[0].DBName, "");
}

// Folders the scripts must never be given, and projects on two database servers.
TEST_F(SetupPeers, FoldersAndDatabaseServersRefused) {
  // A "~" folder of a site login without a home would be relative: never given to the scripts.
  store::Server ghost = server_;
  ghost.User = "nosuchsiteuser";
  ASSERT_TRUE(st_->SaveServer(ghost));
  store::Project p = project("home", "~/www", {.Mode = store::DBMode::None, .EnvPath = "", .Name = ""});
  auto relative = svc_->Apply(Context::background(), server_.ID, Admins::kNoPasswd, Admins::kPassword, "", "");
  ASSERT_FALSE(relative);
  EXPECT_EQ(keyOf(relative.error()), "setup.badRoot");
  EXPECT_EQ(::getpwnam("quorvel"), nullptr);
  ASSERT_TRUE(st_->DeleteProject(p.ID));
  ASSERT_TRUE(st_->SaveServer(server_));

  project("missing", site_ + "/nowhere", {.Mode = store::DBMode::None, .EnvPath = "", .Name = ""});
  auto missing = svc_->Apply(Context::background(), server_.ID, Admins::kNoPasswd, Admins::kPassword, "", "");
  ASSERT_FALSE(missing);
  EXPECT_EQ(keyOf(missing.error()), "setup.noRoot");
  EXPECT_EQ(::getpwnam("quorvel"), nullptr);
  for (const auto& pr : st_->Projects()) ASSERT_TRUE(st_->DeleteProject(pr.ID));

  writeEnv("DB_NAME=my_site\nDB_USER=u\n");
  writeEnv("DB_HOST=127.0.0.2\nDB_PORT=" + std::to_string(remote_->port()) + "\nDB_NAME=my_site\nDB_USER=u\n", "static/.env");
  project("local", site_ + "/www", {.Mode = store::DBMode::Env, .EnvPath = ".env", .Name = ""});
  project("remote", site_ + "/static", {.Mode = store::DBMode::Env, .EnvPath = ".env", .Name = ""});
  auto mixed = svc_->Inspect(Context::background(), server_.ID, Admins::kNoPasswd, Admins::kPassword);
  ASSERT_FALSE(mixed);
  EXPECT_EQ(keyOf(mixed.error()), "setup.mixedDB");
  EXPECT_NE(mixed.error().text().find("127.0.0.2:" + std::to_string(remote_->port())), std::string::npos);
}

// A database on another server: the MySQL administrator's password (with characters an option
// file would otherwise read as escapes) reaches it only once the user confirmed that server and,
// since this one has no certificate, chose to skip the check; quorvel dumps through the remote
// address, and Undo drops the user there, which needs that login and confirmation again.
TEST_F(SetupPeers, RemoteDatabase) {
  writeEnv("DB_HOST=127.0.0.2\nDB_PORT=" + std::to_string(remote_->port()) + "\nDB_NAME=my_site\nDB_USER=u\n");
  store::Project shop = project("shop", site_ + "/www", {.Mode = store::DBMode::Env, .EnvPath = ".env", .Name = ""});
  auto report = svc_->Inspect(Context::background(), server_.ID, Admins::kSudo, Admins::kPassword);
  ASSERT_TRUE(report) << report.error().text();
  EXPECT_TRUE(report->NeedsMySQLPassword());
  EXPECT_EQ(report->DBHost, "127.0.0.2");
  EXPECT_EQ(report->DBPort, remote_->port());
  EXPECT_FALSE(report->DBForeign);  // loopback
  const std::string target = "127.0.0.2:" + std::to_string(remote_->port());

  auto need = svc_->Apply(Context::background(), server_.ID, Admins::kSudo, Admins::kPassword, "", "", target);
  ASSERT_FALSE(need);
  EXPECT_EQ(keyOf(need.error()), "setup.needMySQL");
  log_.take();

  // Unconfirmed, or confirmed for another server: refused before anything runs.
  struct Refusal {
    std::string confirmed, key;
  };
  for (const Refusal& c : {Refusal{"", "setup.dbConfirm"}, Refusal{"127.0.0.2:1", "setup.dbChanged"},
                           Refusal{"127.0.0.3:" + std::to_string(remote_->port()), "setup.dbChanged"}}) {
    auto r = svc_->Apply(Context::background(), server_.ID, Admins::kSudo, Admins::kPassword, kDBAdmin,
                         kDBAdminPassword, c.confirmed, true);
    auto lines = log_.take();
    ASSERT_FALSE(r) << c.confirmed;
    EXPECT_EQ(keyOf(r.error()), c.key) << c.confirmed;
    EXPECT_NE(r.error().text().find(target), std::string::npos) << r.error().text();
    EXPECT_EQ(lines.back()["text"], capitalize(r.error().text()));
    EXPECT_EQ(::getpwnam("quorvel"), nullptr);
  }
  // The certificate is checked unless the user says otherwise: this server has none, so the
  // client stops before it logs in, and nothing is made.
  auto checked = svc_->Apply(Context::background(), server_.ID, Admins::kSudo, Admins::kPassword, kDBAdmin,
                             kDBAdminPassword, target, false);
  auto checkedLines = log_.take();
  ASSERT_FALSE(checked);
  EXPECT_EQ(keyOf(checked.error()), "setup.fail.mysql") << checked.error().text();
  EXPECT_NE(checked.error().text().find("SSL"), std::string::npos) << checked.error().text();
  EXPECT_EQ(::getpwnam("quorvel"), nullptr);
  EXPECT_EQ(*remote_->sql("SELECT COUNT(*) FROM mysql.user WHERE User = 'quorvel'"), "0\n");
  EXPECT_EQ(texts(checkedLines).find(kDBAdminPassword), std::string::npos);

  auto applied = svc_->Apply(Context::background(), server_.ID, Admins::kSudo, Admins::kPassword, kDBAdmin,
                             kDBAdminPassword, " " + target + " ", true);
  auto lines = log_.take();
  ASSERT_TRUE(applied) << applied.error().text() << "\n" << texts(lines);
  EXPECT_EQ(applied->Setup->DBHost, "127.0.0.2");
  EXPECT_EQ(applied->Setup->DBPort, remote_->port());
  EXPECT_EQ(*remote_->sql("SELECT Host FROM mysql.user WHERE User = 'quorvel'"), "%\n");
  EXPECT_EQ(*local_->sql("SELECT COUNT(*) FROM mysql.user WHERE User = 'quorvel'"), "0\n");
  auto own = asQuorvel("mysql -N -B -e 'SELECT v FROM my_site.t'");
  ASSERT_TRUE(own) << own.error().text();
  EXPECT_FALSE(asQuorvel("mysql -N -B -e 'SELECT v FROM myXsite.t'"));

  // A second Apply keeps the remote server for the project already switched to "mycnf".
  auto again = svc_->Apply(Context::background(), server_.ID, Admins::kSudo, Admins::kPassword, kDBAdmin,
                           kDBAdminPassword, target, true);
  lines = log_.take();
  ASSERT_TRUE(again) << again.error().text() << "\n" << texts(lines);
  EXPECT_EQ(again->Setup->DBHost, "127.0.0.2");
  const std::string cnf = *readFile("/home/quorvel/.my.cnf");
  EXPECT_NE(cnf.find("host=\"127.0.0.2\""), std::string::npos);
  EXPECT_NE(cnf.find("\nloose-skip-ssl-verify-server-cert\n"), std::string::npos) << cnf;

  auto noLogin = svc_->Undo(Context::background(), server_.ID, Admins::kSudo, Admins::kPassword, "", "");
  ASSERT_FALSE(noLogin);
  EXPECT_EQ(keyOf(noLogin.error()), "setup.needMySQL");
  auto unconfirmed = svc_->Undo(Context::background(), server_.ID, Admins::kSudo, Admins::kPassword, kDBAdmin,
                                kDBAdminPassword, "", true);
  ASSERT_FALSE(unconfirmed);
  EXPECT_EQ(keyOf(unconfirmed.error()), "setup.dbConfirm");
  EXPECT_NE(::getpwnam("quorvel"), nullptr);
  auto wrong = svc_->Undo(Context::background(), server_.ID, Admins::kSudo, Admins::kPassword, kDBAdmin, "wrong",
                          target, true);
  lines = log_.take();
  ASSERT_FALSE(wrong);
  EXPECT_EQ(texts(lines).find("MySQL user removed"), std::string::npos) << texts(lines);
  EXPECT_TRUE(st_->Server(server_.ID)->Setup);
  EXPECT_NE(::getpwnam("quorvel"), nullptr);  // a failed drop stops before anything else

  auto undone = svc_->Undo(Context::background(), server_.ID, Admins::kSudo, Admins::kPassword, kDBAdmin,
                           kDBAdminPassword, target, true);
  lines = log_.take();
  ASSERT_TRUE(undone) << undone.error().text() << "\n" << texts(lines);
  EXPECT_EQ(*remote_->sql("SELECT COUNT(*) FROM mysql.user WHERE User = 'quorvel'"), "0\n");
  EXPECT_EQ(::getpwnam("quorvel"), nullptr);
  EXPECT_EQ(st_->Project(shop.ID)->DB.Mode, store::DBMode::Env);
  EXPECT_EQ(texts(lines).find(kDBAdminPassword), std::string::npos);
}

// The server's temporary folders of the scripts (mktemp -d under /tmp).
std::set<std::string> scriptFolders() {
  std::set<std::string> out;
  for (auto& e : fs::directory_iterator("/tmp")) {
    if (e.path().filename().string().starts_with("tmp.") && e.is_directory()) out.insert(e.path().string());
  }
  return out;
}

// One setup per server at a time; an Apply cancelled while its script runs changes nothing in
// the store and leaves no temporary folder with the input's passwords on the server.
TEST_F(SetupPeers, BusyAndCancelled) {
  writeEnv("DB_NAME=my_site\nDB_USER=shop\n");
  project("shop", site_ + "/www", {.Mode = store::DBMode::Env, .EnvPath = ".env", .Name = ""});
  const std::string before = *readFile(data_ / "config.json");
  const auto foldersBefore = scriptFolders();

  Context ctx = Context::background().withCancel();
  std::optional<Result<store::Server>> busy;
  log_.onLine([&](const std::string& text) {
    // While the first Apply holds the server, a second one is refused at once.
    if (text.starts_with("Connecting") && !busy) {
      busy = svc_->Apply(Context::background(), server_.ID, Admins::kSudo, Admins::kPassword, "", "");
    }
    if (text.starts_with("Creating user quorvel")) ctx.cancel();
  });
  auto cancelled = svc_->Apply(ctx, server_.ID, Admins::kSudo, Admins::kPassword, "", "");
  log_.onLine({});
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(is(cancelled.error(), ErrCanceled)) << cancelled.error().text();
  ASSERT_TRUE(busy.has_value());
  ASSERT_FALSE(*busy);
  EXPECT_EQ(keyOf(busy->error()), "setup.busy");
  // Every line is the running call's, named by its server; the refused call added none to it.
  for (const auto& l : log_.take()) {
    EXPECT_EQ(l["serverId"], server_.ID) << l.dump();
    EXPECT_NE(l["text"], busy->error().text());
  }
  EXPECT_EQ(*readFile(data_ / "config.json"), before);
  std::set<std::string> left;
  for (int i = 0; i < 100; ++i) {
    left.clear();
    for (const auto& f : scriptFolders()) {
      if (!foldersBefore.contains(f)) left.insert(f);
    }
    if (left.empty()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(left.empty()) << *left.begin();

  // The cancelled call gave the server back.
  auto again = svc_->Apply(Context::background(), server_.ID, Admins::kSudo, Admins::kPassword, "", "");
  EXPECT_TRUE(again) << again.error().text();
}

// Through the bridge as the page calls it, in Russian: the report's JSON, the log's language,
// and a result without any password.
TEST_F(SetupPeers, BridgeInRussian) {
  writeEnv("DB_NAME=my_site\nDB_USER=shop\n");
  store::Project shop = project("shop", site_ + "/www", {.Mode = store::DBMode::Env, .EnvPath = ".env", .Name = ""});
  Dispatcher d;
  BoundServices only;
  only.setup = svc_;
  bindServices(d, only);
  i18n::setLang("ru");
  const json::Json creds = {server_.ID, Admins::kSudo, Admins::kPassword};
  auto report = d.call(Context::background(), "SetupService.Inspect", creds);
  ASSERT_TRUE(report) << report.error().text();
  std::vector<std::string> keys;
  for (const auto& [k, _] : report->items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"os", "isRoot", "acl", "userExists", "mysqlAdmin", "mysqlServer",
                                            "siteHome", "projects", "dbHost", "dbPort", "dbForeign"}));
  EXPECT_EQ((*report)["dbHost"], "");  // the local server, through its socket
  EXPECT_TRUE((*report)["mysqlServer"].is_string());
  EXPECT_EQ((*report)["projects"][0]["dbName"], "my_site");

  const json::Json args = {server_.ID, Admins::kSudo, Admins::kPassword, "", "", "", false};
  auto applied = d.call(Context::background(), "SetupService.Apply", args);
  auto lines = log_.take();
  ASSERT_TRUE(applied) << applied.error().text() << "\n" << texts(lines);
  EXPECT_EQ((*applied)["user"], "quorvel");
  EXPECT_EQ((*applied)["setup"]["prevUser"], peers::Sshd::kUser);
  EXPECT_EQ(lines.front()["text"], "Подключаюсь к серверу как qvadmin…");
  EXPECT_EQ(lines.back()["text"], "Готово: программа теперь заходит на сервер как quorvel и может только читать");

  // Undo has no default login: an empty one is refused, logged, and changes nothing.
  auto noLogin = d.call(Context::background(), "SetupService.Undo", json::Json{server_.ID, "", "", "", "", "", false});
  ASSERT_FALSE(noLogin);
  EXPECT_EQ(log_.take().back()["level"], "error");
  EXPECT_EQ((*st_->Server(server_.ID)).User, "quorvel");
  auto undone = d.call(Context::background(), "SetupService.Undo", args);
  lines = log_.take();
  ASSERT_TRUE(undone) << undone.error().text() << "\n" << texts(lines);
  EXPECT_EQ(lines.back()["text"], "Настройка отменена: программа снова заходит как qvtest");
  EXPECT_TRUE((*undone)["setup"].is_null());
  EXPECT_EQ(applied->dump().find(Admins::kPassword), std::string::npos);
  EXPECT_EQ(st_->Project(shop.ID)->DB.Mode, store::DBMode::Env);
}

// A listening socket that nobody should ever connect to.
class Trap {
 public:
  explicit Trap(const char* addr) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, addr, &a.sin_addr);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) == 0 && ::listen(fd_, 4) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
      port_ = ntohs(a.sin_port);
    }
  }
  ~Trap() { ::close(fd_); }
  Trap(const Trap&) = delete;
  Trap& operator=(const Trap&) = delete;
  int port() const { return port_; }
  // Someone connected.
  bool sprung() const {
    pollfd p{.fd = fd_, .events = POLLIN, .revents = 0};
    return ::poll(&p, 1, 0) > 0;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// The site's own file names the database server: the report shows it (marked when it is not this
// server), and the administrator's MySQL login goes only to the server the user confirmed. A
// file changed between the check and Apply cannot redirect it.
TEST_F(SetupPeers, DatabaseServerIsConfirmed) {
  Trap trap("127.0.0.3");
  ASSERT_NE(trap.port(), 0);
  writeEnv("DB_HOST=db.attacker.example\nDB_NAME=my_site\nDB_USER=u\n");
  project("shop", site_ + "/www", {.Mode = store::DBMode::Env, .EnvPath = ".env", .Name = ""});
  auto foreign = svc_->Inspect(Context::background(), server_.ID, Admins::kNoPasswd, Admins::kPassword);
  ASSERT_TRUE(foreign) << foreign.error().text();
  EXPECT_EQ(foreign->DBHost, "db.attacker.example");
  EXPECT_EQ(foreign->DBPort, 3306);
  EXPECT_TRUE(foreign->DBForeign);
  auto unconfirmed = svc_->Apply(Context::background(), server_.ID, Admins::kNoPasswd, Admins::kPassword, kDBAdmin,
                                 kDBAdminPassword);
  ASSERT_FALSE(unconfirmed);
  EXPECT_EQ(keyOf(unconfirmed.error()), "setup.dbConfirm");
  EXPECT_NE(unconfirmed.error().text().find("db.attacker.example:3306"), std::string::npos);

  // The user confirmed the server of the check; the site's file then names another one.
  writeEnv("DB_HOST=127.0.0.2\nDB_PORT=" + std::to_string(remote_->port()) + "\nDB_NAME=my_site\nDB_USER=u\n");
  auto seen = svc_->Inspect(Context::background(), server_.ID, Admins::kNoPasswd, Admins::kPassword);
  ASSERT_TRUE(seen) << seen.error().text();
  EXPECT_FALSE(seen->DBForeign);
  const std::string confirmed = setup::DBTarget(seen->DBHost, seen->DBPort);
  const std::string trapTarget = "127.0.0.3:" + std::to_string(trap.port());
  writeEnv("DB_HOST=127.0.0.3\nDB_PORT=" + std::to_string(trap.port()) + "\nDB_NAME=my_site\nDB_USER=u\n");
  log_.take();
  auto redirected = svc_->Apply(Context::background(), server_.ID, Admins::kNoPasswd, Admins::kPassword, kDBAdmin,
                                kDBAdminPassword, confirmed, true);
  auto lines = log_.take();
  ASSERT_FALSE(redirected);
  EXPECT_EQ(keyOf(redirected.error()), "setup.dbChanged");
  EXPECT_EQ(redirected.error().text(), "the database server is now " + trapTarget + ", not the " + confirmed +
                                           " you confirmed — the site's settings changed; check the server again");
  EXPECT_EQ(lines.back()["text"], capitalize(redirected.error().text()));
  EXPECT_FALSE(trap.sprung());
  EXPECT_EQ(::getpwnam("quorvel"), nullptr);
  EXPECT_EQ(texts(lines).find(kDBAdminPassword), std::string::npos);
}

// Folders with "." or ".." parts never reach the scripts. A folder that is a link gets its ACLs
// on the folder it leads to; one that leads to "/", above itself or above another project's
// folder is refused on the server before anything changes.
TEST_F(SetupPeers, DottedAndLinkedFolders) {
  const store::DBConfig none{.Mode = store::DBMode::None, .EnvPath = "", .Name = ""};
  store::Project p = project("site", site_ + "/www", none);
  store::Project dotted = p;
  dotted.Root = site_ + "/www/..";
  auto refusedByStore = st_->SaveProject(dotted);
  ASSERT_FALSE(refusedByStore);
  EXPECT_EQ(keyOf(refusedByStore.error()), "store.projectRootDots");
  // A configuration written before the store refused them may still hold such a folder.
  const std::string rel = "~/" + fs::path(site_).filename().string();
  for (const std::string& root : {site_ + "/www/..", site_ + "/./www", rel + "/www/../..", std::string("/home/..")}) {
    ASSERT_TRUE(st_->SetProjectAccess(p.ID, root, none));
    auto r = svc_->Apply(Context::background(), server_.ID, Admins::kNoPasswd, Admins::kPassword, "", "");
    log_.take();
    ASSERT_FALSE(r) << root;
    EXPECT_EQ(keyOf(r.error()), "setup.badRoot") << root << ": " << r.error().text();
    EXPECT_EQ(::getpwnam("quorvel"), nullptr);
  }
  EXPECT_EQ(namedAcl(), "");

  passwd* pw = ::getpwnam(peers::Sshd::kUser);
  auto link = [&](const std::string& target, const std::string& at) {
    std::error_code ec;
    fs::remove(at, ec);
    fs::create_symlink(target, at);
    ASSERT_EQ(::lchown(at.c_str(), pw->pw_uid, pw->pw_gid), 0);
  };
  // Links the site's owner could make: each is refused before the account exists.
  const std::string outside = "/tmp/qv-setup-link-" + hexLower(*randomBytes(4));
  struct Case {
    std::string what, target, at;
    bool otherProject;  // a second project in site_/static
  };
  for (const Case& c : {Case{"to the root folder", "/", site_ + "/www/to-root", false},
                        Case{"above itself", site_, site_ + "/www/up", false},
                        Case{"above another project", site_, outside, true}}) {
    link(c.target, c.at);
    ASSERT_TRUE(st_->SetProjectAccess(p.ID, c.at, none));
    std::optional<store::Project> other;
    if (c.otherProject) other = project("static", site_ + "/static", none);
    auto r = svc_->Apply(Context::background(), server_.ID, Admins::kNoPasswd, Admins::kPassword, "", "");
    auto lines = log_.take();
    if (other) {
      ASSERT_TRUE(st_->DeleteProject(other->ID));
    }
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(keyOf(r.error()), "setup.fail.badroot") << c.what << ": " << r.error().text();
    EXPECT_NE(r.error().text().find(c.at), std::string::npos) << r.error().text();
    EXPECT_EQ(::getpwnam("quorvel"), nullptr) << c.what;
    EXPECT_EQ(namedAcl(), "") << c.what;
    EXPECT_EQ(runCommand({"sh", "-c", "getfacl -p -n / /tmp | grep -c '^user:[0-9]'"}).out, "0\n") << c.what;
  }
  fs::remove(outside);

  // A link to the site's real folder: the ACLs go on that folder, the project keeps its folder.
  const std::string at = site_ + "/current";
  link(site_ + "/www", at);
  ASSERT_TRUE(st_->SetProjectAccess(p.ID, at, none));
  auto applied = svc_->Apply(Context::background(), server_.ID, Admins::kNoPasswd, Admins::kPassword, "", "");
  auto lines = log_.take();
  ASSERT_TRUE(applied) << applied.error().text() << "\n" << texts(lines);
  EXPECT_NE(texts(lines).find("ok: Read-only: " + at + " -> " + site_ + "/www\n"), std::string::npos) << texts(lines);
  const std::string acl = runCommand({"getfacl", "-p", site_ + "/www", site_ + "/www/img"}).out;
  EXPECT_NE(acl.find("\nuser:quorvel:r-x\n"), std::string::npos) << acl;
  EXPECT_NE(acl.find("\ndefault:user:quorvel:r-x\n"), std::string::npos) << acl;
  EXPECT_EQ(runCommand({"getfacl", "-p", site_ + "/static"}).out.find("quorvel"), std::string::npos);
  EXPECT_EQ(st_->Project(p.ID)->Root, at);
  auto read = asQuorvel("cat " + at + "/img/a.png");
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ(*read, "content " + site_ + "/www/img/a.png");

  auto undone = svc_->Undo(Context::background(), server_.ID, Admins::kNoPasswd, Admins::kPassword, "", "");
  lines = log_.take();
  ASSERT_TRUE(undone) << undone.error().text() << "\n" << texts(lines);
  EXPECT_EQ(namedAcl(), "");
  EXPECT_EQ(::getpwnam("quorvel"), nullptr);
}

// Archive copies on this server log in with its login: the setup will not change that login
// under them, and an undo deletes nothing in quorvel's home that the setup did not put there.
TEST_F(SetupPeers, CopiesOnTheServerAndQuorvelsHome) {
  writeEnv("DB_NAME=my_site\nDB_USER=shop\n");
  project("shop", site_ + "/www", {.Mode = store::DBMode::Env, .EnvPath = ".env", .Name = ""});
  store::CopyTarget c;
  c.Kind = "server";
  c.ServerID = server_.ID;
  c.Name = "offsite";
  auto copy = st_->SaveCopy(c);
  ASSERT_TRUE(copy) << copy.error().text();
  const std::string before = *readFile(data_ / "config.json");
  auto inspected = svc_->Inspect(Context::background(), server_.ID, Admins::kNoPasswd, Admins::kPassword);
  ASSERT_FALSE(inspected);
  EXPECT_EQ(keyOf(inspected.error()), "setup.copyHere");
  auto refused = svc_->Apply(Context::background(), server_.ID, Admins::kNoPasswd, Admins::kPassword, "", "");
  auto lines = log_.take();
  ASSERT_FALSE(refused);
  EXPECT_EQ(keyOf(refused.error()), "setup.copyHere");
  EXPECT_NE(refused.error().text().find("\"offsite\""), std::string::npos);
  EXPECT_EQ(lines.back()["text"], capitalize(refused.error().text()));
  EXPECT_EQ(::getpwnam("quorvel"), nullptr);
  EXPECT_EQ(*readFile(data_ / "config.json"), before);

  ASSERT_TRUE(st_->DeleteCopy(copy->ID));
  auto applied = svc_->Apply(Context::background(), server_.ID, Admins::kNoPasswd, Admins::kPassword, "", "");
  lines = log_.take();
  ASSERT_TRUE(applied) << applied.error().text() << "\n" << texts(lines);

  // A copy made while quorvel is the login keeps its files in quorvel's home.
  ASSERT_TRUE(asQuorvel("mkdir quorvel-archive && echo data > quorvel-archive/config"));
  auto later = st_->SaveCopy(c);
  ASSERT_TRUE(later);
  auto kept = svc_->Undo(Context::background(), server_.ID, Admins::kNoPasswd, Admins::kPassword, "", "");
  lines = log_.take();
  ASSERT_FALSE(kept);
  EXPECT_EQ(keyOf(kept.error()), "setup.copyHere");
  EXPECT_NE(::getpwnam("quorvel"), nullptr);
  EXPECT_EQ(st_->Server(server_.ID)->User, "quorvel");

  ASSERT_TRUE(st_->DeleteCopy(later->ID));
  auto undone = svc_->Undo(Context::background(), server_.ID, Admins::kNoPasswd, Admins::kPassword, "", "");
  lines = log_.take();
  ASSERT_TRUE(undone) << undone.error().text() << "\n" << texts(lines);
  EXPECT_NE(texts(lines).find("info: The folder /home/quorvel of user quorvel holds files this app did not put "
                              "there (such as an archive copy) and was kept\n"),
            std::string::npos)
      << texts(lines);
  EXPECT_EQ(::getpwnam("quorvel"), nullptr);
  EXPECT_EQ(*readFile("/home/quorvel/quorvel-archive/config"), "data\n");
  // What the setup put there is gone.
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator("/home/quorvel")) left.push_back(e.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"quorvel-archive"});
  EXPECT_EQ(namedAcl(), "");
}

}  // namespace
}  // namespace qv::app
