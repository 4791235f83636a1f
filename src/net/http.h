// The program's one HTTP layer over libcurl: the library's global set-up, owners of its handles,
// one cancellable transfer, and the address rules that every outgoing request follows.
//
// Addresses. A loopback address is 127.0.0.0/8 or [::1], written as an address: a name such as
// "localhost" is never taken for one, because the hosts file (or a resolver) could point it
// elsewhere. A source (an update feed, a Bot API base) is accepted as https, or as plain http to
// a loopback address only; loopback addresses are always reached directly, never through a proxy.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"

namespace qv::net {

// libcurl's process-wide set-up, once; every function here that makes a handle calls it.
void globalInit();

struct EasyDeleter {
  void operator()(CURL* e) const { curl_easy_cleanup(e); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;
using Headers = std::unique_ptr<curl_slist, ListDeleter>;
using Url = std::unique_ptr<CURLU, UrlDeleter>;

// A new easy handle (after the global set-up); null when libcurl has no memory.
Easy newEasy();
// `headers` with `line` appended; false when libcurl has no memory (the list is left as it was).
bool appendHeader(Headers& headers, const char* line);

// An absolute address, parsed; null when it is not one.
Url parseUrl(const std::string& text);
// `ref` resolved against the absolute address `base`; null when either is malformed.
Url resolveUrl(const std::string& base, const std::string& ref);
// The part `what` of `u`, or nothing when it is absent.
std::optional<std::string> urlPart(CURLU* u, CURLUPart what);

// Whether `host` (an address's host part, IPv6 in brackets or not) is a loopback address:
// 127.0.0.0/8 or ::1. Names are not.
bool isLoopbackAddress(std::string_view host);
// The source rule: https anywhere, or http to a loopback address. `scheme` in any case.
bool httpsOrLoopback(std::string_view scheme, std::string_view host);

// Runs the transfer that `easy` is set up for until it ends or `ctx` is done; a cancellation
// wakes it at once. The result is libcurl's outcome of the transfer; an error is the context's
// (cancelled, deadline) or a failure of libcurl's transfer machinery itself. `poll` bounds how
// long it sleeps between looks at the transfer (progress callbacks that watch clocks need it
// short).
Result<CURLcode> perform(const Context& ctx, CURL* easy,
                         std::chrono::milliseconds poll = std::chrono::milliseconds(1000));

}  // namespace qv::net
