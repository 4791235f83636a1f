// The catalog key an error was made from, for assertions; other errors show their text in brackets.
#pragma once

#include <string>

#include "core/error.h"
#include "i18n/catalog.h"

namespace qv::testing {

inline std::string keyOf(const Error& e) {
  const auto* k = as<i18n::MessageKey>(e);
  return k ? k->key : "(" + e.text() + ")";
}

}  // namespace qv::testing
