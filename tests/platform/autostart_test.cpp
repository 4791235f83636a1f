// Start at login: the entry in the XDG autostart folder, read back with GLib's desktop-entry
// parser, which is what the desktop session uses to start programs at login.
#include "platform/autostart.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gio/gdesktopappinfo.h>
#include <gtest/gtest.h>

#include "core/file.h"
#include "support/as_nobody.h"
#include "support/catalog.h"
#include "support/env.h"
#include "support/temp_dir.h"

namespace qv::platform {
namespace {

namespace fs = std::filesystem;
using qv::testing::keyOf;
using qv::testing::ScopedEnv;
using qv::testing::TempDir;

constexpr const char* kId = "app.quorvel.Quorvel";

std::string thisProgram() {
  return fs::read_symlink("/proc/self/exe").string();
}

// The Exec line as GLib reads it: the key file's string value.
std::optional<std::string> execValue(const std::string& path) {
  GKeyFile* kf = g_key_file_new();
  std::optional<std::string> out;
  if (g_key_file_load_from_file(kf, path.c_str(), G_KEY_FILE_NONE, nullptr)) {
    if (gchar* exec = g_key_file_get_string(kf, G_KEY_FILE_DESKTOP_GROUP, "Exec", nullptr)) {
      out = exec;
      g_free(exec);
    }
  }
  g_key_file_free(kf);
  return out;
}

// The command line GLib launches for the entry: the Exec line with %% expanded (the entries here
// have no other field codes), split by GLib's rules. Nothing when GLib refuses it.
std::optional<std::vector<std::string>> launchArgv(const std::string& path) {
  auto exec = execValue(path);
  if (!exec) return std::nullopt;
  std::string expanded;
  for (size_t i = 0; i < exec->size(); ++i) {
    if ((*exec)[i] == '%' && (++i == exec->size() || (*exec)[i] != '%')) return std::nullopt;
    expanded += (*exec)[i];
  }
  gchar** argv = nullptr;
  if (!g_shell_parse_argv(expanded.c_str(), nullptr, &argv, nullptr)) return std::nullopt;
  std::vector<std::string> out;
  for (gchar** a = argv; *a != nullptr; ++a) out.emplace_back(*a);
  g_strfreev(argv);
  return out;
}

// Whether every $ and ` of the Exec line is escaped. GLib takes them literally inside quotes
// either way, but launchers that expand them exist, and the format asks for the escape.
bool expansionsEscaped(const std::string& exec) {
  for (size_t i = 0; i < exec.size(); ++i) {
    if (exec[i] == '\\') {
      ++i;
    } else if (exec[i] == '$' || exec[i] == '`') {
      return false;
    }
  }
  return true;
}

// Whether GLib takes the file as an application entry (it also wants the program to exist).
bool glibAccepts(const std::string& path) {
  GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(path.c_str());
  if (info == nullptr) return false;
  g_object_unref(info);
  return true;
}

bool hasKey(const std::string& path, const char* key) {
  GKeyFile* kf = g_key_file_new();
  const bool has = g_key_file_load_from_file(kf, path.c_str(), G_KEY_FILE_NONE, nullptr) &&
                   g_key_file_has_key(kf, G_KEY_FILE_DESKTOP_GROUP, key, nullptr);
  g_key_file_free(kf);
  return has;
}

std::set<std::string> filesIn(const std::string& dir) {
  std::set<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) names.insert(e.path().filename().string());
  return names;
}

class AutostartTest : public ::testing::Test {
 protected:
  std::unique_ptr<Autostart> facility(std::string executable = {}) {
    return systemAutostart({kId, "Quorvel", std::move(executable), {}, {}});
  }

