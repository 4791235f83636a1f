// Program entry: decides the process's role, resolves the data folder, opens the configuration,
// applies the saved language, prepares the SSH identity, constructs and wires every service once,
// and runs the desktop shell (or, with --serve, the loopback bridge) until the user quits.
#include <glib-unix.h>
#include <glib.h>

#include <atomic>
#include <concepts>
#include <functional>
#include <type_traits>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app/app_service.h"
#include "app/desktop_rules.h"
#include "app/archive_service.h"
#include "app/bindings.h"
#include "app/dispatcher.h"
#include "app/events.h"
#include "app/identity.h"
#include "app/pages.h"
#include "app/project_service.h"
#include "app/quit_flow.h"
#include "app/server_service.h"
#include "app/services.h"
#include "app/sftp_proxy.h"
#include "app/startup.h"
#include "app/tray.h"
#include "app/version.h"
#include "core/log.h"
#include "core/ticker.h"
#include "i18n/catalog.h"
#include "platform/open.h"
#include "platform/self_update.h"
#include "platform/swap.h"
#include "secret/secret.h"
#include "shell/desktop.h"
#include "shell/serve.h"
#include "shell/session_bus.h"
#include "shell/single_instance.h"
#include "sshx/client.h"
#include "sshx/keys.h"
#include "sshx/known_hosts.h"
#include "store/store.h"

namespace {

// The reverse-domain identifier of the application: single-instance guard and autostart entry.
using qv::app::kAppID;

bool hasQuit(const std::vector<std::string>& args) {
  for (const auto& a : args) {
    if (a == "--quit") return true;
  }
  return false;
}

// The language of the terminal's user, as GLib reads the environment (LANGUAGE, LC_ALL,
// LC_MESSAGES, LANG): the first catalog language named; English when none is.
std::string consoleLanguage() {
  for (const gchar* const* n = g_get_language_names(); n && *n; ++n) {
    const std::string code = std::string(*n).substr(0, 2);
    if (qv::i18n::isLanguage(code)) return code;
  }
  return "en";
}

// --version and --help: printed on standard output, status 0. Nothing else is started.
std::optional<int> printInfoIfAsked(const std::vector<std::string_view>& args) {
  for (auto a : args) {
    if (a == "--version") {
      std::printf("%s %s\n", qv::app::kAppName, qv::app::kVersion);
      return 0;
    }
    if (a == "--help" || a == "-h") {
      qv::i18n::setLang(consoleLanguage());
      const std::string text = qv::i18n::T("app.usage", {qv::i18n::T("app.description")});
      std::fwrite(text.data(), 1, text.size(), stdout);
      return 0;
    }
  }
  return std::nullopt;
}

[[noreturn]] void fatal(const qv::Error& err) {
  qv::logLine(err.text());
  std::exit(1);
}

// The window as the pages see it: its page and the functions run on its user-interface thread.
class DesktopWindow final : public qv::app::Window {
 public:
  explicit DesktopWindow(qv::shell::Desktop& d) : d_(d) {}
  qv::shell::Desktop& desktop() const { return d_; }

  void send(std::string message) override { d_.sendToPage(std::move(message)); }
  qv::Result<std::string> chooseFile(const qv::app::DialogOptions& o) override {
    std::string chosen;
    auto r = d_.runOnUI([&]() -> qv::Result<void> {
      chosen = d_.chooseFile({.title = o.Title,
                              .files = o.Files,
                              .folders = o.Folders,
                              .createFolders = o.CreateFolders,
                              .showHidden = o.ShowHidden});
      return qv::ok();
    });
    if (!r) return qv::fail(r.error());
    return chosen;
  }
  qv::Result<void> setClipboard(const std::string& text) override {
    return d_.runOnUI([&]() -> qv::Result<void> {
      d_.setClipboard(text);
      return qv::ok();
    });
  }

 private:
  qv::shell::Desktop& d_;
};

// Every open page: the window's and the bridge's.
class Pages : public qv::app::Pages {
 public:
  void setDesktop(qv::shell::Desktop* d) {
    setWindow(nullptr);
    window_.reset();
    if (d == nullptr) return;
    window_.emplace(*d);
    setWindow(&*window_);
  }
  void setServe(qv::shell::ServeBridge* s) {
    if (s == nullptr) return setBroadcast({});
    setBroadcast([s](std::string message) { s->broadcast(std::move(message)); });
  }
  qv::shell::Desktop* desktop() const {
    auto* w = static_cast<DesktopWindow*>(window());  // the only window there is
    return w != nullptr ? &w->desktop() : nullptr;
  }

