// Validation and editing of servers, projects, copies and settings.
#include <filesystem>

#include <functional>

#include <gtest/gtest.h>

#include "core/file.h"
#include "i18n/catalog.h"
#include "store/store.h"
#include "support/temp_dir.h"
#include "support/catalog.h"

namespace qv::store {
namespace {

using qv::testing::TempDir;

using qv::testing::keyOf;

class Editing : public ::testing::Test {
 protected:
  Editing() { i18n::setLang("en"); }
  ~Editing() override { i18n::setLang("ru"); }

  std::shared_ptr<Store> open() { return *Store::Open(dir_.path()); }
  std::string fileText() const {
    auto t = readFile(dir_ / "config.json");
    return t ? *t : "";
  }

  Server server(const std::string& name = "web") {
    Server s;
    s.Name = name;
    s.Host = name + ".test";
    s.User = "deploy";
    auto saved = st_->SaveServer(s);
    EXPECT_TRUE(saved);
    return *saved;
  }
  Project project(const std::string& serverID, const std::string& name, const std::string& root = "/var/www/x") {
    Project p;
    p.Name = name;
    p.ServerID = serverID;
    p.Root = root;
    auto saved = st_->SaveProject(p);
    EXPECT_TRUE(saved) << (saved ? "" : saved.error().text());
    return saved ? *saved : Project{};
  }

  TempDir dir_;
  std::shared_ptr<Store> st_ = open();
};

TEST_F(Editing, ServerValidation) {
  struct Case {
    std::string host, user, authType, keyPath;
    int64_t port;
    std::string wantKey;
  };
  for (const Case& c : {
           Case{"", "u", "", "", 22, "store.hostRequired"},
           Case{"  ", "u", "", "", 22, "store.hostRequired"},
           Case{"root@203.0.113.7", "u", "", "", 22, "store.hostInvalid"},
           Case{"host/path", "u", "", "", 22, "store.hostInvalid"},
           Case{"my host", "u", "", "", 22, "store.hostInvalid"},
           Case{"h", " ", "", "", 22, "store.userRequired"},
           Case{"h", "u", "", "", 65536, "store.portRange"},
           Case{"h", "u", "", "", -1, "store.portRange"},
           Case{"h", "u", "keyfile", " ", 22, "store.keyPathRequired"},
           Case{"h", "u", "password", "", 22, "store.authUnknown"},
       }) {
    Server s{.ID = "", .Name = "", .Host = c.host, .Port = c.port, .User = c.user, .AuthType = c.authType,
             .KeyPath = c.keyPath, .Color = "", .Notes = "", .Check = {}, .Created = {}, .Setup = {}};
    auto r = st_->SaveServer(s);
    ASSERT_FALSE(r) << c.host;
    EXPECT_EQ(keyOf(r.error()), c.wantKey) << c.host;
  }
  EXPECT_EQ(fileText(), "");  // refused records never reach the file
  EXPECT_TRUE(st_->Servers().empty());

  Server s;
  s.Host = " 203.0.113.7 ";
  s.User = " root ";
  s.KeyPath = "/home/me/key";
  auto saved = st_->SaveServer(s);
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->Port, 22);
  EXPECT_EQ(saved->Name, "203.0.113.7");
  EXPECT_EQ(saved->User, "root");
  EXPECT_EQ(saved->AuthType, "appkey");
  EXPECT_EQ(saved->KeyPath, "");
  EXPECT_EQ(saved->ID.size(), 16u);
  EXPECT_EQ(saved->ID.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_FALSE(saved->Created.isZero());
  EXPECT_EQ(st_->SaveServer(s)->ID == saved->ID, false);  // new IDs each time
}

TEST_F(Editing, ServerEditsKeepWhatTheFormCannotChange) {
  Server s = server();
  ASSERT_TRUE(st_->SetCheck(s.ID, CheckInfo{.Status = store::CheckStatus::OK, .Message = "Connected in 5 ms", .At = Time::now(), .System = ""}));
  ASSERT_TRUE(st_->SetServerSetup(s.ID, "quorvel", ServerSetup{.User = "quorvel", .PrevUser = "deploy", .At = Time::now(),
                                                                 .Projects = {}, .MySQL = true, .DBHost = "", .DBPort = 0,
                                                                 .PrevAuthType = "", .PrevKeyPath = ""}));
  ASSERT_TRUE(st_->SetCheck(s.ID, CheckInfo{.Status = store::CheckStatus::OK, .Message = "", .At = Time::now(), .System = ""}));

  Server edit = *st_->Server(s.ID);
  edit.Notes = "new notes";
  edit.Setup.reset();  // the form cannot remove the setup
  edit.Created = Time{};
  auto saved = st_->SaveServer(edit);
  ASSERT_TRUE(saved);
  EXPECT_TRUE(saved->Check.has_value());
  EXPECT_TRUE(saved->Setup.has_value());
  EXPECT_EQ(saved->Created, s.Created);

  edit = *saved;
  edit.Port = 2222;
  saved = st_->SaveServer(edit);
  EXPECT_FALSE(saved->Check.has_value());
  EXPECT_TRUE(saved->Setup.has_value());

  edit.ID = "ffffffffffffffff";
  EXPECT_EQ(keyOf(st_->SaveServer(edit).error()), "store.serverNotFound");
  EXPECT_EQ(keyOf(st_->Server("nope").error()), "store.serverNotFound");
  EXPECT_EQ(keyOf(st_->SetCheck("nope", {}).error()), "store.serverNotFound");
}

TEST_F(Editing, ServersAreListedByNameIgnoringCase) {
  server("beta");
  server("Alpha");
  server("gamma");
  std::vector<std::string> names;
  for (auto& s : st_->Servers()) names.push_back(s.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"Alpha", "beta", "gamma"}));
}

