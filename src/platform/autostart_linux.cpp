// Start at login through the XDG autostart folder: one desktop entry,
// $XDG_CONFIG_HOME/autostart/<id>.desktop, whose Exec line starts this executable.
//
// The Exec value has two layers. Inside, the command line: every argument that needs it is put in
// double quotes with ", `, $ and \ escaped by a backslash, and % is written %% (the executable
// path is always quoted). Outside, the key file's escaping of a string value, which doubles every
// backslash. A literal backslash in a path therefore appears as four in the file.
#include "platform/autostart.h"

#include <unistd.h>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include "core/file.h"
#include "core/strings.h"
#include "core/unicode.h"
#include "i18n/catalog.h"
#include "platform/folders.h"

namespace qv::platform {
namespace {

constexpr std::string_view kGroup = "Desktop Entry";

bool hasControl(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

// Text the entry can carry: UTF-8 without control characters.
bool writable(std::string_view s) {
  return unicode::validUtf8(s) && !hasControl(s);
}

bool validId(std::string_view id) {
  if (id.empty() || id.front() == '.') return false;
  for (char c : id) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '.' || c == '-' || c == '_';
    if (!plain) return false;
  }
  return true;
}

// A locale of a localized key: "ru", "pt_BR", "sr@latin".
bool validLocale(std::string_view code) {
  if (code.empty()) return false;
  for (char c : code) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                       c == '@' || c == '.' || c == '-';
    if (!plain) return false;
  }
  return true;
}

// One argument of the Exec command line.
std::string quoteArg(std::string_view arg, bool always) {
  constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";
  const bool quote =
      always || arg.empty() || arg.find_first_of(kReserved) != std::string_view::npos;
  std::string out;
  if (quote) out += '"';
  for (char c : arg) {
    if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) out += '\\';
    out += c;
    if (c == '%') out += '%';
  }
  if (quote) out += '"';
  return out;
}

// A value of the key file's string type (control characters are refused before this).
std::string escapeValue(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\') {
      out += "\\\\";
    } else if (i == 0 && s[i] == ' ') {
      out += "\\s";  // a leading blank would be taken for the space after '='
    } else {
      out += s[i];
    }
  }
  return out;
}

// The string value that the file holds, or nothing for an invalid escape.
std::optional<std::string> unescapeValue(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\') {
      out += s[i];
      continue;
    }
    if (++i == s.size()) return std::nullopt;
    switch (s[i]) {
      case 's':
        out += ' ';
        break;
      case 'n':
        out += '\n';
        break;
      case 't':
        out += '\t';
        break;
      case 'r':
        out += '\r';
        break;
      case '\\':
        out += '\\';
        break;
      default:
        return std::nullopt;
    }
  }
  return out;
}

// The program an Exec command line starts: its first argument with quoting undone and %%
// expanded. Nothing when the line is malformed.
std::optional<std::string> execProgram(std::string_view exec) {
  std::string raw;
  size_t i = 0;
  if (!exec.empty() && exec[0] == '"') {
    for (i = 1;; ++i) {
      if (i == exec.size()) return std::nullopt;  // no closing quote
      const char c = exec[i];
      if (c == '"') break;
      if (c == '\\') {
        if (i + 1 == exec.size() ||
            std::string_view("\"`$\\").find(exec[i + 1]) == std::string_view::npos) {
          return std::nullopt;
        }
        raw += exec[++i];
        continue;
      }
      raw += c;
    }
    ++i;
    if (i < exec.size() && exec[i] != ' ' && exec[i] != '\t') return std::nullopt;
  } else {
    const size_t end = exec.find_first_of(" \t");
    raw = exec.substr(0, end);
    if (raw.find_first_of("\"'\\`$") != std::string::npos) return std::nullopt;
  }
  std::string program;
  for (size_t j = 0; j < raw.size(); ++j) {
    if (raw[j] == '%') {
      if (j + 1 == raw.size() || raw[j + 1] != '%') return std::nullopt;  // a field code
      ++j;
    }
    program += raw[j];
  }
  if (program.empty()) return std::nullopt;
  return program;
}

// The keys of the [Desktop Entry] group with their raw values (the last one of a key counts), or
// nothing when the file is not a key file with that group.
std::optional<std::map<std::string, std::string, std::less<>>> parseEntry(std::string_view text) {
  if (!unicode::validUtf8(text)) return std::nullopt;
  std::map<std::string, std::string, std::less<>> keys;
  bool inGroup = false;
  bool seenGroup = false;
  bool anyGroup = false;
  for (std::string_view line : split(text, '\n')) {
    while (!line.empty() && isAsciiSpace(line.front())) line.remove_prefix(1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line.front() == '#') continue;
    if (line.front() == '[') {
      if (line.back() != ']') return std::nullopt;
      inGroup = line.substr(1, line.size() - 2) == kGroup;
      seenGroup = seenGroup || inGroup;
      anyGroup = true;
      continue;
    }
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos || !anyGroup) return std::nullopt;
    std::string_view key = line.substr(0, eq);
    while (!key.empty() && (key.back() == ' ' || key.back() == '\t')) key.remove_suffix(1);
    std::string_view value = line.substr(eq + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
      value.remove_prefix(1);
    if (key.empty()) return std::nullopt;
    if (inGroup) keys[std::string(key)] = std::string(value);
  }
  if (!seenGroup) return std::nullopt;
  return keys;
}

