/*
 * Runs GETs through libcurl and builds the update check and the download on them. A check fetches
 * the channel's feed and then its signature, verifies the raw bytes before parsing them, and turns
 * the picked artifact into a Release; a download streams its body to the caller's writer and
 * counts it against the announced size. Both go through `perform`, whose callbacks share one
 * TransferState: they record why they stopped a transfer, and `perform` turns that into an error
 * once libcurl has returned.
 */
#include "update/provider.h"

#include <curl/curl.h>

#include <algorithm>
#include <span>
#include <utility>

#include "core/printf.h"
#include "core/strings.h"
#include "net/http.h"

namespace qv::update {
namespace {

using Clock = std::chrono::steady_clock;

using net::parseUrl;
using net::resolveUrl;
using net::Url;
using net::urlPart;

// Whether `u` may be fetched: https, or http to a loopback address when `plainAllowed`.
bool fetchable(CURLU* u, bool plainAllowed) {
  const auto scheme = urlPart(u, CURLUPART_SCHEME);
  const auto host = urlPart(u, CURLUPART_HOST);
  if (!scheme || !host || host->empty()) return false;
  if (asciiLower(*scheme) == "https") return true;
  return plainAllowed && net::httpsOrLoopback(*scheme, *host);
}

// ---- one transfer ----

struct Transfer {
  std::string url;
  bool noCache = false;
  std::chrono::milliseconds total{0};  // 0: no overall limit
  std::chrono::milliseconds stall{0};  // 0: no stall check
  // Receives the body of a 200 answer; an error ends the transfer with it.
  std::function<Result<void>(std::string_view)> body;
};

// Lives on the stack of `perform` for one transfer; each callback gets it as its user pointer. A
// callback can only tell libcurl to stop, so the flags and `bodyError` carry the reason.
struct TransferState {
  const Context* ctx = nullptr;
  CURL* easy = nullptr;
  const Transfer* spec = nullptr;
  const ProviderOptions* opts = nullptr;
  Clock::time_point start;
  Clock::time_point lastByte;
  bool gotHeader = false;
  bool stalled = false;
  bool headerTimeout = false;
  bool notOK = false;
  std::optional<Error> bodyError;
};

size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* st = static_cast<TransferState*>(user);
  const std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) st->gotHeader = true;
  return size * n;
}

// Lets a chunk through only under status 200, so an error page never reaches the body callback.
// CURL_WRITEFUNC_ERROR makes libcurl end with a write error, which `perform` replaces by what is
// stored here.
size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* st = static_cast<TransferState*>(user);
  const size_t len = size * n;
  st->lastByte = Clock::now();
  long status = 0;
  curl_easy_getinfo(st->easy, CURLINFO_RESPONSE_CODE, &status);
  if (status != 200) {
    st->notOK = true;  // the status is the answer; its body is of no interest
    return CURL_WRITEFUNC_ERROR;
  }
  if (auto r = st->spec->body(std::string_view(data, len)); !r) {
    st->bodyError = r.error();
    return CURL_WRITEFUNC_ERROR;
  }
  return len;
}

// libcurl calls this even while no data moves, so a cancelled context, a silent server and a stall
// are all noticed here; a non-zero return aborts the transfer.
int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* st = static_cast<TransferState*>(user);
  if (st->ctx->done()) return 1;
  const auto now = Clock::now();
  if (!st->gotHeader) {
    curl_off_t sentAfter = 0;  // microseconds from the start until the request went out
    curl_easy_getinfo(st->easy, CURLINFO_PRETRANSFER_TIME_T, &sentAfter);
    // Zero means the request has not gone out, so connecting does not use up this limit. Sent 2 s
    // after the start, with the default 30 s, the transfer is aborted once more than 32 s have
    // passed.
    if (sentAfter > 0 &&
        now - st->start - std::chrono::microseconds(sentAfter) > st->opts->HeaderTimeout) {
      st->headerTimeout = true;
      return 1;
    }
  }
  if (st->spec->stall.count() > 0 && now - st->lastByte > st->spec->stall) {
    st->stalled = true;
    return 1;
  }
  return 0;
}

struct Outcome {
  CURLcode code = CURLE_OK;
  long status = 0;
  std::string why;  // libcurl's description of a failure
};

std::string textf(std::string_view format, std::initializer_list<Arg> args) {
  return formatArgs(format, std::span<const Arg>(args.begin(), args.size())).text;
}