TEST_F(Editing, ServerInUseCannotBeDeleted) {
  Server s = server();
  Server other = server("other");
  Project p = project(s.ID, "Shop");
  auto r = st_->DeleteServer(s.ID);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "the server is used by project \"Shop\" — delete or move the project first");

  ASSERT_TRUE(st_->DeleteProject(p.ID));
  // An archive copy kept on the server would fail every later sync.
  CopyTarget c;
  c.Kind = "server";
  c.ServerID = s.ID;
  auto copy = st_->SaveCopy(c);
  ASSERT_TRUE(copy);
  r = st_->DeleteServer(s.ID);
  ASSERT_FALSE(r);
  EXPECT_EQ(keyOf(r.error()), "store.serverUsedByCopy");
  EXPECT_NE(r.error().text().find("\"web\""), std::string::npos);

  ASSERT_TRUE(st_->DeleteCopy(copy->ID));
  ASSERT_TRUE(st_->DeleteServer(s.ID));
  EXPECT_EQ(keyOf(st_->DeleteServer(s.ID).error()), "store.serverNotFound");
  ASSERT_EQ(open()->Servers().size(), 1u);
  EXPECT_EQ(open()->Servers()[0].ID, other.ID);
}

TEST_F(Editing, ProjectValidation) {
  Server s = server();
  struct Case {
    std::string serverID, root;
    DBMode dbMode;
    std::string dbName;
    schedule::ScheduleMode scheduleMode;
    std::string wantKey;
  };
  for (const Case& c : {
           Case{"", "/var/www", DBMode::None, "", schedule::ScheduleMode::Off, "store.projectServerRequired"},
           Case{s.ID, "  ", DBMode::None, "", schedule::ScheduleMode::Off, "store.projectRootRequired"},
           Case{s.ID, "/", DBMode::None, "", schedule::ScheduleMode::Off, "store.projectRootRequired"},
           Case{s.ID, "var/www", DBMode::None, "", schedule::ScheduleMode::Off, "store.projectRootAbs"},
           Case{s.ID, "~user/www", DBMode::None, "", schedule::ScheduleMode::Off, "store.projectRootAbs"},
           Case{s.ID, "/var/www/..", DBMode::None, "", schedule::ScheduleMode::Off, "store.projectRootDots"},
           Case{s.ID, "/home/../", DBMode::None, "", schedule::ScheduleMode::Off, "store.projectRootDots"},
           Case{s.ID, "~/..", DBMode::None, "", schedule::ScheduleMode::Off, "store.projectRootDots"},
           Case{s.ID, "~/www/../../other", DBMode::None, "", schedule::ScheduleMode::Off, "store.projectRootDots"},
           Case{s.ID, "/var/./www", DBMode::None, "", schedule::ScheduleMode::Off, "store.projectRootDots"},
           Case{s.ID, "/var/www/.", DBMode::None, "", schedule::ScheduleMode::Off, "store.projectRootDots"},
           Case{s.ID, "/var/www", DBMode::MyCnf, "shop db", schedule::ScheduleMode::Off, "store.dbNameInvalid"},
           Case{s.ID, "/var/www", DBMode::MyCnf, "", schedule::ScheduleMode::Off, "store.dbNameInvalid"},
           Case{s.ID, "/var/www", DBMode::MyCnf, std::string(65, 'a'), schedule::ScheduleMode::Off, "store.dbNameInvalid"},
           Case{s.ID, "/var/www", DBMode::MyCnf, "--all-databases", schedule::ScheduleMode::Off, "store.dbNameInvalid"},
           Case{"0000000000000000", "/var/www", DBMode::None, "", schedule::ScheduleMode::Off, "store.serverNotFound"},
       }) {
    Project p;
    p.ServerID = c.serverID;
    p.Root = c.root;
    p.DB.Mode = c.dbMode;
    p.DB.Name = c.dbName;
    p.Schedule.Mode = c.scheduleMode;
    auto r = st_->SaveProject(p);
    ASSERT_FALSE(r) << c.root << " " << c.dbName;
    EXPECT_EQ(keyOf(r.error()), c.wantKey) << c.root << " " << c.dbName;
  }
  // A mode the program does not know cannot even be read: the database's with the catalog's
  // reason, the schedule's with the schedule's.
  Project unread;
  auto db = json::decode(*json::parse(R"({"db": {"mode": "sqlite"}})"), unread, "");
  ASSERT_FALSE(db);
  EXPECT_EQ(keyOf(db.error()), "store.dbModeUnknown");
  auto sched = json::decode(*json::parse(R"({"schedule": {"mode": "weekly"}})"), unread, "");
  ASSERT_FALSE(sched);
  EXPECT_EQ(sched.error().text(), "unknown schedule mode \"weekly\"");
  EXPECT_TRUE(st_->Projects().empty());

  Project p;
  p.ServerID = s.ID;
  p.Root = " /var/www/site/ ";
  p.Excludes = std::vector<std::string>{"cache", "  cache  ", "# comment", "", "tmp/"};
  p.DB = DBConfig{.Mode = store::DBMode::Env, .EnvPath = " ", .Name = "ignored"};
  p.Schedule.Mode = schedule::ScheduleMode::Interval;
  p.Schedule.Hours = 6;
  auto saved = st_->SaveProject(p);
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->Root, "/var/www/site");
  EXPECT_EQ(saved->Name, "site");
  EXPECT_EQ(saved->Excludes, (std::vector<std::string>{"cache", "tmp/"}));
  EXPECT_EQ(saved->DB, (DBConfig{.Mode = store::DBMode::Env, .EnvPath = ".env", .Name = ""}));
  EXPECT_EQ(saved->Folder, "site");
  // Names that merely contain dots are ordinary folders.
  for (const char* root : {"/var/www/.well-known", "/srv/..data", "/srv/site..old", "~/.sites/shop"}) {
    Project dotted;
    dotted.ServerID = s.ID;
    dotted.Root = root;
    auto kept = st_->SaveProject(dotted);
    ASSERT_TRUE(kept) << root << ": " << kept.error().text();
    EXPECT_EQ(kept->Root, root);
    ASSERT_TRUE(st_->DeleteProject(kept->ID));
  }

  p = Project{};
  p.ServerID = s.ID;
  p.Root = "~";
  p.DB = DBConfig{.Mode = store::DBMode::MyCnf, .EnvPath = "x", .Name = "shop_db"};
  saved = st_->SaveProject(p);
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->Name, "~");
  EXPECT_EQ(saved->DB, (DBConfig{.Mode = store::DBMode::MyCnf, .EnvPath = "", .Name = "shop_db"}));
  EXPECT_FALSE(saved->Excludes.has_value());

  p.DB = DBConfig{.Mode = DBMode::None, .EnvPath = ".env", .Name = "x"};
  p.Root = "~/site";
  EXPECT_EQ(st_->SaveProject(p)->DB, (DBConfig{.Mode = store::DBMode::None, .EnvPath = "", .Name = ""}));
}

