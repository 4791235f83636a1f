#include "app/setup_service.h"

#include <algorithm>

#include "backup/dbcreds.h"
#include "backup/remote_file.h"
#include "core/strings.h"
#include "i18n/catalog.h"
#include "sshx/remote.h"

namespace qv::app {

using i18n::Errorf;

namespace {

Error friendlySetup(const Error& err) {
  if (is(err, setup::ErrSudo)) return Errorf("setup.sudo");
  return err;
}

// How the site's files are read during the setup: as root, through sudo when needed.
backup::ScriptRunner asAdmin(const Context& ctx, const setup::Admin& a) {
  return [&ctx, &a](const std::string& script) -> Result<std::string> {
    auto run = setup::Run(ctx, a, script, "");
    if (!run.result) return fail(run.result.error());
    return std::move(run.out);
  };
}

std::string tArg(std::string_view key, std::string_view arg) {
  return arg.empty() ? i18n::T(key) : i18n::T(key, {std::string(arg)});
}

// "WORD NAME ARG": the word, the name and the argument (each possibly empty).
struct ScriptLine {
  std::string_view word, name, arg;
};
ScriptLine splitLine(std::string_view line) {
  ScriptLine l;
  const auto sp = line.find(' ');
  l.word = line.substr(0, sp);
  if (sp == std::string_view::npos) return l;
  const auto rest = line.substr(sp + 1);
  const auto sp2 = rest.find(' ');
  l.name = rest.substr(0, sp2);
  if (sp2 != std::string_view::npos) l.arg = rest.substr(sp2 + 1);
  return l;
}

// Lowercase letters only: a name from the script becomes part of a catalog key.
bool stepName(std::string_view n) {
  return !n.empty() && std::ranges::all_of(n, [](char c) { return c >= 'a' && c <= 'z'; });
}

}  // namespace

std::string joinRemotePath(std::string_view root, std::string_view path) {
  if (path.starts_with('/') || path.starts_with('~')) return std::string(path);
  while (root.size() > 1 && root.ends_with('/')) root.remove_suffix(1);
  if (path.starts_with("./")) path.remove_prefix(2);
  std::string out(root);
  if (!out.ends_with('/')) out += '/';
  out += path;
  return out;
}

// One Apply or Undo: its server slot, its secrets and its log.
class SetupService::Call {
 public:
  Call(SetupService& svc, std::string id) : svc_(svc), id_(std::move(id)) {}
  ~Call() {
    if (!held_) return;
    std::lock_guard lk(svc_.mu_);
    svc_.busy_.erase(id_);
  }
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;

  // One setup per server at a time: two Applies at once would mix passwords between the MySQL
  // user and its option file.
  bool hold() {
    std::lock_guard lk(svc_.mu_);
    held_ = svc_.busy_.insert(id_).second;
    return held_;
  }

  setup::Scrubber scrub;

  void log(backup::LogLevel level, std::string_view text) {
    SetupLine line{.Level = level, .Text = capitalize(scrub(text)), .ServerID = id_};
    emitTo(svc_.emit_, "setup:log", json::encode(line));
  }
  // The error with every secret masked, logged as "error".
  Error failed(const Error& err) {
    Error e = clean(err);
    log(backup::LogLevel::Error, e.text());
    return e;
  }
  // A "FAIL" line of the script: logged at once, and the error its exit becomes.
  void scriptFailed(const std::string& key, std::string_view arg) {
    Error e = arg.empty() ? Errorf(key) : Errorf(key, {std::string(arg)});
    failure_ = clean(e);
    log(backup::LogLevel::Error, failure_->text());
  }
  // The script's failure: the error of its "FAIL" line when it printed one (already logged),
  // else `err`, logged now.
  Error scriptError(const Error& err) {
    if (failure_) return *failure_;
    return failed(err);
  }
  Error clean(const Error& err) const {
    const std::string text = scrub(err.text());
    return text == err.text() ? err : Error(text);
  }

