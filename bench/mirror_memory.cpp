// Memory per listed file: sites of 20,000 and 100,000 small files on the test sshd are mirrored
// into an empty working copy and then mirrored again unchanged (listing and comparing only). Prints
// the peak resident memory of each run above that of an idle process of the same start, in total
// and per listed file.
#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "backup/runner.h"
#include "bench/bench_util.h"
#include "core/random.h"
#include "peers/sshd.h"
#include "sshx/dial.h"

namespace fs = std::filesystem;
using namespace qv;
using namespace qv::bench;

namespace {

// `n` files of a few dozen bytes under names of a usual length, 500 to a folder.
void generateSmallSite(const std::string& root, int n, uid_t uid, gid_t gid) {
  for (int i = 0; i < n; ++i) {
    const std::string dir = root + "/wp-content/uploads/folder-" + std::to_string(i / 500);
    if (i % 500 == 0) fs::create_directories(dir);
    const std::string path = dir + "/image-" + std::to_string(i) + "-300x200.jpg";
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const std::string body = "file " + std::to_string(i) + "\n";
    (void)!::write(fd, body.data(), body.size());
    ::close(fd);
  }
  for (auto& e : fs::recursive_directory_iterator(root)) (void)!::lchown(e.path().c_str(), uid, gid);
  (void)!::lchown(root.c_str(), uid, gid);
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

  auto mirror = [&](const std::string& site, const std::string& dir) {
    return [&, site, dir] {
      auto client = sshx::Dial(Context::background(), **hk, target);
      if (!client) return false;
      backup::Job job;
      job.Project.Root = site;
      job.Dir = dir;
      job.Client = *client;
      Quiet q;
      backup::Runner r(job, q);
      auto res = r.syncFiles(Context::background());
      if (!res.result) std::fprintf(stderr, "  %s\n", res.result.error().text().c_str());
      return static_cast<bool>(res.result);
    };
  };
  // An idle process of the same start: a connection made and nothing listed.
  auto idle = [&] { return static_cast<bool>(sshx::Dial(Context::background(), **hk, target)); };

  std::printf("%-34s %10s %12s %14s %12s\n", "", "wall", "peak", "above idle", "per file");
  for (const int n : {20000, 100000}) {
    const std::string site = std::string(pw->pw_dir) + "/bench-small-" + std::to_string(n);
    fs::remove_all(site);
    generateSmallSite(site, n, pw->pw_uid, pw->pw_gid);
    const std::string dir = work + "/copy-" + std::to_string(n);
    const Figures base = measure(idle);
    auto print = [&](const char* what, const Figures& f) {
      const long above = f.peakKiB - base.peakKiB;
      std::printf("%-34s %8.2f s %8ld KiB %10ld KiB %8.0f B %s\n", what, f.seconds, f.peakKiB, above,
                  static_cast<double>(above) * 1024 / n, f.ok ? "" : "(FAILED)");
    };
    std::printf("%d files\n", n);
    print("  idle (connected)", base);
    print("  first mirror", measure(mirror(site, dir)));
    print("  unchanged mirror", measure(mirror(site, dir)));
    fs::remove_all(site);
  }
  fs::remove_all(work);
  return 0;
}
