// Every bound service of the process, made once; the one start of what runs on its own, and the
// one order in which everything stops.
//
// start(hooks) (the one instance only, once): the update manager takes the shell's functions, the
// automation loop and the update loop start.
//
// Shutdown order (stop()):
//   1. the root context is cancelled: every run, the "back up all" queue, every background loop
//      and every call in flight see it at once;
//   2. the dispatcher refuses new calls and joins the ones in flight;
//   3. the runs service joins its queue and run threads, each having stored its outcome
//      ("canceled");
//   4. the automation loop joins its sends and its archive check;
//   5. the update manager joins its loop and the download Install started;
// (the setup service has no threads of its own: its calls end in step 2)
// and only then may the caller drop the transports and pages that events and folders reach.
#pragma once

#include <memory>
#include <string>

#include "app/app_service.h"
#include "app/archive_service.h"
#include "app/automation.h"
#include "app/automation_service.h"
#include "app/dispatcher.h"
#include "app/events.h"
#include "app/project_service.h"
#include "app/server_service.h"
#include "app/setup_service.h"
#include "app/restores.h"
#include "app/updates.h"
#include "core/context.h"
#include "secret/secret.h"
#include "sshx/keys.h"
#include "sshx/known_hosts.h"
#include "store/store.h"

namespace qv::app {

struct ServiceParts {
  std::string dataDir;
  sshx::AppKey key;
  std::shared_ptr<sshx::HostKeys> hostKeys;
  std::shared_ptr<store::Store> st;
  std::shared_ptr<secret::Store> secrets;
  EventSender emit;                      // must stay usable until stop() returns
  ProjectService::OpenFolder openFolder;  // likewise
  AutomationOptions automation = {};      // the loop's clock and delays (tests move them)
  UpdatesOptions updates = {};            // the update manager's clock, delays and sources
};

// What the one instance's shell gives the services. Without a window (--serve) the window's
// members stay empty.
struct StartHooks {
  Restarter restart;                                   // replaces the program with a staged build
  std::function<void()> quit;                          // ends the program
  std::function<std::function<void()>()> beforeQuit;   // sets the quitting flag; returns its undo
  std::function<bool()> windowVisible;                 // the window's
  std::function<std::string()> desktopState;           // "tray" or "noTray"; the window's
  std::function<void(const Outcome&)> onOutcome;       // desktop notifications; the window's
};

class Services {
 public:
  // `root` is the process's root context; everything the services start runs below it.
  Services(const Context& root, ServiceParts parts);
  // stop().
  ~Services();
  Services(const Services&) = delete;
  Services& operator=(const Services&) = delete;

  Dispatcher& dispatcher() { return dispatcher_; }
  // Starts the loops (see above). Once, before ready().
  void start(StartHooks hooks);
  // Once the window or the bridge is up: the running version counts as installed.
  void ready();
  // The shutdown order above. Later calls do nothing.
  void stop();

  const std::shared_ptr<ServerService> servers;
  const std::shared_ptr<Archive> archive;
  const std::shared_ptr<ProjectService> projects;
  const std::shared_ptr<ArchiveService> archiveService;
  const std::shared_ptr<AppService> appService;
  const std::shared_ptr<Automation> loop;  // sees every run's end; started by start()
  const std::shared_ptr<AutomationService> automation;
  const std::shared_ptr<SetupService> setup;
  const std::shared_ptr<Restores> restores;
  const std::shared_ptr<Updates> updates;  // started by start()
  const std::shared_ptr<UpdateService> updateService;

 private:
  Context root_;
  EventSender emit_;
  Dispatcher dispatcher_;
};

}  // namespace qv::app
