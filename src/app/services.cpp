/*
 * Builds the application's services, wires them to each other and runs their start and shutdown.
 * The constructor creates them from shared parts, binds them to the dispatcher and routes finished
 * runs to the automation loop. start() attaches the hooks of the user interface before it starts
 * the loop and the updates, and stop() cancels the root context before it stops the parts one by
 * one.
 */
#include "app/services.h"

#include "app/bindings.h"
#include "core/log.h"
#include "notify/telegram.h"

namespace qv::app {

namespace {

std::shared_ptr<ProjectService> makeProjects(const Context& root, const ServiceParts& p,
                                             const std::shared_ptr<ServerService>& servers,
                                             const std::shared_ptr<Archive>& archive) {
  // The archiver is looked up through the closure when a run asks for it, not fixed here. The
  // closure shares ownership, so the archive lives as long as the projects service.
  return std::make_shared<ProjectService>(
      p.st, servers, [archive](const std::string& id) { return archive->For(id); }, p.emit, p.openFolder, root);
}

Updates::Hooks updateHooks(const std::shared_ptr<ProjectService>& projects, const std::shared_ptr<Archive>& archive,
                           const std::shared_ptr<Automation>& loop, const std::shared_ptr<Restores>& restores) {
  return {.pause =
              [projects, restores] {
                // Both are paused or neither: if a restore is running, restores->pause() returns
                // false and the projects are resumed, so a refused restart does not leave backups
                // blocked.
                if (!projects->pause()) return false;
                if (restores->pause()) return true;
                projects->resume();
                return false;
              },
          .resume =
              [projects, restores] {
                restores->resume();
                projects->resume();
              },
          .tryHold = [archive] { return archive->TryHold(); },
          .release = [archive] { archive->Release(); },
          .send = [loop](const std::string& text) { loop->send(text); }};
}

}  // namespace

Services::Services(const Context& root, ServiceParts p)
    : servers(std::make_shared<ServerService>(p.st, p.hostKeys, p.key)),
      archive(std::make_shared<Archive>(p.st, p.secrets, p.dataDir)),
      projects(makeProjects(root, p, servers, archive)),
      archiveService(std::make_shared<ArchiveService>(archive, p.openFolder, p.emit)),
      appService(std::make_shared<AppService>(p.dataDir, KeyInfo{p.key.publicLine, p.key.path}, p.st, p.openFolder)),
      loop(std::make_shared<Automation>(root, p.st, p.secrets, Automation::runsOf(projects),
                                        Automation::archiveOf(archiveService), p.automation)),
      automation(std::make_shared<AutomationService>(loop, projects)),
      setup(std::make_shared<SetupService>(p.st, servers, p.key.publicLine, p.emit)),
      restores(std::make_shared<Restores>()),
      updates(std::make_shared<Updates>(root, p.st, updateHooks(projects, archive, loop, restores), p.dataDir,
                                        std::move(p.updates))),
      updateService(std::make_shared<UpdateService>(updates)),
      root_(root),
      emit_(p.emit),
      dispatcher_(root) {
  bindServices(dispatcher_,
               {.app = appService,
                .servers = servers,
                .projects = projects,
                .archive = archiveService,
                .automation = automation,
                .setup = setup,
                .updates = updateService,
                .restores = restores});
  // Every finished run, manual or scheduled, is counted and reported by the loop. The loop holds
  // the runs service only weakly, and this closure holds the loop weakly: neither keeps the other.
  projects->setOnDone([weak = std::weak_ptr(loop)](const store::Project& p, bool scheduled) {
    if (auto l = weak.lock()) l->afterRun(p, scheduled);
  });
}

Services::~Services() { stop(); }

void Services::start(StartHooks hooks) {
  if (auto problem = notify::baseURLProblem()) logLine(*problem);
  if (hooks.desktopState) automation->DesktopState = std::move(hooks.desktopState);
  if (hooks.onOutcome) {
    // Copied for the loop first, because the next line moves the hook away. Both are set before
    // loop->start(), so the loop has its hook from its first outcome on.
    loop->setOnOutcome(hooks.onOutcome);
    archiveService->setOnOutcome(std::move(hooks.onOutcome));
  }
  loop->start();
  updates->connect({.emit = emit_,
                    .restart = std::move(hooks.restart),
                    .quit = std::move(hooks.quit),
                    .windowVisible = std::move(hooks.windowVisible),
                    .beforeQuit = std::move(hooks.beforeQuit)});
  updates->start();
}

void Services::ready() { updates->noteRunning(); }

void Services::stop() {
  // Cancelled first: every run's context is a child of this one, so the runs are already ending
  // when projects->stop() joins their threads.
  root_.cancel();
  dispatcher_.stop();
  projects->stop();
  // After the runs: their last reports go through the loop, which joins its sends and check here.
  loop->stop();
  updates->stop();
}

}  // namespace qv::app
