// Finding sites on a server: the script's output, and the real thing against the test sshd.
#include "backup/discover.h"

#include <sys/stat.h>

#include <chrono>
#include <filesystem>

#include <gtest/gtest.h>

#include "core/file.h"
#include "support/remote_site.h"

namespace qv::backup {
namespace {

namespace fs = std::filesystem;

// The expected order is byte order of the shortened paths, not input order: '/' sorts before '~',
// so the home site moves from first to last. The repeated line for /home/shop/www/a collapses into
// one entry, a size that is no number becomes 0, and lines with too few fields or an unknown tag
// are dropped. /home/shopping/x keeps its full path because the home prefix must end at a slash.
TEST(Discovery, ParsesPathsSizesAndMarks) {
  auto sites = parseDiscovery(
      "home\t/home/shop\n"
      "site\t/home/shop/www/a\t120\t.env\t1\n"
      "site\t/var/www/html\tnot-a-number\t\t\n"
      "site\t/home/shop/www/a\t120\t.env\t1\n"
      "site\t/home/shopping/x\t1\t\t\n"
      "site\ttoo\tfew\n"
      "noise\n");
  ASSERT_EQ(sites.size(), 3u);
  EXPECT_EQ(sites[0].Path, "/home/shopping/x");
  EXPECT_EQ(sites[1].Path, "/var/www/html");
  EXPECT_EQ(sites[1].SizeKB, 0);
  EXPECT_FALSE(sites[1].WordPress);
  EXPECT_EQ(sites[2].Path, "~/www/a");
  EXPECT_EQ(sites[2].SizeKB, 120);
  EXPECT_EQ(sites[2].EnvPath, ".env");
  EXPECT_TRUE(sites[2].WordPress);

  // With / as the home, every absolute path would match the prefix, so nothing is shortened and
  // /www/a stays as it is.
  auto rootHome = parseDiscovery("home\t/\nsite\t/www/a\t1\t\t\n");
  ASSERT_EQ(rootHome.size(), 1u);
  EXPECT_EQ(rootHome[0].Path, "/www/a");
}

class DiscoverTest : public qv::testing::RemoteSiteTest {
 protected:
  void TearDown() override {
    std::error_code ec;
    // Passing ec keeps a folder that this test never made from throwing.
    for (const char* d : {"/www", "/sites", "/public_html"}) fs::remove_all(sshd_->userHome() + d, ec);
    RemoteSiteTest::TearDown();
  }
};

TEST_F(DiscoverTest, FindsSitesOnceWithTheirDatabaseLogin) {
  const std::string home = sshd_->userHome();
  auto [uid, gid] = owner();
  fs::create_directories(home + "/www/a");
  fs::create_directories(home + "/www/b");
  fs::create_directories(home + "/sites");
  ASSERT_TRUE(writeFileAtomic(home + "/www/a/.env", "DB_DATABASE=shop_db\nDB_USERNAME=shop\n", 0644));
  ASSERT_TRUE(writeFileAtomic(home + "/www/a/wp-config.php", "<?php", 0644));
  ASSERT_TRUE(writeFileAtomic(home + "/www/b/.env", "APP_NAME=blog\n", 0644));
  fs::create_symlink(home + "/www/a", home + "/sites/link-to-a");
  // lchown changes a link itself, not its target. The iterator yields only what is below /www, so
  // the next loop hands over /www, /sites and the link.
  for (auto& e : fs::recursive_directory_iterator(home + "/www")) (void)!::lchown(e.path().c_str(), uid, gid);
  for (const char* d : {"/www", "/sites", "/sites/link-to-a"}) (void)!::lchown((home + d).c_str(), uid, gid);

  auto client = connect();
  ASSERT_TRUE(client);
  auto sites = Discover(Context::background(), *client);
  ASSERT_TRUE(sites) << sites.error().text();
  std::vector<std::string> paths;
  for (const auto& s : *sites) {
    // The scan may also list sites elsewhere on the machine, so only paths under the login's home
    // are compared.
    if (s.Path.starts_with("~/")) paths.push_back(s.Path);
  }
  EXPECT_EQ(paths, (std::vector<std::string>{"~/www/a", "~/www/b"}));
  // Paths starting with '~' sort after those starting with '/', so the two home sites are the last
  // two entries.
  const Site& a = (*sites)[sites->size() - 2];
  EXPECT_EQ(a.DBName, "shop_db");
  EXPECT_EQ(a.DBUser, "shop");
  EXPECT_TRUE(a.WordPress);
  const Site& b = sites->back();
  EXPECT_EQ(b.EnvPath, ".env");
  EXPECT_EQ(b.DBName, "");
  EXPECT_EQ(b.DBUser, "");
}

// A site whose .env is a named pipe or a link to an endless device is found without its database,
// at once.
TEST_F(DiscoverTest, EnvThatIsNoPlainFileIsNotRead) {
  const std::string home = sshd_->userHome();
  auto [uid, gid] = owner();
  fs::create_directories(home + "/www/pipe");
  fs::create_directories(home + "/www/zero");
  ASSERT_EQ(::mkfifo((home + "/www/pipe/.env").c_str(), 0644), 0);
  fs::create_symlink("/dev/zero", home + "/www/zero/.env");
  for (auto& e : fs::recursive_directory_iterator(home + "/www")) (void)!::lchown(e.path().c_str(), uid, gid);
  (void)!::lchown((home + "/www").c_str(), uid, gid);

  auto client = connect();
  ASSERT_TRUE(client);
  // Opening a pipe without a writer blocks, and /dev/zero never ends. A read stuck on either would
  // run towards the 60 s timeout and break the 10 s limit.
  const auto started = std::chrono::steady_clock::now();
  auto sites = Discover(Context::background().withTimeout(std::chrono::seconds(60)), *client);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  ASSERT_TRUE(sites) << sites.error().text();
  size_t found = 0;
  for (const auto& s : *sites) {
    if (!s.Path.starts_with("~/www/")) continue;
    ++found;
    EXPECT_EQ(s.DBName, "") << s.Path;
  }
  EXPECT_EQ(found, 2u);
}

TEST_F(DiscoverTest, NothingFoundIsAnEmptyList) {
  auto client = connect();
  ASSERT_TRUE(client);
  auto sites = Discover(Context::background(), *client);
  ASSERT_TRUE(sites);
  for (const auto& s : *sites) EXPECT_FALSE(s.Path.starts_with("~/")) << s.Path;
}

}  // namespace
}  // namespace qv::backup
