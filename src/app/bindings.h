// The operations that the page may call, bound to the services that exist in this build.
#pragma once

#include <memory>

#include "app/app_service.h"
#include "app/archive_service.h"
#include "app/dispatcher.h"
#include "app/project_service.h"
#include "app/server_service.h"

namespace qv::app {

struct BoundServices {
  std::shared_ptr<AppService> app;
  std::shared_ptr<ServerService> servers;
  std::shared_ptr<ProjectService> projects;
  std::shared_ptr<ArchiveService> archive;
};

// Registers every operation of the given services; a service left null is skipped, so its
// operations answer "unknown operation".
void bindServices(Dispatcher& d, const BoundServices& s);

}  // namespace qv::app