// Whether the entry's text makes the desktop start `executable` at login.
bool startsAtLogin(std::string_view text, const std::string& executable) {
  auto keys = parseEntry(text);
  if (!keys) return false;
  auto value = [&](std::string_view key) -> std::optional<std::string> {
    auto it = keys->find(key);
    if (it == keys->end()) return std::string();
    auto v = unescapeValue(it->second);
    if (!v) return std::nullopt;
    return std::string(trimAscii(*v));
  };
  const auto type = value("Type");
  const auto hidden = value("Hidden");
  const auto enabled = value("X-GNOME-Autostart-enabled");
  if (!type || *type != "Application") return false;
  if (!hidden || *hidden == "true" || *hidden == "1") return false;
  if (!enabled || *enabled == "false" || *enabled == "0") return false;
  auto exec = keys->find("Exec");
  if (exec == keys->end()) return false;
  auto line = unescapeValue(exec->second);
  if (!line) return false;
  auto program = execProgram(*line);
  return program && *program == executable;
}

bool isMissing(int err) {
  return err == ENOENT || err == ENOTDIR;
}

class XdgAutostart final : public Autostart {
 public:
  explicit XdgAutostart(AutostartApp app) : app_(std::move(app)) {}

  Result<void> enable(const std::vector<std::string>& arguments) override {
    std::lock_guard lock(mu_);
    auto program = executable();
    if (!program) return fail(i18n::Errorf("autostart.write", {program.error()}));
    if (!writable(*program)) return fail(i18n::Errorf("autostart.badPath"));
    if (!writable(app_.name)) return fail(Error("autostart: the name contains control characters"));
    if (!writable(app_.icon)) return fail(Error("autostart: the icon name contains control characters"));
    std::string described;
    for (size_t i = 0; i < app_.comments.size(); ++i) {
      const auto& [code, text] = app_.comments[i];
      if (!writable(text)) return fail(Error("autostart: a comment contains control characters"));
      if (i > 0 && !validLocale(code)) return fail(Error("autostart: invalid language code \"" + code + "\""));
      described += (i == 0 ? "Comment=" : "Comment[" + code + "]=") + escapeValue(text) + "\n";
    }
    std::string exec = quoteArg(*program, true);
    for (const std::string& arg : arguments) {
      if (!writable(arg)) return fail(Error("autostart: an argument contains control characters"));
      exec += ' ' + quoteArg(arg, false);
    }
    const std::string text = "[Desktop Entry]\nType=Application\nName=" + escapeValue(app_.name) + "\n" +
                             described + (app_.icon.empty() ? "" : "Icon=" + escapeValue(app_.icon) + "\n") +
                             "Exec=" + escapeValue(exec) + "\nX-GNOME-Autostart-enabled=true\n";
    auto dir = folder();
    if (!dir) return fail(i18n::Errorf("autostart.write", {dir.error()}));
    auto config = std::filesystem::path(*dir).parent_path().string();
    if (auto r = makeDirs(config, 0700); !r)
      return fail(i18n::Errorf("autostart.write", {r.error()}));
    if (auto r = makeDirs(*dir, 0755); !r)
      return fail(i18n::Errorf("autostart.write", {r.error()}));
    if (auto r = writeFileAtomic(*dir + "/" + app_.id + ".desktop", text, 0644); !r) {
      return fail(i18n::Errorf("autostart.write", {r.error()}));
    }
    return ok();
  }

  Result<void> disable() override {
    std::lock_guard lock(mu_);
    auto dir = folder();
    if (!dir) return fail(i18n::Errorf("autostart.remove", {dir.error()}));
    const std::string path = *dir + "/" + app_.id + ".desktop";
    if (::unlink(path.c_str()) != 0 && !isMissing(errno)) {
      return fail(i18n::Errorf("autostart.remove", {osError("remove", path, errno)}));
    }
    return ok();
  }

  Result<bool> status() override {
    std::lock_guard lock(mu_);
    auto dir = folder();
    if (!dir) return fail(i18n::Errorf("autostart.read", {dir.error()}));
    auto program = executable();
    if (!program) return fail(i18n::Errorf("autostart.read", {program.error()}));
    const std::string path = *dir + "/" + app_.id + ".desktop";
    auto text = readFile(path);
    if (!text) {
      // No entry, also when the folder is missing or a file stands in its place.
      if (std::error_code ec; !std::filesystem::exists(path, ec) && !ec) return false;
      return fail(i18n::Errorf("autostart.read", {text.error()}));
    }
    return startsAtLogin(*text, *program);
  }

 private:
  Result<std::string> executable() const {
    if (!app_.executable.empty()) return app_.executable;
    std::error_code ec;
    auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return fail(osError("readlink", "/proc/self/exe", ec.value()));
    return path.string();
  }

  Result<std::string> folder() const {
    if (!validId(app_.id)) return fail(Error("autostart: invalid identifier \"" + app_.id + "\""));
    auto config = configDir();
    if (!config) return fail(config.error());
    return *config + "/autostart";
  }

  const AutostartApp app_;
  std::mutex mu_;
};

}  // namespace

std::unique_ptr<Autostart> systemAutostart(AutostartApp app) {
  return std::make_unique<XdgAutostart>(std::move(app));
}

}  // namespace qv::platform