Error networkError(std::string text) { return Error::withId(ErrNetwork, std::move(text)); }

// Runs one GET. An error is returned for cancellation, stalls, header time-outs and the body
// callback's own errors; every other outcome (libcurl's result and the status) is the caller's.
Result<Outcome> perform(const Context& ctx, const Transfer& spec, const ProviderOptions& opts) {
  if (auto e = ctx.err()) return fail(*e);

  // Locals are destroyed in reverse order, and libcurl keeps pointers to the header list and to
  // `errbuf`, not copies. Both are therefore declared before `easy`.
  net::Headers headers;
  if (spec.noCache && !net::appendHeader(headers, "Cache-Control: no-cache")) return fail(Error("out of memory"));
  char errbuf[CURL_ERROR_SIZE] = {};
  net::Easy easy = net::newEasy();
  if (!easy) return fail(Error("update: cannot set up an HTTP request"));

  TransferState st;
  st.ctx = &ctx;
  st.easy = easy.get();
  st.spec = &spec;
  st.opts = &opts;
  st.start = st.lastByte = Clock::now();

  bool direct = false;
  if (Url u = parseUrl(spec.url)) {
    if (auto host = urlPart(u.get(), CURLUPART_HOST)) direct = net::isLoopbackAddress(*host);
  }

  CURL* e = easy.get();
  bool set = true;
  // Gathers failures so that one test before the transfer covers them: it must not run with, say,
  // a protocol limit that libcurl refused.
  auto opt = [&](CURLcode rc) { set = set && rc == CURLE_OK; };
  opt(curl_easy_setopt(e, CURLOPT_URL, spec.url.c_str()));
  opt(curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https"));
  opt(curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L));
  opt(curl_easy_setopt(e, CURLOPT_MAXREDIRS, opts.MaxRedirects));
  // Binds a loopback http source too: it is asked over http but may redirect only to https.
  opt(curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "https"));
  opt(curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L));
  opt(curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L));
  if (!opts.CAFile.empty()) opt(curl_easy_setopt(e, CURLOPT_CAINFO, opts.CAFile.c_str()));
  opt(curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L));
  opt(curl_easy_setopt(e, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_2TLS));
  opt(curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(opts.ConnectTimeout.count())));
  opt(curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L));
  opt(curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, 30L));
  opt(curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, 30L));
  if (spec.total.count() > 0) {
    opt(curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(spec.total.count())));
  }
  if (headers) opt(curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get()));
  // `*` matches every host and so switches off the environment's proxies; a proxy would take a
  // loopback address to mean itself.
  if (direct) opt(curl_easy_setopt(e, CURLOPT_NOPROXY, "*"));
  opt(curl_easy_setopt(e, CURLOPT_BUFFERSIZE, 131072L));
  opt(curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, onHeader));
  opt(curl_easy_setopt(e, CURLOPT_HEADERDATA, &st));
  opt(curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, onBody));
  opt(curl_easy_setopt(e, CURLOPT_WRITEDATA, &st));
  opt(curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L));
  opt(curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, onProgress));
  opt(curl_easy_setopt(e, CURLOPT_XFERINFODATA, &st));
  opt(curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf));
  if (!set) return fail(Error("update: cannot set up an HTTP request"));

  // The progress callback watches the clocks; wake up often enough for a short stall limit.
  int64_t pollMs = 1000;
  // A quarter of the stall limit, held between 10 ms and 1 s: the default of 60 s gives 15000, cut
  // to 1000, while a limit of 200 ms gives 50.
  if (spec.stall.count() > 0) pollMs = std::clamp<int64_t>(spec.stall.count() / 4, 10, 1000);
  auto done = net::perform(ctx, e, std::chrono::milliseconds(pollMs));
  if (!done) {
    if (ctx.err()) return fail(done.error());
    return fail(networkError("update: " + done.error().text()));
  }

  Outcome out;
  out.code = *done;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &out.status);
  // The callbacks' reasons go first, because libcurl's own code would only say write error or
  // aborted by callback.
  if (st.bodyError) return fail(*st.bodyError);
  if (st.stalled) {
    return fail(networkError(textf("update: download stalled: no data for %d s",
                                 {static_cast<int64_t>(spec.stall.count() / 1000)})));
  }
  if (st.headerTimeout) {
    return fail(networkError("update: " + spec.url + ": timeout awaiting response headers"));
  }
  if (st.notOK) out.code = CURLE_OK;  // the status decides
  out.why = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(out.code));
  while (!out.why.empty() && isAsciiSpace(out.why.back())) out.why.pop_back();
  return out;
}

}  // namespace