TEST_F(Editing, FolderNames) {
  struct Case {
    std::string name, want;
  };
  for (const Case& c : {
           Case{"My Site (old)", "My-Site-old"},
           Case{"con", "project-con"},
           Case{"CON", "project-CON"},
           Case{"aux.notes", "project-aux.notes"},
           Case{"com5", "com5"},
           Case{"!!!", "project"},
           Case{"", "project"},
           Case{"  Мой сайт №1 ", "Мой-сайт-1"},
           Case{"..site..", "site"},
           Case{"a_b-c.d", "a_b-c.d"},
           Case{"x²y", "x²y"},
           Case{std::string(59, 'a') + "-" + "bbb", std::string(59, 'a')},
           Case{std::string(70, 'z'), std::string(60, 'z')},
       }) {
    EXPECT_EQ(folderName(c.name), c.want) << c.name;
  }
  // Cut by code points, never inside a letter.
  std::string cyr;
  for (int i = 0; i < 70; ++i) cyr += "ж";
  std::string want;
  for (int i = 0; i < 60; ++i) want += "ж";
  EXPECT_EQ(folderName(cyr), want);
}

TEST_F(Editing, FolderNamesStayUniqueAndFixed) {
  Server s = server();
  EXPECT_EQ(project(s.ID, "Blog").Folder, "Blog");
  EXPECT_EQ(project(s.ID, "Blog").Folder, "Blog-2");
  Project third = project(s.ID, "blog");
  EXPECT_EQ(third.Folder, "blog-3");

  RunInfo run{.Status = store::RunStatus::OK, .Message = "", .Started = Time::now(), .Finished = Time::now(), .Files = 3,
              .Size = 0, .Changed = 0, .Downloaded = 0, .DBName = "", .DBSize = 0, .Warnings = 0,
              .SnapshotID = "", .Archived = 0};
  ASSERT_TRUE(st_->SetProjectRun(third.ID, run));
  Project renamed = *st_->Project(third.ID);
  renamed.Name = "Journal";
  renamed.Folder = "elsewhere";
  renamed.LastRun.reset();
  renamed.LastSuccess = Time{};
  auto saved = st_->SaveProject(renamed);
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->Name, "Journal");
  EXPECT_EQ(saved->Folder, "blog-3");
  ASSERT_TRUE(saved->LastRun.has_value());
  EXPECT_EQ(saved->LastSuccess, run.Started);
  EXPECT_EQ(saved->Created, third.Created);
}

