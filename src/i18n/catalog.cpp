/*
 * Looks up message texts by key in the current language and fills in values. T and Errorf get the
 * raw text from Format, which goes through formatFor to an index over kCatalog, and hand it to
 * formatArgs. An unknown key comes back as its own text.
 */
#include "i18n/catalog.h"

#include <atomic>
#include <unordered_map>

#include "i18n/catalog_table.h"

namespace qv::i18n {
namespace {

enum Column { kRu = 0, kEn = 1 };

struct Tables {
  std::unordered_map<std::string_view, const Entry*> byKey;
  Tables() {
    // The index points into kCatalog without copying; if a key occurred twice, emplace would keep
    // the first entry.
    for (const Entry& e : kCatalog) byKey.emplace(e.key, &e);
  }
};

const Tables& tables() {
  // Built on the first lookup; C++ makes this initialisation happen once even when threads race.
  static const Tables t;
  return t;
}

// Atomic, so a language switch can happen while other threads look up texts.
std::atomic<int> current{kRu};

}  // namespace

bool isLanguage(std::string_view code) { return code == "ru" || code == "en"; }

std::vector<std::string> languages() { return {"ru", "en"}; }

std::string Lang() { return current.load() == kEn ? "en" : "ru"; }

bool setLang(std::string_view code) {
  if (!isLanguage(code)) return false;
  current.store(code == "en" ? kEn : kRu);
  return true;
}

namespace {

std::string formatFor(int column, std::string_view key) {
  const auto& t = tables();
  auto it = t.byKey.find(key);
  if (it == t.byKey.end()) return std::string(key);
  const Entry& e = *it->second;
  // Every entry has both texts; the fallback order still covers an empty one.
  const char* first = column == kEn ? e.en : e.ru;
  if (*first) return first;
  if (*e.en) return e.en;
  if (*e.ru) return e.ru;
  return std::string(key);
}

}  // namespace

std::string Format(std::string_view key) { return formatFor(current.load(), key); }

std::string FormatIn(std::string_view code, std::string_view key) {
  // Any code other than "en" selects Russian.
  return formatFor(code == "en" ? kEn : kRu, key);
}

std::string T(std::string_view key, std::initializer_list<Arg> values) {
  if (values.size() == 0) return Format(key);
  return formatArgs(Format(key), std::span<const Arg>(values.begin(), values.size())).text;
}

Error Errorf(std::string_view key, std::initializer_list<Arg> values) {
  Formatted f = formatArgs(Format(key), std::span<const Arg>(values.begin(), values.size()));
  // The text stays in the language current at this moment; the stored key still identifies the
  // message after a switch.
  return Error::withPayload(std::move(f.text), MessageKey{std::string(key)}, std::move(f.wrapped));
}

}  // namespace qv::i18n
