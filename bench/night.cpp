// A night of scheduled backups: four servers (four test sshd on their own ports, the one test user
// behind each), N small projects spread over them (a few hundred files each, a small MariaDB
// database on every fourth), all scheduled at the same minute. The program's own services run the
// night: the automation loop starts the runs, the runs service backs them up into the encrypted
// archive. The projects are written into the configuration as made a day earlier, and the slot is
// the minute just past, so every project is due at once when the loop starts and a run stamped by
// the real clock serves it.
//
// Prints the total wall time, the sum of the runs' own times, the time lost between runs (from
// each run's end to the next start, while projects were waiting), the peak number of runs at once
// overall and per server, and peak memory.
//
//   bench_night [projects=120] [files per project=300] [runs at once=3] [runs per server=1]
#include <pwd.h>
#include <sys/resource.h>

#include <algorithm>
#include <map>
#include <thread>

#include "app/services.h"
#include "bench/bench_util.h"
#include "core/random.h"
#include "peers/mariadb.h"
#include "peers/sample_site.h"
#include "peers/sshd.h"
#include "secret/secret.h"
#include "sshx/dial.h"
#include "store/store.h"

using namespace qv;
using namespace qv::bench;
using namespace std::chrono_literals;

namespace {

int argOr(int argc, char** argv, int i, int fallback) {
  return argc > i ? std::max(1, std::atoi(argv[i])) : fallback;
}

double secondsOf(std::chrono::nanoseconds d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

int main(int argc, char** argv) {
  const int projects = argOr(argc, argv, 1, 120);
  const int files = argOr(argc, argv, 2, 300);
  const int total = argOr(argc, argv, 3, 3);
  const int perServer = argOr(argc, argv, 4, 1);
  constexpr int kServers = 4;

  std::vector<std::unique_ptr<peers::Sshd>> sshds;
  for (int i = 0; i < kServers; ++i) {
    auto d = peers::Sshd::start();
    if (!d) {
      std::fprintf(stderr, "cannot start sshd: %s\n", d.error().text().c_str());
      return 1;
    }
    sshds.push_back(std::move(*d));
  }
  auto db = peers::MariaDB::start();
  if (!db) {
    std::fprintf(stderr, "cannot start MariaDB: %s\n", db.error().text().c_str());
    return 1;
  }

  const std::string work = (fs::temp_directory_path() / ("qvnight-" + hexLower(*randomBytes(4)))).string();
  const std::string data = work + "/data";
  fs::create_directories(data);
  auto key = sshx::LoadOrCreateAppKey(data);
  auto hk = sshx::HostKeys::NewHostKeys(data + "/known_hosts");
  if (!key || !hk) return 1;
  // One user behind every sshd: its key file serves all four.
  (void)sshds[0]->authorize(key->publicLine);
  for (const auto& d : sshds) {
    sshx::Target t{.Host = d->host(), .Port = d->port(), .User = peers::Sshd::kUser,
                   .Auth = {sshx::AuthMethod{.kind = sshx::AuthMethod::Kind::PublicKey, .key = key->signer, .password = ""}}};
    auto first = sshx::Dial(Context::background(), **hk, t);
    if (first || !as<sshx::HostKeyError>(first.error())) {
      std::fprintf(stderr, "unexpected first connection to %s\n", t.addr().c_str());
      return 1;
    }
    (void)(*hk)->Trust(t.addr(), as<sshx::HostKeyError>(first.error())->Fingerprint);
  }

  std::printf("making %d projects of %d files on %d servers…\n", projects, files, kServers);
  constexpr int kDatabases = 8;
  for (int i = 0; i < kDatabases; ++i) {
    const std::string name = "night" + std::to_string(i);
    (void)(*db)->createDatabase(name, name, "night pass");
    (void)(*db)->sql("CREATE TABLE t (id INT PRIMARY KEY, v TEXT);\n"
                     "INSERT INTO t VALUES (1, REPEAT('a', 2000)), (2, REPEAT('b', 2000)), (3, 'c');",
                     name);
  }
  passwd* pw = ::getpwnam(peers::Sshd::kUser);
  const std::string sites = std::string(pw->pw_dir) + "/night-" + hexLower(*randomBytes(3));

  auto st = store::Store::Open(data);
  if (!st) return 1;
  (void)(*st)->SetBackupDir(work + "/backups");
  if (auto r = (*st)->SetRunLimits(total, perServer); !r) {
    std::fprintf(stderr, "%s\n", r.error().text().c_str());
    return 1;
  }
  std::vector<std::string> serverIDs;
  for (int i = 0; i < kServers; ++i) {
    store::Server s;
    s.Name = "server " + std::to_string(i + 1);
    s.Host = sshds[i]->host();
    s.Port = sshds[i]->port();
    s.User = peers::Sshd::kUser;
    auto saved = (*st)->SaveServer(s);
    if (!saved) return 1;
    serverIDs.push_back(saved->ID);
  }
  // The minute just past: every project's slot.
  const Civil c = Time::local((Time::now() - 1min).unixNanos()).civil();
  char clock[8];
  std::snprintf(clock, sizeof clock, "%02d:%02d", c.hour, c.minute);
  std::map<std::string, std::string> serverOf;
  for (int i = 0; i < projects; ++i) {
    const std::string root = sites + "/p" + std::to_string(i);
    const bool withDB = i % 4 == 0;
    const std::string dbName = "night" + std::to_string(i % kDatabases);
    const std::string env = withDB ? "DB_HOST=127.0.0.1\nDB_PORT=" + std::to_string((*db)->port()) + "\nDB_DATABASE=" +
                                         dbName + "\nDB_USERNAME=" + dbName + "\nDB_PASSWORD=\"night pass\"\n"
                                   : "APP=night\n";
    if (auto s = peers::makeSampleSite(root, pw->pw_uid, pw->pw_gid, env, files); !s) {
      std::fprintf(stderr, "%s\n", s.error().text().c_str());
      return 1;
    }
    store::Project p;
    p.Name = "site " + std::to_string(i);
    p.ServerID = serverIDs[i % kServers];
    p.Root = root;
    if (withDB) p.DB = store::DBConfig{.Mode = store::DBMode::Env, .EnvPath = ".env", .Name = ""};
    p.Schedule = schedule::Spec{.Mode = schedule::ScheduleMode::Daily, .Time = clock, .Weekdays = std::nullopt, .Hours = 0};
    auto saved = (*st)->SaveProject(p);
    if (!saved) {
      std::fprintf(stderr, "%s\n", saved.error().text().c_str());
      return 1;
    }
    serverOf[saved->ID] = saved->ServerID;
  }
  {
    // As made a day earlier, so that today's slot is one to serve.
    auto list = (*st)->Projects();
    for (auto& p : list) p.Created = Time::now() - 25h;
    auto doc = json::parse(*readFile(data + "/config.json"));
    (*doc)["projects"] = json::encode(list);
    st->reset();
    (void)writeFileAtomic(data + "/config.json", json::dump(*doc), 0600);
    st = store::Store::Open(data);
    if (!st) return 1;
  }

  std::printf("running the night: %d at once, %d per server…\n", total, perServer);
  std::fflush(stdout);
  app::AutomationOptions opts;
  opts.firstTick = 10ms;  // the period stays the program's own 30 s
  opts.log = [](std::string_view line) { std::fprintf(stderr, "  loop: %.*s\n", static_cast<int>(line.size()), line.data()); };
  const Context root = Context::background().withCancel();
  auto services = std::make_unique<app::Services>(
      root, app::ServiceParts{.dataDir = data,
                              .key = *key,
                              .hostKeys = *hk,
                              .st = *st,
                              .secrets = std::make_shared<secret::File>(data),
                              .emit = [](const std::string&, const json::Json&) {},
                              .openFolder = {},
                              .automation = opts});
  const Time began = Time::now();
  services->loop->start();

  size_t peakRunning = 0;
  auto finished = [&] {
    for (const auto& p : (*st)->Projects()) {
      if (!p.LastRun || p.LastRun->Started < began) return false;
    }
    return services->projects->Running().empty();
  };
  while (!finished()) {
    peakRunning = std::max(peakRunning, services->projects->Running().size());
    std::this_thread::sleep_for(100ms);
  }
  const Time ended = Time::now();
  services.reset();

  struct Run {
    Time from, to;
    std::string server;
    bool ok;
  };
  std::vector<Run> runs;
  int failed = 0;
  for (const auto& p : (*st)->Projects()) {
    const bool ok = p.LastRun->Status == store::RunStatus::OK || p.LastRun->Status == store::RunStatus::Warning;
    if (!ok) {
      ++failed;
      std::fprintf(stderr, "  %s: %s\n", p.Name.c_str(), p.LastRun->Message.c_str());
    }
    runs.push_back({p.LastRun->Started, p.LastRun->Finished, serverOf[p.ID], ok});
  }
  std::ranges::sort(runs, [](const Run& a, const Run& b) { return a.from < b.from; });

  double sum = 0;
  for (const Run& r : runs) sum += secondsOf(r.to - r.from);
  // Peaks: at every start, the runs in progress overall and on its server.
  int peakAll = 0;
  std::map<std::string, int> peakServer;
  for (const Run& r : runs) {
    int all = 0, same = 0;
    for (const Run& o : runs) {
      if (o.from <= r.from && r.from < o.to) {
        ++all;
        if (o.server == r.server) ++same;
      }
    }
    peakAll = std::max(peakAll, all);
    peakServer[r.server] = std::max(peakServer[r.server], same);
  }
  // Time lost: from each run's end to the first start after it, for every end that some later
  // start follows (a project was still waiting).
  double lost = 0, worst = 0;
  int gaps = 0;
  for (const Run& r : runs) {
    auto next = std::ranges::find_if(runs, [&](const Run& o) { return !(o.from < r.to); });
    if (next == runs.end()) continue;
    const double gap = secondsOf(next->from - r.to);
    lost += gap;
    worst = std::max(worst, gap);
    ++gaps;
  }
  rusage self{}, children{};
  ::getrusage(RUSAGE_SELF, &self);
  ::getrusage(RUSAGE_CHILDREN, &children);

  const double wall = secondsOf(ended - began);
  std::printf("\nprojects %d (%d failed), files each %d, servers %d, at once %d, per server %d\n", projects, failed,
              files, kServers, total, perServer);
  std::printf("%-44s %9.1f s\n", "total wall time", wall);
  std::printf("%-44s %9.1f s\n", "sum of the runs' own times", sum);
  std::printf("%-44s %9.1f s  (ratio %.2f; target <= 1.20)\n", "ideal: sum / runs at once", sum / total,
              wall / (sum / total));
  std::printf("%-44s %9.2f s  (%d gaps, mean %.3f s, worst %.3f s)\n", "time lost between runs", lost, gaps,
              gaps ? lost / gaps : 0.0, worst);
  std::printf("%-44s %9d  (seen live: %zu)\n", "peak runs at once, overall", peakAll, peakRunning);
  for (size_t i = 0; i < serverIDs.size(); ++i) {
    std::printf("%-44s %9d\n", ("peak runs at once, server " + std::to_string(i + 1)).c_str(), peakServer[serverIDs[i]]);
  }
  std::printf("%-44s %9ld KiB\n", "peak memory, this process", self.ru_maxrss);
  std::printf("%-44s %9ld KiB\n", "peak memory, largest child (restic, ssh…)", children.ru_maxrss);

  std::error_code ec;
  fs::remove_all(sites, ec);
  fs::remove_all(work, ec);
  return failed == 0 ? 0 : 2;
}
