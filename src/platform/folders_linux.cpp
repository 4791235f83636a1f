/*
 * Finds the user's folders from environment variables, falling back to paths built on the home
 * folder. homeDir is the base of the chain: the data and configuration lookups call it only when
 * their own variable is unset or relative, while downloadsDir needs it and the configuration
 * folder before it looks at anything else. Nothing is cached or created, so a returned path may
 * not exist.
 */
#include <cstdlib>
#include <pwd.h>
#include <unistd.h>

#include <vector>

#include "platform/folders.h"

#include "core/file.h"
#include "core/strings.h"

namespace qv::platform {

Result<std::string> homeDir() {
  if (const char* h = std::getenv("HOME"); h != nullptr && *h != '\0') return std::string(h);
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when it knows no limit, hence the fallback size. An entry too big for the
  // buffer makes the lookup fail.
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd pw{};
  passwd* out = nullptr;
  // A user without an entry yields 0 with out left null, so both are tested. pw_dir points into
  // buf and must be copied before returning.
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &out) == 0 && out != nullptr &&
      out->pw_dir != nullptr && *out->pw_dir != '\0') {
    return std::string(out->pw_dir);
  }
  return fail(Error("$HOME is not defined"));
}

Result<std::string> appDataDir() {
  // XDG asks to ignore a relative value.
  if (const char* d = std::getenv("XDG_DATA_HOME"); d != nullptr && d[0] == '/') {
    return std::string(d);
  }
  auto home = homeDir();
  if (!home) return fail(Error("neither $XDG_DATA_HOME nor $HOME are defined"));
  return *home + "/.local/share";
}

Result<std::string> configDir() {
  // XDG asks to ignore a relative value.
  if (const char* c = std::getenv("XDG_CONFIG_HOME"); c != nullptr && c[0] == '/') return std::string(c);
  auto home = homeDir();
  if (!home) return fail(home.error());
  return *home + "/.config";
}

Result<std::string> downloadsDir() {
  auto home = homeDir();
  if (!home) return fail(home.error());
  auto configured = configDir();
  if (!configured) return fail(configured.error());
  const std::string& config = *configured;
  // Lines like XDG_DOWNLOAD_DIR="$HOME/Downloads"; only "$HOME/…" and absolute paths are valid.
  if (auto text = readFile(config + "/user-dirs.dirs")) {
    for (auto line : split(*text, '\n')) {
      constexpr std::string_view kKey = "XDG_DOWNLOAD_DIR=\"";
      if (!line.starts_with(kKey) || !line.ends_with("\"")) continue;
      std::string_view value = line.substr(kKey.size(), line.size() - kKey.size() - 1);
      // Dropping five characters keeps the slash: "$HOME/Music" becomes the home folder plus
      // "/Music".
      if (value.starts_with("$HOME/")) return *home + std::string(value.substr(5));
      if (value.starts_with("/")) return std::string(value);
    }
  }
  return *home + "/Downloads";
}

// Fixed at compile time: a 32-bit x86 build reports "linux/386" even on a 64-bit machine.
std::string osArch() {
#if defined(__x86_64__)
  const char* arch = "amd64";
#elif defined(__aarch64__)
  const char* arch = "arm64";
#elif defined(__i386__)
  const char* arch = "386";
#else
  const char* arch = "unknown";
#endif
#if defined(__linux__)
  const char* os = "linux";
#elif defined(_WIN32)
  const char* os = "windows";
#else
  const char* os = "unknown";
#endif
  return std::string(os) + "/" + arch;
}

}  // namespace qv::platform
