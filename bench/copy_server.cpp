// The first update of a server copy: an archive of about 500 MB of incompressible data copied with
// CopyFrom to the test sshd through this program's SFTP proxy mode, next to the same copy through
// restic's own transport (OpenSSH's ssh with the same key). Prints MB/s of the archive's size and
// the proxy's peak resident memory.
//
//   bench_copy_server [MB]   (default 500; needs root for the test sshd)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "app/server_service.h"
#include "core/file.h"
#include "core/process.h"
#include "peers/sshd.h"
#include "bench/copy_util.h"
#include "restic/restic.h"
#include "sshx/keys.h"
#include "store/store.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using qv::bench::folderBytes;
using qv::bench::timed;

namespace {


// The largest VmHWM (kB) of any running "sftp-proxy" process, sampled until `stop`.
class ProxyMemory {
 public:
  ProxyMemory() : t_([this] { sample(); }) {}
  ~ProxyMemory() { stop(); }
  int64_t stop() {
    done_ = true;
    if (t_.joinable()) t_.join();
    return peak_;
  }

 private:
  void sample() {
    while (!done_) {
      std::error_code ec;
      for (auto it = fs::directory_iterator("/proc", ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        auto cmd = qv::readFile(it->path() / "cmdline");
        if (!cmd || cmd->find(std::string("sftp-proxy\0", 11)) == std::string::npos) continue;
        auto status = qv::readFile(it->path() / "status");
        if (!status) continue;
        const size_t at = status->find("VmHWM:");
        if (at != std::string::npos) peak_ = std::max<int64_t>(peak_, std::atoll(status->c_str() + at + 6));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  std::atomic<bool> done_{false};
  int64_t peak_ = 0;
  std::thread t_;
};


}  // namespace

int main(int argc, char** argv) {
  const int64_t wantMB = argc > 1 ? std::atoll(argv[1]) : 500;
  const qv::Context ctx = qv::Context::background();
  std::string tmpl = (fs::temp_directory_path() / "qvbench-server-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) return 1;
  const std::string root = tmpl;
  auto sshd = qv::peers::Sshd::start();
  if (!sshd) {
    std::fprintf(stderr, "the test sshd did not start: %s\n", sshd.error().text().c_str());
    return 1;
  }
  const std::string home = (*sshd)->userHome();
  struct Cleanup {
    std::vector<std::string> dirs;
    ~Cleanup() {
      std::error_code ec;
      for (const auto& d : dirs) fs::remove_all(d, ec);
    }
  } cleanup{{root, home + "/bench-proxy", home + "/bench-ssh"}};

  // A data folder as the program keeps it: the server with its key confirmed, the app key installed.
  const std::string data = root + "/data";
  auto st = qv::store::Store::Open(data);
  auto hk = qv::sshx::HostKeys::NewHostKeys(data + "/known_hosts");
  auto key = qv::sshx::LoadOrCreateAppKey(data);
  if (!st || !hk || !key || !(*sshd)->authorize(key->publicLine)) {
    std::fprintf(stderr, "the data folder could not be set up\n");
    return 1;
  }
  qv::app::ServerService servers(*st, *hk, *key);
  qv::store::Server s;
  s.Host = (*sshd)->host();
  s.Port = (*sshd)->port();
  s.User = qv::peers::Sshd::kUser;
  auto saved = servers.Save(s);
  if (!saved) return 1;
  auto first = servers.Test(ctx, saved->ID);
  if (!first || !servers.TrustHostKey(ctx, saved->ID, first->Fingerprint)) {
    std::fprintf(stderr, "the server could not be added\n");
    return 1;
  }

  auto made = qv::bench::incompressibleArchive(ctx, root, wantMB);
  if (!made) {
    std::fprintf(stderr, "no restic archive could be made\n");
    return 1;
  }
  const qv::restic::Repo archive = *made;
  const double mb = static_cast<double>(folderBytes(archive.Path)) / 1e6;
  std::printf("archive: %.1f MB (restic %s)\n", mb, std::string(qv::restic::kVersion).c_str());

  qv::restic::Repo proxied = archive;
  proxied.Path = "sftp:" + saved->ID + ":bench-proxy";
  proxied.CacheDir = root + "/cache-proxy";
  auto opt = qv::restic::SftpCommandOption(QV_PROGRAM, saved->ID);
  if (!opt) return 1;
  proxied.Options = {*opt};
  proxied.Env = {"BACKUP_DATA_DIR=" + data};

  qv::restic::Repo ssh = archive;
  ssh.Path = "sftp:" + std::string(qv::peers::Sshd::kUser) + "@127.0.0.1:bench-ssh";
  ssh.CacheDir = root + "/cache-ssh";
  ssh.Options = {"sftp.command=ssh -p " + std::to_string((*sshd)->port()) + " -i " + key->path +
                 " -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o BatchMode=yes " +
                 qv::peers::Sshd::kUser + "@127.0.0.1 -s sftp"};

  ProxyMemory mem;
  bool ok = timed("proxy: init", 0, [&] { return proxied.InitCopy(ctx, archive); }) &&
            timed("proxy: first CopyFrom", mb, [&] { return proxied.CopyFrom(ctx, archive, ""); });
  const int64_t peakKB = mem.stop();
  ok = ok && timed("restic's ssh transport: init", 0, [&] { return ssh.InitCopy(ctx, archive); }) &&
       timed("restic's ssh transport: first CopyFrom", mb, [&] { return ssh.CopyFrom(ctx, archive, ""); });
  std::printf("proxy peak resident memory: %.1f MB\n", static_cast<double>(peakKB) / 1024);
  return ok ? 0 : 1;
}
