// The page's files, carried inside the program, and the headers they are served with.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace qv::shell {

struct Asset {
  std::string_view path;  // "/index.html", "/assets/index-1a2b3c.js"
  std::string_view contentType;
  std::string_view body;
};

std::span<const Asset> pageAssets();

// The asset for a request path; "/" and "" mean "/index.html". Query and fragment are ignored.
const Asset* findAsset(std::string_view path);

// Whether `uri` is the page carried in the program, qv://app, or a path under it; the window
// refuses to go anywhere else.
bool isOwnPageURI(std::string_view uri);

// The Content-Security-Policy of the page. `connect` names the one extra place the page may
// talk to (the loopback WebSocket), or is empty.
std::string contentSecurityPolicy(std::string_view connect);

}  // namespace qv::shell
