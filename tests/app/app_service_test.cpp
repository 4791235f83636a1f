/*
 * Runs the application service on a temporary data folder, with a lambda standing in for the
 * folder opener, and checks the reported info, a refused and an accepted language switch, and the
 * path handed to the opener.
 */
#include "app/app_service.h"

#include <gtest/gtest.h>

#include "app/version.h"
#include "core/file.h"
#include "i18n/catalog.h"
#include "support/temp_dir.h"

namespace qv::app {
namespace {

TEST(AppService, InfoAndLanguageSwitch) {
  qv::testing::TempDir dir;
  auto st = *store::Store::Open(dir.path());
  std::string opened;
  AppService svc(dir.path(), KeyInfo{"ssh-ed25519 AAAA quorvel", dir / "keys/id_ed25519"}, st,
                 [&](const std::string& p) -> Result<void> {
                   opened = p;
                   return ok();
                 });

  AppInfo info = svc.Info();
  EXPECT_EQ(info.Version, "0.6.0");
  EXPECT_EQ(info.DataDir, dir.path());
  EXPECT_EQ(info.PublicKey, "ssh-ed25519 AAAA quorvel");
  EXPECT_EQ(info.KeyPath, dir / "keys/id_ed25519");
#if defined(__linux__) && defined(__x86_64__)
  EXPECT_EQ(info.OS, "linux/amd64");
#endif
  // Empty until a language is chosen, even though the catalog already answers "ru".
  EXPECT_EQ(info.Language, "");

  // An unknown code changes nothing, in memory or on disk.
  auto bad = svc.SetLanguage("de");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "unsupported language: de");
  EXPECT_EQ(i18n::Lang(), "ru");
  // This also requires that opening the store and calling Info create no config.json.
  EXPECT_FALSE(readFile(dir / "config.json"));

  ASSERT_TRUE(svc.SetLanguage("en"));
  EXPECT_EQ(i18n::Lang(), "en");
  EXPECT_EQ(svc.Info().Language, "en");
  // A second store opened on the same folder shows that the choice reached the disk, not just st's
  // memory.
  EXPECT_EQ((*store::Store::Open(dir.path()))->Settings().Language, "en");
  // The catalog language outlives svc, so it is put back for tests that run later in this process.
  i18n::setLang("ru");

  ASSERT_TRUE(svc.OpenDataDir());
  EXPECT_EQ(opened, dir.path());
}

}  // namespace
}  // namespace qv::app
