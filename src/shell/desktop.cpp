/*
 * Runs the application's desktop side on GTK 3: one window with a WebKitGTK page, a tray
 * indicator, dialogs and the main loop. The page's files come from built-in assets through
 * schemeCb, and its script messages reach onMessage together with a function for the reply.
 * Replies and sendToPage share one way back: a locked queue, a flush on the UI thread, then the
 * page itself, or a waiting list until the page reports ready. create comes first, as it starts
 * GTK and registers the scheme that createWindow loads from. Other threads hand work to the UI
 * thread through post or runOnUI.
 */
#include "shell/desktop.h"

#include <utility>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include "core/json.h"
#include "platform/folders.h"
#include "shell/icons.h"
#include "shell/page.h"

namespace qv::shell {

namespace {

constexpr const char* kScheme = "qv";
// The start address is built from this and must satisfy isOwnPageURI, or decidePolicyCb and
// schemeCb would both refuse the page.
constexpr const char* kOrigin = "qv://app";

// The user's languages as the web view should announce them ("ru-RU", "ru"), read from the
// environment as GLib does (LANGUAGE, LC_ALL, LC_MESSAGES, LANG), so the page learns the desktop's
// language even where the C library lacks that locale.
std::vector<std::string> preferredLanguages() {
  // The order of GLib's list is kept, most preferred first. With "ru_RU.UTF-8", "ru_RU", "ru" and
  // "C" the result is "ru-RU", "ru".
  std::vector<std::string> out;
  for (const gchar* const* n = g_get_language_names(); n && *n; ++n) {
    std::string name = *n;
    // These entries name no language, and GLib ends its list with "C". If nothing else is left the
    // result is empty, and create then keeps the web view's own default.
    if (name == "C" || name == "POSIX" || name.starts_with("C.")) continue;
    // Cuts the encoding and modifier, so "sr_RS@latin" gives "sr-RS" after the next step. Several
    // entries can shrink to the same tag, which is why duplicates are dropped below.
    name = name.substr(0, name.find_first_of(".@"));
    std::replace(name.begin(), name.end(), '_', '-');
    if (!name.empty() && std::find(out.begin(), out.end(), name) == out.end()) out.push_back(name);
  }
  return out;
}

bool ownURI(const char* uri) { return uri && isOwnPageURI(uri); }

// A menu label that shows `text` as written. Labels carry project names: with underlines off,
// the indicator still hands a single "_" to the panel, which reads it as an access-key mark and
// hides it; as a mnemonic label with every "_" doubled, GTK and the panel both show one "_".
std::string literalLabel(const std::string& text) {
  // "my_site" becomes "my__site". The result is meant only for mnemonic labels; a plain label
  // would show both underscores.
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    out += c;
    if (c == '_') out += '_';
  }
  return out;
}

// Calls the boxed function but does not free it: the destroy callback that post and after register
// beside it does that once.
void runBoxed(gpointer data) {
  auto* fn = static_cast<std::function<void()>*>(data);
  (*fn)();
}

}  // namespace

// Signal handlers and queued flushes hold a plain pointer to this object, so it must stay at one
// address and outlive the window and any reply still to come.
struct Desktop::Impl {
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  OnMessage onMessage;
  std::function<Desktop::OnClose()> onClose;
  std::function<bool()> shouldQuit;
  // Written by GTK signal handlers on the UI thread and atomic so that isVisible and isActive can
  // be read from other threads.
  std::atomic<bool> visible{false};
  std::atomic<bool> active{false};
  // Set once quit has been accepted; later calls of quit then return at once.
  bool quitting = false;
  // Calls waiting in runOnUI wake here when their function ran or the loop has ended. Shared with
  // the posted functions, which may outlive a caller that gave up.
  struct UISync {
    std::mutex mu;
    std::condition_variable cv;
    bool ended = false;
  };
  // runOnUI keeps its own reference, so the mutex and condition variable stay valid for as long as
  // a waiting call or a posted function needs them.
  std::shared_ptr<UISync> ui = std::make_shared<UISync>();

