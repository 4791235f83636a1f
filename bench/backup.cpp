// Backup benchmark: a whole project backup over the test sshd with MariaDB — 20,000 files and
// 200 MB of site, a 50 MB database — into the encrypted archive, first run and an unchanged second
// run. Prints wall time, peak memory and each phase's time, and beside them, measured in the same
// run, the dump alone, the remote listing alone and `restic backup` of the unchanged working copy
// alone, and how the unchanged run compares with the sum of those three.
#include <pwd.h>

#include <map>
#include <mutex>

#include "archive/archive.h"
#include "backup/listing.h"
#include "backup/runner.h"
#include "bench/bench_util.h"
#include "core/random.h"
#include "peers/mariadb.h"
#include "peers/sshd.h"
#include "secret/secret.h"
#include "sshx/dial.h"
#include "sshx/remote.h"
#include "store/store.h"

using namespace qv;
using namespace qv::bench;

namespace {

// Notes when each phase starts; prints the time each one took.
class PhaseClock final : public Quiet {
 public:
  void Report(const backup::Progress& p) override {
    std::lock_guard lk(mu_);
    if (order_.empty() || order_.back() != p.Phase) {
      order_.push_back(p.Phase);
      at_[p.Phase] = std::chrono::steady_clock::now();
    }
  }
  void print() {
    std::lock_guard lk(mu_);
    for (size_t i = 0; i + 1 < order_.size(); ++i) {
      const double s = std::chrono::duration<double>(at_[order_[i + 1]] - at_[order_[i]]).count();
      std::printf("    phase %-8s %7.2f s\n", order_[i].c_str(), s);
    }
  }

 private:
  std::mutex mu_;
  std::vector<std::string> order_;
  std::map<std::string, std::chrono::steady_clock::time_point> at_;
};

}  // namespace

