#include "shell/serve.h"

#include <libsoup/soup.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "core/json.h"
#include "core/random.h"
#include "i18n/catalog.h"
#include "shell/page.h"

namespace qv::shell {

bool constantTimeEqual(std::string_view a, std::string_view b) {
  // The length is not secret (every token has 64 characters); the content is.
  if (a.size() != b.size()) return false;
  // Collects the differences of all bytes instead of stopping at the first, so the time taken does
  // not tell how much of a guess was right.
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

namespace {
// The largest message a page may send. The page's biggest calls (a project or the settings
// saved whole) take a few kilobytes; a larger message closes the socket with 1009 and the reason
// "message too big". Above kMaxBuffered the connection is dropped while the frame arrives, so no
// message can make the bridge hold more than that.
constexpr gsize kMaxFrame = 1024 * 1024;
constexpr gsize kMaxBuffered = 16 * 1024 * 1024;
// Before the token only the token frame may come ({"token":"<64 hex>"}).
constexpr gsize kMaxTokenFrame = 4096;
constexpr gushort kMessageTooBig = 1009;
constexpr gushort kPolicyViolation = 1008;
}  // namespace

// The fields down to `csp` are filled in before `start` returns and do not change afterwards, so
// they are read without the lock; `mu` guards the queue and its two flags.
struct ServeBridge::Impl {
  OnMessage onMessage;
  ServeLimits limits;
  std::string token;
  int port = 0;
  std::string host;    // 127.0.0.1:PORT
  std::string origin;  // http://127.0.0.1:PORT
  std::string csp;

  GMainContext* ctx = nullptr;
  GMainLoop* loop = nullptr;
  SoupServer* server = nullptr;
  std::jthread thread;

  // Pages, by a number of their own; touched only on the server's thread.
  struct Page {
    // Holds a reference, taken in `socketCb` and given back in `closedCb` or the destructor.
    SoupWebsocketConnection* conn = nullptr;
    bool authed = false;
  };
  std::map<uint64_t, Page> pages;
  // Starts at 1 because 0 means a broadcast in the queue. Numbers are not reused, so a late reply
  // cannot reach a newer page.
  uint64_t nextPage = 1;

  // Counts open sockets that still owe the token; one that is already closing, say after a bad
  // token, no longer takes up a place.
  int waiting() const {
    int n = 0;
    for (const auto& [_, p] : pages) {
      n += !p.authed && soup_websocket_connection_get_state(p.conn) == SOUP_WEBSOCKET_STATE_OPEN ? 1 : 0;
    }
    return n;
  }

  // Outgoing messages, in order: page 0 means every page that gave the token.
  std::mutex mu;
  std::deque<std::pair<uint64_t, std::string>> out;
  // True while a flush is scheduled, so a burst of messages causes one flush. `flush` clears it
  // under the same lock that empties the queue; a message added after that schedules the next one.
  bool flushQueued = false;
  bool stopping = false;

  void enqueue(uint64_t page, std::string message) {
    {
      std::lock_guard lock(mu);
      if (stopping) return;
      out.emplace_back(page, std::move(message));
      if (flushQueued) return;
      flushQueued = true;
    }
    // On the server's own thread this flushes at once, so it must not hold the lock.
    g_main_context_invoke_full(ctx, G_PRIORITY_DEFAULT, &Impl::flushCb, this, nullptr);
  }

  static gboolean flushCb(gpointer data) {
    static_cast<Impl*>(data)->flush();
    return G_SOURCE_REMOVE;
  }

  void flush() {
    std::deque<std::pair<uint64_t, std::string>> batch;
    {
      std::lock_guard lock(mu);
      // Takes the whole queue at once, so the sending below runs without the lock and other
      // threads can go on adding messages.
      batch.swap(out);
      flushQueued = false;
    }
    for (auto& [id, text] : batch) {
      if (id == 0) {
        for (auto& [_, p] : pages) send(p, text);
      } else if (auto it = pages.find(id); it != pages.end()) {
        send(it->second, text);
      }
    }
  }

  static void send(Page& p, const std::string& text) {
    // A closing connection stays in `pages` until its "closed" signal, so the state is checked
    // before each send.
    if (!p.authed || soup_websocket_connection_get_state(p.conn) != SOUP_WEBSOCKET_STATE_OPEN) return;
    soup_websocket_connection_send_text(p.conn, text.c_str());
  }

  // ---- HTTP ----

  static void setSecurityHeaders(SoupServerMessage* msg, const std::string& csp) {
    SoupMessageHeaders* h = soup_server_message_get_response_headers(msg);
    soup_message_headers_replace(h, "Content-Security-Policy", csp.c_str());
    soup_message_headers_replace(h, "X-Content-Type-Options", "nosniff");
    soup_message_headers_replace(h, "Referrer-Policy", "no-referrer");
    soup_message_headers_replace(h, "Cache-Control", "no-store");
  }

  static void pageCb(SoupServer*, SoupServerMessage* msg, const char* path, GHashTable*, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    const char* method = soup_server_message_get_method(msg);
    // Comparing pointers is enough here: libsoup interns method names, and the constants are
    // interned strings too.
    if (method != SOUP_METHOD_GET && method != SOUP_METHOD_HEAD) {
      soup_server_message_set_status(msg, SOUP_STATUS_METHOD_NOT_ALLOWED, nullptr);
      return;
    }
    const Asset* a = findAsset(path ? path : "/");
    if (!a) {
      soup_server_message_set_status(msg, SOUP_STATUS_NOT_FOUND, nullptr);
      return;
    }
    setSecurityHeaders(msg, self->csp);
    const std::string type(a->contentType);
    // SOUP_MEMORY_STATIC makes libsoup use the body in place without a copy, so asset data must
    // stay valid as long as the server runs.
    soup_server_message_set_response(msg, type.c_str(), SOUP_MEMORY_STATIC, a->body.data(), a->body.size());
    soup_server_message_set_status(msg, SOUP_STATUS_OK, nullptr);
  }

  // Runs before the WebSocket upgrade: only this server's own page may open the bridge. The
  // comparison is exact, byte for byte (a name that merely resolves here is refused).
  static void bridgeCheckCb(SoupServer*, SoupServerMessage* msg, const char*, GHashTable*, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    SoupMessageHeaders* h = soup_server_message_get_request_headers(msg);
    const char* host = soup_message_headers_get_one(h, "Host");
    const char* origin = soup_message_headers_get_one(h, "Origin");
    if (!host || !origin || self->host != host || self->origin != origin) {
      soup_server_message_set_status(msg, SOUP_STATUS_FORBIDDEN, nullptr);
    } else if (self->waiting() >= self->limits.maxWaiting) {
      soup_server_message_set_status(msg, SOUP_STATUS_SERVICE_UNAVAILABLE, nullptr);
    }
  }

  using PageKey = std::pair<Impl*, uint64_t>;

  static void socketCb(SoupServer*, SoupServerMessage*, const char*, SoupWebsocketConnection* conn, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    const uint64_t id = self->nextPage++;
    g_object_ref(conn);
    soup_websocket_connection_set_max_incoming_payload_size(conn, kMaxTokenFrame);
    self->pages[id] = Page{conn, false};
    // The handler owns its key; GLib deletes it through the notify when the handler goes away.
    g_signal_connect_data(conn, "message", G_CALLBACK(&Impl::messageCb), new PageKey(self, id),
                          [](gpointer p, GClosure*) { delete static_cast<PageKey*>(p); }, GConnectFlags(0));
    g_signal_connect(conn, "closed", G_CALLBACK(&Impl::closedCb), self);
    // A socket that has not given the token in time is closed.
    GSource* timer = g_timeout_source_new(static_cast<guint>(self->limits.tokenWait.count()));
    // The timer carries the page's number, not the connection: if the page has closed by then, the
    // lookup finds nothing.
    g_source_set_callback(timer, &Impl::tokenWaitCb, new PageKey(self, id),
                          [](gpointer p) { delete static_cast<PageKey*>(p); });
    g_source_attach(timer, self->ctx);
    g_source_unref(timer);
  }

  static gboolean tokenWaitCb(gpointer data) {
    auto* key = static_cast<PageKey*>(data);
    auto it = key->first->pages.find(key->second);
    if (it != key->first->pages.end() && !it->second.authed) {
      soup_websocket_connection_close(it->second.conn, kPolicyViolation, "no token");
    }
    return G_SOURCE_REMOVE;
  }

  static void closedCb(SoupWebsocketConnection* conn, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    for (auto it = self->pages.begin(); it != self->pages.end(); ++it) {
      if (it->second.conn == conn) {
        self->pages.erase(it);
        // Removes the "closed" handler, whose data is `self`. This comes before the unref, which
        // may free the connection.
        g_signal_handlers_disconnect_by_data(conn, data);
        g_object_unref(conn);
        return;
      }
    }
  }

  static void messageCb(SoupWebsocketConnection* conn, gint type, GBytes* bytes, gpointer data) {
    auto* key = static_cast<PageKey*>(data);
    Impl* self = key->first;
    auto it = self->pages.find(key->second);
    if (it == self->pages.end()) return;
    gsize len = 0;
    const char* p = static_cast<const char*>(g_bytes_get_data(bytes, &len));
    // GLib may return null for an empty frame, and a string_view must not be built from that.
    std::string_view text(p ? p : "", len);
    if (type != SOUP_WEBSOCKET_DATA_TEXT) {
      soup_websocket_connection_close(conn, kPolicyViolation, "text frames only");
      return;
    }
    if (len > kMaxFrame) {
      soup_websocket_connection_close(conn, kMessageTooBig, "message too big");
      return;
    }
    if (!it->second.authed) {
      auto j = json::parse(text);
      // The order matters: each test guards the next, and `get_ref` would throw on a value that is
      // not a string.
      const bool good = j && j->is_object() && j->contains("token") && (*j)["token"].is_string() &&
                        constantTimeEqual((*j)["token"].get_ref<const std::string&>(), self->token);
      if (!good) {
        soup_websocket_connection_close(conn, kPolicyViolation, "bad token");
        return;
      }
      it->second.authed = true;
      // Only now may large frames come in. The token frame itself is used up here and does not
      // reach `onMessage`.
      soup_websocket_connection_set_max_incoming_payload_size(conn, kMaxBuffered);
      return;
    }
    const uint64_t page = key->second;
    // Runs on the server's thread, so a slow handler holds up every page. The reply goes through
    // the queue and may come later from another thread; if the page has closed by then, `flush`
    // drops it.
    self->onMessage(text, [self, page](std::string reply) { self->enqueue(page, std::move(reply)); });
  }
};

ServeBridge::ServeBridge(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Must not run on the server's thread, for instance from inside `onMessage`, because it joins that
// thread.
ServeBridge::~ServeBridge() {
  Impl& s = *impl_;
  {
    std::lock_guard lock(s.mu);
    // From here on `enqueue` drops new messages.
    s.stopping = true;
  }
  if (s.loop) {
    g_main_context_invoke_full(
        s.ctx, G_PRIORITY_HIGH,
        [](gpointer d) -> gboolean {
          auto* self = static_cast<Impl*>(d);
          for (auto& [_, p] : self->pages) {
            // Message handlers carry a PageKey rather than `self`, so they are matched by
            // function; the next call removes the "closed" handler, which keeps `closedCb` from
            // changing `pages` during this loop.
            g_signal_handlers_disconnect_matched(p.conn, G_SIGNAL_MATCH_FUNC, 0, 0, nullptr,
                                                 reinterpret_cast<gpointer>(&Impl::messageCb), nullptr);
            g_signal_handlers_disconnect_by_data(p.conn, self);
            g_object_unref(p.conn);
          }
          self->pages.clear();
          soup_server_disconnect(self->server);
          g_main_loop_quit(self->loop);
          return G_SOURCE_REMOVE;
        },
        &s, nullptr);
  }
  if (s.thread.joinable()) s.thread.join();
}

Result<std::unique_ptr<ServeBridge>> ServeBridge::start(OnMessage onMessage, ServeLimits limits, int port) {
  auto impl = std::make_unique<Impl>();
  impl->onMessage = std::move(onMessage);
  impl->limits = limits;
  auto raw = randomBytes(32);
  if (!raw) return fail(raw.error());
  impl->token = hexLower(*raw);

  // The server lives on its own thread with its own main context; it is made there, so that
  // its sources belong to that context.
  std::mutex mu;
  std::condition_variable cv;
  bool ready = false;
  std::optional<Error> startError;
  Impl* s = impl.get();
  impl->thread = std::jthread([s, port, &mu, &cv, &ready, &startError] {
    s->ctx = g_main_context_new();
    // Makes the server's sources attach to this context. It also acquires the context, so calls
    // invoked from other threads are queued for this one instead of running in the caller.
    g_main_context_push_thread_default(s->ctx);
    s->server = soup_server_new("server-header", nullptr, nullptr);
    GError* gerr = nullptr;
    bool ok = soup_server_listen_local(s->server, static_cast<guint>(port), SOUP_SERVER_LISTEN_IPV4_ONLY, &gerr);
    if (ok) {
      GSList* uris = soup_server_get_uris(s->server);
      // Reads back the real port: with `port` 0 the system picks a free one.
      if (uris) s->port = g_uri_get_port(static_cast<GUri*>(uris->data));
      g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
      s->host = fmt::format("127.0.0.1:{}", s->port);
      s->origin = "http://" + s->host;
      s->csp = contentSecurityPolicy("ws://" + s->host);
      // A null path makes this the handler for requests that no other path matches.
      soup_server_add_handler(s->server, nullptr, &Impl::pageCb, s, nullptr);
      soup_server_add_handler(s->server, "/bridge", &Impl::bridgeCheckCb, s, nullptr);
      soup_server_add_websocket_handler(s->server, "/bridge", nullptr, nullptr, &Impl::socketCb, s, nullptr);
      s->loop = g_main_loop_new(s->ctx, FALSE);
    }
    {
      std::lock_guard lock(mu);
      // Only a port in use gets the translated message naming the port; other failures pass on
      // GLib's text.
      if (!ok && gerr && g_error_matches(gerr, G_IO_ERROR, G_IO_ERROR_ADDRESS_IN_USE)) {
        startError = i18n::Errorf("serve.portInUse", {port});
      } else if (!ok) {
        startError = Error(std::string("serve: listen on 127.0.0.1: ") + (gerr ? gerr->message : "failed"));
      }
      ready = true;
    }
    cv.notify_one();
    if (gerr) g_error_free(gerr);
    // Blocks until the destructor quits the loop. After a failed listen `loop` is still null and
    // the thread goes straight to the cleanup.
    if (ok) g_main_loop_run(s->loop);
    if (s->loop) g_main_loop_unref(s->loop);
    g_object_unref(s->server);
    g_main_context_pop_thread_default(s->ctx);
    g_main_context_unref(s->ctx);
  });
  {
    std::unique_lock lock(mu);
    // The condition covers a thread that was ready before the wait began.
    cv.wait(lock, [&] { return ready; });
  }
  if (startError) {
    // The failed thread still cleans up through `s`, so it has to end before `impl` is destroyed.
    impl->thread.join();
    return fail(*startError);
  }
  return std::unique_ptr<ServeBridge>(new ServeBridge(std::move(impl)));
}

int ServeBridge::port() const { return impl_->port; }

std::string ServeBridge::address() const {
  // Browsers do not send the part after "#" to the server, so the token stays out of the HTTP
  // request.
  return fmt::format("http://127.0.0.1:{}/#token={}", impl_->port, impl_->token);
}

void ServeBridge::broadcast(std::string message) { impl_->enqueue(0, std::move(message)); }

}  // namespace qv::shell