  // Messages for the page wait here until it has said it is ready (UI thread only).
  bool pageReady = false;
  // Filled by toPage and emptied in order by scriptMessageCb. A reload clears pageReady, so
  // messages can gather here again later on.
  std::deque<std::string> pending;

  AppIndicator* indicator = nullptr;
  GtkWidget* question = nullptr;  // the open question dialog
  GtkWidget* menu = nullptr;
  // menuItems and menuActions run in parallel: the same index means the same entry. Separators
  // take an index too, which setMenuLabel callers must count.
  std::vector<GtkWidget*> menuItems;
  std::vector<std::function<void()>> menuActions;

  // Holds one reference, released in the destructor.
  GdkPixbuf* appIcon = nullptr;

  // ---- the page ----

  static void schemeCb(WebKitURISchemeRequest* request, gpointer) {
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    const char* path = webkit_uri_scheme_request_get_path(request);
    // An address outside the application's own page is answered like a missing asset, with "not
    // found".
    const Asset* a = uri && isOwnPageURI(uri) ? findAsset(path ? path : "/") : nullptr;
    if (!a) {
      GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
      webkit_uri_scheme_request_finish_error(request, err);
      g_error_free(err);
      return;
    }
    // The stream reads the asset's bytes in place, without a copy or a free function, so the asset
    // must stay in memory until WebKit has read it all.
    GInputStream* stream = g_memory_input_stream_new_from_data(a->body.data(), a->body.size(), nullptr);
    WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(stream, a->body.size());
    const std::string type(a->contentType);
    webkit_uri_scheme_response_set_content_type(resp, type.c_str());
    webkit_uri_scheme_response_set_status(resp, 200, nullptr);
    // With nosniff, the type must be among the headers too, or stylesheets are refused.
    SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_replace(h, "Content-Type", type.c_str());
    soup_message_headers_replace(h, "Content-Security-Policy", contentSecurityPolicy("").c_str());
    soup_message_headers_replace(h, "X-Content-Type-Options", "nosniff");
    soup_message_headers_replace(h, "Cache-Control", "no-store");
    // The response takes over the headers, so unlike the stream and the response they are not
    // released here.
    webkit_uri_scheme_response_set_http_headers(resp, h);
    webkit_uri_scheme_request_finish_with_response(request, resp);
    g_object_unref(resp);
    g_object_unref(stream);
  }

  // The 4.1 API hands the message over wrapped in a WebKitJavascriptResult.
  static void scriptMessageCb(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    G_GNUC_END_IGNORE_DEPRECATIONS
    if (!value || !jsc_value_is_string(value)) return;
    gchar* text = jsc_value_to_string(value);
    std::string msg(text ? text : "");
    g_free(text);
    // The page's start signal is an object with "ready" and without "id"; the value of "ready"
    // does not matter. An object with both keys goes to onMessage like any other message.
    if (auto j = json::parse(msg); j && j->is_object() && j->contains("ready") && !j->contains("id")) {
      self->pageReady = true;
      while (!self->pending.empty()) {
        // deliver gets a reference into the queue, so the entry may be removed only afterwards.
        self->deliver(self->pending.front());
        self->pending.pop_front();
      }
      return;
    }
    if (!self->onMessage) return;
    // The reply function may be called later and from another thread, since postToPage does the
    // switch to the UI thread.
    self->onMessage(msg, [self](std::string reply) { self->postToPage(std::move(reply)); });
  }

  // Messages for the page leave in the order they were given, whatever thread gives them.
  std::mutex outMu;
  std::deque<std::string> out;
  bool flushQueued = false;

