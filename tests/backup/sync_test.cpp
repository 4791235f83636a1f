// Mirroring a real site over the real sshd into a working copy, including hostile and broken cases.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "backup/listing.h"
#include "backup/runner.h"
#include "core/file.h"
#include "core/process.h"
#include "i18n/catalog.h"
#include "platform/names.h"
#include "support/fat_image.h"
#include "support/recorder.h"
#include "support/remote_site.h"
#include "support/tree.h"

namespace qv::backup {
namespace {

namespace fs = std::filesystem;
using qv::testing::FatImage;
using qv::testing::Recorder;
using qv::testing::TempDir;
using qv::testing::Tree;
using qv::testing::treeDiff;
using qv::testing::treeOf;

class SyncTest : public qv::testing::RemoteSiteTest {
 protected:
  void SetUp() override {
    RemoteSiteTest::SetUp();
    fs::remove_all(sshd_->userHome() + "/shim");
    i18n::setLang("en");
    job_.Project.Root = siteRoot_;
    job_.Dir = data_ / "work/site";
    job_.Client = connect();
  }
  void TearDown() override {
    i18n::setLang("ru");
    RemoteSiteTest::TearDown();
  }

  Runner::SyncResult sync(Recorder& rec, const Context& ctx = Context::background()) {
    Runner r(job_, rec);
    auto res = r.syncFiles(ctx);
    warnings_ = r.warnings();
    return res;
  }
  std::string local(const std::string& rel) const { return job_.Dir + "/files/" + rel; }

  // A shell script in the test user's home that stands in for a server tool.
  void shim(const std::string& name, const std::string& body) {
    const std::string dir = sshd_->userHome() + "/shim";
    fs::create_directories(dir);
    const std::string path = dir + "/" + name;
    ASSERT_TRUE(writeFileAtomic(path, "#!/bin/sh\n" + body + "\n", 0755));
    ASSERT_TRUE(sshd_->setUserPath(dir + ":/usr/bin:/bin"));
    job_.Client = connect();  // the environment is read at login
  }

  // A server with gzip alone on a slow link: the stream is slow enough to be cut in the middle.
  void slowStream() {
    shim("zstd", "exit 1");
    shim("pigz", "exit 1");
    job_.LinkRate = 1e6;
  }