TEST_F(Editing, RunOutcomes) {
  Server s = server();
  Project p = project(s.ID, "Shop");
  const Time first = Time::now();
  RunInfo ok{.Status = store::RunStatus::Warning, .Message = "", .Started = first, .Finished = first, .Files = 0, .Size = 0,
             .Changed = 0, .Downloaded = 0, .DBName = "", .DBSize = 0, .Warnings = 1, .SnapshotID = "",
             .Archived = 0};
  EXPECT_EQ(st_->SetProjectRun(p.ID, ok)->LastSuccess, first);
  RunInfo bad = ok;
  bad.Status = store::RunStatus::Error;
  bad.Started = first + std::chrono::hours(1);
  auto after = st_->SetProjectRun(p.ID, bad);
  EXPECT_EQ(after->LastRun->Status, store::RunStatus::Error);
  EXPECT_EQ(after->LastSuccess, first);
  EXPECT_EQ(keyOf(st_->SetProjectRun("nope", ok).error()), "store.projectNotFound");

  // The setup replaces root and database access as given, without validation.
  ASSERT_TRUE(st_->SetProjectAccess(p.ID, "relative/root", DBConfig{.Mode = store::DBMode::MyCnf, .EnvPath = "", .Name = "shop"}));
  EXPECT_EQ(open()->Project(p.ID)->Root, "relative/root");
  EXPECT_EQ(keyOf(st_->DeleteProject("nope").error()), "store.projectNotFound");
}

TEST_F(Editing, Copies) {
  Server s = server("backup-host");
  struct Case {
    CopyTarget in;
    std::string wantKey;
  };
  auto copy = [](std::string kind, std::string path, std::string endpoint, std::string bucket, std::string keyID,
                 std::string serverID = "") {
    CopyTarget c;
    c.Kind = std::move(kind);
    c.Path = std::move(path);
    c.Endpoint = std::move(endpoint);
    c.Bucket = std::move(bucket);
    c.KeyID = std::move(keyID);
    c.ServerID = std::move(serverID);
    return c;
  };
  for (const Case& c : {
           Case{copy("s3", "", "s3.example.test/", "bkt", ""), "store.copyS3"},
           Case{copy("s3", "", "", "bkt", "AKIA"), "store.copyS3"},
           Case{copy("folder", "relative/dir", "", "", ""), "store.copyPath"},
           Case{copy("server", "", "", "", "", "0000000000000000"), "store.serverNotFound"},
           Case{copy("ftp", "/x", "", "", ""), "store.copyKind"},
       }) {
    auto r = st_->SaveCopy(c.in);
    ASSERT_FALSE(r) << c.wantKey;
    EXPECT_EQ(keyOf(r.error()), c.wantKey);
  }

  auto s3 = st_->SaveCopy(copy("s3", "", " s3.example.test/ ", "bkt", "AKIA"));
  ASSERT_TRUE(s3);
  EXPECT_EQ(s3->Endpoint, "https://s3.example.test");
  EXPECT_EQ(s3->Prefix, "quorvel");
  EXPECT_EQ(s3->Name, "bkt");
  CopyTarget withPrefix = copy("s3", "", "http://minio.local:9000", "bkt", "k");
  withPrefix.Prefix = "/team/site/";
  EXPECT_EQ(st_->SaveCopy(withPrefix)->Prefix, "team/site");
  EXPECT_EQ(st_->SaveCopy(withPrefix)->Endpoint, "http://minio.local:9000");

  auto remote = st_->SaveCopy(copy("server", "~/", "", "", "", s.ID));
  EXPECT_EQ(remote->Path, "quorvel-archive");
  EXPECT_EQ(remote->Name, "backup-host");
  EXPECT_EQ(st_->SaveCopy(copy("server", "~/backups", "", "", "", s.ID))->Path, "backups");

  auto folder = st_->SaveCopy(copy("folder", "/media/usb/site-backups/", "", "", ""));
  ASSERT_TRUE(folder);
  EXPECT_EQ(folder->Name, "site-backups");

  // Edits keep creation time and status; the list keeps creation order.
  st_->SetCopyStatus(s3->ID, CheckInfo{.Status = store::CheckStatus::OK, .Message = "", .At = Time::now(), .System = ""});
  st_->SetCopyStatus("nope", CheckInfo{});
  CopyTarget edit = *st_->Copy(s3->ID);
  edit.Status.reset();
  edit.Enabled = true;
  auto saved = st_->SaveCopy(edit);
  EXPECT_TRUE(saved->Status.has_value());
  EXPECT_TRUE(saved->Enabled);
  EXPECT_EQ(saved->Created, s3->Created);
  auto list = open()->Copies();
  ASSERT_EQ(list.size(), 6u);
  EXPECT_EQ(list.front().ID, s3->ID);
  EXPECT_EQ(list.back().ID, folder->ID);

  // The place of a saved copy is fixed (its status and password belong to the repository there);
  // the same place written another way, the name, the switch and the key ID stay editable.
  Server other = server("other-host");
  const std::vector<std::function<void(CopyTarget&)>> moves = {
      [](CopyTarget& c) { c.Kind = "folder"; c.Path = "/media/usb"; },
      [](CopyTarget& c) { c.Endpoint = "https://s3.other.test"; },
      [](CopyTarget& c) { c.Bucket = "bkt2"; },
      [](CopyTarget& c) { c.Prefix = "other"; },
      [](CopyTarget& c) { c.Region = "eu-west-1"; },
  };
  for (size_t i = 0; i < moves.size(); ++i) {
    CopyTarget moved = *st_->Copy(s3->ID);
    moves[i](moved);
    auto r = st_->SaveCopy(moved);
    ASSERT_FALSE(r) << i;
    EXPECT_EQ(keyOf(r.error()), "store.copyWhereLocked") << i;
  }
  CopyTarget movedServer = *remote;
  movedServer.ServerID = other.ID;
  EXPECT_EQ(keyOf(st_->SaveCopy(movedServer).error()), "store.copyWhereLocked");
  movedServer = *remote;
  movedServer.Path = "elsewhere";
  EXPECT_EQ(keyOf(st_->SaveCopy(movedServer).error()), "store.copyWhereLocked");
  CopyTarget movedFolder = *folder;
  movedFolder.Path = "/media/other";
  EXPECT_EQ(keyOf(st_->SaveCopy(movedFolder).error()), "store.copyWhereLocked");
  EXPECT_EQ(st_->Copy(folder->ID)->Path, folder->Path);

  CopyTarget renamed = *st_->Copy(s3->ID);
  renamed.Endpoint = " s3.example.test/ ";
  renamed.Name = "Cloud";
  renamed.KeyID = "AKIA2";
  renamed.Enabled = false;
  auto kept = st_->SaveCopy(renamed);
  ASSERT_TRUE(kept) << kept.error().text();
  EXPECT_EQ(kept->Name, "Cloud");
  EXPECT_EQ(kept->KeyID, "AKIA2");
  EXPECT_FALSE(kept->Enabled);
  EXPECT_EQ(kept->Endpoint, "https://s3.example.test");
  CopyTarget tilde = *remote;
  tilde.Path = "~/quorvel-archive";
  EXPECT_TRUE(st_->SaveCopy(tilde));

  edit.ID = "0000000000000000";
  EXPECT_EQ(keyOf(st_->SaveCopy(edit).error()), "store.copyNotFound");
  EXPECT_EQ(keyOf(st_->Copy("nope").error()), "store.copyNotFound");
  EXPECT_EQ(keyOf(st_->DeleteCopy("nope").error()), "store.copyNotFound");
}

