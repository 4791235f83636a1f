#include "app/automation_service.h"

namespace qv::app {

AutomationService::AutomationService(std::shared_ptr<Automation> loop,
                                     std::shared_ptr<ProjectService> projects)
    : a_(std::move(loop)), projects_(std::move(projects)) {}

std::map<std::string, Time> AutomationService::NextRuns() const {
  const Time now = a_->now();
  std::map<std::string, Time> out;
  for (const auto& p : a_->store()->Projects()) {
    const schedule::State s = a_->state(p);
    const Time next = p.Schedule.Next(now, s.LastSuccess);
    if (next.isZero()) continue;
    out[p.ID] = p.Schedule.Due(now, s) ? now : next;
  }
  return out;
}

void AutomationService::BackupAll() {
  projects_->StartAll();
}

}  // namespace qv::app
