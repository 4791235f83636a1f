// A test suite that shares one real sshd (tests/peers/sshd.h) among its tests.
#pragma once

#include <gtest/gtest.h>

#include "peers/sshd.h"

namespace qv::testing {

class SshdSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto d = peers::Sshd::start();
    ASSERT_TRUE(d) << d.error().text();
    sshd_ = d->release();
  }
  static void TearDownTestSuite() {
    delete sshd_;
    sshd_ = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(sshd_, nullptr) << "the test sshd did not start";
    sshd_->resetUser();
  }

  static inline peers::Sshd* sshd_ = nullptr;
};

}  // namespace qv::testing
