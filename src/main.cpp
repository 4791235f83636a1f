// Program entry: decides the process's role, resolves the data folder, opens the
// configuration and applies the saved language before anything else starts.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "app/version.h"
#include "core/log.h"
#include "i18n/catalog.h"
#include "sshx/keys.h"
#include "sshx/known_hosts.h"
#include "store/store.h"

namespace {

struct Options {
  bool hidden = false;
  bool quit = false;
};

Options parseArgs(const std::vector<std::string_view>& args) {
  Options o;
  for (auto a : args) {
    if (a == "--hidden") o.hidden = true;
    if (a == "--quit") o.quit = true;
  }
  return o;
}

[[noreturn]] void fatal(const qv::Error& err) {
  qv::logLine(err.text());
  std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string_view> args(argv + 1, argv + argc);

  if (args.size() >= 2 && args[0] == "sftp-proxy") {
    qv::logLine("sftp-proxy: not available in this build");
    return 1;
  }
  const Options opts = parseArgs(args);

  auto dir = qv::store::DefaultDir();
  if (!dir) fatal(dir.error());
  auto st = qv::store::Store::Open(*dir);
  if (!st) fatal(st.error());
  if (const auto lang = (*st)->Settings().Language; qv::i18n::isLanguage(lang)) {
    qv::i18n::setLang(lang);
  }

  auto key = qv::sshx::LoadOrCreateAppKey(*dir);
  if (!key) fatal(key.error());
  auto hostKeys = qv::sshx::HostKeys::NewHostKeys(*dir + "/known_hosts");
  if (!hostKeys) fatal(hostKeys.error());

  if (opts.quit) return 0;  // no running instance to ask yet

  std::printf("Quorvel %s: data folder %s is ready; the desktop window is not part of this build yet.\n",
              qv::app::kVersion, dir->c_str());
  return 0;
}
