/*
 * Checks how errors keep their identity and payload while being wrapped. Each wrap adds a text and
 * a cause, and is() and as() search along that chain, while text() and cause() look at the
 * outermost error only. Result carries either a value or such an error.
 */
#include "core/error.h"

#include <gtest/gtest.h>

namespace qv {
namespace {

const ErrorId ErrA{"a failed"};
const ErrorId ErrB{"b failed"};

struct ExitInfo {
  int code;
};

TEST(Error, IdentityIsFoundThroughWrapping) {
  Error base(ErrA);
  EXPECT_EQ(base.text(), "a failed");
  EXPECT_TRUE(is(base, ErrA));
  EXPECT_FALSE(is(base, ErrB));

  Error wrapped = Error::wrap("outer: a failed", Error::wrap("middle", base));
  EXPECT_EQ(wrapped.text(), "outer: a failed");
  EXPECT_TRUE(is(wrapped, ErrA));
  EXPECT_FALSE(is(wrapped, ErrB));
  ASSERT_TRUE(wrapped.cause().has_value());
  // One step down only: the cause is the middle error, not base.
  EXPECT_EQ(wrapped.cause()->text(), "middle");

  // Two identities with the same text stay apart: identity is the declaration, not the text.
  const ErrorId sameText{"a failed"};
  EXPECT_FALSE(is(base, sameText));
}

TEST(Error, PayloadIsFoundThroughWrapping) {
  Error typed = Error::withPayload("exit status 3", ExitInfo{3});
  Error outer = Error::wrap("dump: exit status 3", typed);
  const ExitInfo* info = as<ExitInfo>(outer);
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->code, 3);
  // Lookup goes by the payload's own type, so the int inside ExitInfo does not match.
  EXPECT_EQ(as<int>(outer), nullptr);
  EXPECT_EQ(as<ExitInfo>(Error("plain")), nullptr);
}

TEST(Error, ResultCarriesValueOrError) {
  auto f = [](bool good) -> Result<int> {
    if (good) return 7;
    return fail(ErrB);
  };
  EXPECT_EQ(f(true).value(), 7);
  ASSERT_FALSE(f(false).has_value());
  EXPECT_TRUE(is(f(false).error(), ErrB));
}

}  // namespace
}  // namespace qv