// Where an S3 or server copy lives goes to restic as one location text: every part must stay the
// part it was typed as, and letter case or a missing scheme must not make a second address.
TEST_F(Editing, CopyPlacesAreCheckedPartByPart) {
  Server s = server("backup-host");
  struct Case {
    std::string kind, endpoint, bucket, prefix, path;
    std::string wantKey;  // empty: saved, with the values below
    std::string wantEndpoint, wantPrefix, wantPath;
  };
  const Case cases[] = {
      // the scheme: any letter case, lower-cased, put in front only when none was typed
      {"s3", "HTTPS://s3.example.test", "bkt", "", "", "", "https://s3.example.test", "quorvel", ""},
      {"s3", "Http://minio.local:9000/", "bkt", "", "", "", "http://minio.local:9000", "quorvel", ""},
      {"s3", "S3.Example.TEST", "bkt", "", "", "", "https://S3.Example.TEST", "quorvel", ""},
      {"s3", "127.0.0.1:9000", "bkt", "", "", "", "https://127.0.0.1:9000", "quorvel", ""},
      {"s3", "[::1]:9000", "bkt", "", "", "", "https://[::1]:9000", "quorvel", ""},
      {"s3", "https://HTTPS://s3.example.test", "bkt", "", "", "store.copyEndpoint", "", "", ""},
      {"s3", "ftp://s3.example.test", "bkt", "", "", "store.copyEndpoint", "", "", ""},
      {"s3", "https://", "bkt", "", "", "store.copyS3", "", "", ""},
      {"s3", " HTTP:// ", "bkt", "", "", "store.copyS3", "", "", ""},
      // host[:port] and nothing else
      {"s3", "https://s3.example.test/other-bucket", "bkt", "", "", "store.copyEndpoint", "", "", ""},
      {"s3", "s3.example.test/path/", "bkt", "", "", "store.copyEndpoint", "", "", ""},
      {"s3", "https://s3.example.test?versionId=1", "bkt", "", "", "store.copyEndpoint", "", "", ""},
      {"s3", "https://s3.example.test#top", "bkt", "", "", "store.copyEndpoint", "", "", ""},
      {"s3", "https://key:secret@s3.example.test", "bkt", "", "", "store.copyEndpoint", "", "", ""},
      {"s3", "s3 example.test", "bkt", "", "", "store.copyEndpoint", "", "", ""},
      {"s3", "s3.example.test:", "bkt", "", "", "store.copyEndpoint", "", "", ""},
      {"s3", "s3.example.test:0", "bkt", "", "", "store.copyEndpoint", "", "", ""},
      {"s3", "s3.example.test:65536", "bkt", "", "", "store.copyEndpoint", "", "", ""},
      {"s3", "s3.example.test:9000:1", "bkt", "", "", "store.copyEndpoint", "", "", ""},
      {"s3", "::1", "bkt", "", "", "store.copyEndpoint", "", "", ""},
      {"s3", "[::1", "bkt", "", "", "store.copyEndpoint", "", "", ""},
      // the bucket
      {"s3", "s3.example.test", "My.bucket-1_x", "", "", "", "https://s3.example.test", "quorvel", ""},
      {"s3", "s3.example.test", "bkt/sub", "", "", "store.copyBucket", "", "", ""},
      {"s3", "s3.example.test", "my bucket", "", "", "store.copyBucket", "", "", ""},
      {"s3", "s3.example.test", "бакет", "", "", "store.copyBucket", "", "", ""},
      {"s3", "s3.example.test", "..", "", "", "store.copyBucket", "", "", ""},
      {"s3", "s3.example.test", "ab", "", "", "store.copyBucket", "", "", ""},
      {"s3", "s3.example.test", std::string(64, 'b'), "", "", "store.copyBucket", "", "", ""},
      {"s3", "s3.example.test", std::string(63, 'b'), "", "", "", "https://s3.example.test", "quorvel", ""},
      {"s3", "s3.example.test", ".bkt", "", "", "store.copyBucket", "", "", ""},
      {"s3", "s3.example.test", "bkt-", "", "", "store.copyBucket", "", "", ""},
      {"s3", "s3.example.test", "my..bkt", "", "", "store.copyBucket", "", "", ""},
      {"s3", "s3.example.test", "my.-bkt", "", "", "store.copyBucket", "", "", ""},
      {"s3", "s3.example.test", "192.168.10.1", "", "", "store.copyBucket", "", "", ""},
      {"s3", "s3.example.test", "10.1.2.3.4", "", "", "", "https://s3.example.test", "quorvel", ""},
      {"s3", "s3.example.test", "", "", "", "store.copyS3", "", "", ""},
      // the folder inside the bucket
      {"s3", "s3.example.test", "bkt", "/team/site/", "", "", "https://s3.example.test", "team/site", ""},
      {"s3", "s3.example.test", "bkt", "/", "", "", "https://s3.example.test", "quorvel", ""},
      {"s3", "s3.example.test", "bkt", "my site/..v2", "", "", "https://s3.example.test", "my site/..v2", ""},
      {"s3", "s3.example.test", "bkt", "team//site", "", "store.copyPrefix", "", "", ""},
      {"s3", "s3.example.test", "bkt", "team/./site", "", "store.copyPrefix", "", "", ""},
      {"s3", "s3.example.test", "bkt", "../other", "", "store.copyPrefix", "", "", ""},
      {"s3", "s3.example.test", "bkt", "team/..", "", "store.copyPrefix", "", "", ""},
      {"s3", "s3.example.test", "bkt", "team\nsite", "", "store.copyPrefix", "", "", ""},
      // a server's folder: "~/" is the home folder; any other "~" restic cannot use
      {"server", "", "", "", "~/", "", "", "", "quorvel-archive"},
      {"server", "", "", "", "/srv/copies", "", "", "", "/srv/copies"},
      {"server", "", "", "", "backups/~old", "", "", "", "backups/~old"},
      {"server", "", "", "", "~", "store.copyServerPath", "", "", ""},
      {"server", "", "", "", "~backup/copies", "store.copyServerPath", "", "", ""},
      {"server", "", "", "", "~/~/copies", "store.copyServerPath", "", "", ""},
  };
  for (const Case& c : cases) {
    CopyTarget in;
    in.Kind = c.kind;
    in.Endpoint = c.endpoint;
    in.Bucket = c.bucket;
    in.Prefix = c.prefix;
    in.Path = c.path;
    in.KeyID = c.kind == "s3" ? "AKIA" : "";
    in.ServerID = c.kind == "server" ? s.ID : "";
    const std::string label = c.kind + " [" + c.endpoint + "] [" + c.bucket + "] [" + c.prefix + "] [" + c.path + "]";
    auto r = st_->SaveCopy(in);
    if (!c.wantKey.empty()) {
      ASSERT_FALSE(r) << label;
      EXPECT_EQ(keyOf(r.error()), c.wantKey) << label;
      EXPECT_FALSE(r.error().text().empty()) << label;
      continue;
    }
    ASSERT_TRUE(r) << label << ": " << r.error().text();
    EXPECT_EQ(r->Endpoint, c.wantEndpoint) << label;
    EXPECT_EQ(r->Prefix, c.wantPrefix) << label;
    EXPECT_EQ(r->Path, c.wantPath) << label;
  }
  // A key ID is still required, and the refusals read in both languages.
  CopyTarget noKey;
  noKey.Kind = "s3";
  noKey.Endpoint = "s3.example.test";
  noKey.Bucket = "bkt";
  EXPECT_EQ(keyOf(st_->SaveCopy(noKey).error()), "store.copyS3");
  CopyTarget badBucket = noKey;
  badBucket.Bucket = "a/b";
  badBucket.KeyID = "AKIA";
  i18n::setLang("ru");
  EXPECT_EQ(st_->SaveCopy(badBucket).error().text(),
            "имя бакета указано неверно: нужно от 3 до 63 латинских букв, цифр, точек, дефисов и подчёркиваний, в начале и в конце — буква или цифра, и это не должен быть IP-адрес");
  i18n::setLang("en");
  EXPECT_EQ(st_->SaveCopy(badBucket).error().text(),
            "invalid bucket name: 3 to 63 Latin letters, digits, dots, hyphens and underscores, beginning and ending with a letter or digit, and not an IP address");
}

