// Self-update download: a 400 MiB release fetched from a loopback update server, hashed and
// counted while written to the staged file beside a stand-in program, then verified. Prints the
// rate and the peak memory of each download (measured in a child process of its own); memory must
// not grow with the file's size, since the download streams through a fixed buffer.
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>

#include "bench/bench_util.h"
#include "core/random.h"
#include "peers/feed_server.h"
#include "support/temp_dir.h"
#include "update/feed_kit.h"
#include "update/updater.h"

namespace {

namespace fs = std::filesystem;
using namespace qv;

// Writes `mib` MiB made of one random MiB repeated; returns its SHA-256 in hex.
std::string writeArtifact(const fs::path& p, int mib) {
  const std::string block = *randomBytes(1 << 20);
  fs::create_directories(p.parent_path());
  std::FILE* f = std::fopen(p.c_str(), "wb");
  for (int i = 0; i < mib; ++i) std::fwrite(block.data(), 1, block.size(), f);
  std::fclose(f);
  // The digest of the repeated block, computed the same way the publisher would.
  unsigned char d[32];
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr);
  for (int i = 0; i < mib; ++i) EVP_DigestUpdate(md.get(), block.data(), block.size());
  unsigned int len = 0;
  EVP_DigestFinal_ex(md.get(), d, &len);
  return hexLower(std::string_view(reinterpret_cast<const char*>(d), len));
}

void runOne(int mib) {
  testing::TempDir site;
  testing::TempDir program;
  const auto [os, arch] = update::buildPlatform();
  const std::string digest = writeArtifact(fs::path(site.path()) / "files/quorvel", mib);
  json::Json art = {{"platform", os},   {"arch", arch},
                    {"url", "files/quorvel"}, {"filename", "quorvel"},
                    {"size", int64_t{mib} << 20}, {"sha256", digest}};
  const auto key = testing::SigningKey::fresh();
  testing::publish(site.path(), "stable",
                   json::dump(testing::feedJson("9.9.9", "stable", json::Json::array({art}))), key);
  const fs::path exe = fs::path(program.path()) / "quorvel";
  testing::writeFile(exe, "old");
  ::chmod(exe.c_str(), 0755);
  peers::FeedServer server(site.path());

  const bench::Figures f = bench::measure([&] {
    auto p = update::Provider::NewProvider("source1", server.url(), nullptr, {key.publicKey()}, nullptr);
    if (!p) return false;
    update::UpdaterOptions o;
    o.ExePath = exe;
    update::Updater u("0.6.0", {*p}, o);
    auto c = u.check(Context::background());
    if (!c || !*c) {
      std::fprintf(stderr, "  check: %s\n", c ? "nothing newer" : c.error().text().c_str());
      return false;
    }
    auto d = u.downloadAndInstall(Context::background());
    if (!d) {
      std::fprintf(stderr, "  download: %s\n", d.error().text().c_str());
      return false;
    }
    return fs::file_size(*u.readyFile()) == (uintmax_t{static_cast<unsigned>(mib)} << 20);
  });
  char what[64];
  std::snprintf(what, sizeof what, "download and verify %d MiB", mib);
  bench::row(what, f);
  if (f.ok) std::printf("%-40s %8.1f MB/s\n", "", static_cast<double>(int64_t{mib} << 20) / 1e6 / f.seconds);
}

}  // namespace

int main() {
  std::printf("Self-update download from a loopback update server (plain http)\n");
  for (int mib : {16, 64, 400}) runOne(mib);
  return 0;
}
