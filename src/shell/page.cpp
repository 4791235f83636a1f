/*
 * Finds the page's files in a generated table by request path, tells the page's own URIs from
 * foreign ones and builds its Content-Security-Policy.
 */
#include "shell/page.h"

namespace qv::shell {

// Filled in by the generated page_assets.cpp.
extern const Asset kPageAssets[];
extern const size_t kPageAssetCount;

std::span<const Asset> pageAssets() { return {kPageAssets, kPageAssetCount}; }

const Asset* findAsset(std::string_view path) {
  // Cut first, so that "/?x=1" becomes "/" and then "/index.html".
  if (auto cut = path.find_first_of("?#"); cut != std::string_view::npos) path = path.substr(0, cut);
  if (path.empty() || path == "/") path = "/index.html";
  for (const Asset& a : pageAssets()) {
    if (a.path == path) return &a;
  }
  return nullptr;
}

bool isOwnPageURI(std::string_view u) {
  return u == "qv://app" || u.starts_with("qv://app/") || u.starts_with("qv://app?") || u.starts_with("qv://app#");
}

std::string contentSecurityPolicy(std::string_view connect) {
  std::string csp =
      "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; font-src 'self'; "
      "connect-src 'self'";
  if (!connect.empty()) {
    csp += ' ';
    csp += connect;
  }
  csp += "; base-uri 'none'; form-action 'none'; frame-ancestors 'none'; object-src 'none'";
  return csp;
}

}  // namespace qv::shell
