// Unicode helpers over utf8proc. Invalid UTF-8 bytes decode as U+FFFD, one per byte.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qv::unicode {

std::vector<char32_t> codePoints(std::string_view s);
std::string fromCodePoints(const std::vector<char32_t>& cps);
void append(std::string& out, char32_t cp);

bool validUtf8(std::string_view s);
bool isLetter(char32_t cp);  // general category L*
bool isNumber(char32_t cp);  // general category N*
bool isSpace(char32_t cp);   // the White_Space property
char32_t toLower(char32_t cp);
char32_t toUpper(char32_t cp);
std::string toLower(std::string_view s);
std::string toUpper(std::string_view s);

// Leading and trailing white space removed.
std::string trimSpace(std::string_view s);

}  // namespace qv::unicode
