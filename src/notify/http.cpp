/*
 * Sends a JSON body as one HTTP POST and turns libcurl's outcome into an answer or an error.
 * httpPost gives libcurl pointers to its own locals and to the request, net::perform runs the
 * transfer, and onWrite meanwhile collects the body in the Sink. Once a status has arrived, later
 * trouble lands in BodyError; without one, the call fails.
 */
#include "notify/http.h"

#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "net/http.h"

namespace qv::notify {
namespace {

struct Sink {
  std::string body;
  bool tooLarge = false;
};

size_t onWrite(char* data, size_t size, size_t n, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const size_t len = size * n;
  // Exactly kMaxBody bytes still pass. With 1,048,000 held, a chunk of 1,000 would make 1,049,000,
  // over 1,048,576, and none of that chunk is stored.
  if (sink->body.size() + len > kMaxBody) {
    sink->tooLarge = true;
    return 0;  // ends the transfer with CURLE_WRITE_ERROR
  }
  sink->body.append(data, len);
  return len;
}

}  // namespace

std::string statusText(int status) {
  static constexpr std::pair<int, std::string_view> kReasons[] = {
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {204, "No Content"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {407, "Proxy Authentication Required"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {413, "Request Entity Too Large"},
      {429, "Too Many Requests"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
  };
  for (const auto& [code, reason] : kReasons) {
    if (code == status) return fmt::format("{} {}", status, reason);
  }
  return fmt::format("HTTP status {}", status);
}

Result<HttpAnswer> httpPost(const Context& ctx, const HttpRequest& req, const Transport& t) {
  if (auto e = ctx.err()) return fail(*e);

  // Declared in this order so the handle goes first and everything it points to after it.
  net::Headers headers;
  // "Expect:" without a value stops libcurl from adding "Expect: 100-continue", which could make a
  // larger POST wait for the server's go-ahead.
  for (const char* h : {"Content-Type: application/json", "Expect:"}) {
    if (!net::appendHeader(headers, h)) return fail(Error("out of memory"));
  }
  Sink sink;
  char errbuf[CURL_ERROR_SIZE] = {};
  net::Easy easy = net::newEasy();
  if (!easy) return fail(Error("cannot set up an HTTP request"));

  CURL* e = easy.get();
  bool set = true;
  // One failure keeps set false for good, so the single test after the last option covers them
  // all.
  auto opt = [&](CURLcode rc) { set = set && rc == CURLE_OK; };
  opt(curl_easy_setopt(e, CURLOPT_URL, req.URL.c_str()));
  opt(curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https"));
  opt(curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L));
  opt(curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L));
  opt(curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L));
  // Without signals for its timeouts, libcurl can run in several threads at once.
  opt(curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L));
  opt(curl_easy_setopt(e, CURLOPT_POST, 1L));
  opt(curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.Body.size())));
  // libcurl keeps this pointer without copying, so req must outlive the transfer. The explicit
  // size lets the body hold NUL bytes.
  opt(curl_easy_setopt(e, CURLOPT_POSTFIELDS, req.Body.data()));
  opt(curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get()));
  opt(curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, onWrite));
  opt(curl_easy_setopt(e, CURLOPT_WRITEDATA, &sink));
  opt(curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf));
  opt(curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(t.Timeout.count())));
  if (t.ConnectTimeout.count() > 0) {
    opt(curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS,
                         static_cast<long>(t.ConnectTimeout.count())));
  }
  opt(curl_easy_setopt(e, CURLOPT_IPRESOLVE,
                       t.IPv4Only ? CURL_IPRESOLVE_V4 : CURL_IPRESOLVE_WHATEVER));
  if (req.Direct) opt(curl_easy_setopt(e, CURLOPT_NOPROXY, "*"));
  if (!set) return fail(Error("cannot set up an HTTP request"));

  auto done = net::perform(ctx, e);
  if (!done) return fail(done.error());
  const CURLcode rc = *done;
  long status = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);

  HttpAnswer out;
  out.Status = static_cast<int>(status);
  // Tested before rc, because the cut-off itself makes rc CURLE_WRITE_ERROR, whose text would hide
  // the real reason.
  if (sink.tooLarge) {
    out.BodyError = "answer larger than 1 MiB";
    return out;
  }
  if (rc == CURLE_OK) {
    out.Body = std::move(sink.body);
    return out;
  }
  std::string why = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
  // status is 0 until a response arrives: a connection lost in the body of a 200 becomes an answer
  // with BodyError, a refused connection an error.
  if (status > 0) {
    out.BodyError = std::move(why);
    return out;
  }
  return fail(Error(std::move(why)));
}

}  // namespace qv::notify