  Job job_;
  int warnings_ = 0;
};

TEST_F(SyncTest, MirrorsTheSiteThenOnlyWhatChanged) {
  const auto site = makeSite();
  Recorder rec;
  auto first = sync(rec);
  ASSERT_TRUE(first.result) << first.result.error().text() << "\n" << rec.dump();
  EXPECT_EQ(first.files, static_cast<int64_t>(site.files.size()));
  EXPECT_EQ(first.changed, first.files);
  EXPECT_EQ(warnings_, 0) << rec.dump();
  // On this disk every name is kept byte for byte (case twins, device names, control characters,
  // a name that is not UTF-8): the copy is the site's tree, and nothing says otherwise.
  const Tree server = treeOf(siteRoot_);
  EXPECT_EQ(treeOf(job_.Dir + "/files"), server) << treeDiff(treeOf(job_.Dir + "/files"), server);
  EXPECT_EQ(server.files.size(), site.files.size());
  for (const auto& l : rec.lines()) EXPECT_EQ(l.find("is stored in the copy as"), std::string::npos) << l;
  // A name with a line feed never breaks a log line.
  for (const auto& line : rec.lines()) EXPECT_EQ(line.find_first_of("\r\n"), std::string::npos) << line;
  EXPECT_TRUE(rec.has("info Symbolic links: 3"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(local(site.link))));
  for (const auto& l : site.outLinks) EXPECT_FALSE(fs::exists(fs::symlink_status(local(l)))) << l;
  const std::string manifest = *readFile(job_.Dir + "/manifest.tsv");
  EXPECT_NE(manifest.find("l\t777\t1700000000\t9\t\"current-link\"\t\"index.php\"\t\n"), std::string::npos);
  EXPECT_NE(manifest.find("\"line\\nfeed.txt\"\t\"\"\t\n"), std::string::npos);
  EXPECT_NE(manifest.find("\"aux.txt\"\t\"\"\t\n"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(local("data/d0/f0.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1700000000);

  Recorder again;
  auto second = sync(again);
  ASSERT_TRUE(second.result);
  EXPECT_EQ(second.changed, 0);
  EXPECT_EQ(second.downloaded, 0);
  EXPECT_TRUE(again.has("ok No files changed"));

  // One change, one removal, one exclusion.
  ASSERT_TRUE(writeFileAtomic(siteRoot_ + "/data/d1/f1.bin", "changed", 0644));
  fs::remove(siteRoot_ + "/data/d2/f2.bin");
  job_.Project.Excludes = std::vector<std::string>{"*.log"};
  Recorder third;
  auto res = sync(third);
  ASSERT_TRUE(res.result);
  EXPECT_EQ(res.changed, 1);
  EXPECT_EQ(res.downloaded, 7);
  EXPECT_EQ(*readFile(local("data/d1/f1.bin")), "changed");
  EXPECT_FALSE(fs::exists(local("data/d2/f2.bin")));
  EXPECT_FALSE(fs::exists(local("data/d0/f0.log")));
  EXPECT_TRUE(third.has("info Removed from the working copy: "));
}

// A working copy that an earlier release made with Windows names on this disk moves over by
// itself: the real names are fetched, the renamed files go, and the log says so once. Two files
// of the same size and time swap places in it ("a:b" was kept as "a_b", the server's own "a_b" as
// "a_b~2"): the previous manifest, not size and time, tells that "a_b" held another file.
TEST_F(SyncTest, ACopyWithWindowsNamesMovesOverToTheServersNames) {
  makeSite("DB_NAME=x\n", 20);
  ASSERT_TRUE(writeFileAtomic(siteRoot_ + "/a:b", "colon", 0644));
  ASSERT_TRUE(writeFileAtomic(siteRoot_ + "/a_b", "under", 0644));
  fs::create_directories(siteRoot_ + "/con");
  ASSERT_TRUE(writeFileAtomic(siteRoot_ + "/con/inside.txt", "in a device-named folder", 0644));
  const timespec t[2] = {{.tv_sec = 1700000000, .tv_nsec = 0}, {.tv_sec = 1700000000, .tv_nsec = 0}};
  for (const char* p : {"/a:b", "/a_b", "/con/inside.txt", "/con"}) ::utimensat(AT_FDCWD, (siteRoot_ + p).c_str(), t, 0);

  // The copy as the earlier release left it: every name through the Windows rules.
  Listing entries;
  for (auto it = fs::recursive_directory_iterator(siteRoot_); it != fs::recursive_directory_iterator(); ++it) {
    const auto st = it->symlink_status();
    if (fs::is_symlink(st)) continue;
    Entry e;
    e.Type = fs::is_directory(st) ? 'd' : 'f';
    e.Size = fs::is_directory(st) ? 0 : static_cast<int64_t>(it->file_size());
    e.MTime = 1700000000;
    e.Mode = "644";
    e.Path = fs::relative(it->path(), siteRoot_).string();
    entries.add(e);
  }
  const auto oldNames = assignLocal(entries, true, true);
  ASSERT_GE(oldNames.size(), 8u);
  long renamedBefore = 0;
  for (size_t i = 0; i < entries.size(); ++i) {
    const std::string name(entries.local(i));
    renamedBefore += name != entries.path(i) ? 1 : 0;
    if (entries[i].type == 'd') {
      fs::create_directories(local(name));
      continue;
    }
    fs::create_directories(fs::path(local(name)).parent_path());
    ASSERT_TRUE(writeFileAtomic(local(name), *readFile(siteRoot_ + "/" + std::string(entries.path(i))), 0644));
    ::utimensat(AT_FDCWD, local(name).c_str(), t, 0);
  }
  ASSERT_TRUE(writeManifest(job_.Dir + "/manifest.tsv", entries));
  ASSERT_EQ(*readFile(local("a_b")), "colon");
  ASSERT_TRUE(fs::exists(local("_con/inside.txt")));

  Recorder rec;
  auto res = sync(rec);
  ASSERT_TRUE(res.result) << res.result.error().text() << "\n" << rec.dump();
  EXPECT_EQ(warnings_, 0) << rec.dump();
  const Tree server = treeOf(siteRoot_);
  EXPECT_EQ(treeOf(job_.Dir + "/files"), server) << treeDiff(treeOf(job_.Dir + "/files"), server);
  EXPECT_EQ(*readFile(local("a_b")), "under");
  int told = 0;
  for (const auto& l : rec.lines()) told += l.starts_with("info The disk that holds the working copy stores the server's names as they are: ") ? 1 : 0;
  EXPECT_EQ(told, 1) << rec.dump();
  // Every item stored under another name before (a renamed folder's items too) is counted.
  EXPECT_TRUE(rec.has("info The disk that holds the working copy stores the server's names as they are: " +
                      std::to_string(renamedBefore) + " items"))
      << rec.dump();
  EXPECT_TRUE(rec.has("info Removed from the working copy: ")) << rec.dump();
  EXPECT_FALSE(rec.has("info Removed from the working copy: 0"));
  EXPECT_EQ(readFile(job_.Dir + "/manifest.tsv")->find("~2"), std::string::npos);

  Recorder again;
  auto second = sync(again);
  ASSERT_TRUE(second.result);
  EXPECT_EQ(second.changed, 0) << again.dump();
  EXPECT_FALSE(again.has("info The disk that holds the working copy"));
}

// On a disk made for Windows (FAT or exFAT here) the names are changed as that disk needs, the
// log gives the reason for each, manifest.tsv keeps the server's names, and a second run finds
// nothing to do.
TEST_F(SyncTest, ADiskForWindowsGetsNamesItCanStore) {
  TempDir where;
  FatImage disk(where.path());
  if (!disk.mounted()) GTEST_SKIP() << "no FAT or exFAT disk can be mounted here: " << disk.error();
  const auto rules = platform::nameRulesFor(disk.path());
  EXPECT_TRUE(rules.windowsNames && rules.foldCase) << rules.fileSystem;
  const auto site = makeSite("DB_NAME=x\n", 20);
  job_.Dir = disk.path() + "/site";
  Recorder rec;
  auto res = sync(rec);
  ASSERT_TRUE(res.result) << res.result.error().text() << "\n" << rec.dump();
  EXPECT_EQ(warnings_, 0) << disk.type() << "\n" << rec.dump();
  const std::map<std::string, std::string> localName = {
      {"index.php", "index.php~2"}, {"aux.txt", "_aux.txt"}, {"tab\there.txt", "tab_here.txt"},
      {"line\nfeed.txt", "line_feed.txt"}, {"<img src=x onerror=alert(1)>.php", "_img src=x onerror=alert(1)_.php"},
      {"a*.php", "a_.php"}, {"odd/caf\xe9.txt", "odd/caf_.txt"}};
  for (const auto& rel : site.files) {
    auto it = localName.find(rel);
    auto got = readFile(local(it == localName.end() ? rel : it->second));
    ASSERT_TRUE(got) << rel;
    EXPECT_EQ(*got, *readFile(siteRoot_ + "/" + rel)) << rel;
  }
  EXPECT_TRUE(rec.has("info \"aux.txt\" is stored in the copy as \"_aux.txt\": the disk that holds the working copy "
                      "cannot store this name"))
      << rec.dump();
  EXPECT_TRUE(rec.has("info \"index.php\" is stored in the copy as \"index.php~2\": the disk that holds the working "
                      "copy does not tell letter case apart"))
      << rec.dump();
  const std::string manifest = *readFile(job_.Dir + "/manifest.tsv");
  EXPECT_NE(manifest.find("\"aux.txt\"\t\"\"\t\"_aux.txt\"\n"), std::string::npos) << manifest;

  Recorder again;
  auto second = sync(again);
  ASSERT_TRUE(second.result);
  EXPECT_EQ(second.changed, 0) << again.dump();
  EXPECT_EQ(second.removed, 0);
}

TEST_F(SyncTest, TimesWithinTwoSecondsCountAsUnchanged) {
  makeSite("DB_NAME=x\n", 12);
  Recorder rec;
  ASSERT_TRUE(sync(rec).result);
  const timespec two[2] = {{.tv_sec = 1700000002, .tv_nsec = 0}, {.tv_sec = 1700000002, .tv_nsec = 0}};
  const timespec three[2] = {{.tv_sec = 1700000003, .tv_nsec = 0}, {.tv_sec = 1700000003, .tv_nsec = 0}};
  ::utimensat(AT_FDCWD, local("index.php").c_str(), two, 0);
  ::utimensat(AT_FDCWD, local("Index.php").c_str(), three, 0);
  Recorder again;
  auto res = sync(again);
  ASSERT_TRUE(res.result);
  EXPECT_EQ(res.changed, 1);  // only the one 3 seconds off
}

// The stream's compression follows the server's tools: without zstd and pigz on its PATH the
// mirror comes through gzip, with zstd through zstd, and with the link measured through whatever
// its speed calls for. Each way the copy is the site.
TEST_F(SyncTest, TheStreamUsesTheCompressorsTheServerHas) {
  makeSite("DB_NAME=x\n", 40);
  // Big enough for the link to be measured at all.
  ASSERT_TRUE(writeFileAtomic(siteRoot_ + "/big.bin", std::string(17 << 20, 'z'), 0644));
  const Tree server = treeOf(siteRoot_);
  const std::string bin = sshd_->userHome() + "/shim/path";
  const std::string used = sshd_->userHome() + "/used";
  auto reset = [&] {
    fs::remove_all(job_.Dir + "/files");
    fs::remove(job_.Dir + "/manifest.tsv");
    fs::remove(used);
  };
  // A PATH with every program of the system's but zstd and pigz; gzip notes its use.
  fs::remove_all(bin);
  fs::create_directories(bin);
  for (const char* dir : {"/bin", "/usr/bin"}) {
    for (const auto& e : fs::directory_iterator(dir)) {
      const std::string name = e.path().filename();
      if (name == "zstd" || name == "pigz" || name == "gzip" || fs::exists(bin + "/" + name)) continue;
      fs::create_symlink(e.path(), bin + "/" + name);
    }
  }
  ASSERT_TRUE(writeFileAtomic(bin + "/gzip", "#!/bin/sh\ntouch '" + used + "'\nexec /bin/gzip \"$@\"\n", 0755));
  ASSERT_TRUE(sshd_->setUserPath(bin));
  job_.Client = connect();
  job_.LinkRate = 12.5e6;
  {
    Recorder rec;
    auto res = sync(rec);
    ASSERT_TRUE(res.result) << res.result.error().text() << "\n" << rec.dump();
    EXPECT_TRUE(rec.has("info Transfer compression: gzip -1 ")) << rec.dump();
    EXPECT_TRUE(fs::exists(used));
    EXPECT_EQ(treeOf(job_.Dir + "/files"), server) << treeDiff(treeOf(job_.Dir + "/files"), server);
  }
  if (lookPath("zstd").empty()) GTEST_SKIP() << "zstd is not installed here";
  reset();
  shim("zstd", "touch '" + used + "'\nexec " + lookPath("zstd") + " \"$@\"");
  {
    Recorder rec;
    auto res = sync(rec);
    ASSERT_TRUE(res.result) << res.result.error().text() << "\n" << rec.dump();
    EXPECT_TRUE(rec.has("info Transfer compression: zstd -3 ")) << rec.dump();
    EXPECT_TRUE(fs::exists(used));
    EXPECT_EQ(treeOf(job_.Dir + "/files"), server) << treeDiff(treeOf(job_.Dir + "/files"), server);
  }
  reset();
  job_.LinkRate = 0;  // measured
  Recorder rec;
  auto res = sync(rec);
  ASSERT_TRUE(res.result) << res.result.error().text() << "\n" << rec.dump();
  // What this loopback measures depends on the machine's load; the choice for each speed is the
  // table's. Here the link was measured and said so once.
  int said = 0;
  for (const auto& l : rec.lines()) said += l.find("the link carries about") != std::string::npos ? 1 : 0;
  EXPECT_EQ(said, 1) << rec.dump();
  EXPECT_EQ(treeOf(job_.Dir + "/files"), server) << treeDiff(treeOf(job_.Dir + "/files"), server);
}

TEST_F(SyncTest, HostileListingWritesNothingOutsideTheCopy) {
  makeSite("DB_NAME=x\n", 12);
  // A server that lists names climbing out of the site folder and packs such names too.
  shim("find", "printf 'f\\0005\\0001700000000\\000644\\000\\000../escape.txt\\0'\n"
               "printf 'f\\0005\\0001700000000\\000644\\000\\000/etc/escape.txt\\0'\n"
               "printf 'f\\0005\\0001700000000\\000644\\000\\000ok.txt\\0'\n"
               "printf 'f\\0005\\0001700000000\\000644\\000\\000a/../../escape.txt\\0'");
  fs::create_directories(siteRoot_ + "/evil");
  ASSERT_TRUE(writeFileAtomic(siteRoot_ + "/evil/ok.txt", "fine!", 0644));
  ASSERT_TRUE(writeFileAtomic(siteRoot_ + "/escape.txt", "owned", 0644));
  shim("tar", "cat >/dev/null; cd evil && exec /bin/tar -czf - -P ./ok.txt ../escape.txt");
  Recorder rec;
  auto res = sync(rec);
  ASSERT_TRUE(res.result) << res.result.error().text();
  EXPECT_EQ(*readFile(local("ok.txt")), "fine!");
  EXPECT_EQ(res.files, 1);
  EXPECT_EQ(warnings_, 3) << rec.dump();
  EXPECT_TRUE(rec.has("warn The server listed an unsafe name, skipped: \"../escape.txt\""));
  for (const auto& p : {data_ / "work/site/escape.txt", data_ / "work/escape.txt", std::string("/etc/escape.txt")}) {
    EXPECT_FALSE(fs::exists(p)) << p;
  }
}

TEST_F(SyncTest, ASymbolicLinkInTheCopyCannotRedirectAWrite) {
  makeSite("DB_NAME=x\n", 12);
  // Someone replaced a folder of the copy with a link to elsewhere.
  fs::create_directories(job_.Dir + "/files");
  const std::string elsewhere = data_ / "elsewhere";
  fs::create_directories(elsewhere);
  fs::create_symlink(elsewhere, local("wp-content"));
  Recorder rec;
  auto res = sync(rec);
  ASSERT_TRUE(res.result) << res.result.error().text();
  EXPECT_TRUE(fs::is_empty(elsewhere));
  // The link was not the server's, so it went; a real folder took its place.
  EXPECT_FALSE(fs::is_symlink(local("wp-content")));
  EXPECT_EQ(*readFile(local("wp-content/themes/Тема/style.css")),
            *readFile(siteRoot_ + "/wp-content/themes/Тема/style.css"));
}

// A chain of folders nested hundreds deep, made by nothing more than mkdir: the server's find
// stops at paths too long for this computer, a find that does not is met by the same limit here,
// and the listing's byte budget stops one that goes on for too long. Memory stays small.
TEST_F(SyncTest, DeepFolderChainIsSkippedWithOneWarning) {
  makeSite("DB_NAME=x\n", 12);
  const std::string name(200, 'd');
  // 700 levels: the deepest path is 140 KB, and a find that lists everything prints 49 MB.
  ASSERT_NO_FATAL_FAILURE(makeDeepChain("deep", 700, name.size(), {2, 699}));
  struct RemoveChain {
    std::string dir;
    ~RemoveChain() { removeTree(dir); }
  } chain{siteRoot_ + "/deep"};
  const std::string mid = "deep/" + name + "/" + name + "/" + name + "/here.txt";

  auto peakMiB = [] {
    rusage ru{};
    ::getrusage(RUSAGE_SELF, &ru);
    return ru.ru_maxrss / 1024;
  };
  for (const bool lying : {false, true}) {
    SCOPED_TRACE(lying ? "a find that lists every path" : "the server's find");
    if (lying) shim("find", "exec /usr/bin/find . -mindepth 1 -printf '%y\\0%s\\0%T@\\0%m\\0%l\\0%P\\0'");
    const long before = peakMiB();
    Recorder rec;
    auto res = sync(rec);
    ASSERT_TRUE(res.result) << res.result.error().text() << "\n" << rec.dump();
    EXPECT_LT(peakMiB() - before, 64) << "MiB more at the peak";
    EXPECT_EQ(*readFile(local(mid)), "deep");
    EXPECT_EQ(*readFile(local("index.php")), *readFile(siteRoot_ + "/index.php"));
    const auto lines = rec.lines();
    const std::string warning = "warn Paths too long for this computer (over 4096 bytes with the copy's folder), skipped: ";
    EXPECT_EQ(std::ranges::count_if(lines, [&](const std::string& l) { return l.starts_with(warning); }), 1) << rec.dump();
    EXPECT_NE(rec.dump().find(" (the first: \"deep/" + name.substr(0, 75) + "…\")."), std::string::npos) << rec.dump();
    EXPECT_EQ(warnings_, 1) << rec.dump();
  }

  // With too small a budget the listing stops, naming the way out, and the copy stays.
  job_.ListBudget = 1 << 20;
  Recorder rec;
  auto res = sync(rec);
  ASSERT_FALSE(res.result);
  EXPECT_TRUE(res.result.error().text().starts_with("the list of the site folder on the server grew past 1.0 MB")) << res.result.error().text();
  EXPECT_NE(res.result.error().text().find("exclude the folders"), std::string::npos);
  EXPECT_EQ(*readFile(local(mid)), "deep");
}

// Sizes, times and modes out of range: one warning naming the items, which are fetched at every
// run, and a manifest whose rows no mode can forge.
TEST_F(SyncTest, ImpossibleDetailsAreAWarningAndTheFilesAreFetched) {
  makeSite("DB_NAME=x\n", 12);
  shim("find", "printf 'f\\000-1\\0001700000000\\000644\\000\\000index.php\\0'\n"
               "printf 'f\\00099999999999999999999\\0001700000000\\000644\\000\\000Index.php\\0'\n"
               "printf 'f\\0005\\000-99999999999999.5\\000644\\000\\000aux.txt\\0'\n"
               "printf 'f\\0005\\0001700000000\\0006\\n4\\t4\\000\\000a*.php\\0'");
  for (int run = 0; run < 2; ++run) {
    Recorder rec;
    auto res = sync(rec);
    ASSERT_TRUE(res.result) << res.result.error().text() << "\n" << rec.dump();
    EXPECT_EQ(res.changed, 4) << rec.dump();
    EXPECT_EQ(res.size, 5 + 5);
    EXPECT_TRUE(rec.has("warn The server gave impossible details (size, time or permissions) for 4 items, so they "
                        "are downloaded at every run: \"Index.php\", \"a*.php\", \"aux.txt\", \"index.php\""))
        << rec.dump();
    EXPECT_EQ(*readFile(local("index.php")), *readFile(siteRoot_ + "/index.php"));
  }
  const std::string manifest = *readFile(job_.Dir + "/manifest.tsv");
  EXPECT_EQ(std::ranges::count(manifest, '\n'), 5) << manifest;
  EXPECT_NE(manifest.find("f\t\t1700000000\t5\t\"a*.php\"\t\"\"\t\n"), std::string::npos) << manifest;
}

TEST_F(SyncTest, UnreadableFolderKeepsDeletedFilesThisTime) {
  makeSite("DB_NAME=x\n", 40);
  Recorder rec;
  ASSERT_TRUE(sync(rec).result);
  ASSERT_TRUE(fs::remove(siteRoot_ + "/data/d1/f1.bin"));
  ::chmod((siteRoot_ + "/data/d2").c_str(), 0);
  Recorder again;
  auto res = sync(again);
  ASSERT_TRUE(res.result) << again.dump();
  EXPECT_TRUE(again.has("warn No access: find: ")) << again.dump();
  EXPECT_TRUE(again.has("warn Some folders are not accessible"));
  EXPECT_TRUE(fs::exists(local("data/d1/f1.bin")));
}

TEST_F(SyncTest, BrokenServersAndEmptyFolders) {
  const auto site = makeSite("DB_NAME=x\n", 12);
  {
    // tar's status 2 is a failed transfer, not a warning.
    shim("tar", "cat >/dev/null; echo 'tar: fatal: out of memory' >&2; exit 2");
    Recorder rec;
    auto res = sync(rec);
    ASSERT_FALSE(res.result);
    EXPECT_EQ(res.result.error().text(), "tar: fatal: out of memory");
    fs::remove_all(sshd_->userHome() + "/shim");
  }
  job_.Client = connect();
  {
    Recorder rec;
    job_.Project.Root = siteRoot_ + "/nope";
    auto res = sync(rec);
    ASSERT_FALSE(res.result);
    EXPECT_EQ(res.result.error().text(), "folder " + siteRoot_ + "/nope was not found on the server or is not accessible");
    job_.Project.Root = siteRoot_;
  }
  {
    Recorder rec;
    ASSERT_TRUE(sync(rec).result);
    for (const auto& rel : site.files) fs::remove(siteRoot_ + "/" + rel);
    Recorder empty;
    auto res = sync(empty);
    ASSERT_FALSE(res.result);
    EXPECT_EQ(res.result.error().text(), "the folder on the server is empty, but the copy has " +
                                             std::to_string(site.files.size()) +
                                             " files. Check the path — leaving the copy untouched");
    EXPECT_TRUE(fs::exists(local("Index.php")));
  }
  {
    shim("find", "echo \"find: unknown predicate \\`-printf'\" >&2; exit 1");
    Recorder rec;
    auto res = sync(rec);
    ASSERT_FALSE(res.result);
    EXPECT_EQ(res.result.error().text(), "the server needs GNU find (standard on Linux)");
  }
}

TEST_F(SyncTest, FileThatVanishesBeforeTheTransferIsReported) {
  makeSite("DB_NAME=x\n", 12);
  shim("find", "/usr/bin/find \"$@\"; rc=$?; rm -f " + siteRoot_ + "/aux.txt " + siteRoot_ + "/line*feed.txt; exit $rc");
  Recorder rec;
  auto res = sync(rec);
  ASSERT_TRUE(res.result) << res.result.error().text() << "\n" << rec.dump();
  EXPECT_TRUE(rec.has("warn Files not downloaded: 2 (no access or deleted during the copy): \"aux.txt\", \"line\\nfeed.txt\""))
      << rec.dump();
  for (const auto& line : rec.lines()) EXPECT_EQ(line.find('\n'), std::string::npos) << line;
  EXPECT_FALSE(fs::exists(local("_aux.txt")));
}

TEST_F(SyncTest, CutConnectionLeavesNoPartialFileAndTheNextRunCompletes) {
  makeSite("DB_NAME=x\n", 12);
  // A big file that cannot arrive in one go.
  const std::string big = peers::noise(48 * 1024 * 1024);
  ASSERT_TRUE(writeFileAtomic(siteRoot_ + "/zz-big.bin", big, 0644));
  slowStream();
  Recorder rec;
  auto client = job_.Client;
  rec.onProgress = [client](const Progress& p) {
    if (p.Phase == "files" && p.Done > 0) client->close();
  };
  auto res = sync(rec);
  ASSERT_FALSE(res.result);
  if (fs::exists(local("zz-big.bin"))) {
    EXPECT_EQ(*readFile(local("zz-big.bin")), big);
  }
  for (auto& e : fs::recursive_directory_iterator(job_.Dir)) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".~qvtmp-")) << e.path();
  }
  EXPECT_FALSE(fs::exists(job_.Dir + "/manifest.tsv"));

  job_.Client = connect();
  Recorder again;
  auto next = sync(again);
  ASSERT_TRUE(next.result) << again.dump();
  EXPECT_EQ(*readFile(local("zz-big.bin")), big);
}

TEST_F(SyncTest, CancelDuringTheTransfer) {
  makeSite("DB_NAME=x\n", 12);
  ASSERT_TRUE(writeFileAtomic(siteRoot_ + "/zz-big.bin", peers::noise(64 * 1024 * 1024), 0644));
  slowStream();
  Context ctx = Context::background().withCancel();
  Recorder rec;
  rec.onProgress = [&](const Progress& p) {
    if (p.Phase == "files" && p.Done > 0) ctx.cancel();
  };
  auto res = sync(rec, ctx);
  ASSERT_FALSE(res.result);
  EXPECT_TRUE(is(res.result.error(), ErrCanceled));
  if (fs::exists(local("zz-big.bin"))) {
    EXPECT_EQ(fs::file_size(local("zz-big.bin")), 64u * 1024 * 1024);
  }
}

}  // namespace
}  // namespace qv::backup
