#include "app/automation_service.h"

namespace qv::app {

AutomationService::AutomationService(std::shared_ptr<store::Store> st, std::shared_ptr<ProjectService> projects,
                                     Now now)
    : st_(std::move(st)), projects_(std::move(projects)), now_(std::move(now)) {}

schedule::State AutomationService::state(const store::Project& p) const {
  schedule::State s;
  s.LastSuccess = p.LastSuccess < p.Created ? p.Created : p.LastSuccess;
  if (p.LastRun) s.LastAttempt = p.LastRun->Started;
  std::lock_guard lk(mu_);
  if (auto it = failures_.find(p.ID); it != failures_.end()) s.Attempts = it->second;
  return s;
}

std::map<std::string, Time> AutomationService::NextRuns() const {
  const Time now = now_();
  std::map<std::string, Time> out;
  for (const auto& p : st_->Projects()) {
    const schedule::State s = state(p);
    const Time next = p.Schedule.Next(now, s.LastSuccess);
    if (next.isZero()) continue;
    out[p.ID] = p.Schedule.Due(now, s) ? now : next;
  }
  return out;
}

void AutomationService::BackupAll() { projects_->StartAll(); }

}  // namespace qv::app
