#include <filesystem>

#include "core/context.h"
#include "core/process.h"
#include "platform/open.h"

namespace qv::platform {

Result<void> openFolder(const std::string& path) {
  std::error_code ec;
  const std::filesystem::path abs = std::filesystem::absolute(path, ec);
  // is_directory follows a link to a folder, which the file manager then shows as well.
  if (ec || !std::filesystem::is_directory(abs, ec)) {
    return fail(Error("not a folder: " + path));
  }
  const std::string opener = lookPath("xdg-open");
  if (opener.empty()) return fail(Error("xdg-open not found in PATH"));
  // An absolute path never starts with "-", so it cannot be read as an option.
  Command cmd{{opener, abs.string()}, currentEnvironment(), {}};
  auto r = runProcess(Context::background(), cmd, {});
  if (!r) return fail(r.error());
  if (r->Code != 0 || r->Signal != 0) return fail(Error::wrap("xdg-open: " + exitError(*r).text(), exitError(*r)));
  return ok();
}

}  // namespace qv::platform
