// The message catalog: every text the backend shows, logs or sends, in Russian and English.
#pragma once

#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/printf.h"

namespace qv::i18n {

// The catalog key that a catalog error was made from (found with as<MessageKey>).
struct MessageKey {
  std::string key;
};

// Language codes the catalog has, the default first.
inline constexpr std::string_view kDefaultLanguage = "ru";
bool isLanguage(std::string_view code);
std::vector<std::string> languages();

// The current language; only start-up and the language switch set it.
std::string Lang();
// Makes `code` current when it is a catalog language; returns whether it did.
bool setLang(std::string_view code);

// The raw text of `key` in the current language, else English, else Russian, else the key.
std::string Format(std::string_view key);

// The raw text of `key` in the language `code` (a catalog language), whatever is current.
std::string FormatIn(std::string_view code, std::string_view key);

// With no values the raw text ("%%" stays two characters); with values, formatted.
std::string T(std::string_view key, std::initializer_list<Arg> values = {});
// An error with the formatted text; the value given for %w stays reachable as its cause.
Error Errorf(std::string_view key, std::initializer_list<Arg> values = {});

}  // namespace qv::i18n
