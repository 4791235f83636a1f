// Which addresses go to the system's browser: web addresses only, never a file or a program.
#include "platform/open.h"

#include <gtest/gtest.h>

namespace qv::platform {
namespace {

TEST(OpenURL, OnlyWebAddresses) {
  const std::pair<const char*, bool> cases[] = {
      {"https://quorvel.app", true},
      {"http://127.0.0.1:8080/x?y=1#z", true},
      {"HTTPS://Example.com/", true},
      {"file:///etc/passwd", false},
      {"/usr/bin/xterm", false},
      {"--help", false},
      {"javascript:alert(1)", false},
      {"https://", false},
      {"https:///etc/passwd", false},
      {"https://a b", false},
      {"https://a\nb", false},
      {"ftp://example.com", false},
      {"", false},
  };
  for (const auto& [url, web] : cases) EXPECT_EQ(isWebAddress(url), web) << url;
  EXPECT_FALSE(openURL("file:///etc/passwd"));
}

}  // namespace
}  // namespace qv::platform
