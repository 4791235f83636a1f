// What backup tests against the real sshd share: the server, a trusted connection as the test
// user with the app key, and a fresh site folder in that user's home.
#pragma once

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include <filesystem>
#include <memory>

#include <gtest/gtest.h>

#include "core/random.h"
#include "peers/sample_site.h"
#include "peers/sshd.h"
#include "sshx/dial.h"
#include "sshx/known_hosts.h"
#include "support/sshd_suite.h"
#include "support/temp_dir.h"

namespace qv::testing {

class RemoteSiteTest : public SshdSuite {
 protected:
  void SetUp() override {
    SshdSuite::SetUp();
    if (HasFatalFailure()) return;
    auto key = sshx::LoadOrCreateAppKey(data_.path());
    auto hk = sshx::HostKeys::NewHostKeys(data_ / "known_hosts");
    ASSERT_TRUE(key && hk);
    key_ = *key;
    hk_ = *hk;
    ASSERT_TRUE(sshd_->authorize(key_.publicLine));
    auto first = sshx::Dial(Context::background(), *hk_, target());
    ASSERT_FALSE(first);
    const auto* hke = as<sshx::HostKeyError>(first.error());
    ASSERT_NE(hke, nullptr);
    ASSERT_TRUE(hk_->Trust(target().addr(), hke->Fingerprint));
    siteRoot_ = sshd_->userHome() + "/site-" + hexLower(*randomBytes(4));
  }

  void TearDown() override {
    std::error_code ec;
    std::filesystem::permissions(siteRoot_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
    for (auto& e : std::filesystem::recursive_directory_iterator(siteRoot_, ec)) {
      if (e.is_directory(ec)) {
        std::filesystem::permissions(e.path(), std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
      }
    }
    std::filesystem::remove_all(siteRoot_, ec);
    if (ec) removeTree(siteRoot_);
  }

  sshx::Target target() const {
    return sshx::Target{.Host = sshd_->host(),
                        .Port = sshd_->port(),
                        .User = peers::Sshd::kUser,
                        .Auth = {sshx::AuthMethod{.kind = sshx::AuthMethod::Kind::PublicKey, .key = key_.signer, .password = ""}}};
  }
  std::shared_ptr<sshx::Client> connect() {
    auto c = sshx::Dial(Context::background(), *hk_, target());
    EXPECT_TRUE(c) << (c ? "" : c.error().text());
    return c ? *c : nullptr;
  }
  static std::pair<uid_t, gid_t> owner() {
    passwd* pw = ::getpwnam(peers::Sshd::kUser);
    return {pw->pw_uid, pw->pw_gid};
  }
  peers::SampleSite makeSite(const std::string& envText = "DB_NAME=shop\n", int files = 300) {
    auto [uid, gid] = owner();
    auto site = peers::makeSampleSite(siteRoot_, uid, gid, envText, files);
    EXPECT_TRUE(site) << (site ? "" : site.error().text());
    return site ? *site : peers::SampleSite{};
  }

  // A chain of `levels` folders with names of `nameLength` bytes at `rel` below the site folder,
  // owned by the test user, as a site owner makes it with mkdir; `here.txt` ("deep") at the
  // levels given. Paths that long need openat: no single call could name the deepest.
  void makeDeepChain(const std::string& rel, int levels, size_t nameLength, const std::vector<int>& withFile = {}) {
    auto [uid, gid] = owner();
    const std::string top = siteRoot_ + "/" + rel;
    std::filesystem::create_directories(top);
    ASSERT_EQ(::chown(top.c_str(), uid, gid), 0);
    const std::string name(nameLength, 'd');
    int fd = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    for (int level = 0; level < levels; ++level) {
      ASSERT_EQ(::mkdirat(fd, name.c_str(), 0755), 0);
      ASSERT_EQ(::fchownat(fd, name.c_str(), uid, gid, AT_SYMLINK_NOFOLLOW), 0);
      const int next = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      ::close(fd);
      ASSERT_GE(next, 0);
      fd = next;
      if (std::find(withFile.begin(), withFile.end(), level) != withFile.end()) {
        const int f = ::openat(fd, "here.txt", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        ASSERT_EQ(::write(f, "deep", 4), 4);
        ASSERT_EQ(::fchown(f, uid, gid), 0);
        ::close(f);
      }
    }
    ::close(fd);
  }
  // Removes a folder tree of any depth (rm works through it folder by folder).
  static void removeTree(const std::string& dir) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::execl("/bin/rm", "rm", "-rf", "--", dir.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    int status = 0;
    if (pid > 0) ::waitpid(pid, &status, 0);
  }

  TempDir data_;
  sshx::AppKey key_;
  std::shared_ptr<sshx::HostKeys> hk_;
  std::string siteRoot_;
};

}  // namespace qv::testing