TEST_F(Editing, Settings) {
  EXPECT_EQ(keyOf(st_->SetBackupDir("backups").error()), "store.backupDirAbs");
  ASSERT_TRUE(st_->SetBackupDir(""));
  EXPECT_EQ(st_->Settings().BackupDir, "");

  EXPECT_EQ(keyOf(st_->SetRetention({.Last = -1, .Daily = 7, .Weekly = 4, .Monthly = 12}).error()),
            "store.retentionNegative");
  EXPECT_EQ(keyOf(st_->SetRetention({}).error()), "store.retentionEmpty");
  EXPECT_EQ(st_->RetentionPolicy(), kDefaultRetention);
  ASSERT_TRUE(st_->SetRetention({.Last = 0, .Daily = 0, .Weekly = 0, .Monthly = 1}));
  EXPECT_EQ(open()->RetentionPolicy(), (Retention{.Last = 0, .Daily = 0, .Weekly = 0, .Monthly = 1}));

  const Time at = Time::now();
  ASSERT_TRUE(st_->SetTelegram({.BotName = "bot", .ChatID = 42, .ChatTitle = "me", .NotifyOK = true, .NotifyWarn = false}));
  ASSERT_TRUE(st_->SetLastPrune(at));
  ASSERT_TRUE(st_->SetLastCheck({.Status = store::CheckStatus::Error, .Message = "m", .At = at, .System = ""}));
  ASSERT_TRUE(st_->SetUpdates({.Manual = true, .AskFirst = false, .Beta = true, .LastCheck = at}));
  ASSERT_TRUE(st_->SetLanguage("en"));
  for (auto [total, perServer] : {std::pair{0, 1}, std::pair{3, 0}, std::pair{kMaxParallelRuns + 1, 1}, std::pair{2, 17}}) {
    EXPECT_EQ(keyOf(st_->SetRunLimits(total, perServer).error()), "store.runLimitRange") << total << "/" << perServer;
  }
  ASSERT_TRUE(st_->SetRunLimits(kMaxParallelRuns, 2));
  const Settings back = open()->Settings();
  EXPECT_EQ(back.ParallelRuns, kMaxParallelRuns);
  EXPECT_EQ(back.RunsPerServer, 2);
  EXPECT_EQ(back.Telegram.ChatID, 42);
  EXPECT_EQ(back.LastPrune, at);
  EXPECT_EQ(back.LastCheck->Status, store::CheckStatus::Error);
  EXPECT_TRUE(back.Updates.Beta);
  EXPECT_EQ(back.Updates.LastCheck, at);
  EXPECT_EQ(back.Language, "en");
}