  void postToPage(std::string message) {
    {
      std::lock_guard lock(outMu);
      out.push_back(std::move(message));
      // One flush serves a whole burst: if a worker adds three messages before the UI thread gets
      // to run, the first queues the flush, the other two are only appended, and flushOut takes
      // all three.
      if (flushQueued) return;
      flushQueued = true;
    }
    // On the UI thread this flushes at once, so it must not hold the lock.
    g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, [](gpointer d) -> gboolean {
      static_cast<Impl*>(d)->flushOut();
      return G_SOURCE_REMOVE;
    }, this, nullptr);
  }

  void flushOut() {
    std::deque<std::string> batch;
    {
      // Taking the batch and clearing the flag under one lock means that a message added
      // afterwards queues its own flush and none is left behind. Delivery happens outside the
      // lock, so other threads can add messages meanwhile.
      std::lock_guard lock(outMu);
      batch.swap(out);
      flushQueued = false;
    }
    for (auto& m : batch) toPage(std::move(m));
  }

  void toPage(std::string message) {
    // Without a receiver in the page the call to window.__qv would fail and the message would be
    // lost.
    if (!pageReady) {
      pending.push_back(std::move(message));
      return;
    }
    deliver(message);
  }

  // The message goes in as a function argument, never as script text.
  void deliver(const std::string& message) {
    // Once the window has been destroyed, messages are dropped.
    if (!view) return;
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&b, "{sv}", "msg", g_variant_new_string(message.c_str()));
    webkit_web_view_call_async_javascript_function(view, "return window.__qv(msg);", -1, g_variant_builder_end(&b),
                                                   nullptr, nullptr, nullptr, nullptr, nullptr);
  }

  static gboolean decidePolicyCb(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                 gpointer) {
    // Response decisions are left to WebKit. They are also of another class, so the cast below is
    // valid only after this return.
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    WebKitURIRequest* req = webkit_navigation_action_get_request(action);
    // Only navigation inside the current view to an own address goes on. A link that asks for a
    // new window has another decision type and is ignored even when it leads to an own address.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && ownURI(webkit_uri_request_get_uri(req))) {
      return FALSE;
    }
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }

  // Returning no view means that a script's request for a new window opens nothing.
  static GtkWidget* createCb(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

  static void loadChangedCb(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    // A new document has no receiver yet: hold messages until it says it is ready.
    if (event == WEBKIT_LOAD_STARTED) static_cast<Impl*>(data)->pageReady = false;
  }

  static gboolean contextMenuCb(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer) {
    return TRUE;  // no "Reload" or "Inspect" for users
  }

  // ---- the window ----

  static gboolean deleteCb(GtkWidget*, GdkEvent*, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    // Without a hook the window hides, so the application lives on in the tray. Returning TRUE
    // stops GTK from destroying the window; FALSE lets it, and destroyCb then ends the main loop.
    switch (self->onClose ? self->onClose() : OnClose::Hide) {
      case OnClose::Close:
        return FALSE;
      case OnClose::Minimize:
        gtk_window_iconify(GTK_WINDOW(self->window));
        return TRUE;
      case OnClose::Hide:
        break;
    }
    gtk_widget_hide(self->window);
    return TRUE;
  }

  static void destroyCb(GtkWidget*, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    // Cleared because show, hide, minimize, deliver and the dialogs test these pointers before
    // using them.
    self->window = nullptr;
    self->view = nullptr;
    self->visible = false;
    gtk_main_quit();
  }

  static void visibilityCb(GtkWidget* w, gpointer data) {
    static_cast<Impl*>(data)->visible = gtk_widget_get_visible(w);
  }

  static void activeCb(GtkWindow* w, GParamSpec*, gpointer data) {
    static_cast<Impl*>(data)->active = gtk_window_is_active(w);
  }

  static void menuActivateCb(GtkMenuItem* item, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    // The position of the clicked item in menuItems selects its action; an item without an action
    // does nothing.
    for (size_t i = 0; i < self->menuItems.size(); ++i) {
      if (GTK_WIDGET(item) == self->menuItems[i] && self->menuActions[i]) self->menuActions[i]();
    }
  }

};

