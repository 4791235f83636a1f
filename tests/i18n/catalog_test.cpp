/*
 * Checks the bilingual text table directly and then through the lookup calls built on it. The
 * table is walked row by row for duplicate keys, empty texts and placeholders that differ between
 * the languages, and the collected keys are then looked up in both. The current language is shared
 * state that setLang changes, so a test sets it before comparing texts, and the fixture puts
 * Russian back afterwards.
 */
#include "i18n/catalog.h"

#include <set>

#include <gtest/gtest.h>

#include "i18n/catalog_table.h"

namespace qv::i18n {
namespace {

// The placeholders of a text, in order ("%%" is not one).
std::string placeholders(std::string_view text) {
  std::string out;
  for (size_t i = 0; i + 1 < text.size(); ++i) {
    if (text[i] != '%') continue;
    if (text[i + 1] != '%') out += text[i + 1];
    // Steps over the character after the percent sign, so "%%d" yields nothing instead of "d", and
    // "%s: %d" yields "sd".
    ++i;
  }
  return out;
}

class Catalog : public ::testing::Test {
 protected:
  // Runs even when an ASSERT ends the test early, so a language switch does not leak into the next
  // test.
  ~Catalog() override { setLang("ru"); }
};

TEST_F(Catalog, BothLanguagesHaveEveryKeyWithTheSamePlaceholders) {
  std::set<std::string> keys;
  for (const Entry& e : kCatalog) {
    EXPECT_TRUE(keys.insert(e.key).second) << "duplicate key " << e.key;
    EXPECT_NE(std::string(e.en), "") << e.key;
    EXPECT_NE(std::string(e.ru), "") << e.key;
    EXPECT_EQ(placeholders(e.en), placeholders(e.ru)) << e.key;
    // Flags and widths fail here too: "%5d" gives '5', which is not in the set.
    for (char v : placeholders(e.en)) EXPECT_NE(std::string("sdvw").find(v), std::string::npos) << e.key;
    // Names that English puts in double quotes are in guillemets in Russian.
    if (std::string_view(e.en).find('"') != std::string_view::npos &&
        std::string_view(e.key).rfind("db.valueUnsupported", 0) != 0) {
      EXPECT_NE(std::string_view(e.ru).find("«"), std::string_view::npos) << e.key;
    }
  }
  // Each language's lookup sees the same key set.
  for (const char* lang : {"ru", "en"}) {
    ASSERT_TRUE(setLang(lang));
    // A missing key comes back as itself, so a text that differs from its key proves the lookup
    // found it.
    for (const std::string& k : keys) EXPECT_NE(Format(k), k) << lang << " " << k;
  }
}

TEST_F(Catalog, LookupAndFormatting) {
  EXPECT_EQ(T("no.such.key"), "no.such.key");
  EXPECT_EQ(T("no.such.key", {1}), "no.such.key%!(EXTRA int=1)");

  ASSERT_TRUE(setLang("en"));
  EXPECT_EQ(Lang(), "en");
  // Without arguments the text is returned unformatted and keeps "%%"; with arguments it becomes a
  // single "%".
  EXPECT_EQ(T("archive.checkOK"),
            "The archive is fine: structure checked, %d%% of the data read and verified");
  EXPECT_EQ(T("archive.checkOK", {10}),
            "The archive is fine: structure checked, 10% of the data read and verified");
  EXPECT_EQ(T("run.canceled"), "Backup canceled");
  EXPECT_EQ(T("unit.bytes"), "B,KB,MB,GB,TB");

  ASSERT_TRUE(setLang("ru"));
  EXPECT_EQ(T("run.canceled"), "Бэкап отменён");
  EXPECT_EQ(T("store.serverInUse", {"Блог"}),
            "сервер используется в проекте «Блог» — сначала удалите или перенесите проект");

  // A refused language leaves the current one in place, and the match is case-sensitive.
  EXPECT_FALSE(setLang("de"));
  EXPECT_FALSE(setLang("EN"));
  EXPECT_EQ(Lang(), "ru");
}

TEST_F(Catalog, ErrorfWrapsTheCauseAndRemembersItsKey) {
  ASSERT_TRUE(setLang("en"));
  const ErrorId errDisk{"disk full"};
  // The last argument is both printed in the text and kept as the cause that is() finds.
  Error err = Errorf("store.corrupt", {"/d/config.json", Error(errDisk)});
  EXPECT_EQ(err.text(), "the settings file is corrupted (/d/config.json): disk full");
  EXPECT_TRUE(is(err, errDisk));
  ASSERT_NE(as<MessageKey>(err), nullptr);
  EXPECT_EQ(as<MessageKey>(err)->key, "store.corrupt");
  // Texts are made in the language current when the error is made.
  ASSERT_TRUE(setLang("ru"));
  EXPECT_EQ(err.text(), "the settings file is corrupted (/d/config.json): disk full");
  EXPECT_EQ(Errorf("store.hostRequired").text(), "укажите адрес сервера");
}

}  // namespace
}  // namespace qv::i18n
