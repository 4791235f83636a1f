// The HTTP transport of the Telegram client: one JSON POST over libcurl, bounded in time and size,
// cancelled through the caller's context.
//
// Every request has certificate and host-name checks on, follows no redirect, speaks only http
// and https, and takes proxy settings from the environment (http_proxy, https_proxy, no_proxy)
// unless it is marked Direct. An answer body is kept up to kMaxBody bytes; a longer one is cut off
// and reported in BodyError. Request addresses carry the bot token: this file never logs them and
// never puts them into an error text.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include "core/context.h"
#include "core/error.h"

namespace qv::notify {

// The largest answer body that is read (1 MiB).
inline constexpr size_t kMaxBody = size_t{1} << 20;

// Per-attempt limits: the whole request (connection, TLS, sending, answer) and, for the IPv4
// attempt, the connection alone (TCP and TLS handshake).
inline constexpr std::chrono::milliseconds kTimeout{20'000};
inline constexpr std::chrono::milliseconds kConnectTimeout{10'000};

struct HttpRequest {
  std::string URL;      // secret: it holds the bot token
  std::string Body;     // sent with "Content-Type: application/json"
  bool Direct = false;  // never through a proxy (set for loopback addresses)
};

// An HTTP answer: a status line arrived. Body is empty when BodyError is set.
struct HttpAnswer {
  int Status = 0;
  std::string Body;
  // Why the body could not be read in full: "answer larger than 1 MiB", or the transport's
  // failure after the status line (the connection dropped in the middle of the body, say).
  std::optional<std::string> BodyError;
};

// Sends one request. An error means that no HTTP answer arrived: name resolution, connection, TLS
// or time-out failures (their text is libcurl's, without the address), or the context's own
// error when it was cancelled (the transfer is aborted at once).
using HttpClient = std::function<Result<HttpAnswer>(const Context& ctx, const HttpRequest& req)>;

struct Transport {
  std::chrono::milliseconds Timeout = kTimeout;  // the whole request
  std::chrono::milliseconds ConnectTimeout{0};   // the connection; 0: bounded by Timeout only
  bool IPv4Only = false;
};

// The libcurl POST that both attempts of the client use. Safe to call from any number of threads.
Result<HttpAnswer> httpPost(const Context& ctx, const HttpRequest& req, const Transport& t);

// The standard reason phrase of an HTTP status ("502 Bad Gateway"), or "HTTP status N" for a code
// without one.
std::string statusText(int status);

}  // namespace qv::notify