Desktop::Desktop(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Desktop::~Desktop() {
  // After quit or a close, destroyCb has already set this to null, so the window is not destroyed
  // twice.
  if (impl_->window) gtk_widget_destroy(impl_->window);
  if (impl_->appIcon) g_object_unref(impl_->appIcon);
}

Result<std::unique_ptr<Desktop>> Desktop::create(std::string name) {
  // Set before GTK starts, because GTK derives from it the window class by which desktops match a
  // window to its launcher.
  g_set_prgname("quorvel");
  g_set_application_name(name.c_str());
  // Fails instead of ending the process when there is no display, before any other GTK object is
  // made.
  if (!gtk_init_check(nullptr, nullptr)) return fail(Error("cannot open the display"));
  auto impl = std::make_unique<Impl>();
  impl->appIcon = drawAppIcon(256);
  gtk_window_set_default_icon(impl->appIcon);

  WebKitWebContext* ctx = webkit_web_context_get_default();
  if (auto langs = preferredLanguages(); !langs.empty()) {
    // The array only borrows the strings in langs and needs the closing null pointer that WebKit's
    // string lists end with.
    std::vector<const gchar*> list;
    for (const auto& l : langs) list.push_back(l.c_str());
    list.push_back(nullptr);
    webkit_web_context_set_preferred_languages(ctx, list.data());
  }
  // Registered on the default context, which createWindow's view also uses, and before that view
  // loads its first address.
  webkit_web_context_register_uri_scheme(ctx, kScheme, &Impl::schemeCb, nullptr, nullptr);
  WebKitSecurityManager* sm = webkit_web_context_get_security_manager(ctx);
  // Makes the page count as a secure context, as an https page would; the next call allows CORS
  // requests to the scheme.
  webkit_security_manager_register_uri_scheme_as_secure(sm, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(sm, kScheme);

  return std::unique_ptr<Desktop>(new Desktop(std::move(impl)));
}

void Desktop::createWindow(const WindowOptions& o, OnMessage onMessage) {
  Impl& s = *impl_;
  s.onMessage = std::move(onMessage);
  s.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(s.window), o.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(s.window), o.width, o.height);
  GdkGeometry hints{};
  hints.min_width = o.minWidth;
  hints.min_height = o.minHeight;
  gtk_window_set_geometry_hints(GTK_WINDOW(s.window), nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_window_set_position(GTK_WINDOW(s.window), GTK_WIN_POS_CENTER);
  gtk_window_set_icon(GTK_WINDOW(s.window), s.appIcon);

  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  // Connected before the handler is registered, so no message can arrive without a receiver.
  g_signal_connect(ucm, "script-message-received::qv", G_CALLBACK(&Impl::scriptMessageCb), &s);
  webkit_user_content_manager_register_script_message_handler(ucm, "qv");
  s.view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_user_content_manager(ucm));
  // The view keeps its own reference to the manager.
  g_object_unref(ucm);

  WebKitSettings* ws = webkit_web_view_get_settings(s.view);
  webkit_settings_set_enable_developer_extras(ws, o.devTools);
  webkit_settings_set_javascript_can_open_windows_automatically(ws, FALSE);
  webkit_settings_set_enable_write_console_messages_to_stdout(ws, o.devTools);
  // Brings colour parts from 0–255 to 0–1, for example 51 to 0.2. This colour shows until the page
  // has painted its own.
  GdkRGBA bg{o.red / 255.0, o.green / 255.0, o.blue / 255.0, 1.0};
  webkit_web_view_set_background_color(s.view, &bg);

  g_signal_connect(s.view, "decide-policy", G_CALLBACK(&Impl::decidePolicyCb), &s);
  g_signal_connect(s.view, "create", G_CALLBACK(&Impl::createCb), &s);
  g_signal_connect(s.view, "load-changed", G_CALLBACK(&Impl::loadChangedCb), &s);
  // With developer tools on, the context menu stays, because "Inspect" is opened from it.
  if (!o.devTools) g_signal_connect(s.view, "context-menu", G_CALLBACK(&Impl::contextMenuCb), &s);

  gtk_container_add(GTK_CONTAINER(s.window), GTK_WIDGET(s.view));
  // All window handlers are connected before show below, so the first "show" signal already sets
  // the visible flag.
  g_signal_connect(s.window, "delete-event", G_CALLBACK(&Impl::deleteCb), &s);
  g_signal_connect(s.window, "destroy", G_CALLBACK(&Impl::destroyCb), &s);
  g_signal_connect(s.window, "show", G_CALLBACK(&Impl::visibilityCb), &s);
  g_signal_connect(s.window, "hide", G_CALLBACK(&Impl::visibilityCb), &s);
  g_signal_connect(s.window, "notify::is-active", G_CALLBACK(&Impl::activeCb), &s);
  // Shows only the view inside its window. The window itself appears through show, so a hidden
  // start still loads the page.
  gtk_widget_show(GTK_WIDGET(s.view));

  std::string start = std::string(kOrigin) + (o.startPath.starts_with("/") ? "" : "/") + o.startPath;
  webkit_web_view_load_uri(s.view, start.c_str());
  if (!o.hidden) show();
}

void Desktop::setClosingHook(std::function<OnClose()> onClose) { impl_->onClose = std::move(onClose); }
// Only quit asks this function; closing the window asks the closing hook instead.
void Desktop::setShouldQuit(std::function<bool()> shouldQuit) { impl_->shouldQuit = std::move(shouldQuit); }

void Desktop::show() {
  if (!impl_->window) return;
  // Before mapping: a window once shown minimized would otherwise map minimized again.
  gtk_window_deiconify(GTK_WINDOW(impl_->window));
  gtk_widget_show(impl_->window);
  gtk_window_present_with_time(GTK_WINDOW(impl_->window), GDK_CURRENT_TIME);
}

void Desktop::hide() {
  if (impl_->window) gtk_widget_hide(impl_->window);
}

void Desktop::minimize() {
  if (!impl_->window) return;
  // Asked before mapping, the window manager maps it minimized.
  gtk_window_iconify(GTK_WINDOW(impl_->window));
  if (!gtk_widget_get_visible(impl_->window)) gtk_widget_show(impl_->window);
}

// Follows the window's "show" and "hide" signals, so a minimized window still counts as visible.
bool Desktop::isVisible() const { return impl_->visible; }
bool Desktop::isActive() const { return impl_->active; }

void Desktop::createTray(const std::string& tooltip, std::vector<MenuItem> items) {
  Impl& s = *impl_;
  // The indicator takes its icon from a file: the drawn icon is written to the runtime folder.
  GdkPixbuf* pb = drawTrayIcon(64);
  // With user id 1000 this is typically /run/user/1000/quorvel-1000. A newly made folder is open
  // to its owner only.
  std::string dir = std::string(g_get_user_runtime_dir()) + "/quorvel-" + std::to_string(getuid());
  g_mkdir_with_parents(dir.c_str(), 0700);
  auto file = savePng(pb, dir + "/quorvel-tray.png");
  g_object_unref(pb);

  s.menu = gtk_menu_new();
  for (auto& it : items) {
    // Every entry, separators included, is added to both lists, which keeps their indexes equal;
    // only actions get a click handler.
    GtkWidget* w = it.kind == MenuItem::Kind::Separator ? gtk_separator_menu_item_new()
                                                        : gtk_menu_item_new_with_mnemonic(literalLabel(it.label).c_str());
    gtk_widget_set_sensitive(w, it.enabled);
    if (it.kind == MenuItem::Kind::Action) g_signal_connect(w, "activate", G_CALLBACK(&Impl::menuActivateCb), &s);
    gtk_menu_shell_append(GTK_MENU_SHELL(s.menu), w);
    s.menuItems.push_back(w);
    s.menuActions.push_back(std::move(it.onClick));
  }
  gtk_widget_show_all(s.menu);

  s.indicator = app_indicator_new("quorvel", file ? file->c_str() : "", APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  app_indicator_set_title(s.indicator, tooltip.c_str());
  app_indicator_set_status(s.indicator, APP_INDICATOR_STATUS_ACTIVE);
  app_indicator_set_menu(s.indicator, GTK_MENU(s.menu));
}

void Desktop::setMenuLabel(size_t index, const std::string& label) {
  // An index past the end is ignored, as is any call before createTray has filled the list.
  if (index < impl_->menuItems.size() && GTK_IS_MENU_ITEM(impl_->menuItems[index])) {
    gtk_menu_item_set_label(GTK_MENU_ITEM(impl_->menuItems[index]), literalLabel(label).c_str());
  }
}

void Desktop::refreshMenu() {
  if (impl_->menu) gtk_widget_show_all(impl_->menu);
}

void Desktop::question(const std::string& title, const std::string& message, const std::string& yes,
                       const std::string& no, std::function<void(bool)> done) {
  Impl& s = *impl_;
  // The replaced question's callback is not called, since destroying a dialog sends no response.
  if (s.question) gtk_widget_destroy(s.question);  // never two at once
  // Title and message are passed as arguments of "%s", so a percent sign in them is shown as
  // written.
  GtkWidget* dlg = gtk_message_dialog_new(s.window ? GTK_WINDOW(s.window) : nullptr, GTK_DIALOG_MODAL,
                                          GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE, "%s", title.c_str());
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dlg), "%s", message.c_str());
  gtk_window_set_title(GTK_WINDOW(dlg), title.c_str());
  gtk_window_set_destroy_with_parent(GTK_WINDOW(dlg), TRUE);
  gtk_dialog_add_button(GTK_DIALOG(dlg), yes.c_str(), GTK_RESPONSE_ACCEPT);
  GtkWidget* noButton = gtk_dialog_add_button(GTK_DIALOG(dlg), no.c_str(), GTK_RESPONSE_CANCEL);
  gtk_dialog_set_default_response(GTK_DIALOG(dlg), GTK_RESPONSE_CANCEL);
  s.question = dlg;
  g_signal_connect(dlg, "destroy", G_CALLBACK(+[](GtkWidget* w, gpointer data) {
                     auto* self = static_cast<Impl*>(data);
                     // Compared first because dismissQuestion has already cleared the pointer when
                     // it destroys the dialog.
                     if (self->question == w) self->question = nullptr;
                   }),
                   &s);
  // Owned by the signal connection: the notify function below deletes it when the handler goes
  // away, whether or not an answer came.
  auto* cb = new std::function<void(bool)>(std::move(done));
  g_signal_connect_data(
      dlg, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
        auto* fn = static_cast<std::function<void(bool)>*>(data);
        // Taken out first: destroying the dialog frees the closure that owns it.
        auto done = std::move(*fn);
        gtk_widget_destroy(GTK_WIDGET(d));
        // Runs with the dialog gone and the pointer cleared, so the callback may ask the next
        // question. Any response but the "yes" button counts as no, including closing the dialog.
        if (done) done(response == GTK_RESPONSE_ACCEPT);
      }),
      cb, [](gpointer data, GClosure*) { delete static_cast<std::function<void(bool)>*>(data); }, GConnectFlags(0));
  gtk_widget_show(dlg);
  // Enter and Space act on the focused button: the focus starts on the safe answer.
  gtk_widget_grab_focus(noButton);
  gtk_window_present(GTK_WINDOW(dlg));
}

