// A build configured without trusted keys: it cannot update, and no request ever leaves it.
#include <gtest/gtest.h>

#include "i18n/catalog.h"
#include "peers/feed_server.h"
#include "support/temp_dir.h"
#include "update/build_info.h"
#include "update/feed_kit.h"
#include "update/updater.h"

namespace qv::update {
namespace {

TEST(NoKeys, UpdatesAreDisabledAndNothingIsFetched) {
  ASSERT_TRUE(build::keys().empty());
  ASSERT_TRUE(TrustedKeys().empty());

  testing::TempDir dir;
  const std::string feed = json::dump(testing::feedJson("9.0.0", "stable"));
  testing::publish(dir.path(), "stable", feed, testing::SigningKey::build());
  peers::FeedServer server(dir.path());

  // Whatever the sources say, with no keys no provider is made.
  auto made = makeProviders({server.url(), server.url() + "/other"}, TrustedKeys(), nullptr, nullptr);
  EXPECT_TRUE(made.List.empty());
  ASSERT_EQ(made.Rejected.size(), 2u);
  EXPECT_EQ(made.Rejected[0].text(), "update: no trusted keys");

  Updater u("0.6.0", made.List);
  EXPECT_FALSE(u.supported());
  for (const auto& r : {u.check(Context::background()).error(),
                        u.downloadAndInstall(Context::background()).error()}) {
    const auto* key = as<i18n::MessageKey>(r);
    ASSERT_NE(key, nullptr) << r.text();
    EXPECT_EQ(key->key, "upd.disabled");
  }
  EXPECT_TRUE(server.requests().empty());
}

}  // namespace
}  // namespace qv::update