  TempDir home_;
  const std::string config_ = home_ / "config";
  const std::string folder_ = config_ + "/autostart";
  const std::string entry_ = folder_ + "/" + kId + ".desktop";
  ScopedEnv xdg_{"XDG_CONFIG_HOME", config_.c_str()};
};

TEST_F(AutostartTest, OnTwiceLeavesOneEntryAndOffRemovesIt) {
  auto a = facility();
  EXPECT_EQ(a->status(), false);  // not even the folders exist yet

  ASSERT_TRUE(a->enable({"--hidden"}));
  ASSERT_TRUE(a->enable({"--hidden"}));
  EXPECT_EQ(filesIn(folder_), std::set<std::string>{std::string(kId) + ".desktop"});
  EXPECT_EQ(launchArgv(entry_), (std::vector<std::string>{thisProgram(), "--hidden"}));
  EXPECT_TRUE(glibAccepts(entry_));
  EXPECT_FALSE(hasKey(entry_, "Hidden"));
  EXPECT_EQ(a->status(), true);

  ASSERT_TRUE(a->disable());
  EXPECT_FALSE(fs::exists(entry_));
  EXPECT_EQ(a->status(), false);
  EXPECT_TRUE(a->disable());
}

TEST_F(AutostartTest, AwkwardPathsAndArgumentsReachTheProgramUnchanged) {
  const std::vector<std::string> paths = {
      home_ / "Program Files/Quorvel app", home_ / "say \"hi\"/q",
      home_ / "$HOME/${x}$(id)",           home_ / "`id`/q`",
      home_ / "back\\slash\\\\/q\\",       home_ / "100%/%u %%f",
      home_ / "Кворвел/квор вел",          home_ / "it's;&|<>~*?#()[x]/q",
  };
  const std::vector<std::string> args = {"--hidden", "", "two words", "$USER `id` \"q\" \\ 50%"};
  for (const std::string& path : paths) {
    SCOPED_TRACE(path);
    fs::create_directories(fs::path(path).parent_path());
    ASSERT_TRUE(writeFileAtomic(path, "#!/bin/sh\n", 0755));
    auto a = facility(path);
    ASSERT_TRUE(a->enable(args));
    std::vector<std::string> want = {path};
    want.insert(want.end(), args.begin(), args.end());
    EXPECT_EQ(launchArgv(entry_), want);
    EXPECT_TRUE(expansionsEscaped(execValue(entry_).value_or("$")));
    // GLib checks that the program exists before expanding %%, so it misses those paths.
    if (path.find('%') == std::string::npos) {
      EXPECT_TRUE(glibAccepts(entry_));
    }
    EXPECT_EQ(a->status(), true);
    EXPECT_EQ(facility()->status(), false);  // the entry does not start this test program
  }
}

TEST_F(AutostartTest, PathsAnEntryCannotHoldAreRefusedAndTheOldEntryStays) {
  ASSERT_TRUE(facility()->enable({"--hidden"}));
  const std::string before = *readFile(entry_);
  const std::vector<std::string> paths = {"/opt/q\nExec=/bin/evil", "/opt/q\tx", "/opt/\x01q",
                                          "/opt/q\x7f", "/opt/\xff\xfeq"};
  for (const std::string& path : paths) {
    SCOPED_TRACE(path);
    auto r = facility(path)->enable({"--hidden"});
    ASSERT_FALSE(r);
    EXPECT_EQ(keyOf(r.error()), "autostart.badPath");
    EXPECT_EQ(*readFile(entry_), before);
    EXPECT_EQ(filesIn(folder_).size(), 1u);
  }
}

// The description and the icon as GLib reads them for each language; a comment with a line break
// would add a key of its own, so it is refused like one in the name.
TEST_F(AutostartTest, CommentPerLanguageAndIcon) {
  AutostartApp app{.id = kId,
                   .name = "Quorvel",
                   .executable = {},
                   .comments = {{"en", "Backups of websites"}, {"ru", "Бэкапы сайтов"}, {"pt_BR", " \\ leading"}},
                   .icon = kId};
  ASSERT_TRUE(systemAutostart(app)->enable({"--hidden"}));
  EXPECT_TRUE(glibAccepts(entry_));
  GKeyFile* kf = g_key_file_new();
  ASSERT_TRUE(g_key_file_load_from_file(kf, entry_.c_str(), G_KEY_FILE_KEEP_TRANSLATIONS, nullptr));
  auto localized = [&](const char* key, const char* locale) {
    gchar* v = g_key_file_get_locale_string(kf, G_KEY_FILE_DESKTOP_GROUP, key, locale, nullptr);
    std::string out = v ? v : "(none)";
    g_free(v);
    return out;
  };
  EXPECT_EQ(localized("Comment", "C"), "Backups of websites");
  EXPECT_EQ(localized("Comment", "de_DE"), "Backups of websites");
  EXPECT_EQ(localized("Comment", "ru_RU"), "Бэкапы сайтов");
  EXPECT_EQ(localized("Comment", "pt_BR"), " \\ leading");
  EXPECT_EQ(localized("Icon", "C"), kId);
  g_key_file_free(kf);
  EXPECT_EQ(systemAutostart(app)->status(), true);

  const std::string before = *readFile(entry_);
  for (auto [code, text] : std::vector<std::pair<std::string, std::string>>{
           {"ru", "two\nExec=/bin/evil"}, {"ru", "bad\xff"}, {"ru]\nExec=/bin/evil\n#[", "x"}, {"", "x"}}) {
    AutostartApp bad = app;
    bad.comments.emplace_back(code, text);
    EXPECT_FALSE(systemAutostart(bad)->enable({"--hidden"})) << code << " " << text;
  }
  AutostartApp badIcon = app;
  badIcon.icon = "x\nExec=/bin/evil";
  EXPECT_FALSE(systemAutostart(badIcon)->enable({"--hidden"}));
  EXPECT_EQ(*readFile(entry_), before);

  // Without them the entry has neither key.
  ASSERT_TRUE(facility()->enable({"--hidden"}));
  EXPECT_FALSE(hasKey(entry_, "Comment"));
  EXPECT_FALSE(hasKey(entry_, "Icon"));
}

TEST_F(AutostartTest, OnlyAnActiveEntryOfThisProgramCountsAsOn) {
  const std::string self = thisProgram();
  const std::string head = "[Desktop Entry]\nType=Application\nName=Quorvel\n";
  const std::string exec = "Exec=\"" + self + "\" --hidden\n";
  const std::pair<std::string, bool> cases[] = {
      {head + exec, true},
      {"# written by hand\n[Desktop Entry]\n  Type = Application\nExec = " + self +
           "\nHidden=false\n",
       true},
      {"[Other]\nExec=/bin/false\n" + head + exec +
           "X-GNOME-Autostart-enabled=true\n[Desktop Action x]\nExec=/bin/true\n",
       true},
      {head + exec + "Hidden=true\n", false},
      {head + exec + "X-GNOME-Autostart-enabled=false\n", false},
      {head + "Exec=/usr/bin/other --hidden\n", false},
      {head + "Exec=\"" + self + "-old\" --hidden\n", false},
      {head + "Exec=\"" + self + "\n", false},       // unclosed quote
      {head + "Exec=\"" + self + "\\$\"\n", false},  // a single backslash is no valid escape
      {"[Desktop Entry]\nType=Link\n" + exec, false},
      {"Exec=\"" + self + "\"\n", false},  // no group
      {head + exec + "\xff\n", false},
      {"", false},
  };
  auto a = facility();
  for (const auto& [text, on] : cases) {
    SCOPED_TRACE(text);
    ASSERT_TRUE(makeDirs(folder_, 0755));
    ASSERT_TRUE(writeFileAtomic(entry_, text, 0644));
    EXPECT_EQ(a->status(), on);
    ASSERT_TRUE(a->enable({"--hidden"}));
    EXPECT_EQ(a->status(), true);
    EXPECT_EQ(launchArgv(entry_), (std::vector<std::string>{self, "--hidden"}));
    EXPECT_FALSE(hasKey(entry_, "Hidden"));
  }
}

TEST_F(AutostartTest, ConfigFolderFallsBackToHomeWhenUnsetOrRelative) {
  for (const char* value : {static_cast<const char*>(nullptr), "", "relative/config"}) {
    SCOPED_TRACE(value ? value : "(unset)");
    TempDir home;
    ScopedEnv homeVar("HOME", home.path().c_str());
    ScopedEnv xdg("XDG_CONFIG_HOME", value);
    const fs::path cwd = fs::current_path();
    fs::current_path(home.path());  // where a relative value would lead
    auto enabled = facility()->enable({"--hidden"});
    fs::current_path(cwd);
    ASSERT_TRUE(enabled);
    EXPECT_EQ(launchArgv(home / ".config/autostart/app.quorvel.Quorvel.desktop"),
              (std::vector<std::string>{thisProgram(), "--hidden"}));
    EXPECT_FALSE(fs::exists(home / "relative"));
    EXPECT_EQ(facility()->status(), true);
  }
}

TEST_F(AutostartTest, UnwritableFolderKeepsTheOldEntryAndLeavesNoTemporaryFile) {
  ASSERT_TRUE(facility("/opt/old/quorvel")->enable({"--hidden"}));
  const std::string before = *readFile(entry_);
  ::chmod(home_.path().c_str(), 0755);
  ::chmod(config_.c_str(), 0755);
  ::chmod(folder_.c_str(), 0555);
  const bool verdict = qv::testing::asUnprivileged([&] {
    auto a = facility("/opt/new/quorvel");
    auto on = a->enable({"--hidden"});
    auto off = a->disable();
    return !on && keyOf(on.error()) == "autostart.write" && !off &&
           keyOf(off.error()) == "autostart.remove" && a->status() == false &&
           facility("/opt/old/quorvel")->status() == true;
  });
  ::chmod(folder_.c_str(), 0755);
  EXPECT_TRUE(verdict);
  EXPECT_EQ(*readFile(entry_), before);
  EXPECT_EQ(filesIn(folder_), std::set<std::string>{std::string(kId) + ".desktop"});
}

// These fail for root too.
TEST_F(AutostartTest, SomethingInTheWayIsAnError) {
  auto a = facility();
  // A file where the configuration folder should be: nothing to turn off, nothing can be on.
  ASSERT_TRUE(writeFileAtomic(config_, "x", 0644));
  auto on = a->enable({"--hidden"});
  ASSERT_FALSE(on);
  EXPECT_EQ(keyOf(on.error()), "autostart.write");
  EXPECT_TRUE(a->disable());
  EXPECT_EQ(a->status(), false);
  fs::remove(config_);

  // A folder in place of the entry: the rename fails and its temporary file goes with it.
  fs::create_directories(entry_ + "/inside");
  on = a->enable({"--hidden"});
  ASSERT_FALSE(on);
  EXPECT_EQ(keyOf(on.error()), "autostart.write");
  auto off = a->disable();
  ASSERT_FALSE(off);
  EXPECT_EQ(keyOf(off.error()), "autostart.remove");
  EXPECT_FALSE(a->status().value_or(false));
  EXPECT_EQ(filesIn(folder_), std::set<std::string>{std::string(kId) + ".desktop"});
}

}  // namespace
}  // namespace qv::platform