void Desktop::presentQuestion() {
  if (impl_->question) gtk_window_present(GTK_WINDOW(impl_->question));
}

void Desktop::dismissQuestion() {
  // Destroying without a response: nobody is told an answer.
  if (GtkWidget* q = std::exchange(impl_->question, nullptr)) {
    // Matches by signal alone and so removes every response handler of the dialog, which also
    // frees the stored callback.
    g_signal_handlers_disconnect_matched(q, G_SIGNAL_MATCH_ID, g_signal_lookup("response", GTK_TYPE_DIALOG), 0,
                                         nullptr, nullptr, nullptr);
    gtk_widget_destroy(q);
  }
}

std::string Desktop::chooseFile(const FileDialogOptions& o) {
  // GTK's chooser picks files or folders, not both: a dialog that allows folders selects folders.
  const GtkFileChooserAction action = o.folders ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN;
  GtkFileChooserNative* dlg = gtk_file_chooser_native_new(
      o.title.c_str(), impl_->window ? GTK_WINDOW(impl_->window) : nullptr, action, nullptr, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dlg);
  gtk_file_chooser_set_create_folders(chooser, o.createFolders);
  gtk_file_chooser_set_show_hidden(chooser, o.showHidden);
  gtk_file_chooser_set_local_only(chooser, TRUE);
  std::string chosen;
  // Blocks the caller but keeps a nested event loop running, so other handlers and posted
  // functions can run meanwhile. A cancelled dialog gives an empty string.
  if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(dlg)) == GTK_RESPONSE_ACCEPT) {
    if (gchar* path = gtk_file_chooser_get_filename(chooser)) {
      chosen = path;
      g_free(path);
    }
  }
  // A native chooser is not a widget; dropping the reference is what frees it.
  g_object_unref(dlg);
  return chosen;
}

