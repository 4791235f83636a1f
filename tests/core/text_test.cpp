// Unicode helpers, printf-style formatting and quoting.
#include <gtest/gtest.h>

#include "core/printf.h"
#include "core/unicode.h"

namespace qv {
namespace {

TEST(Unicode, ClassesAndCaseCoverMoreThanAscii) {
  EXPECT_TRUE(unicode::isLetter(U'Ж'));
  EXPECT_TRUE(unicode::isLetter(U'é'));
  EXPECT_FALSE(unicode::isLetter(U'5'));
  EXPECT_TRUE(unicode::isNumber(U'٣'));  // Arabic-Indic three
  EXPECT_TRUE(unicode::isNumber(U'½'));
  EXPECT_FALSE(unicode::isNumber(U'-'));
  EXPECT_EQ(unicode::toLower("Мой САЙТ Ä"), "мой сайт ä");
  EXPECT_EQ(unicode::toUpper("con.ö"), "CON.Ö");
  // The no-break space and the em space at the ends go like ASCII blanks, while the ideographic
  // space between the words stays.
  EXPECT_EQ(unicode::trimSpace("\u00a0 \t site\u3000x \n\u2003"), "site\u3000x");
  EXPECT_EQ(unicode::trimSpace(" \t "), "");
}

TEST(Unicode, InvalidBytesBecomeReplacementCharacters) {
  EXPECT_FALSE(unicode::validUtf8("a\xff"));
  EXPECT_TRUE(unicode::validUtf8("привет"));
  // The bad byte becomes one code point of its own and decoding resumes right after it, so these
  // four bytes give three code points.
  auto cps = unicode::codePoints("a\xffж");
  ASSERT_EQ(cps.size(), 3u);
  EXPECT_EQ(cps[1], 0xFFFDu);
  // The way back writes U+FFFD, not the original byte, so invalid input does not round-trip.
  EXPECT_EQ(unicode::fromCodePoints(cps), "a\uFFFDж");
}

TEST(Printf, FormatsEveryVerb) {
  struct Case {
    const char* format;
    std::vector<Arg> args;
    std::string want;
  };
  const Error cause("disk full");
  // A mismatch between format and arguments is reported inside the text: a wrong type, a missing
  // argument and a surplus one each leave their own %! marker.
  for (const Case& c : std::vector<Case>{
           {"%d files, %s", {12, "3 MB"}, "12 files, 3 MB"},
           {"%v / %v", {"a", 5}, "a / 5"},
           {"%d%%", {10}, "10%"},
           {"save: %w", {cause}, "save: disk full"},
           {"bad %q", {"7\"h\t\x01ж"}, "bad \"7\\\"h\\t\\x01ж\""},
           {"%d", {"x"}, "%!d(string=x)"},
           {"%s and %s", {"one"}, "one and %!s(MISSING)"},
           {"%s", {"a", 2}, "a%!(EXTRA int=2)"},
       }) {
    EXPECT_EQ(formatArgs(c.format, c.args).text, c.want) << c.format;
  }
  // Both verbs can print an error, but %w also keeps it in wrapped, where the cause stays
  // available; %v leaves wrapped empty.
  auto f = formatArgs("x: %w", std::vector<Arg>{cause});
  ASSERT_TRUE(f.wrapped.has_value());
  EXPECT_EQ(f.wrapped->text(), "disk full");
  EXPECT_FALSE(formatArgs("x: %v", std::vector<Arg>{cause}).wrapped.has_value());
}

}  // namespace
}  // namespace qv