int main() {
  auto sshd = peers::Sshd::start();
  auto db = peers::MariaDB::start();
  if (!sshd || !db) {
    std::fprintf(stderr, "cannot start the test servers: %s\n", (!sshd ? sshd.error() : db.error()).text().c_str());
    return 1;
  }
  const std::string work = (fs::temp_directory_path() / ("qvbench-" + hexLower(*randomBytes(4)))).string();
  const std::string data = work + "/data";
  fs::create_directories(data);
  auto key = sshx::LoadOrCreateAppKey(data);
  auto hk = sshx::HostKeys::NewHostKeys(data + "/known_hosts");
  (void)(*sshd)->authorize(key->publicLine);
  sshx::Target target{.Host = "127.0.0.1", .Port = (*sshd)->port(), .User = peers::Sshd::kUser,
                      .Auth = {sshx::AuthMethod{.kind = sshx::AuthMethod::Kind::PublicKey, .key = key->signer, .password = ""}}};
  auto first = sshx::Dial(Context::background(), **hk, target);
  (void)(*hk)->Trust(target.addr(), as<sshx::HostKeyError>(first.error())->Fingerprint);

  std::printf("generating the database…\n");
  (void)(*db)->createDatabase("shop", "shop", "bench pass");
  std::string fill = "CREATE TABLE t (id INT AUTO_INCREMENT PRIMARY KEY, v TEXT) ENGINE=InnoDB;\n"
                     "INSERT INTO t (v) VALUES (REPEAT(MD5(RAND()), 24));\n";
  for (int i = 0; i < 16; ++i) fill += "INSERT INTO t (v) SELECT REPEAT(MD5(RAND()), 24) FROM t;\n";
  if (auto r = (*db)->sql(fill, "shop"); !r) std::fprintf(stderr, "%s\n", r.error().text().c_str());

  passwd* pw = ::getpwnam(peers::Sshd::kUser);
  const std::string site = std::string(pw->pw_dir) + "/bench-site";
  fs::remove_all(site);
  std::printf("generating the site…\n");
  const int64_t bytes = generateSite(site, pw->pw_uid, pw->pw_gid);
  (void)writeFileAtomic(site + "/.env",
                        "DB_HOST=127.0.0.1\nDB_PORT=" + std::to_string((*db)->port()) +
                            "\nDB_DATABASE=shop\nDB_USERNAME=shop\nDB_PASSWORD=\"bench pass\"\n",
                        0644);
  (void)!::chown((site + "/.env").c_str(), pw->pw_uid, pw->pw_gid);
  std::printf("site: 20000 files, %.1f MB; database: 65536 rows of 768 bytes\n\n", static_cast<double>(bytes) / 1e6);

  auto st = *store::Store::Open(data);
  (void)st->SetBackupDir(work + "/backups");
  auto secrets = std::make_shared<secret::File>(data);
  auto archive = std::make_shared<qv::archive::Archive>(st, secrets, data);
  store::Project project;
  project.ID = "0000000000bench0";
  project.Name = "bench";
  project.Root = site;
  project.DB = store::DBConfig{.Mode = store::DBMode::Env, .EnvPath = ".env", .Name = ""};
  const std::string copy = data + "/work/bench";

  // The program finds and checks its restic once per start; do it here so each measured run does not.
  (void)archive->binary();

  auto backupRun = [&] {
    auto client = sshx::Dial(Context::background(), **hk, target);
    if (!client) return false;
    backup::Job job;
    job.Project = project;
    job.Dir = copy;
    job.Client = *client;
    job.Archiver = archive->For(project.ID);
    PhaseClock clock;
    store::RunInfo info = backup::Run(Context::background(), clock, job);
    clock.print();
    std::fflush(stdout);  // the child ends with _exit
    if (info.Status != store::RunStatus::OK && info.Status != store::RunStatus::Warning) std::fprintf(stderr, "  %s\n", info.Message.c_str());
    return info.Status == store::RunStatus::OK || info.Status == store::RunStatus::Warning;
  };
  auto listing = [&] {
    auto client = sshx::Dial(Context::background(), **hk, target);
    if (!client) return false;
    int64_t n = 0;
    auto out = sshx::Stream(Context::background(), **client, backup::listCommand(site), nullptr,
                            [&](sshx::OutputReader& r) { return backup::parseList(r, [&](backup::Entry&&) { ++n; }); });
    return static_cast<bool>(out.result) && n > 20000;
  };
  // The dump alone, into a folder of its own so the working copy stays as the run left it.
  auto dumpAlone = [&] {
    auto client = sshx::Dial(Context::background(), **hk, target);
    if (!client) return false;
    backup::Job job;
    job.Project = project;
    job.Dir = work + "/dump-only";
    job.Client = *client;
    Quiet q;
    backup::Runner r(job, q);
    auto res = r.dumpDB(Context::background());
    if (!res.result) std::fprintf(stderr, "  %s\n", res.result.error().text().c_str());
    return static_cast<bool>(res.result);
  };
  auto resticAlone = [&] {
    auto repo = archive->repo();
    if (!repo) return false;
    std::vector<std::string> warnings;
    auto r = repo->Backup(Context::background(), copy, {"files", "db", "manifest.tsv"}, nullptr, {"bench"}, warnings);
    return static_cast<bool>(r);
  };

  std::printf("%-40s %10s %14s %10s\n", "", "wall", "peak memory", "local cpu");
  row("full backup, first run", measure(backupRun));
  const Figures again = measure(backupRun);
  row("full backup, unchanged second run", again);
  const Figures dump = measure(dumpAlone);
  row("database dump alone", dump);
  const Figures list = measure(listing);
  row("remote listing alone", list);
  const Figures restic = measure(resticAlone);
  row("restic backup of the unchanged copy", restic);
  const double parts = dump.seconds + list.seconds + restic.seconds;
  std::printf("\nunchanged run against the sum of its parts (%.2f s): %.2f×\n", parts, again.seconds / parts);

  fs::remove_all(site);
  fs::remove_all(work);
  return 0;
}
