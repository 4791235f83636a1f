/*
 * Reports the application's facts and carries out the language switch and the opening of the data
 * folder, with the language read from the shared store at each call and the rest of its state
 * fixed at construction.
 */
#include "app/app_service.h"

#include <fmt/format.h>

#include "i18n/catalog.h"
#include "platform/folders.h"
#include "update/build_info.h"

namespace qv::app {

AppService::AppService(std::string dataDir, KeyInfo key, std::shared_ptr<store::Store> st,
                       std::function<Result<void>(const std::string&)> openFolder)
    : dataDir_(std::move(dataDir)),
      key_(std::move(key)),
      st_(std::move(st)),
      openFolder_(std::move(openFolder)) {}

AppInfo AppService::Info() const {
  const store::Settings s = st_->Settings();
  return AppInfo{.Version = std::string(update::build::version()),
                 .DataDir = dataDir_,
                 .PublicKey = key_.publicLine,
                 .KeyPath = key_.path,
                 .OS = platform::osArch(),
                 .Language = s.Language};
}

// setLang doubles as the check, so an unknown code never reaches the store. If saving fails, the
// error is returned but the new language stays current.
Result<void> AppService::SetLanguage(const std::string& code) {
  // This text is never translated: it names a code the catalog does not have.
  if (!i18n::setLang(code)) return fail(Error(fmt::format("unsupported language: {}", code)));
  return st_->SetLanguage(code);
}

Result<void> AppService::OpenDataDir() {
  // The opener is empty by default, and calling an empty std::function would throw, so that case
  // becomes an ordinary error.
  if (!openFolder_) return fail(i18n::Errorf("shell.noDesktop"));
  return openFolder_(dataDir_);
}

}  // namespace qv::app
