// AutomationService: what the page asks of the automation — when each project runs next, and
// backing up every project at once. The scheduled backups, Telegram and autostart grow here.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "app/automation.h"
#include "app/project_service.h"
#include "core/time.h"

namespace qv::app {

class AutomationService {
 public:
  // `loop` gives the time, the projects and their run history (its `state`).
  AutomationService(std::shared_ptr<Automation> loop, std::shared_ptr<ProjectService> projects);

  // Per project ID, when it runs next: now for a project that is due but not started yet (behind
  // a running backup, say), else its next planned moment. Projects whose schedule is off are left
  // out.
  std::map<std::string, Time> NextRuns() const;
  // Every project, one after another, each as a manual run (the runs service's queue).
  void BackupAll();

 private:
  std::shared_ptr<Automation> a_;
  std::shared_ptr<ProjectService> projects_;
};

}  // namespace qv::app
