// Mirror benchmark: a site of about 20,000 files and 200 MB on the test sshd is mirrored into an
// empty working copy, then again after 1% of the files changed. Beside each figure, measured in
// the same run over the same server and user: `rsync -a` and a raw `ssh … tar -cz | tar -xz`. The
// first mirror is measured again through a relay that slows the link to 100 Mbit/s and 20 ms.
// Prints wall time and peak memory (resident set of the process that did the work).
#include <fcntl.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>

#include "bench/bench_util.h"
#include "bench/relay.h"
#include "backup/runner.h"
#include "core/file.h"
#include "core/random.h"
#include "i18n/catalog.h"
#include "peers/sshd.h"
#include "sshx/dial.h"

namespace fs = std::filesystem;
using namespace qv;
using namespace qv::bench;

namespace {

void touchOnePercent(const std::string& root) {
  int n = 0;
  for (auto& e : fs::recursive_directory_iterator(root)) {
    if (!e.is_regular_file() || (n++ % 100) != 0) continue;
    int fd = ::open(e.path().c_str(), O_WRONLY | O_APPEND);
    (void)!::write(fd, "changed\n", 8);
    ::close(fd);
  }
}


}  // namespace

int main() {
  auto sshd = peers::Sshd::start();
  if (!sshd) {
    std::fprintf(stderr, "cannot start sshd: %s\n", sshd.error().text().c_str());
    return 1;
  }
  const std::string work = (fs::temp_directory_path() / ("qvbench-" + hexLower(*randomBytes(4)))).string();
  fs::create_directories(work);
  auto key = sshx::LoadOrCreateAppKey(work + "/data");
  auto hk = sshx::HostKeys::NewHostKeys(work + "/data/known_hosts");
  (void)(*sshd)->authorize(key->publicLine);
  sshx::Target target{.Host = "127.0.0.1", .Port = (*sshd)->port(), .User = peers::Sshd::kUser,
                      .Auth = {sshx::AuthMethod{.kind = sshx::AuthMethod::Kind::PublicKey, .key = key->signer, .password = ""}}};
  auto first = sshx::Dial(Context::background(), **hk, target);
  (void)(*hk)->Trust(target.addr(), as<sshx::HostKeyError>(first.error())->Fingerprint);

  passwd* pw = ::getpwnam(peers::Sshd::kUser);
  const std::string site = std::string(pw->pw_dir) + "/bench-site";
  fs::remove_all(site);
  std::printf("generating the site…\n");
  const int64_t bytes = generateSite(site, pw->pw_uid, pw->pw_gid);
  std::printf("site: 20000 files, %.1f MB\n\n", static_cast<double>(bytes) / 1e6);

  const std::string ssh = "ssh -q -i " + key->path + " -o UserKnownHostsFile=/dev/null -o StrictHostKeyChecking=no -o BatchMode=yes";
  const std::string login = std::string(peers::Sshd::kUser) + "@127.0.0.1";
  // The program's mirror and rsync, each into `dir`, through the sshd at `port` (the sshd itself or
  // a relay in front of it).
  auto mirror = [&](const std::string& dir, int port) {
    return [&, dir, port] {
      sshx::Target t = target;
      t.Port = port;
      auto client = sshx::Dial(Context::background(), **hk, t);
      if (!client) return false;
      backup::Job job;
      job.Project.Root = site;
      job.Dir = dir;
      job.Client = *client;
      // The stream's compression, as the run's log says it, goes beside the figures.
      struct : Quiet {
        std::string said;
        void Log(backup::LogLevel level, const std::string& text) override {
          if (text.find(i18n::T("run.compressionNone", {std::string()}).substr(0, 12)) == 0 ||
              text.find(i18n::T("run.compressionUnmeasured", {std::string()}).substr(0, 12)) == 0) {
            said = text;
          }
          Quiet::Log(level, text);
        }
      } q;
      backup::Runner r(job, q);
      auto res = r.syncFiles(Context::background());
      if (!q.said.empty()) std::fprintf(stderr, "  %s\n", q.said.c_str());
      if (!res.result) std::fprintf(stderr, "  %s\n", res.result.error().text().c_str());
      return static_cast<bool>(res.result);
    };
  };
  auto rsync = [&](const std::string& dir, int port) {
    return [&, dir, port] {
      const std::string e = ssh + " -p " + std::to_string(port);
      return shell("rsync -a -e '" + e + "' " + login + ":" + site + "/ " + dir + "/");
    };
  };
  // OpenSSH carrying a tar stream compressed as the program's is (`level` 1) or as tar's default.
  auto tarPipe = [&](const std::string& dir, int port, int level) {
    return [&, dir, port, level] {
      fs::create_directories(dir);
      return shell(ssh + " -p " + std::to_string(port) + " " + login + " 'cd " + site +
                   " && tar -cf - --use-compress-program=\"gzip -" + std::to_string(level) + "\" .' | tar -xzf - -C " +
                   dir);
    };
  };
  auto ratio = [](const char* what, const Figures& ours, const Figures& theirs) {
    std::printf("  %-38s %8.2f×\n", what, ours.seconds / theirs.seconds);
  };

  // 100 Mbit/s each way and 20 ms one way: a good office or home line to a hosted server.
  SlowRelay relay((*sshd)->port(), 100e6 / 8, std::chrono::milliseconds(20));
  {
    sshx::Target t = target;
    t.Port = relay.port();
    auto probe = sshx::Dial(Context::background(), **hk, t);
    if (!probe) (void)(*hk)->Trust(t.addr(), as<sshx::HostKeyError>(probe.error())->Fingerprint);
  }
  const int direct = (*sshd)->port();

  std::printf("%-40s %10s %14s %10s\n", "", "wall", "peak memory", "local cpu");
  const Figures qFirst = measure(mirror(work + "/q", direct));
  row("quorvel mirror, empty copy", qFirst);
  const Figures rFirst = measure(rsync(work + "/r", direct));
  row("rsync -a, empty copy", rFirst);
  row("ssh tar -cz | tar -xz, empty", measure(tarPipe(work + "/t", direct, 6)));
  row("ssh tar (gzip -1) | tar -xz, empty", measure(tarPipe(work + "/t1", direct, 1)));
  // What crossed the relay during one piece of work, and the time the link needs for that alone.
  auto crossed = [&](const std::function<Figures()>& work) {
    const uint64_t before = relay.carried();
    Figures f = work();
    const double mb = static_cast<double>(relay.carried() - before) / 1e6;
    std::printf("    crossed the link: %.1f MB, at the link's rate alone %.2f s\n", mb, mb * 1e6 / relay.rate());
    return f;
  };
  const Figures qSlow = crossed([&] { return measure(mirror(work + "/qs", relay.port())); });
  row("quorvel mirror, empty, 100 Mbit/20 ms", qSlow);
  const Figures rSlow = crossed([&] { return measure(rsync(work + "/rs", relay.port())); });
  row("rsync -a, empty, 100 Mbit/20 ms", rSlow);
  row("ssh tar (gzip -1) | tar -xz, 100 Mbit/20 ms",
      crossed([&] { return measure(tarPipe(work + "/ts", relay.port(), 1)); }));
  touchOnePercent(site);
  const Figures qInc = measure(mirror(work + "/q", direct));
  row("quorvel mirror, 1% changed", qInc);
  const Figures rInc = measure(rsync(work + "/r", direct));
  row("rsync -a, 1% changed", rInc);

  std::printf("\nquorvel against rsync -a (wall time)\n");
  ratio("first mirror, loopback", qFirst, rFirst);
  ratio("first mirror, 100 Mbit/20 ms", qSlow, rSlow);
  ratio("1% changed, loopback", qInc, rInc);

  fs::remove_all(site);
  fs::remove_all(work);
  return 0;
}
