#include "app/bindings.h"

namespace qv::app {

namespace {

using std::string;

void bindApp(Dispatcher& d, std::shared_ptr<AppService> s) {
  d.bind<>("AppService.Info", [s] { return s->Info(); });
  d.bind<>("AppService.OpenDataDir", [s] { return s->OpenDataDir(); });
  d.bind<string>("AppService.SetLanguage", [s](const string& code) { return s->SetLanguage(code); });
}

void bindServers(Dispatcher& d, std::shared_ptr<ServerService> s) {
  d.bind<>("ServerService.List", [s] { return s->List(); });
  d.bind<store::Server>("ServerService.Save", [s](const store::Server& v) { return s->Save(v); });
  d.bind<string>("ServerService.Delete", [s](const string& id) { return s->Delete(id); });
  d.bind<string>("ServerService.Test", [s](const Context& ctx, const string& id) { return s->Test(ctx, id); });
  d.bind<string, string>("ServerService.TrustHostKey", [s](const Context& ctx, const string& id, const string& fp) {
    return s->TrustHostKey(ctx, id, fp);
  });
  d.bind<string, string>("ServerService.InstallKey", [s](const Context& ctx, const string& id, const string& pw) {
    return s->InstallKey(ctx, id, pw);
  });
}

void bindProjects(Dispatcher& d, std::shared_ptr<ProjectService> s) {
  d.bind<>("ProjectService.List", [s] { return s->List(); });
  d.bind<store::Project>("ProjectService.Save", [s](const store::Project& p) { return s->Save(p); });
  d.bind<string>("ProjectService.Delete", [s](const string& id) { return s->Delete(id); });
  d.bind<string>("ProjectService.Discover",
                 [s](const Context& ctx, const string& serverID) { return s->Discover(ctx, serverID); });
  d.bind<string>("ProjectService.Start", [s](const string& id) { return s->Start(id); });
  d.bind<string>("ProjectService.Cancel", [s](const string& id) { s->Cancel(id); });
  d.bind<>("ProjectService.Running", [s] { return s->Running(); });
  d.bind<string>("ProjectService.State", [s](const string& id) { return s->State(id); });
  d.bind<string>("ProjectService.OpenStorage", [s](const string& id) { return s->OpenStorage(id); });
  d.bind<string>("ProjectService.SetStorage", [s](const string& dir) { return s->SetStorage(dir); });
}

void bindArchive(Dispatcher& d, std::shared_ptr<ArchiveService> s) {
  d.bind<>("ArchiveService.Info", [s] { return s->Info(); });
  d.bind<>("ArchiveService.RevealPassword", [s] { return s->RevealPassword(); });
  d.bind<string>("ArchiveService.SetPassword",
                 [s](const Context& ctx, const string& pw) { return s->SetPassword(ctx, pw); });
  d.bind<string>("ArchiveService.ChangePassword",
                 [s](const Context& ctx, const string& pw) { return s->ChangePassword(ctx, pw); });
  d.bind<store::Retention>("ArchiveService.SetRetention",
                           [s](const store::Retention& r) { return s->SetRetention(r); });
  d.bind<>("ArchiveService.Check", [s](const Context& ctx) { return s->Check(ctx); });
  d.bind<string, string>("ArchiveService.Snapshots", [s](const Context& ctx, const string& copy, const string& pid) {
    return s->Snapshots(ctx, copy, pid);
  });
  d.bind<string, string, string>(
      "ArchiveService.Ls", [s](const Context& ctx, const string& copy, const string& snap, const string& dir) {
        return s->Ls(ctx, copy, snap, dir);
      });
  d.bind<string, string, string, bool, string>(
      "ArchiveService.Restore", [s](const Context& ctx, const string& copy, const string& snap, const string& path,
                                    bool isFolder, const string& target) {
        return s->Restore(ctx, copy, snap, path, isFolder, target);
      });
  d.bind<string, Time>("ArchiveService.DefaultRestoreDir",
                       [s](const string& pid, const Time& at) { return s->DefaultRestoreDir(pid, at); });
  d.bind<string>("ArchiveService.OpenPath", [s](const string& path) { return s->OpenPath(path); });
  d.bind<>("ArchiveService.OpenWorkDir", [s] { return s->OpenWorkDir(); });
}

}  // namespace

void bindServices(Dispatcher& d, const BoundServices& s) {
  if (s.app) bindApp(d, s.app);
  if (s.servers) bindServers(d, s.servers);
  if (s.projects) bindProjects(d, s.projects);
  if (s.archive) bindArchive(d, s.archive);
}

}  // namespace qv::app
