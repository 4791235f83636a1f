#include "peers/sample_site.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "core/file.h"

namespace qv::peers {
namespace fs = std::filesystem;

std::string sampleContent(int i) {
  // Mostly small files, every 37th one larger, a few empty.
  size_t size = static_cast<size_t>((i * 7919) % 4000);
  if (i % 37 == 0) size = 64 * 1024 + static_cast<size_t>(i) * 101;
  if (i % 50 == 3) size = 0;
  std::string s(size, '\0');
  uint32_t x = 2166136261u ^ static_cast<uint32_t>(i);
  for (auto& c : s) {
    x = x * 16777619u + 0x9e3779b9u;
    c = static_cast<char>('a' + (x >> 24) % 26);
  }
  return s;
}

std::string noise(size_t size) {
  std::string s(size, '\0');
  uint64_t x = 0x9e3779b97f4a7c15ull;
  for (size_t i = 0; i < size; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    s[i] = static_cast<char>(x);
  }
  return s;
}

Result<SampleSite> makeSampleSite(const std::string& root, uid_t uid, gid_t gid, const std::string& envText,
                                  int fileCount) {
  SampleSite site{.root = root, .files = {}, .link = "", .hardLink = "", .outLinks = {}};
  std::vector<std::string> names = {
      "index.php", "Index.php", "with space.txt", "it's quoted.txt", "tab\there.txt", "line\nfeed.txt",
      "Привет мир.txt", "wp-content/themes/Тема/style.css", "deep/a/b/c/d/e/leaf.txt", "aux.txt",
      // Names that must stay text on the page, that restic could read as a pattern or an
      // option, and one that is not UTF-8 (Latin-1 "café").
      "<img src=x onerror=alert(1)>.php", "a*.php", "ab.php", "-rf", "odd/caf\xe9.txt",
  };
  for (int i = 0; static_cast<int>(names.size()) < fileCount; ++i) {
    names.push_back("data/d" + std::to_string(i % 12) + "/f" + std::to_string(i) + (i % 3 == 0 ? ".log" : ".bin"));
  }
  int i = 0;
  for (const auto& rel : names) {
    const fs::path p = fs::path(root) / rel;
    std::error_code ec;
    fs::create_directories(p.parent_path(), ec);
    if (auto r = writeFileAtomic(p.string(), sampleContent(i), 0644); !r) return fail(r.error());
    site.files.push_back(rel);
    ++i;
  }
  if (auto r = writeFileAtomic(root + "/.env", envText, 0640); !r) return fail(r.error());
  site.files.push_back(".env");
  fs::create_symlink("index.php", fs::path(root) / "current-link");
  site.link = "current-link";
  // Links that lead out of the site; a backup records them and a restore never follows them.
  fs::create_symlink("../../..", fs::path(root) / "up-link");
  fs::create_symlink("/etc", fs::path(root) / "abs-link");
  site.outLinks = {"up-link", "abs-link"};
  fs::create_hard_link(fs::path(root) / "with space.txt", fs::path(root) / "hard-linked.txt");
  site.hardLink = "hard-linked.txt";
  site.files.push_back(site.hardLink);

  // Fixed times and the owner, everywhere below the root.
  const timespec times[2] = {{.tv_sec = 1700000000, .tv_nsec = 0}, {.tv_sec = 1700000000, .tv_nsec = 0}};
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    (void)!::lchown(it->path().c_str(), uid, gid);
    ::utimensat(AT_FDCWD, it->path().c_str(), times, AT_SYMLINK_NOFOLLOW);
  }
  (void)!::lchown(root.c_str(), uid, gid);
  ::chmod(root.c_str(), 0755);
  return site;
}

}  // namespace qv::peers