 private:
  SetupService& svc_;
  const std::string id_;
  bool held_ = false;
  std::optional<Error> failure_;
};

SetupService::SetupService(std::shared_ptr<store::Store> st, std::shared_ptr<ServerService> servers,
                           std::string keyLine, EventSender emit)
    : st_(std::move(st)), servers_(std::move(servers)), keyLine_(std::move(keyLine)), emit_(std::move(emit)) {}

std::vector<setup::Project> SetupService::projects(const store::Server& s) const {
  std::vector<setup::Project> out;
  for (const auto& p : st_->Projects()) {
    if (p.ServerID != s.ID) continue;
    setup::Project sp;
    sp.ID = p.ID;
    sp.Name = p.Name;
    sp.Root = p.Root;
    if (p.DB.Mode == store::DBMode::Env) {
      sp.EnvPath = joinRemotePath(p.Root, p.DB.EnvPath);
    } else if (p.DB.Mode == store::DBMode::MyCnf) {
      sp.DBName = p.DB.Name;
      // A project switched by an earlier setup reads the database named in that setup's
      // option file, so a repeated Apply keeps that server.
      if (s.Setup) {
        sp.DBHost = s.Setup->DBHost;
        sp.DBPort = s.Setup->DBPort;
      }
    }
    out.push_back(std::move(sp));
  }
  return out;
}

Result<SetupService::Inspected> SetupService::inspect(const Context& ctx, const std::string& rawLogin,
                                                      const std::string& password, const store::Server& s) {
  const std::string login(trimAscii(rawLogin));
  auto ps = projects(s);
  if (ps.empty()) return fail(Errorf("setup.noProjects"));
  if (auto c = noCopiesOn(s); !c) return fail(c.error());
  // A folder with "." or ".." parts is refused as written, before "~" expansion would fold them.
  for (const auto& p : ps) {
    if (setup::hasDotPart(p.Root)) return fail(Errorf("setup.badRoot", {p.Root}));
  }
  const std::string admin = login.empty() ? "root" : login;
  auto client = servers_->dialAdmin(ctx, admin, password, s);
  if (!client) return fail(client.error());
  Inspected in{.admin = {.client = *client, .login = admin, .password = password}, .report = {}};
  auto closeOnFail = [&](Error e) {
    in.admin.client->close();
    return fail(std::move(e));
  };
  const std::string siteLogin = s.Setup ? s.Setup->PrevUser : s.User;
  auto report = setup::Inspect(ctx, in.admin, siteLogin, std::move(ps));
  if (!report) return closeOnFail(friendlySetup(report.error()));
  for (auto& p : report->Projects) {
    // A relative folder (a "~" whose home is unknown) or the root folder would grant far more
    // than the site.
    if (!setup::validFolder(p.Root)) return closeOnFail(Errorf("setup.badRoot", {p.Root}));
    // Only an absolute path: "~" would be root's home, not the site's.
    if (!p.EnvPath.starts_with('/')) continue;
    auto text = backup::ReadRemoteFile(asAdmin(ctx, in.admin), p.EnvPath);
    if (ctx.done()) return closeOnFail(*ctx.err());
    if (!text) continue;
    auto creds = backup::CredsFromEnv(backup::ParseEnv(*text));
    if (!creds.result) continue;
    // The site's own file names the host: it must be an address, never text for the scripts.
    if ((!creds.creds.Host.empty() && !setup::validDBHost(creds.creds.Host)) || !setup::validDBPort(creds.creds.Port)) {
      return closeOnFail(Errorf("setup.badEnvHost", {p.Name, p.EnvPath}));
    }
    p.DBName = creds.creds.Name;
    p.DBHost = creds.creds.Host;
    p.DBPort = creds.creds.Port;
  }
  // Every statement runs on one database server, so the projects must share it.
  auto srv = setup::databaseServer(report->Projects);
  if (!srv) return closeOnFail(srv.error());
  if (srv->any && !srv->local) {
    report->DBHost = srv->host;
    report->DBPort = srv->port == 0 ? 3306 : srv->port;
    report->DBForeign = !setup::OwnHost(srv->host, s.Host);
  }
  in.report = std::move(*report);
  return in;
}

Result<setup::Report> SetupService::Inspect(const Context& parent, const std::string& id, const std::string& login,
                                            const std::string& password) {
  auto s = st_->Server(id);
  if (!s) return fail(s.error());
  Context ctx = parent.withTimeout(kInspectTimeout);
  setup::Scrubber scrub;
  scrub.add(password);
  auto in = inspect(ctx, login, password, *s);
  if (!in) {
    const std::string text = scrub(in.error().text());
    return fail(text == in.error().text() ? in.error() : Error(text));
  }
  in->admin.client->close();
  return std::move(in->report);
}

Result<void> SetupService::noCopiesOn(const store::Server& s) const {
  for (const auto& c : st_->Copies()) {
    if (c.Kind == "server" && c.ServerID == s.ID) return fail(Errorf("setup.copyHere", {c.Name}));
  }
  return ok();
}

namespace {

// The confirmed database server against the one the call would send the administrator's login
// to: nothing to confirm for the local server's socket.
Result<void> confirmedDB(const std::string& target, const std::string& confirmed) {
  if (target.empty()) return ok();
  const std::string got(trimAscii(confirmed));
  if (got.empty()) return fail(Errorf("setup.dbConfirm", {target}));
  if (got != target) return fail(Errorf("setup.dbChanged", {target, got}));
  return ok();
}

}  // namespace

Result<void> SetupService::verify(const Context& ctx, Call& call, const std::vector<setup::Project>& ps,
                                  const store::Server& s, bool localDB) {
  auto client = servers_->dialAs(ctx, std::string(setup::kUser), s);
  if (!client) return fail(client.error());
  struct Closer {
    std::shared_ptr<sshx::Client> c;
    ~Closer() { c->close(); }
  } closer{*client};
  for (const auto& p : ps) {
    // find's own status: it prints the start folder even when it cannot open it, so only its
    // exit status and error output tell whether everything below was readable.
    if (auto r = sshx::Run(ctx, **client, "find " + sshx::shq(p.Root) + " -maxdepth 2 >/dev/null"); !r) {
      if (ctx.done()) return fail(*ctx.err());
      return fail(Errorf("setup.noRead", {p.Root}));
    }
    call.log(backup::LogLevel::OK, i18n::T("setup.verifyFiles", {p.Root}));
    if (p.DBName.empty()) continue;
    const std::string dump = "$(command -v mariadb-dump || command -v mysqldump) --no-data --single-transaction "
                             "--no-tablespaces " +
                             sshx::shq(p.DBName) + " 2>&1 | tail -n 1";
    auto first = sshx::Run(ctx, **client, dump);
    if (ctx.done()) return fail(*ctx.err());
    const std::string firstOut = first ? *first : first.error().text();
    // Only the local server gets a second try without its certificate checked: a remote one's
    // check stays as the user chose it.
    if (firstOut.find("Dump completed") == std::string::npos && !localDB) {
      return fail(Errorf("setup.noDump", {p.DBName, std::string(trimAscii(firstOut))}));
    }
    if (firstOut.find("Dump completed") == std::string::npos) {
      std::string retry = dump;
      retry.replace(retry.find(" --no-data"), 10, " --skip-ssl-verify-server-cert --no-data");
      auto second = sshx::Run(ctx, **client, retry);
      if (ctx.done()) return fail(*ctx.err());
      if (!second || second->find("Dump completed") == std::string::npos) {
        return fail(Errorf("setup.noDump", {p.DBName, std::string(trimAscii(firstOut))}));
      }
    }
    call.log(backup::LogLevel::OK, i18n::T("setup.verifyDB", {p.DBName}));
  }
  return ok();
}

Result<store::Server> SetupService::Apply(const Context& parent, const std::string& id, const std::string& login,
                                          const std::string& password, const std::string& mysqlLogin,
                                          const std::string& mysqlPassword, const std::string& dbServer,
                                          bool skipCertCheck) {
  auto s = st_->Server(id);
  if (!s) return fail(s.error());
  Call call(*this, id);
  call.scrub.add(password);
  call.scrub.add(mysqlPassword);
  // Refused before it began: the line would land in the log of the setup that holds the server.
  if (!call.hold()) return fail(Errorf("setup.busy"));
  Context ctx = parent.withTimeout(kSetupTimeout);
  call.log(backup::LogLevel::Info, i18n::T("setup.connecting", {login}));

  auto in = inspect(ctx, login, password, *s);
  if (!in) return fail(call.failed(in.error()));
  struct Closer {
    std::shared_ptr<sshx::Client> c;
    ~Closer() { c->close(); }
  } closer{in->admin.client};
  const setup::Report& report = in->report;
  // The site's files name the database server; the administrator's password goes only to the
  // one the user saw and confirmed, read again now.
  if (auto c = confirmedDB(setup::DBTarget(report.DBHost, report.DBPort), dbServer); !c) {
    return fail(call.failed(c.error()));
  }

  std::vector<std::string> folders;
  for (const auto& p : report.Projects) {
    if (!p.Exists) return fail(call.failed(Errorf("setup.noRoot", {p.Root})));
    folders.push_back(p.Root);
  }
  const std::string myLogin(trimAscii(mysqlLogin));
  if (report.NeedsMySQLPassword() && myLogin.empty()) return fail(call.failed(Errorf("setup.needMySQL")));

  auto newPassword = setup::RandomPassword();
  if (!newPassword) return fail(call.failed(newPassword.error()));
  call.scrub.add(*newPassword);
  auto input = setup::Stdin({.KeyLine = keyLine_,
                             .Projects = report.Projects,
                             .MySQLLogin = myLogin,
                             .MySQLPassword = mysqlPassword,
                             .NewPassword = *newPassword,
                             .SkipCertCheck = skipCertCheck});
  if (!input) return fail(call.failed(input.error()));
  auto script = setup::ApplyScript(folders);
  if (!script) return fail(call.failed(script.error()));

  auto run = setup::Run(ctx, in->admin, *script, *input, [&](std::string_view line) {
    const auto l = splitLine(line);
    if (!stepName(l.name)) return;
    if (l.word == "STEP") {
      call.log(backup::LogLevel::Info, i18n::T("setup.step." + std::string(l.name)));
    } else if (l.word == "OK") {
      call.log(backup::LogLevel::OK, tArg("setup.ok." + std::string(l.name), l.arg));
    } else if (l.word == "FAIL") {
      call.scriptFailed("setup.fail." + std::string(l.name), l.arg);
    }
  });
  if (!run.result) return fail(call.scriptError(friendlySetup(run.result.error())));

  call.log(backup::LogLevel::Info, i18n::T("setup.verify"));
  if (auto v = verify(ctx, call, report.Projects, *s, report.DBHost.empty()); !v) {
    return fail(call.failed(Errorf("setup.verifyFailed", {call.clean(v.error()).text()})));
  }

  // The switch: every project's earlier folder and database settings are kept from the first
  // setup, and everything changes in one save.
  const std::optional<store::ServerSetup>& prior = s->Setup;
  store::Store::SetupSwitch sw{.User = std::string(setup::kUser), .AuthType = "appkey", .KeyPath = "", .Setup = {}, .Projects = {}};
  store::ServerSetup rec{.User = std::string(setup::kUser),
                         .PrevUser = prior ? prior->PrevUser : s->User,
                         .At = Time::now(),
                         .Projects = std::map<std::string, store::ProjectPrev>{},
                         .MySQL = prior ? prior->MySQL : false,
                         .DBHost = "",
                         .DBPort = 0,
                         .PrevAuthType = prior ? prior->PrevAuthType : s->AuthType,
                         .PrevKeyPath = prior ? prior->PrevKeyPath : s->KeyPath};
  for (const auto& p : report.Projects) {
    auto cur = st_->Project(p.ID);
    if (!cur) continue;
    (*rec.Projects)[p.ID] = store::ProjectPrev{.Root = cur->Root, .DB = cur->DB};
    store::DBConfig db = cur->DB;
    if (!p.DBName.empty()) {
      db = store::DBConfig{.Mode = store::DBMode::MyCnf, .EnvPath = "", .Name = p.DBName};
      rec.MySQL = true;
      if (rec.DBHost.empty() && !setup::LocalDB(p)) {
        rec.DBHost = p.DBHost;
        rec.DBPort = p.DBPort;
      }
    }
    sw.Projects[p.ID] = store::ProjectPrev{.Root = p.Root, .DB = db};
  }
  if (prior && prior->Projects) {
    for (const auto& [pid, prev] : *prior->Projects) (*rec.Projects)[pid] = prev;
  }
  sw.Setup = rec;
  auto switched = st_->SwitchSetup(id, sw);
  if (!switched) return fail(call.clean(switched.error()));
  call.log(backup::LogLevel::OK, i18n::T("setup.switched"));
  return switched;
}

Result<store::Server> SetupService::Undo(const Context& parent, const std::string& id, const std::string& rawLogin,
                                         const std::string& password, const std::string& mysqlLogin,
                                         const std::string& mysqlPassword, const std::string& dbServer,
                                         bool skipCertCheck) {
  auto s = st_->Server(id);
  if (!s) return fail(s.error());
  if (!s->Setup) return s;
  const store::ServerSetup rec = *s->Setup;
  Call call(*this, id);
  call.scrub.add(password);
  call.scrub.add(mysqlPassword);
  // Refused before it began: the line would land in the log of the setup that holds the server.
  if (!call.hold()) return fail(Errorf("setup.busy"));
  Context ctx = parent.withTimeout(kSetupTimeout);
  call.log(backup::LogLevel::Info, i18n::T("setup.connecting", {rawLogin}));

  const std::string login(trimAscii(rawLogin));
  const std::string myLogin(trimAscii(mysqlLogin));
  // A remote database's user can only be dropped with that server's administrator login.
  if (rec.MySQL && !rec.DBHost.empty() && myLogin.empty()) return fail(call.failed(Errorf("setup.needMySQL")));
  if (auto c = noCopiesOn(*s); !c) return fail(call.failed(c.error()));
  if (!myLogin.empty() && rec.MySQL) {
    if (auto c = confirmedDB(setup::DBTarget(rec.DBHost, rec.DBPort), dbServer); !c) return fail(call.failed(c.error()));
  }

  auto client = servers_->dialAdmin(ctx, login, password, *s);
  if (!client) return fail(call.failed(client.error()));
  struct Closer {
    std::shared_ptr<sshx::Client> c;
    ~Closer() { c->close(); }
  } closer{*client};
  const setup::Admin admin{.client = *client, .login = login, .password = password};

  // The folders to clear: the projects' current ones and those the setup remembered (a "~"
  // folder is expanded against the earlier login's home), so a folder edited since keeps no
  // entry for a user ID that a later account could get.
  std::vector<std::string> roots;
  for (const auto& p : st_->Projects()) {
    if (p.ServerID == id) roots.push_back(p.Root);
  }
  if (rec.Projects) {
    for (const auto& [pid, prev] : *rec.Projects) roots.push_back(prev.Root);
  }
  std::string home;
  if (std::ranges::any_of(roots, [](const std::string& r) { return r.starts_with('~'); })) {
    auto h = setup::Home(ctx, admin, rec.PrevUser);
    if (!h) return fail(call.failed(friendlySetup(h.error())));
    home = *h;
  }
  std::vector<std::string> folders;
  for (const auto& r : roots) {
    const std::string f = setup::expand(r, home);
    if (setup::validFolder(f) && std::ranges::find(folders, f) == folders.end()) folders.push_back(f);
  }

  auto script = setup::UndoScript(folders, rec.MySQL);
  if (!script) return fail(call.failed(script.error()));
  auto input = setup::UndoStdin(myLogin, mysqlPassword, rec.DBHost, rec.DBPort, skipCertCheck);
  if (!input) return fail(call.failed(input.error()));
  auto run = setup::Run(ctx, admin, *script, *input, [&](std::string_view line) {
    const auto l = splitLine(line);
    if (!stepName(l.name)) return;
    if (l.word == "STEP") {
      call.log(backup::LogLevel::Info, i18n::T("setup.undo." + std::string(l.name)));
    } else if (l.word == "OK") {
      call.log(backup::LogLevel::OK, i18n::T("setup.undone." + std::string(l.name)));
    } else if (l.word == "FAIL") {
      call.scriptFailed("setup.fail." + std::string(l.name), l.arg);
    } else if (l.word == "KEEP" && l.name == "home") {
      call.log(backup::LogLevel::Info, i18n::T("setup.undo.keptHome", {std::string(l.arg)}));
    } else if (l.word == "KEEP") {
      call.log(backup::LogLevel::Error, i18n::T("setup.undo.kept"));
    }
  });
  if (!run.result) return fail(call.scriptError(friendlySetup(run.result.error())));

  store::Store::SetupSwitch sw{.User = rec.PrevUser,
                               .AuthType = rec.PrevAuthType.empty() ? s->AuthType : rec.PrevAuthType,
                               .KeyPath = rec.PrevAuthType.empty() ? s->KeyPath : rec.PrevKeyPath,
                               .Setup = std::nullopt,
                               .Projects = rec.Projects ? *rec.Projects : std::map<std::string, store::ProjectPrev>{}};
  auto restored = st_->SwitchSetup(id, sw);
  if (!restored) return fail(call.clean(restored.error()));
  call.log(backup::LogLevel::OK, i18n::T("setup.undoDone", {restored->User}));
  return restored;
}

}  // namespace qv::app