// Every kind of edit: a failed save is reported, and leaves the document in memory as it was, so
// the next unrelated save writes the file exactly as before.
TEST_F(Editing, AFailedSaveChangesNothingInMemory) {
  Server s = server("web");
  Server spare = server("spare");
  Project p = project(s.ID, "site");
  auto folderCopy = [](const std::string& path) {
    CopyTarget c;
    c.Kind = "folder";
    c.Path = path;
    return c;
  };
  auto copy = st_->SaveCopy(folderCopy("/media/usb"));
  ASSERT_TRUE(copy);
  ASSERT_TRUE(st_->SetLanguage("en"));
  const std::string before = fileText();
  CheckInfo check;
  check.Status = store::CheckStatus::OK;
  check.At = Time::now();
  RunInfo run;
  run.Status = store::RunStatus::OK;
  run.Started = check.At;
  DBConfig noDB;
  noDB.Mode = DBMode::None;
  Telegram tg;
  tg.BotName = "bot";
  tg.ChatID = 1;
  Updates updates;
  updates.Beta = true;
  const std::vector<std::pair<std::string, std::function<bool()>>> edits{
      {"new server", [&] { Server n = s; n.ID.clear(); n.Host = "n.test"; return bool(st_->SaveServer(n)); }},
      {"changed server", [&] { Server c = s; c.Host = "other.test"; return bool(st_->SaveServer(c)); }},
      {"server deleted", [&] { return bool(st_->DeleteServer(spare.ID)); }},
      {"server setup", [&] { return bool(st_->SetServerSetup(s.ID, "quorvel", std::nullopt)); }},
      {"server check", [&] { return bool(st_->SetCheck(s.ID, check)); }},
      {"new project", [&] { Project n = p; n.ID.clear(); return bool(st_->SaveProject(n)); }},
      {"project deleted", [&] { return bool(st_->DeleteProject(p.ID)); }},
      {"project access", [&] { return bool(st_->SetProjectAccess(p.ID, "/srv", noDB)); }},
      {"run outcome", [&] { return bool(st_->SetProjectRun(p.ID, run)); }},
      {"copy", [&] { return bool(st_->SaveCopy(folderCopy("/mnt/b"))); }},
      {"copy deleted", [&] { return bool(st_->DeleteCopy(copy->ID)); }},
      {"copy status", [&] { st_->SetCopyStatus(copy->ID, check); return false; }},
      {"language", [&] { return bool(st_->SetLanguage("ru")); }},
      {"backup folder", [&] { return bool(st_->SetBackupDir("/media/usb/b")); }},
      {"retention", [&] { return bool(st_->SetRetention({.Last = 9, .Daily = 0, .Weekly = 0, .Monthly = 0})); }},
      {"telegram", [&] { return bool(st_->SetTelegram(tg)); }},
      {"desktop notifications", [&] { return bool(st_->SetDesktopNotifyOK(true)); }},
      {"prune time", [&] { return bool(st_->SetLastPrune(check.At)); }},
      {"check", [&] { return bool(st_->SetLastCheck(check)); }},
      {"updates", [&] { return bool(st_->SetUpdates(updates)); }},
      {"version", [&] { return bool(st_->NoteAppVersion("9.9.9")); }},
  };
  for (const auto& [name, edit] : edits) {
    std::filesystem::create_directories(std::filesystem::path(dir_ / "config.json.tmp") / "x");
    EXPECT_FALSE(edit()) << name;
    std::filesystem::remove_all(dir_ / "config.json.tmp");
    ASSERT_TRUE(st_->SetLanguage("en")) << name;
    EXPECT_EQ(fileText(), before) << name;
  }
}

