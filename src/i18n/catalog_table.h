// The raw table behind the catalog; only catalog.cpp and the tests read it.
#pragma once

#include <array>
#include <cstddef>

namespace qv::i18n {

struct Entry {
  const char* key;
  const char* en;
  const char* ru;
};

inline constexpr size_t kEntries = 223;
extern const std::array<Entry, kEntries> kCatalog;

}  // namespace qv::i18n
