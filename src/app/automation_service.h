// AutomationService: what the page asks of the automation — when each project runs next, and
// backing up every project at once. The scheduled backups, Telegram and autostart grow here.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "app/project_service.h"
#include "core/time.h"
#include "schedule/schedule.h"
#include "store/store.h"

namespace qv::app {

class AutomationService {
 public:
  using Now = std::function<Time()>;

  AutomationService(std::shared_ptr<store::Store> st, std::shared_ptr<ProjectService> projects,
                    Now now = [] { return Time::now(); });

  // Per project ID, when it runs next: now for a project that is due but not started yet (behind
  // a running backup, say), else its next planned moment. Projects whose schedule is off are left
  // out.
  std::map<std::string, Time> NextRuns() const;
  // Every project, one after another, each as a manual run (the runs service's queue).
  void BackupAll();

  // The run history the schedule rules are given for a project: counted from its last success, or
  // from its creation when that is later (a slot before creation is never caught up); the start
  // of its last run; its consecutive failures counted by this service.
  schedule::State state(const store::Project& p) const;

 private:
  std::shared_ptr<store::Store> st_;
  std::shared_ptr<ProjectService> projects_;
  Now now_;
  mutable std::mutex mu_;
  std::map<std::string, int> failures_;  // consecutive unsuccessful runs per project ID
};

}  // namespace qv::app
