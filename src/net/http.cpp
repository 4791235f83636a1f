/*
 * Wraps libcurl's handles in owners that free them and runs one transfer under a caller's context.
 * A caller takes a handle from newEasy, sets its options and passes it to perform, which drives it
 * through a private multi handle so that a cancellation can interrupt the wait. The address
 * helpers parse and judge URLs without looking up names.
 */
#include "net/http.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "core/strings.h"

namespace qv::net {
namespace {

struct MultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};

// Keeps the easy handle attached to the multi handle for as long as it lives.
class Attached {
 public:
  Attached(CURLM* m, CURL* e) : m_(m), e_(e) { ok_ = curl_multi_add_handle(m, e) == CURLM_OK; }
  ~Attached() {
    // A handle that was not added must not be removed. The easy handle stays the caller's, who can
    // still query it after this.
    if (ok_) curl_multi_remove_handle(m_, e_);
  }
  Attached(const Attached&) = delete;
  Attached& operator=(const Attached&) = delete;
  bool ok() const { return ok_; }

 private:
  CURLM* m_;
  CURL* e_;
  bool ok_ = false;
};

}  // namespace

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

Easy newEasy() {
  globalInit();
  return Easy(curl_easy_init());
}

bool appendHeader(Headers& headers, const char* line) {
  curl_slist* next = curl_slist_append(headers.get(), line);
  if (next == nullptr) return false;
  if (!headers) headers.reset(next);  // later appends return the same head
  return true;
}

Url parseUrl(const std::string& text) {
  globalInit();
  Url u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return nullptr;
  return u;
}

Url resolveUrl(const std::string& base, const std::string& ref) {
  Url u = parseUrl(base);
  // Setting a second URL on a filled handle makes libcurl resolve it against the first: path /a/b
  // with ref "c" gives /a/c.
  if (!u || curl_url_set(u.get(), CURLUPART_URL, ref.c_str(), 0) != CURLUE_OK) return nullptr;
  return u;
}

std::optional<std::string> urlPart(CURLU* u, CURLUPart what) {
  char* out = nullptr;
  if (curl_url_get(u, what, &out, 0) != CURLUE_OK || out == nullptr) return std::nullopt;
  std::string s(out);
  curl_free(out);
  return s;
}

bool isLoopbackAddress(std::string_view host) {
  std::string h(host);
  // inet_pton takes no brackets, so [::1] becomes ::1 first.
  if (h.size() > 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  in_addr v4{};
  if (::inet_pton(AF_INET, h.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  return ::inet_pton(AF_INET6, h.c_str(), &v6) == 1 &&
         std::memcmp(&v6, &in6addr_loopback, sizeof v6) == 0;
}

bool httpsOrLoopback(std::string_view scheme, std::string_view host) {
  if (host.empty()) return false;
  const std::string s = asciiLower(scheme);
  return s == "https" || (s == "http" && isLoopbackAddress(host));
}

Result<CURLcode> perform(const Context& ctx, CURL* easy, std::chrono::milliseconds poll) {
  if (auto e = ctx.err()) return fail(*e);
  globalInit();
  std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  if (!multi) return fail(Error("cannot set up an HTTP request"));
  CURLM* m = multi.get();
  Attached attached(m, easy);
  if (!attached.ok()) return fail(Error("cannot set up an HTTP request"));
  // Wakes the poll below at once on cancellation; ends before the handles do.
  auto reg = ctx.onCancel([m] { curl_multi_wakeup(m); });

  // At least 1 ms, so that a zero poll does not make the loop spin.
  const int pollMs = static_cast<int>(std::max<int64_t>(1, poll.count()));
  CURLMcode mc = CURLM_OK;
  for (;;) {
    int running = 0;
    mc = curl_multi_perform(m, &running);
    if (mc != CURLM_OK || running == 0 || ctx.done()) break;
    mc = curl_multi_poll(m, nullptr, 0, pollMs, nullptr);
    if (mc != CURLM_OK) break;
  }
  // Asked before the transfer's outcome, so a transfer that finishes just as the context ends is
  // reported as the context's error.
  if (auto err = ctx.err()) return fail(*err);
  if (mc != CURLM_OK) return fail(Error(curl_multi_strerror(mc)));

  CURLcode rc = CURLE_OK;
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(m, &left)) {
    if (msg->msg == CURLMSG_DONE) rc = msg->data.result;
  }
  return rc;
}

}  // namespace qv::net
