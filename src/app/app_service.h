// AppService: application information, the language switch and the data folder.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "core/error.h"
#include "store/store.h"

namespace qv::app {

struct AppInfo {
  using JsonRecord = void;
  std::string Version;
  std::string DataDir;
  std::string PublicKey;
  std::string KeyPath;
  std::string OS;
  std::string Language;
};
template <class V, class R>
  requires store::RecordOf<R, AppInfo>
void visitFields(V& v, R& r) {
  v("version", r.Version);
  v("dataDir", r.DataDir);
  v("publicKey", r.PublicKey);
  v("keyPath", r.KeyPath);
  v("os", r.OS);
  v("language", r.Language);
}

// What the app key shows of itself: its public line and the path of its private file.
struct KeyInfo {
  std::string publicLine;
  std::string path;
};

class AppService {
 public:
  // `openFolder` asks the desktop shell to show a folder in the file manager.
  AppService(std::string dataDir, KeyInfo key, std::shared_ptr<store::Store> st,
             std::function<Result<void>(const std::string&)> openFolder = {});

  AppInfo Info() const;
  // "ru" or "en" becomes current at once and is then saved; anything else changes nothing.
  Result<void> SetLanguage(const std::string& code);
  Result<void> OpenDataDir();

 private:
  std::string dataDir_;
  KeyInfo key_;
  std::shared_ptr<store::Store> st_;
  std::function<Result<void>(const std::string&)> openFolder_;
};

}  // namespace qv::app
