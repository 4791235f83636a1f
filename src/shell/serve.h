// The loopback bridge of `quorvel --serve`: the page and one WebSocket per page on 127.0.0.1.
// The port is a free one, or the one asked for (`--port`, so that an SSH tunnel with the same port
// on both ends reaches it from another machine). A socket must come with Host and Origin naming
// exactly this server (127.0.0.1 and this port), and its first frame must
// carry the start's token; anything else is refused. Sockets that have not given the token yet are
// few, small and short-lived: at most `maxWaiting` at once (more are refused with 503), each closed
// after `tokenWait` without the token, and a frame before the token may hold only a few kilobytes,
// so no other local user can make the bridge hold memory without knowing the token.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "core/error.h"
#include "shell/transport.h"

namespace qv::shell {

struct ServeLimits {
  int maxWaiting = 4;
  std::chrono::milliseconds tokenWait{5000};
};

class ServeBridge {
 public:
  // Listens on 127.0.0.1 with a fresh token: on `port`, or on a free port when it is 0. A port
  // that something else holds is "serve.portInUse". The server runs on its own thread.
  static Result<std::unique_ptr<ServeBridge>> start(OnMessage onMessage, ServeLimits limits = {}, int port = 0);
  ~ServeBridge();
  ServeBridge(const ServeBridge&) = delete;
  ServeBridge& operator=(const ServeBridge&) = delete;

  int port() const;
  // http://127.0.0.1:PORT/#token=TOKEN
  std::string address() const;

  // Sends a message to every page that has given the token, in the order of the calls.
  void broadcast(std::string message);

  struct Impl;

 private:
  explicit ServeBridge(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Equal texts, compared in time that does not depend on where they differ.
bool constantTimeEqual(std::string_view a, std::string_view b);

}  // namespace qv::shell
