#include <cctype>
#include <filesystem>
#include <string_view>

#include "core/context.h"
#include "core/process.h"
#include "core/strings.h"
#include "platform/open.h"

namespace qv::platform {

namespace {

Result<void> xdgOpen(const std::string& what) {
  const std::string opener = lookPath("xdg-open");
  if (opener.empty()) return fail(Error("xdg-open not found in PATH"));
  Command cmd{{opener, what}, currentEnvironment(), {}};
  auto r = runProcess(Context::background(), cmd, {});
  if (!r) return fail(r.error());
  if (r->Code != 0 || r->Signal != 0) return fail(Error::wrap("xdg-open: " + exitError(*r).text(), exitError(*r)));
  return ok();
}

}  // namespace

bool isWebAddress(std::string_view url) {
  auto lower = [](std::string_view s, std::string_view prefix) {
    return asciiLower(s.substr(0, prefix.size())) == prefix;
  };
  std::string_view rest;
  if (lower(url, "https://")) {
    rest = url.substr(8);
  } else if (lower(url, "http://")) {
    rest = url.substr(7);
  } else {
    return false;
  }
  if (rest.empty() || rest[0] == '/') return false;  // a host must follow
  for (unsigned char c : url) {
    if (c <= 0x20 || c == 0x7f) return false;  // no blanks or control characters
  }
  return true;
}

Result<void> openURL(const std::string& url) {
  if (!isWebAddress(url)) return fail(Error("not a web address: " + url));
  return xdgOpen(url);
}

Result<void> openFolder(const std::string& path) {
  std::error_code ec;
  const std::filesystem::path abs = std::filesystem::absolute(path, ec);
  // is_directory follows a link to a folder, which the file manager then shows as well.
  if (ec || !std::filesystem::is_directory(abs, ec)) {
    return fail(Error("not a folder: " + path));
  }
  // An absolute path never starts with "-", so it cannot be read as an option.
  return xdgOpen(abs.string());
}

}  // namespace qv::platform