Result<std::shared_ptr<Provider>> Provider::NewProvider(std::string name, std::string_view source,
                                                        TextFn channel, std::vector<PublicKey> keys,
                                                        TextFn lang, ProviderOptions opts) {
  // Any number of trailing slashes becomes one, which resolving needs: against the path /u/ the
  // name stable.json gives /u/stable.json, against /u it would give /stable.json.
  std::string text(trimAscii(source));
  while (!text.empty() && text.back() == '/') text.pop_back();
  text += '/';
  auto bad = [&] { return fail(Error("update: bad source " + quote(source))); };
  Url u = parseUrl(text);
  if (!u) return bad();
  const auto scheme = urlPart(u.get(), CURLUPART_SCHEME);
  const auto host = urlPart(u.get(), CURLUPART_HOST);
  if (!scheme || !host || host->empty()) return bad();
  const std::string s = asciiLower(*scheme);
  if (s != "https" && s != "http") return bad();
  // A user name or password would end up in error texts and logs: never accepted, never shown.
  if (urlPart(u.get(), CURLUPART_USER) || urlPart(u.get(), CURLUPART_PASSWORD)) {
    return fail(Error("update: bad source: an address with a user name or password is not accepted"));
  }
  if (!net::httpsOrLoopback(s, *host)) {
    return fail(Error("update: bad source " + quote(source) + ": plain http only to this computer"));
  }
  if (keys.empty()) return fail(Error("update: no trusted keys"));
  auto normal = urlPart(u.get(), CURLUPART_URL);
  if (!normal) return bad();

  std::shared_ptr<Provider> p(new Provider());
  p->name_ = std::move(name);
  p->base_ = std::move(*normal);
  // http got this far only with a loopback host, so the scheme alone tells.
  p->plainLoopback_ = s == "http";
  p->channel_ = channel ? std::move(channel) : TextFn([] { return std::string("stable"); });
  p->keys_ = std::move(keys);
  p->lang_ = lang ? std::move(lang) : TextFn([] { return std::string("en"); });
  p->opts_ = std::move(opts);
  return p;
}

std::string Provider::feedURL(const std::string& channel) const {
  Url u = resolveUrl(base_, channel + ".json");
  if (!u) return base_ + channel + ".json";
  return urlPart(u.get(), CURLUPART_URL).value_or(base_ + channel + ".json");
}

std::string Provider::FeedURL() const { return feedURL(channel_()); }

// Holds the whole body in memory, so the limit is tested before a chunk is appended: with 4000 of
// 4096 bytes held, 96 more pass and 97 end the transfer. An empty 200 body is a success.
Result<std::string> Provider::get(const Context& ctx, const std::string& url, int64_t limit) const {
  std::string body;
  Transfer t;
  t.url = url;
  // A stale copy of the feed does not verify against a newer signature.
  t.noCache = true;
  t.total = opts_.CheckTimeout;
  t.body = [&](std::string_view chunk) -> Result<void> {
    if (static_cast<int64_t>(body.size() + chunk.size()) > limit) {
      return fail(Error("update: " + url + " is too large"));
    }
    body.append(chunk);
    return ok();
  };
  auto out = perform(ctx, t, opts_);
  if (!out) return fail(out.error());
  if (out->code != CURLE_OK) return fail(networkError("update: " + url + ": " + out->why));
  if (out->status != 200) {
    return fail(networkError("update: " + url + ": HTTP " + std::to_string(out->status)));
  }
  return body;
}

// Returns the very bytes that verified, so callers must parse these and not fetch again. The two
// GETs are separate: a feed published between them fails with ErrBadSignature.
Result<std::string> Provider::fetchSigned(const Context& ctx, const std::string& feedURL) const {
  auto feed = get(ctx, feedURL, kMaxFeedBytes);
  if (!feed) return feed;
  auto sig = get(ctx, feedURL + ".sig", kMaxSignatureBytes);
  if (!sig) return fail(sig.error());
  if (auto v = Verify(*feed, *sig, keys_); !v) return fail(v.error());
  return feed;
}

