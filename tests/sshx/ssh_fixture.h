// Tests of the SSH layer against one real sshd shared by the suite: the app key, a known_hosts
// file of the test's own, and dialling as the test user.
#pragma once

#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "peers/sshd.h"
#include "sshx/dial.h"
#include "sshx/keys.h"
#include "sshx/known_hosts.h"
#include "support/sshd_suite.h"
#include "support/temp_dir.h"

namespace qv::sshx {

class SshTest : public qv::testing::SshdSuite {
 protected:
  void SetUp() override {
    SshdSuite::SetUp();
    if (HasFatalFailure()) return;
    auto k = LoadOrCreateAppKey(dir_.path());
    ASSERT_TRUE(k);
    key_ = *k;
    auto hk = HostKeys::NewHostKeys(dir_ / "known_hosts");
    ASSERT_TRUE(hk);
    hk_ = *hk;
  }

  Target target(std::vector<AuthMethod> auth) const {
    return Target{.Host = sshd_->host(), .Port = sshd_->port(), .User = peers::Sshd::kUser, .Auth = std::move(auth)};
  }
  Target keyTarget() const { return target({AuthMethod{.kind = AuthMethod::Kind::PublicKey, .key = key_.signer, .password = ""}}); }

  // Trusts the server's current key the way the user does: dial, see it pending, confirm.
  void trustServer() {
    auto first = Dial(Context::background(), *hk_, keyTarget());
    ASSERT_FALSE(first);
    const HostKeyError* hke = as<HostKeyError>(first.error());
    ASSERT_NE(hke, nullptr) << first.error().text();
    ASSERT_TRUE(hk_->Trust(keyTarget().addr(), hke->Fingerprint));
  }

  std::shared_ptr<Client> connect() {
    auto c = Dial(Context::background(), *hk_, keyTarget());
    EXPECT_TRUE(c) << (c ? "" : c.error().text());
    return c ? *c : nullptr;
  }

  // Trusted and logged in with the app key.
  std::shared_ptr<Client> ready() {
    trustServer();
    EXPECT_TRUE(sshd_->authorize(key_.publicLine));
    return connect();
  }

  qv::testing::TempDir dir_;
  AppKey key_;
  std::shared_ptr<HostKeys> hk_;
};

}  // namespace qv::sshx
