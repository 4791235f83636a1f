// What closing the window does with and without a notification-area host, and which outcomes
// become desktop notifications with which text, in both languages.
#include "app/desktop_rules.h"

#include <gtest/gtest.h>

#include "i18n/catalog.h"

namespace qv::app {
namespace {

// Across the four combinations, a true first argument closes the window whatever the second says.
// With a false one, the second argument picks between Hide and Minimize.
TEST(DesktopRules, ClosingNeverLeavesTheProgramInvisible) {
  EXPECT_EQ(closeAction(false, true), CloseAction::Hide);
  EXPECT_EQ(closeAction(false, false), CloseAction::Minimize);
  EXPECT_EQ(closeAction(true, true), CloseAction::Close);
  EXPECT_EQ(closeAction(true, false), CloseAction::Close);
  // A hidden window where no icon shows comes back; anything else stays as it is.
  EXPECT_TRUE(mustShowMinimized(false, false));
  // Only false with false asks for the window to be shown minimized. The other three combinations
  // must all answer false.
  EXPECT_FALSE(mustShowMinimized(false, true));
  EXPECT_FALSE(mustShowMinimized(true, false));
  EXPECT_FALSE(mustShowMinimized(true, true));
}

// Each row feeds one outcome through desktopNotice and checks only whether a notice comes back.
// The texts are checked in the next test.
TEST(DesktopRules, WhichOutcomesAreAnnounced) {
  using K = Outcome::Kind;
  struct Case {
    K kind;
    const char* status;
    // The first three are inputs and announced is the expected answer. For example, an "ok" backup
    // with true, false, true is announced, and turning any one of those three round silences it.
    bool scheduled, attended, successesOn, announced;
  };
  const Case cases[] = {
      // Failures and warnings while nobody looks, whoever started them.
      {K::Backup, "error", false, false, false, true},
      {K::Backup, "warning", true, false, false, true},
      {K::Check, "error", false, false, false, true},
      {K::Copy, "error", false, false, false, true},
      // …but not over the focused window: the page shows them.
      {K::Backup, "error", true, true, true, false},
      {K::Copy, "error", false, true, false, false},
      // Successes: scheduled backups only, and only with the switch on.
      {K::Backup, "ok", true, false, false, false},
      {K::Backup, "ok", true, false, true, true},
      {K::Backup, "ok", false, false, true, false},
      {K::Backup, "ok", true, true, true, false},
      {K::Check, "ok", false, false, true, false},
      {K::Copy, "ok", false, false, true, false},
      // Cancelled or unknown: never.
      {K::Backup, "canceled", true, false, true, false},
      {K::Backup, "", true, false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.status) + (c.scheduled ? " scheduled" : " manual") + (c.attended ? " attended" : "") +
                 " kind " + std::to_string(int(c.kind)));
    // Every row starts as a backup and then has its kind overwritten, so rows of different kinds
    // differ only in kind, status and the flags. The empty text and the count of 0 play no part in
    // what is tested here.
    Outcome o = Outcome::backup("p", "n", c.status, "", 0, c.scheduled);
    o.kind = c.kind;
    const auto n = desktopNotice(o, c.attended, c.successesOn);
    EXPECT_EQ(n.has_value(), c.announced);
  }
}

TEST(DesktopRules, TextsInBothLanguages) {
  struct Case {
    const char* lang;
    Outcome o;
    const char* title;
    const char* body;
    const char* project;
  };
  // All outcomes are built here, before the loop picks a language, so the wording can only come
  // from desktopNotice itself. In the first two rows the body keeps just the part of the error
  // before the line break.
  const Case cases[] = {
      {"en", Outcome::backup("a1", "Shop", "error", "ssh: refused\nmore"),
       "Backup of \"Shop\" failed", "ssh: refused", "a1"},
      {"ru", Outcome::backup("a1", "Shop", "error", "ssh: отказ\nещё"),
       "Бэкап «Shop» не удался", "ssh: отказ", "a1"},
      {"en", Outcome::backup("a2", "Blog", "warning", "", 3),
       "Backup of \"Blog\" finished with warnings: 3", "", "a2"},
      {"ru", Outcome::backup("a2", "Blog", "warning", "", 3),
       "Бэкап «Blog» готов, предупреждений: 3", "", "a2"},
      {"en", Outcome::backup("a3", "Wiki", "ok", "", 0, true),
       "Backup of \"Wiki\" is complete", "", "a3"},
      {"ru", Outcome::backup("a3", "Wiki", "ok", "", 0, true),
       "Бэкап «Wiki» готов", "", "a3"},
      {"en", Outcome::check("error", "pack 1f2e is damaged"),
       "The archive check found a problem", "pack 1f2e is damaged", ""},
      {"ru", Outcome::check("warning", "pack 1f2e is damaged"),
       "Проверка архива нашла проблему", "pack 1f2e is damaged", ""},
      {"en", Outcome::copy("usb", "error", "the folder is missing"),
       "The archive copy \"usb\" was not updated", "the folder is missing", ""},
      {"ru", Outcome::copy("usb", "error", "the folder is missing"),
       "Копия архива «usb» не обновилась", "the folder is missing", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.lang) + " " + c.title);
    ASSERT_TRUE(i18n::setLang(c.lang));
    // Nobody is looking and successes are switched on, so every row must give a notice. The "ok"
    // rows also need their scheduled flag, the last argument of Outcome::backup.
    const auto n = desktopNotice(c.o, false, true);
    ASSERT_TRUE(n);
    EXPECT_EQ(n->title, c.title);
    EXPECT_EQ(n->body, c.body);
    // Only backups carry a project. For check and copy outcomes the expected ID is empty.
    EXPECT_EQ(n->projectID, c.project);
  }
  // The language is shared by the whole process, so the last row's Russian must not carry over
  // into later tests.
  ASSERT_TRUE(i18n::setLang("en"));
}

TEST(DesktopRules, FirstLineIsOneBoundedLineOfText) {
  struct Case {
    std::string text;
    // The limit counts characters and includes the ellipsis: "abcdef" fits into 6 unchanged, while
    // "abcdefg" becomes five letters and "…".
    size_t max;
    std::string want;
  };
  // Leading blank lines are skipped and both ends are trimmed. Control characters turn into
  // spaces, so \x01 followed by a space leaves two, and the trailing \x7f is trimmed away. In the
  // last row the first 8 characters are "word" and four spaces, which go before the ellipsis is
  // added.
  const Case cases[] = {
      {"", 200, ""},
      {" \n\r\n\t \n  error: x  \nsecond", 200, "error: x"},
      {"a\r\nb", 200, "a"},
      {"tab\there\x01 bell\x7f", 200, "tab here  bell"},
      {"abcdef", 6, "abcdef"},
      {"abcdefg", 6, "abcde…"},
      {"абвгдеж", 4, "абв…"},       // characters, not bytes
      {"ok \xff\xfe end", 200, "ok \uFFFD\uFFFD end"},  // invalid bytes replaced
      {"word    spaced  out", 9, "word…"},  // no blanks before the ellipsis
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(firstLine(c.text, c.max), c.want);
  }
  // A long project name is cut too.
  const auto n = desktopNotice(Outcome::backup("p", std::string(300, 'x'), "error"), false, false);
  ASSERT_TRUE(n);
  // size() counts bytes, and the name alone has 300, so the title can only pass if the name was
  // shortened.
  EXPECT_LT(n->title.size(), 200u);
}

}  // namespace
}  // namespace qv::app