// The version test comes before the pick, so a feed without a build for this computer is an error
// only when its version is newer.
Result<std::optional<Release>> Provider::Check(const Context& ctx, const CheckRequest& req) const {
  // Asked once, so the address and the test below mean the same channel even if the setting
  // changes meanwhile.
  const std::string channel = channel_();
  auto bytes = fetchSigned(ctx, feedURL(channel));
  if (!bytes) return fail(bytes.error());
  auto feed = ParseFeed(*bytes);
  if (!feed) return fail(feed.error());
  // A signature does not tie a feed to its address: a signed beta feed stored as stable.json would
  // otherwise pass.
  if (feed->Channel != channel) {
    return fail(Error("update: feed is for channel " + quote(feed->Channel) + ", want " + quote(channel)));
  }
  // With 1.4.0 running, a feed for 1.4.0 or 1.3.9 yields nothing. An invalid running version ranks
  // lowest, so any valid feed version is offered.
  if (Compare(feed->Version, req.Current) <= 0) return std::optional<Release>();
  auto art = feed->Pick(req.Platform, req.Arch);
  if (!art) {
    return fail(Error("update: version " + feed->Version + " has no build for " + req.Platform + "/" +
                      req.Arch));
  }
  Url u = resolveUrl(base_, art->URL);
  if (!u) return fail(Error("update: bad artifact url: " + quote(art->URL)));
  // Plain http only from a plain-http source on this computer, and only to this computer.
  if (!fetchable(u.get(), plainLoopback_)) return fail(Error("update: artifact url must use https"));

  Release rel;
  rel.Version = feed->Version;
  rel.Channel = feed->Channel;
  rel.Name = "Quorvel " + feed->Version;
  rel.Notes = feed->NotesFor(lang_());
  rel.PublishedAt = feed->PublishedAt;
  rel.Filename = art->Filename;
  rel.Size = art->Size;
  rel.Platform = req.Platform;
  rel.Arch = req.Arch;
  // Dereferenced untested: this relies on ParseFeed refusing anything but 64 hexadecimal digits.
  rel.Digest = *decodeHex32(art->SHA256);
  rel.URL = urlPart(u.get(), CURLUPART_URL).value_or("");
  rel.AllNotes = feed->Notes;
  return std::optional<Release>(std::move(rel));
}

// Checks address and size again, as the release has passed through the caller's hands. The digest
// is left to the caller, who must also discard what the writer took before a failure.
Result<void> Provider::Download(const Context& ctx, const Release& rel, const Writer& out,
                                const DownloadProgress& progress) const {
  if (rel.URL.empty()) return fail(Error("update: release has no url"));
  Url u = parseUrl(rel.URL);
  if (!u || !fetchable(u.get(), plainLoopback_)) return fail(Error("update: artifact url must use https"));
  if (rel.Size < 1 || rel.Size > kMaxArtifactSize) return fail(Error("update: bad size for the release"));

  int64_t total = 0;
  Transfer t;
  t.url = rel.URL;
  t.stall = opts_.StallTimeout;
  t.body = [&](std::string_view chunk) -> Result<void> {
    // Tested before writing, so the writer never gets more than Size bytes: at 900 of 1000, 100
    // more pass and 101 fail.
    if (total + static_cast<int64_t>(chunk.size()) > rel.Size) {
      return fail(Error("update: file is larger than expected"));
    }
    if (auto w = out(chunk); !w) return w;
    total += static_cast<int64_t>(chunk.size());
    if (progress) progress(total, rel.Size);
    return ok();
  };
  auto res = perform(ctx, t, opts_);
  if (!res) return fail(res.error());
  // Two ways lead here. libcurl reports a partial file when the connection closes before the
  // announced length; without such a length it reports success, and only the count shows the gap.
  auto shortBody = [&] {
    return fail(Error(textf("update: downloaded %d of %d bytes", {total, rel.Size})));
  };
  // Must come before the general test, which would call it a network failure.
  if (res->code == CURLE_PARTIAL_FILE && res->status == 200) return shortBody();
  if (res->code != CURLE_OK) return fail(networkError("update: download: " + res->why));
  if (res->status != 200) {
    return fail(networkError("update: download: HTTP " + std::to_string(res->status)));
  }
  if (total != rel.Size) return shortBody();
  return ok();
}

}  // namespace qv::update