 private:
  std::optional<DesktopWindow> window_;
};

// Signals end the program without asking (at logout nobody could answer): runs are cancelled
// and stored "canceled", then the main loop ends.
void onStopSignals(qv::app::QuitFlow& flow) {
  auto stop = [](gpointer f) -> gboolean {
    static_cast<qv::app::QuitFlow*>(f)->stopAndQuit();
    return G_SOURCE_CONTINUE;
  };
  g_unix_signal_add(SIGTERM, stop, &flow);
  g_unix_signal_add(SIGINT, stop, &flow);
}

// The loopback bridge without a window: runs until SIGINT/SIGTERM or a second start with --quit.
// The address line also goes to an owner-only file in the data folder for --serve-url, removed
// again at the end.
int runServe(qv::app::Dispatcher& dispatcher, Pages& pages, GMainLoop* loop, int port, const std::string& dataDir,
             const std::function<void()>& onUp, const std::function<void()>& stopAll) {
  auto bridge = qv::shell::ServeBridge::start(
      [&dispatcher](std::string_view msg, qv::shell::Reply reply) { dispatcher.handle(msg, std::move(reply)); }, {},
      port);
  if (!bridge) fatal(bridge.error());
  pages.setServe(bridge->get());
  const std::string address = (*bridge)->address();
  if (auto w = qv::app::WriteServeURL(dataDir, address); !w) qv::logLine("serve: " + w.error().text());
  std::printf("%s\n", address.c_str());
  std::fflush(stdout);
  onUp();
  g_main_loop_run(loop);
  qv::app::RemoveServeURL(dataDir);
  // SIGINT, SIGTERM or --quit: the same shutdown order as the window's; the bridge goes last.
  stopAll();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace qv;
  // The swap process of an update: replaces the program, starts the new build, and is nothing else.
  if (auto swapped = platform::runSwapIfAsked(argc, argv)) return *swapped;
  platform::takeReadyPipe();
  const std::vector<std::string_view> args(argv + 1, argv + argc);

  // restic's SFTP transport for server copies: a process of its own that starts nothing else.
  if (args.size() >= 2 && args[0] == "sftp-proxy") return app::RunSFTPProxy(std::string(args[1]));
  // Answered before a display or a data folder is looked at.
  if (auto printed = printInfoIfAsked(args)) return *printed;
  // What goes to the terminal before the configuration is read speaks the terminal's language.
  const std::string startLang = i18n::Lang();
  i18n::setLang(consoleLanguage());
  auto parsed = app::ParseArgs(args);
  if (!parsed) {
    std::fprintf(stderr, "%s\n", parsed.error().text().c_str());
    return 2;
  }
  const app::Options opts = *parsed;

  auto dir = store::DefaultDir();
  if (!dir) fatal(dir.error());
  // --serve-url only reads: it neither opens the data folder nor becomes an instance.
  if (opts.serveURL) {
    auto url = app::ReadServeURL(*dir, shell::instanceRunning(shell::socketPathFor(kAppID, *dir)));
    if (!url) {
      std::fprintf(stderr, "%s\n", url.error().text().c_str());
      return 1;
    }
    std::printf("%s\n", url->c_str());
    return 0;
  }
  i18n::setLang(startLang);
  auto opened = store::Store::Open(*dir);
  if (!opened) fatal(opened.error());
  std::shared_ptr<store::Store> st = std::move(*opened);
  if (const auto lang = st->Settings().Language; i18n::isLanguage(lang)) i18n::setLang(lang);

  const bool restartHidden = app::TakeHiddenRestart(*dir, Time::now());

  sshx::StallLimitFromEnvironment();
  auto key = sshx::LoadOrCreateAppKey(*dir);
  if (!key) fatal(key.error());
  auto hostKeys = sshx::HostKeys::NewHostKeys(*dir + "/known_hosts");
  if (!hostKeys) fatal(hostKeys.error());

  const char* secretsMode = std::getenv("BACKUP_SECRETS");
  std::shared_ptr<secret::Store> secrets;
  if (secretsMode && std::string_view(secretsMode) == "file") {
    secrets = std::make_shared<secret::File>(*dir);
  } else {
    secrets = std::make_shared<secret::System>(*dir);
  }

  // What the services reach outside themselves (the window, the pages) is declared before them,
  // so it outlives them; the services stop in their written order before it goes.
  std::unique_ptr<shell::Desktop> desktop;
  // The window's session bus: the notification-area host and desktop notifications.
  std::unique_ptr<shell::TrayHostWatch> trayHost;
  std::unique_ptr<shell::DesktopNotifier> notifier;
  Pages pages;
  // Folders open through the shell's user-interface thread when there is a window.
  auto openFolder = [&pages](const std::string& path) -> Result<void> {
    if (auto* d = pages.desktop()) return d->runOnUI([path] { return platform::openFolder(path); });
    return platform::openFolder(path);
  };

  const Context root = Context::background().withCancel();
  app::Services services(root, {.dataDir = *dir,
                                .key = *key,
                                .hostKeys = std::shared_ptr<sshx::HostKeys>(std::move(*hostKeys)),
                                .st = st,
                                .secrets = secrets,
                                .emit = pages.sender(),
                                .openFolder = openFolder});
  app::bindRuntime(services.dispatcher(), pages, platform::openURL);
  GMainLoop* serveLoop = opts.serve ? g_main_loop_new(nullptr, FALSE) : nullptr;

  // Quitting: with a window it asks first while a backup runs; without one (--serve) there is
  // nobody to ask, and a quit stops the runs and ends.
  auto quitApp = [&pages, serveLoop] {
    if (serveLoop) {
      g_main_loop_quit(serveLoop);
    } else if (auto* d = pages.desktop()) {
      d->post([d] { d->quit(); });
    }
  };
  app::QuitFlow::Hooks quitHooks{
      .running = [projects = services.projects] { return projects->Running(); },
      .ask = {},
      .present = {},
      .dismiss = {},
      .cancelAll = [projects = services.projects](const Context& ctx) { (void)projects->CancelAll(ctx); },
      .quit = quitApp};
  if (!opts.serve) {
    quitHooks.ask = [&pages](std::function<void(bool)> answer) {
      auto* d = pages.desktop();
      if (!d) return answer(false);
      d->show();
      d->question(i18n::T("quit.title"), i18n::T("quit.message"), i18n::T("quit.yes"), i18n::T("quit.no"),
                  std::move(answer));
    };
    quitHooks.present = [&pages] {
      if (auto* d = pages.desktop()) {
        d->show();
        d->presentQuestion();
      }
    };
    quitHooks.dismiss = [&pages] {
      if (auto* d = pages.desktop()) d->dismissQuestion();
    };
  }
  app::QuitFlow quitFlow(root, std::move(quitHooks));

  // The tray's labels are recomputed every 3 seconds off the user-interface thread; the menu is
  // touched only when the language or the status line changed.
  std::unique_ptr<Ticker> trayRefresher;
  // Everything below the window and the bridge ends here, in its order; then the pages go.
  auto stopAll = [&] {
    if (trayRefresher) trayRefresher->stop();
    services.stop();
    quitFlow.join();
    pages.setDesktop(nullptr);
    pages.setServe(nullptr);
  };

  // A later start hands its arguments over: --quit runs the quit flow, anything else shows the window.
  auto onSecond = [&](std::vector<std::string> given) {
    const bool quit = hasQuit(given);
    if (serveLoop) {
      if (quit) quitFlow.request();  // no question without a window: safe on this thread
      return;
    }
    auto* d = pages.desktop();
    if (!d) return;  // a very early second start: there is no window to show yet
    d->post([d, quit, &quitFlow] { quit ? quitFlow.request() : d->show(); });
  };
  std::vector<std::string> argStrings(args.begin(), args.end());
  // A second backend for a browser would write the same configuration: --serve never hands over.
  auto guard = shell::acquire(shell::socketPathFor(kAppID, *dir), argStrings, onSecond, !opts.serve);
  if (!guard) fatal(guard.error());
  if (std::holds_alternative<shell::HandedOver>(*guard)) return 0;
  if (opts.quit) return 0;  // nothing was running, so there is nothing to quit
  app::RemoveServeURL(*dir);  // the line of an earlier --serve that was killed

  // This is the one instance: its services start, in the window and under --serve alike, with
  // the quitting flag and the restart that replaces this program and ends it (and, with a
  // window, the window's parts, added below).
  onStopSignals(quitFlow);
  app::StartHooks hooks{
      .restart = [dataDir = *dir, argStrings](const std::string& staged, const std::string& version) -> Result<void> {
        auto exe = platform::executablePath();
        if (!exe) return fail(exe.error());
        return platform::startSwap({.ExePath = *exe,
                                    .StagedPath = staged,
                                    .Args = argStrings,
                                    .DataDir = dataDir,
                                    .Version = version});
      },
      .quit = quitApp,
      .beforeQuit = [&quitFlow] { return quitFlow.beforeQuit(); },
      .windowVisible = {},
      .desktopState = {},
      .onOutcome = {}};
  // Once the window or the bridge is up: the swap process that started this build hears of it,
  // and only then does the version count as installed (noted, reported).
  auto up = [&services] {
    platform::signalReady();
    services.ready();
  };

  if (opts.serve) {
    services.start(std::move(hooks));
    int rc = runServe(services.dispatcher(), pages, serveLoop, opts.port, *dir, up, stopAll);
    g_main_loop_unref(serveLoop);
    return rc;
  }

  auto created = shell::Desktop::create("Quorvel");
  if (!created) fatal(created.error());
  desktop = std::move(*created);

  // Developer tools exist only in builds made with QV_DEVTOOLS, and then on request.
#ifdef QV_DEVTOOLS
  const char* devTools = std::getenv("QUORVEL_DEVTOOLS");
#else
  const char* devTools = nullptr;
#endif
  shell::Desktop* d = desktop.get();
  const bool startHidden = opts.hidden || restartHidden;
  // The notification area. Without a host the icon shows nowhere: closing minimizes instead of
  // hiding, and a hidden window (a hidden start, or a host that went away) comes back minimized
  // once the host had time to appear or come back.
  auto keepReachable = [d, &trayHost] {
    if (trayHost && app::mustShowMinimized(d->isVisible(), trayHost->shown())) d->minimize();
  };
  trayHost = std::make_unique<shell::TrayHostWatch>([d, keepReachable](bool shown) {
    if (!shown) d->after(app::kTrayGraceLostMs, keepReachable);
  });
  // Desktop notifications; a click shows the window on the project's log (Settings for checks
  // and copies).
  notifier = std::make_unique<shell::DesktopNotifier>("Quorvel", [d, &pages](const std::string& project) {
    d->show();
    json::Json where = json::Json::object();
    where["page"] = project.empty() ? "settings" : "projects";
    where["projectId"] = project;
    pages.emit("window:show", where);
  });
  auto announce = [d, st, &notifier](const app::Outcome& o) {
    const bool attended = d->isVisible() && d->isActive();
    if (auto n = app::desktopNotice(o, attended, st->Settings().DesktopNotifyOK)) {
      notifier->send(n->title, n->body, n->projectID, i18n::T("desk.open"));
    }
  };
  hooks.windowVisible = [&pages] {
    auto* w = pages.desktop();
    return w != nullptr && w->isVisible();
  };
  hooks.desktopState = [&trayHost] { return std::string(trayHost->shown() ? "tray" : "noTray"); };
  hooks.onOutcome = announce;
  services.start(std::move(hooks));

  desktop->createWindow(
      shell::WindowOptions{.title = "Quorvel",
                           .width = 1180,
                           .height = 760,
                           .minWidth = 900,
                           .minHeight = 600,
                           .startPath = "/",
                           .red = 15,
                           .green = 17,
                           .blue = 23,
                           .hidden = startHidden,
                           .devTools = devTools && std::string_view(devTools) == "1"},
      [&services](std::string_view msg, shell::Reply reply) { services.dispatcher().handle(msg, std::move(reply)); });
  // Closing the window hides or minimizes it, unless the application is on its way out.
  desktop->setClosingHook([&quitFlow, &trayHost] {
    switch (app::closeAction(quitFlow.quitting(), trayHost->shown())) {
      case app::CloseAction::Close:
        return shell::Desktop::OnClose::Close;
      case app::CloseAction::Hide:
        return shell::Desktop::OnClose::Hide;
      case app::CloseAction::Minimize:
        break;
    }
    return shell::Desktop::OnClose::Minimize;
  });
  if (startHidden) d->after(app::kTrayGraceStartMs, keepReachable);
  desktop->setShouldQuit([&quitFlow] { return quitFlow.shouldQuit(); });
  pages.setDesktop(desktop.get());

  auto labels = [projects = services.projects, automation = services.automation] {
    return app::trayLabels(projects->RunningNames(), automation->Waiting(), automation->NextRuns());
  };
  const app::TrayLabels first = labels();
  using shell::MenuItem;
  desktop->createTray("Quorvel", {
                                     MenuItem::disabled(first.status),
                                     MenuItem::separator(),
                                     MenuItem::action(first.open, [d] { d->show(); }),
                                     MenuItem::action(first.backupAll,
                                                      [projects = std::weak_ptr(services.projects)] {
                                                        if (auto p = projects.lock()) p->StartAll();
                                                      }),
                                     MenuItem::separator(),
                                     MenuItem::action(first.quit, [&quitFlow] { quitFlow.request(); }),
                                 });
  // Only the refresher's thread touches the last key once the loop runs; it is stopped before
  // the window goes.
  trayRefresher = std::make_unique<Ticker>(std::chrono::seconds(3), [d, labels, lastKey = first.key]() mutable {
    app::TrayLabels l = labels();
    if (l.key == lastKey) return;
    lastKey = l.key;
    d->post([d, l = std::move(l)] {
      d->setMenuLabel(app::kTrayStatus, l.status);
      d->setMenuLabel(app::kTrayOpen, l.open);
      d->setMenuLabel(app::kTrayBackupAll, l.backupAll);
      d->setMenuLabel(app::kTrayQuit, l.quit);
      d->refreshMenu();
    });
  });

  up();
  desktop->run();
  // The loop has ended (quit, or SIGINT/SIGTERM): the one shutdown order.
  stopAll();
  return 0;
}
