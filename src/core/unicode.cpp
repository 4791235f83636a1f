/*
 * Decodes, encodes, classifies and trims UTF-8 text with utf8proc. Whole-string functions walk the
 * bytes through next(), which always moves forward, and the case conversions write each result
 * back with append(). Bad input therefore never stops them: each undecodable byte counts as
 * U+FFFD. validUtf8 is the one function here that reports it instead.
 */
#include "core/unicode.h"

#include <utf8proc.h>

namespace qv::unicode {
namespace {

// Decodes one code point at s[i]; advances i. Bad bytes give U+FFFD and advance by one.
char32_t next(std::string_view s, size_t& i) {
  // i must be below s.size(); the callers' loops ensure it.
  utf8proc_int32_t cp = 0;
  auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                            static_cast<utf8proc_ssize_t>(s.size() - i), &cp);
  if (n <= 0) {
    ++i;
    return 0xFFFD;
  }
  i += static_cast<size_t>(n);
  return static_cast<char32_t>(cp);
}

}  // namespace

std::vector<char32_t> codePoints(std::string_view s) {
  std::vector<char32_t> out;
  // A code point takes at least one byte, so the byte count is an upper bound and the vector does
  // not grow.
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) out.push_back(next(s, i));
  return out;
}

void append(std::string& out, char32_t cp) {
  utf8proc_uint8_t buf[4];
  auto n = utf8proc_encode_char(static_cast<utf8proc_int32_t>(cp), buf);
  // A value that utf8proc cannot encode, such as one above U+10FFFF, is written as U+FFFD.
  if (n == 0) n = utf8proc_encode_char(0xFFFD, buf);
  out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
}

std::string fromCodePoints(const std::vector<char32_t>& cps) {
  std::string out;
  out.reserve(cps.size());
  for (char32_t cp : cps) append(out, cp);
  return out;
}

bool validUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    // Does not use next(), whose U+FFFD for a bad byte would look the same as a real U+FFFD in the
    // text.
    utf8proc_int32_t cp = 0;
    auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                              static_cast<utf8proc_ssize_t>(s.size() - i), &cp);
    if (n <= 0) return false;
    i += static_cast<size_t>(n);
  }
  return true;
}

bool isLetter(char32_t cp) {
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(cp))) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
      return true;
    default:
      return false;
  }
}

bool isNumber(char32_t cp) {
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(cp))) {
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO:
      return true;
    default:
      return false;
  }
}

bool isSpace(char32_t cp) {
  switch (cp) {
    case U'\t': case U'\n': case U'\v': case U'\f': case U'\r': case U' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F:
    case 0x205F: case 0x3000:
      return true;
    default:
      // U+2000 to U+200A are the fixed-width spaces; the zero-width space U+200B is not included.
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

char32_t toLower(char32_t cp) {
  return static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(cp)));
}

char32_t toUpper(char32_t cp) {
  return static_cast<char32_t>(utf8proc_toupper(static_cast<utf8proc_int32_t>(cp)));
}

std::string toLower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  // Maps one code point to one, yet the byte length can change: a bad byte comes out as the three
  // bytes of U+FFFD.
  for (size_t i = 0; i < s.size();) append(out, toLower(next(s, i)));
  return out;
}

std::string toUpper(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) append(out, toUpper(next(s, i)));
  return out;
}

std::string trimSpace(std::string_view s) {
  // Only positions are tracked and the original bytes are copied, so bad bytes inside the result
  // stay unchanged. They also end the trimming, as U+FFFD is not a space.
  size_t begin = 0;
  while (begin < s.size()) {
    size_t i = begin;
    if (!isSpace(next(s, i))) break;
    begin = i;
  }
  // Goes forward to the end, moving end past each character that is not a space: "  a b " gives
  // begin 2 and end 5, hence "a b". Text of spaces alone gives an empty string.
  size_t end = begin;
  for (size_t i = begin; i < s.size();) {
    if (!isSpace(next(s, i))) end = i;
  }
  return std::string(s.substr(begin, end - begin));
}

}  // namespace qv::unicode
