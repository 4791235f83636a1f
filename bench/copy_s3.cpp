// The first update of an archive copy in S3: an archive of about 500 MB of incompressible data
// copied with CopyFrom into a new copy on the S3 test server (s3rver over TLS on loopback), next
// to the same copy into a local folder for comparison. Prints MB/s of the archive's size.
//
//   bench_copy_s3 [MB]   (default 500)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "core/process.h"
#include "peers/s3.h"
#include "bench/copy_util.h"
#include "restic/restic.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using qv::bench::folderBytes;
using qv::bench::timed;


int main(int argc, char** argv) {
  const int64_t wantMB = argc > 1 ? std::atoll(argv[1]) : 500;
  const qv::Context ctx = qv::Context::background();
  std::string tmpl = (fs::temp_directory_path() / "qvbench-s3-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) return 1;
  const std::string root = tmpl;
  struct Cleanup {
    std::string dir;
    ~Cleanup() {
      std::error_code ec;
      fs::remove_all(dir, ec);
    }
  } cleanup{root};

  auto server = qv::peers::S3Server::start();
  if (!server) {
    std::fprintf(stderr, "the S3 server did not start: %s\n", server.error().text().c_str());
    return 1;
  }

  auto made = qv::bench::incompressibleArchive(ctx, root, wantMB);
  if (!made) {
    std::fprintf(stderr, "no restic archive could be made\n");
    return 1;
  }
  const qv::restic::Repo archive = *made;
  const double mb = static_cast<double>(folderBytes(archive.Path)) / 1e6;
  std::printf("archive: %.1f MB in %s (restic %s)\n", mb, archive.Path.c_str(), std::string(qv::restic::kVersion).c_str());

  qv::restic::Repo folder = archive;
  folder.Path = root + "/folder-copy";
  folder.CacheDir = root + "/cache-folder";
  qv::restic::Repo s3 = archive;
  s3.Path = "s3:" + (*server)->endpoint() + "/bench/quorvel";
  s3.CacheDir = root + "/cache-s3";
  s3.Env = {"AWS_ACCESS_KEY_ID=" + (*server)->keyID(), "AWS_SECRET_ACCESS_KEY=" + (*server)->secret(),
            "SSL_CERT_FILE=" + (*server)->caFile()};

  bool ok = timed("folder copy: init", 0, [&] { return folder.InitCopy(ctx, archive); }) &&
            timed("folder copy: first CopyFrom", mb, [&] { return folder.CopyFrom(ctx, archive, ""); }) &&
            timed("S3 copy: init (creates the bucket)", 0, [&] { return s3.InitCopy(ctx, archive); }) &&
            timed("S3 copy: first CopyFrom", mb, [&] { return s3.CopyFrom(ctx, archive, ""); }) &&
            timed("S3 copy: CopyFrom with nothing new", 0, [&] { return s3.CopyFrom(ctx, archive, ""); });
  return ok ? 0 : 1;
}