void Desktop::setClipboard(const std::string& text) {
  gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), text.c_str(), static_cast<gint>(text.size()));
}

void Desktop::sendToPage(std::string message) { impl_->postToPage(std::move(message)); }

void Desktop::post(std::function<void()> fn) {
  // Called on the thread that runs the main loop, the function runs before post returns; from
  // other threads it is queued. It is boxed because GLib carries only a plain pointer.
  auto* boxed = new std::function<void()>(std::move(fn));
  g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, [](gpointer d) -> gboolean {
    runBoxed(d);
    return G_SOURCE_REMOVE;
  }, boxed, [](gpointer d) { delete static_cast<std::function<void()>*>(d); });
}

Result<void> Desktop::runOnUI(std::function<Result<void>()> fn) {
  // The UI thread calls the function directly; waiting here for itself would never end.
  if (g_main_context_is_owner(g_main_context_default())) return fn();
  auto ui = impl_->ui;
  // Shared with the posted function, which may still store its result after the caller has given
  // up.
  auto result = std::make_shared<std::optional<Result<void>>>();
  // Posted before the lock below is taken: if post runs the function at once on this thread, it
  // needs that same lock to store the result.
  post([fn = std::move(fn), ui, result] {
    // The function runs without the lock, so a long one does not hold up other waiting calls.
    Result<void> r = fn();
    {
      std::lock_guard lk(ui->mu);
      *result = std::move(r);
    }
    ui->cv.notify_all();
  });
  // Once the event loop has ended nothing runs there any more: don't wait for it.
  std::unique_lock lk(ui->mu);
  ui->cv.wait(lk, [&] { return result->has_value() || ui->ended; });
  // Checked before the ended state, so a result that arrived just as the loop ended is still
  // returned.
  if (result->has_value()) return std::move(**result);
  return fail(Error("the desktop shell has ended"));
}

