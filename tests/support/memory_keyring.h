// A credential store in memory that can be told to refuse reads, writes or removals, as a
// locked or stalled Secret Service does.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "secret/secret.h"

namespace qv::testing {

class MemoryKeyring final : public secret::Keyring {
 public:
  Result<std::optional<std::string>> lookup(const std::string& key) override {
    if (refuseReads) return fail(Error("keyring: the service is not running"));
    auto it = items.find(key);
    if (it == items.end()) return std::optional<std::string>();
    return std::optional<std::string>(it->second);
  }
  Result<void> store(const std::string& key, const std::string& value) override {
    if (refuseWrites) return fail(Error("keyring: the collection is locked"));
    items[key] = value;
    return ok();
  }
  Result<void> remove(const std::string& key) override {
    if (refuseRemovals && items.contains(key)) return fail(Error("keyring: the collection is locked"));
    items.erase(key);
    return ok();
  }

  std::map<std::string, std::string> items;
  bool refuseReads = false, refuseWrites = false, refuseRemovals = false;
};

}  // namespace qv::testing
