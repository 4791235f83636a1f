// The operations that the page may call, bound to the services that exist in this build.
#pragma once

#include <memory>

#include "app/app_service.h"
#include "app/archive_service.h"
#include "app/automation_service.h"
#include "app/dispatcher.h"
#include "app/operations.h"
#include "app/project_service.h"
#include "app/server_service.h"
#include "app/setup_service.h"
#include "app/restores.h"
#include "app/updates.h"

namespace qv::app {

// An operation name checked while compiling: a name missing from the operation lists does not
// build, so a binding can never drift from what the page calls.
struct Op {
  std::string_view name;
  consteval Op(const char* n) : name(n) {  // NOLINT(google-explicit-constructor): written as a literal
    if (!isOperation(name)) throw "not a bridge operation";
  }
};

// Binds one listed operation (see Dispatcher::bind).
template <class... Args, class F>
void on(Dispatcher& d, Op op, F fn) {
  d.bind<Args...>(std::string(op.name), std::move(fn));
}

struct BoundServices {
  std::shared_ptr<AppService> app;
  std::shared_ptr<ServerService> servers;
  std::shared_ptr<ProjectService> projects;
  std::shared_ptr<ArchiveService> archive;
  std::shared_ptr<AutomationService> automation;
  std::shared_ptr<SetupService> setup;
  std::shared_ptr<UpdateService> updates;
  std::shared_ptr<Restores> restores;  // counted so that an update restart waits for them
};

// Registers every operation of the given services; a service left null is skipped, so its
// operations answer "unknown operation".
void bindServices(Dispatcher& d, const BoundServices& s);

}  // namespace qv::app