void Desktop::after(unsigned ms, std::function<void()> fn) {
  // Unlike post, this goes through the main loop even with a delay of 0, so the function never
  // runs before after returns. The delay is a minimum.
  auto* boxed = new std::function<void()>(std::move(fn));
  g_timeout_add_full(G_PRIORITY_DEFAULT, ms, [](gpointer d) -> gboolean {
    runBoxed(d);
    return G_SOURCE_REMOVE;
  }, boxed, [](gpointer d) { delete static_cast<std::function<void()>*>(d); });
}

void Desktop::run() {
  gtk_main();
  {
    std::lock_guard lk(impl_->ui->mu);
    // Set under the lock, so a caller between its check and its sleep in runOnUI cannot miss the
    // wake-up that follows.
    impl_->ui->ended = true;
  }
  impl_->ui->cv.notify_all();
}

void Desktop::quit() {
  Impl& s = *impl_;
  if (s.quitting) return;
  // A refusal leaves quitting unset, so a later quit asks again.
  if (s.shouldQuit && !s.shouldQuit()) return;
  // Set before the window is destroyed, so a quit called during the teardown does nothing.
  s.quitting = true;
  if (s.window) {
    gtk_widget_destroy(s.window);  // destroyCb ends the loop
  } else {
    gtk_main_quit();
  }
}

}  // namespace qv::shell