// The setup's switch is one save: the server and its projects change together or not at all.
TEST_F(Editing, SetupSwitchIsOneSaveOrNothing) {
  Server s = server("web");
  Server other = server("other");
  Project a = project(s.ID, "a", "~/www");
  Project b = project(s.ID, "b");
  Project foreign = project(other.ID, "c");
  ASSERT_TRUE(st_->SetCheck(s.ID, CheckInfo{.Status = store::CheckStatus::OK, .Message = "", .At = Time::now(), .System = ""}));

  Store::SetupSwitch sw{.User = "quorvel",
                        .AuthType = "appkey",
                        .KeyPath = "",
                        .Setup = ServerSetup{.User = "quorvel", .PrevUser = "deploy", .At = Time::now(), .Projects = {},
                                             .MySQL = true, .DBHost = "", .DBPort = 0, .PrevAuthType = "keyfile",
                                             .PrevKeyPath = "/home/me/.ssh/id_rsa"},
                        .Projects = {{a.ID, ProjectPrev{.Root = "/home/deploy/www", .DB = DBConfig{.Mode = store::DBMode::MyCnf, .EnvPath = "", .Name = "shop"}}},
                                     {foreign.ID, ProjectPrev{.Root = "/stolen", .DB = {}}},
                                     {"0000000000000000", ProjectPrev{.Root = "/gone", .DB = {}}}}};

  // A failed save changes nothing, in memory or on disk.
  const std::string before = fileText();
  std::filesystem::create_directories(std::filesystem::path(dir_ / "config.json.tmp") / "x");
  ASSERT_FALSE(st_->SwitchSetup(s.ID, sw));
  std::filesystem::remove_all(dir_ / "config.json.tmp");
  EXPECT_EQ(fileText(), before);
  EXPECT_EQ(st_->Server(s.ID)->User, "deploy");
  EXPECT_EQ(st_->Project(a.ID)->Root, "~/www");

  auto done = st_->SwitchSetup(s.ID, sw);
  ASSERT_TRUE(done) << done.error().text();
  EXPECT_EQ(done->User, "quorvel");
  EXPECT_FALSE(done->Check.has_value());
  auto reopened = open();
  EXPECT_EQ(reopened->Server(s.ID)->Setup->PrevAuthType, "keyfile");
  EXPECT_EQ(reopened->Project(a.ID)->Root, "/home/deploy/www");
  EXPECT_EQ(reopened->Project(a.ID)->DB.Name, "shop");
  EXPECT_EQ(reopened->Project(b.ID)->Root, "/var/www/x");
  EXPECT_EQ(reopened->Project(foreign.ID)->Root, "/var/www/x");  // another server's project
  EXPECT_FALSE(st_->SwitchSetup("0000000000000000", sw));
}

}  // namespace
}  // namespace qv::store
