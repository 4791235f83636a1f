// Finding web sites on a server, for the project form to offer.
#pragma once

#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "store/records.h"
#include "sshx/client.h"

namespace qv::backup {

struct Site {
  using JsonRecord = void;
  std::string Path;  // real path; "~/…" inside the login's home
  int64_t SizeKB = 0;
  std::string EnvPath;  // ".env" when a readable dotenv file is there
  std::string DBName;
  std::string DBUser;
  bool WordPress = false;
};
template <class V, class R>
  requires store::RecordOf<R, Site>
void visitFields(V& v, R& r) {
  v("path", r.Path);
  v("sizeKb", r.SizeKB);
  v("envPath", r.EnvPath);
  v("dbName", r.DBName);
  v("dbUser", r.DBUser);
  v("wordpress", r.WordPress);
}

// The script that looks in the usual places of common hosting layouts.
extern const char* const kDiscoverScript;

// Parses the script's output into sites, sorted by path (without their database fields).
std::vector<Site> parseDiscovery(std::string_view output);

// Runs the script on the connection and reads each site's dotenv file.
Result<std::vector<Site>> Discover(const Context& ctx, sshx::Client& client);

}  // namespace qv::backup
