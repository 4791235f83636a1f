// What backup tests against the real sshd share: the server, a trusted connection as the test
// user with the app key, and a fresh site folder in that user's home.
#pragma once

#include <pwd.h>
#include <unistd.h>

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

  TempDir data_;
  sshx::AppKey key_;
  std::shared_ptr<sshx::HostKeys> hk_;
  std::string siteRoot_;
};

}  // namespace qv::testing
