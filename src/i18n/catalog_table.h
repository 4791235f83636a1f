// The raw table behind the catalog; only catalog.cpp and the tests read it.
#pragma once

#include <cstddef>
#include <span>

namespace qv::i18n {

struct Entry {
  const char* key;
  const char* en;
  const char* ru;
};

// Every entry; its size follows the table.
extern const std::span<const Entry> kCatalog;

}  // namespace qv::i18n
