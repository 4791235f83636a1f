/*
 * Connects the operation names the page calls to the service methods that answer them.
 * bindServices hands each service that is present to its own binder, which registers one lambda
 * per operation through on<>. The template arguments of on<> give the types of the page's
 * arguments in order; a Context parameter of a lambda is not listed there, because it does not
 * come from the page. Each lambda holds its own shared_ptr copy, so a service lives at least as
 * long as the handlers that use it.
 */
#include "app/bindings.h"

#include <optional>

#include "i18n/catalog.h"

namespace qv::app {

namespace {

using std::string;

// The lambdas capture s by value: they run long after this function has returned, when a reference
// to the parameter would dangle.
void bindApp(Dispatcher& d, std::shared_ptr<AppService> s) {
  on<>(d, "AppService.Info", [s] { return s->Info(); });
  on<>(d, "AppService.OpenDataDir", [s] { return s->OpenDataDir(); });
  on<string>(d, "AppService.SetLanguage", [s](const string& code) { return s->SetLanguage(code); });
}

void bindServers(Dispatcher& d, std::shared_ptr<ServerService> s) {
  on<>(d, "ServerService.List", [s] { return s->List(); });
  on<store::Server>(d, "ServerService.Save", [s](const store::Server& v) { return s->Save(v); });
  on<string>(d, "ServerService.Delete", [s](const string& id) { return s->Delete(id); });
  on<string>(d, "ServerService.Test", [s](const Context& ctx, const string& id) { return s->Test(ctx, id); });
  // Both arguments are strings, so the compiler would not notice id and fp changing places; their
  // order has to match what the page sends.
  on<string, string>(d, "ServerService.TrustHostKey", [s](const Context& ctx, const string& id, const string& fp) {
    return s->TrustHostKey(ctx, id, fp);
  });
  on<string, string>(d, "ServerService.InstallKey", [s](const Context& ctx, const string& id, const string& pw) {
    return s->InstallKey(ctx, id, pw);
  });
}

void bindProjects(Dispatcher& d, std::shared_ptr<ProjectService> s) {
  on<>(d, "ProjectService.List", [s] { return s->List(); });
  on<store::Project>(d, "ProjectService.Save", [s](const store::Project& p) { return s->Save(p); });
  on<string>(d, "ProjectService.Delete", [s](const string& id) { return s->Delete(id); });
  // The string here is a server's ID, while Start, Cancel and State next to it take the ID of a
  // project.
  on<string>(d, "ProjectService.Discover",
                 [s](const Context& ctx, const string& serverID) { return s->Discover(ctx, serverID); });
  on<string>(d, "ProjectService.Start", [s](const string& id) { return s->Start(id); });
  // The braces drop whatever Cancel might give back, so this handler answers with no value.
  on<string>(d, "ProjectService.Cancel", [s](const string& id) { s->Cancel(id); });
  on<>(d, "ProjectService.Running", [s] { return s->Running(); });
  on<string>(d, "ProjectService.State", [s](const string& id) { return s->State(id); });
  on<string>(d, "ProjectService.OpenStorage", [s](const string& id) { return s->OpenStorage(id); });
  on<string>(d, "ProjectService.SetStorage", [s](const string& dir) { return s->SetStorage(dir); });
}

// restores may be null even when the archive service is there; only the Restore operation uses it.
void bindArchive(Dispatcher& d, std::shared_ptr<ArchiveService> s, std::shared_ptr<Restores> restores) {
  on<>(d, "ArchiveService.Info", [s] { return s->Info(); });
  on<>(d, "ArchiveService.RevealPassword", [s] { return s->RevealPassword(); });
  on<string>(d, "ArchiveService.SetPassword",
                 [s](const Context& ctx, const string& pw) { return s->SetPassword(ctx, pw); });
  on<string>(d, "ArchiveService.ChangePassword",
                 [s](const Context& ctx, const string& pw) { return s->ChangePassword(ctx, pw); });
  on<store::Retention>(d, "ArchiveService.SetRetention",
                           [s](const store::Retention& r) { return s->SetRetention(r); });
  on<>(d, "ArchiveService.Check", [s](const Context& ctx) { return s->Check(ctx); });
  on<string, string>(d, "ArchiveService.Snapshots", [s](const Context& ctx, const string& copy, const string& pid) {
    return s->Snapshots(ctx, copy, pid);
  });
  // Three strings in a row: the copy, the snapshot, then the folder inside it. A swap would still
  // compile, so keep this order in step with Ls and with the page.
  on<string, string, string>(d, "ArchiveService.Ls", [s](const Context& ctx, const string& copy, const string& snap, const string& dir) {
        return s->Ls(ctx, copy, snap, dir);
      });
  // The return type is spelled out because the body returns both fail(...) and the service's own
  // result, and a lambda cannot deduce one type from two different ones. decltype only names the
  // type of the Restore call; it does not run it.
  on<string, string, string, bool, string>(d, "ArchiveService.Restore", [s, restores](const Context& ctx, const string& copy, const string& snap, const string& path,
                                    bool isFolder, const string& target) -> decltype(s->Restore(ctx, copy, snap, path, isFolder, target)) {
        // Counted while it runs: an update restart waits for it, and none starts during one.
        const std::optional<Restores::Pass> pass = restores ? restores->enter() : std::nullopt;
        // An empty pass has two meanings: without a counter the restore simply runs uncounted,
        // while with one it means that entry was refused. Testing restores as well tells them
        // apart.
        if (restores && !pass) return fail(i18n::Errorf("restore.updating"));
        // pass is a local, so it is given back only after Restore has returned, on failure too.
        // Dropping the variable or narrowing its scope would end the count while files are still
        // being restored.
        return s->Restore(ctx, copy, snap, path, isFolder, target);
      });
  on<string, Time>(d, "ArchiveService.DefaultRestoreDir",
                       [s](const string& pid, const Time& at) { return s->DefaultRestoreDir(pid, at); });
  on<string>(d, "ArchiveService.OpenPath", [s](const string& path) { return s->OpenPath(path); });
  on<>(d, "ArchiveService.OpenWorkDir", [s] { return s->OpenWorkDir(); });
  on<>(d, "ArchiveService.Copies", [s] { return s->Copies(); });
  // The secret travels as a second argument beside the record, so SaveCopy receives the two
  // separately.
  on<store::CopyTarget, string>(d, "ArchiveService.SaveCopy", [s](const store::CopyTarget& c, const string& secret) {
    return s->SaveCopy(c, secret);
  });
  on<string>(d, "ArchiveService.SyncCopy", [s](const Context& ctx, const string& id) { return s->SyncCopy(ctx, id); });
  on<string>(d, "ArchiveService.DeleteCopy", [s](const string& id) { return s->DeleteCopy(id); });
}

// The Telegram operations build on each other: FindTelegramChat needs the pairing code that
// ConnectTelegram stored, and SendTelegramTest fails until a chat has been paired.
void bindAutomation(Dispatcher& d, std::shared_ptr<AutomationService> s) {
  on<>(d, "AutomationService.Info", [s] { return s->Info(); });
  on<bool>(d, "AutomationService.SetAutostart", [s](bool enabled) { return s->SetAutostart(enabled); });
  on<string>(d, "AutomationService.ConnectTelegram",
             [s](const Context& ctx, const string& token) { return s->ConnectTelegram(ctx, token); });
  on<>(d, "AutomationService.FindTelegramChat", [s](const Context& ctx) { return s->FindTelegramChat(ctx); });
  on<>(d, "AutomationService.SendTelegramTest", [s](const Context& ctx) { return s->SendTelegramTest(ctx); });
  on<bool>(d, "AutomationService.SetDesktopNotify", [s](bool ok) { return s->SetDesktopNotify(ok); });
  // Two plain ints, the overall limit first: arguments 3 and 1 mean three runs at once, one of
  // them per server.
  on<int, int>(d, "AutomationService.SetRunLimits", [s](int total, int perServer) { return s->SetRunLimits(total, perServer); });
  on<bool, bool>(d, "AutomationService.SetTelegramOptions",
                 [s](bool notifyOK, bool notifyWarn) { return s->SetTelegramOptions(notifyOK, notifyWarn); });
  on<>(d, "AutomationService.DisconnectTelegram", [s] { return s->DisconnectTelegram(); });
  on<>(d, "AutomationService.NextRuns", [s] { return s->NextRuns(); });
  // Answers with no value, so the page learns nothing here about how the runs went.
  on<>(d, "AutomationService.BackupAll", [s] { s->BackupAll(); });
}

void bindUpdates(Dispatcher& d, std::shared_ptr<UpdateService> s) {
  on<>(d, "UpdateService.Info", [s] { return s->Info(); });
  on<>(d, "UpdateService.Check", [s](const Context& ctx) { return s->Check(ctx); });
  on<>(d, "UpdateService.Install", [s] { return s->Install(); });
  on<store::Updates>(d, "UpdateService.SetSettings", [s](const store::Updates& u) { return s->SetSettings(u); });
  on<>(d, "UpdateService.DismissUpdated", [s] { s->DismissUpdated(); });
}

}  // namespace

// Stands outside the unnamed namespace, unlike the other binders, and so has external linkage.
void bindSetup(Dispatcher& d, std::shared_ptr<SetupService> s) {
  on<string, string, string>(d, "SetupService.Inspect",
                             [s](const Context& ctx, const string& id, const string& login, const string& pw) {
                               return s->Inspect(ctx, id, login, pw);
                             });
  // Six strings and a flag, matched by position alone: login and pw come before myLogin and myPw,
  // and dbServer follows them. Inspect takes just the first three.
  on<string, string, string, string, string, string, bool>(
      d, "SetupService.Apply",
      [s](const Context& ctx, const string& id, const string& login, const string& pw, const string& myLogin,
          const string& myPw, const string& dbServer, bool skipCertCheck) {
        return s->Apply(ctx, id, login, pw, myLogin, myPw, dbServer, skipCertCheck);
      });
  // Takes the same arguments in the same order as Apply, so a change to one list usually concerns
  // the other.
  on<string, string, string, string, string, string, bool>(
      d, "SetupService.Undo",
      [s](const Context& ctx, const string& id, const string& login, const string& pw, const string& myLogin,
          const string& myPw, const string& dbServer, bool skipCertCheck) {
        return s->Undo(ctx, id, login, pw, myLogin, myPw, dbServer, skipCertCheck);
      });
}

// The lambdas use their service without checking it, so these null tests are what keeps an absent
// service from being dereferenced. The pointers are copied, so s itself need not outlive the call.
void bindServices(Dispatcher& d, const BoundServices& s) {
  if (s.app) bindApp(d, s.app);
  if (s.servers) bindServers(d, s.servers);
  if (s.projects) bindProjects(d, s.projects);
  if (s.archive) bindArchive(d, s.archive, s.restores);
  if (s.automation) bindAutomation(d, s.automation);
  if (s.setup) bindSetup(d, s.setup);
  if (s.updates) bindUpdates(d, s.updates);
}

}  // namespace qv::app
