/*
 * Talks to the Telegram Bot API and prepares the texts, codes and addresses that this needs. Me,
 * FindChat and Send each build JSON parameters and hand them to call, which checks token and base
 * address, sends the POST and unwraps the reply into its "result" or an error. Pairing runs
 * through three functions: newPairingCode makes a code, botLink puts it into a link, and FindChat
 * looks for the "/start" message that carries it. The token is part of the request path, so error
 * texts built from transport failures or replies go through mask first.
 */
#include "notify/telegram.h"

#include <concepts>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

#include "core/json.h"
#include "core/random.h"
#include "core/strings.h"
#include "core/unicode.h"
#include "net/http.h"

namespace qv::notify {
namespace {

using json::Json;

// ---- the answers read from the API ----

struct User {
  using JsonRecord = void;
  std::string Username;
};
// The constraint strips const, so one field list serves both const and mutable records; the same
// holds for the visitFields overloads below.
template <class V, class R>
requires std::same_as<std::remove_const_t<R>, User>
void visitFields(V& v, R& r) {
  v("username", r.Username);
}

struct ChatRec {
  using JsonRecord = void;
  int64_t ID = 0;
  std::string Type, Title, FirstName, LastName, Username;
};
template <class V, class R>
requires std::same_as<std::remove_const_t<R>, ChatRec>
void visitFields(V& v, R& r) {
  v("id", r.ID);
  v("type", r.Type);
  v("title", r.Title);
  v("first_name", r.FirstName);
  v("last_name", r.LastName);
  v("username", r.Username);
}

struct Sender {
  using JsonRecord = void;
  std::optional<bool> IsBot;
};
template <class V, class R>
requires std::same_as<std::remove_const_t<R>, Sender>
void visitFields(V& v, R& r) {
  v("is_bot", r.IsBot);
}

struct Message {
  using JsonRecord = void;
  // Optional, so that FindChat can skip a message without a chat or sender instead of working with
  // default values such as ID 0.
  std::optional<ChatRec> Chat;
  std::optional<Sender> From;
  std::string Text;
};
template <class V, class R>
requires std::same_as<std::remove_const_t<R>, Message>
void visitFields(V& v, R& r) {
  v("chat", r.Chat);
  v("from", r.From);
  v("text", r.Text);
}

struct Update {
  using JsonRecord = void;
  std::optional<Message> Msg;  // only "message": an edited message never counts
};
template <class V, class R>
requires std::same_as<std::remove_const_t<R>, Update>
void visitFields(V& v, R& r) {
  v("message", r.Msg);
}

// ---- helpers ----

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}
bool isAlnum(char c) {
  return isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Lengths count bytes, and npos as max means no upper limit. The predicates used here accept ASCII
// only, so a byte of a multi-byte character fails the test.
bool allOf(std::string_view s, size_t min, size_t max, bool (*ok)(char)) {
  if (s.size() < min || s.size() > max) return false;
  for (char c : s) {
    if (!ok(c)) return false;
  }
  return true;
}

bool validBotName(std::string_view s) {
  return allOf(s, 1, 64, [](char c) { return isAlnum(c) || c == '_'; });
}

std::string mask(std::string text, std::string_view token) {
  // An empty token would match at every position, and the loop would insert stars without end.
  if (token.empty()) return text;
  // The search resumes after the three stars just written, so it does not rescan its own
  // replacement.
  for (size_t at = text.find(token); at != std::string::npos; at = text.find(token, at + 3)) {
    text.replace(at, token.size(), "***");
  }
  return text;
}

// One UTF-8 sequence at the start of `s`: its length in bytes and in UTF-16 code units. A byte
// that does not start a valid sequence is one byte and one unit.
struct Step {
  size_t bytes = 1;
  size_t units = 1;
};
// Needs a non-empty s. Every return gives at least one byte, so loops that advance by it come to
// an end even on broken UTF-8.
Step step(std::string_view s) {
  const auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c = b(0);
  size_t n = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // the valid range of the second byte
  if (c < 0x80) return {};
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    // The narrowed ranges reject overlong forms (E0 80, F0 80) and, at F4 90, code points above
    // U+10FFFF.
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;  // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return {};
  }
  if (s.size() < n || b(1) < lo || b(1) > hi) return {};
  for (size_t i = 2; i < n; ++i) {
    if (b(i) < 0x80 || b(i) > 0xBF) return {};
  }
  // Four-byte sequences lie above U+FFFF and need a surrogate pair: F0 9F 98 80 is 4 bytes and 2
  // units, while C3 A9 is 2 bytes and 1 unit.
  return {n, n == 4 ? size_t{2} : size_t{1}};
}

// A base address taken apart.
struct Base {
  std::string url;  // normalised, without trailing slash
  bool loopback = false;
};

// Why `url` is refused as a base address, or the parsed base.
std::expected<Base, std::string> parseBase(std::string_view url) {
  if (url.empty()) return std::unexpected("it is empty");
  for (char c : url) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7f) return std::unexpected("it holds blanks or control characters");
    // Even empty ones: the method's path is appended to the base as text.
    if (c == '?' || c == '#') return std::unexpected("it must not hold a query or fragment");
  }
  net::Url h = net::parseUrl(std::string(url));
  if (!h) return std::unexpected("it is not a web address");
  const std::string scheme = asciiLower(net::urlPart(h.get(), CURLUPART_SCHEME).value_or(""));
  const std::string host = net::urlPart(h.get(), CURLUPART_HOST).value_or("");
  if (scheme != "https" && scheme != "http") {
    return std::unexpected("only https and http are accepted");
  }
  if (host.empty()) return std::unexpected("it names no host");
  if (net::urlPart(h.get(), CURLUPART_USER) || net::urlPart(h.get(), CURLUPART_PASSWORD) ||
      net::urlPart(h.get(), CURLUPART_OPTIONS)) {
    return std::unexpected("it must not hold a user name or password");
  }
  if (net::urlPart(h.get(), CURLUPART_QUERY) || net::urlPart(h.get(), CURLUPART_FRAGMENT)) {
    return std::unexpected("it must not hold a query or fragment");
  }
  if (net::urlPart(h.get(), CURLUPART_ZONEID)) return std::unexpected("it must not hold a zone ID");
  Base out;
  out.loopback = net::isLoopbackAddress(host);
  if (!net::httpsOrLoopback(scheme, host)) {
    return std::unexpected("http is accepted only to 127.0.0.0/8 or [::1]; use https");
  }
  auto full = net::urlPart(h.get(), CURLUPART_URL);
  if (!full) return std::unexpected("it is not a web address");
  // Trailing slashes go because call appends "/bot" itself: a base path "/v1//" ends up as "/v1".
  out.url = std::move(*full);
  while (!out.url.empty() && out.url.back() == '/') out.url.pop_back();
  return out;
}

// An explicit base wins over the environment variable, and that over the public address. A
// malformed choice is an error and does not fall back to the next one.
Result<Base> resolveBase(std::string_view explicitBase) {
  if (!explicitBase.empty()) {
    auto b = parseBase(explicitBase);
    if (!b) {
      return fail(Error::withId(ErrBadBaseURL, "telegram: base address refused: " + b.error()));
    }
    return *b;
  }
  const char* env = std::getenv(kBaseURLEnv);
  // value() throws on a refused base, so the built-in constant must itself pass parseBase.
  if (env == nullptr || *env == '\0') return parseBase(kPublicBaseURL).value();
  auto b = parseBase(env);
  if (!b) {
    return fail(Error::withId(ErrBadBaseURL,
                              fmt::format("telegram: {} refused: {}", kBaseURLEnv, b.error())));
  }
  return *b;
}

// The payload carries the masked reason without the "telegram: " prefix. call passes a cause only
// when the context ended, which keeps that error reachable behind the network error.
Error netError(const std::string& why, std::string_view token, std::optional<Error> cause = {}) {
  std::string err = mask(why, token);
  std::string text = "telegram: " + err;
  return Error::withPayload(std::move(text), NetError{std::move(err)}, std::move(cause));
}

// One API call; the "result" member on success (null when absent).
Result<Json> call(const Telegram& tg, const Context& ctx, std::string_view method,
                  const Json& params) {
  // The trimmed token is both checked and sent, so blanks around a pasted token do no harm to the
  // path.
  const std::string token = unicode::trimSpace(tg.Token);
  if (!ValidToken(token)) return fail(ErrBadToken);
  auto base = resolveBase(tg.BaseURL);
  if (!base) return fail(base.error());
  if (auto e = ctx.err()) return fail(netError(e->text(), token, *e));

  const HttpRequest req{base->url + "/bot" + token + "/" + std::string(method), json::dump(params),
                        base->loopback};
  Result<HttpAnswer> ans =
      tg.Client ? tg.Client(ctx, req) : httpPost(ctx, req, Transport{tg.Timeout, {}, false});
  // A second attempt, over IPv4 only, runs when no HTTP answer arrived and the context is still
  // live. An answer with an error status is not retried. This attempt uses httpPost even if
  // tg.Client made the first.
  if (!ans && !ctx.done()) ans = httpPost(ctx, req, Transport{tg.Timeout, tg.ConnectTimeout, true});
  if (!ans) {
    if (auto e = ctx.err()) return fail(netError(e->text(), token, *e));
    return fail(netError(ans.error().text(), token));
  }

  const HttpAnswer& a = *ans;
  // Reports a reply that cannot be used by its status, plus a reason if there is one: "telegram:
  // 502 Bad Gateway (answer larger than 1 MiB)".
  const auto unreadable = [&](std::string_view why) {
    std::string text = "telegram: " + statusText(a.Status);
    if (!why.empty()) text += fmt::format(" ({})", why);
    return Error(mask(std::move(text), token));
  };
  if (a.BodyError) return fail(unreadable(*a.BodyError));
  auto doc = json::parse(a.Body);
  if (!doc) {
    return fail(unreadable(is(doc.error(), json::ErrTooDeep) ? "JSON nested too deeply" : ""));
  }
  if (!doc->is_object()) return fail(unreadable(""));
  // Success is decided by the "ok" member and not by the HTTP status, which only feeds the errors.
  // A reply without a boolean "ok" counts as unreadable.
  const auto okIt = doc->find("ok");
  if (okIt == doc->end() || !okIt->is_boolean()) return fail(unreadable(""));

  if (!okIt->get<bool>()) {
    std::string desc;
    if (auto d = doc->find("description"); d != doc->end() && d->is_string()) {
      desc = d->get<std::string>();
    }
    if (desc.empty()) desc = statusText(a.Status);
    desc = mask(std::move(desc), token);
    const std::string text = "telegram: " + desc;
    Error err = Error::withPayload(text, APIError{a.Status, desc});
    // The APIError becomes the cause, so a caller can test for ErrUnauthorized and still reach the
    // status and description.
    if (a.Status == 401) err = Error::withId(ErrUnauthorized, text, err);
    return fail(err);
  }
  // Null is no error here: Me and FindChat reject it through their type checks, and Send ignores
  // the result.
  const auto res = doc->find("result");
  return res == doc->end() ? Json(nullptr) : *res;
}

Error shapeError(const Error& decoding, std::string_view token) {
  return Error(mask("telegram: unexpected answer: " + decoding.text(), token));
}

// Prefers the chat's title, then the person's name, then the user name. Trimming drops the joining
// space when one name is missing: "Ann" and "" give "Ann". The result is empty if nothing is set.
std::string titleOf(const ChatRec& c) {
  if (!c.Title.empty()) return c.Title;
  std::string name = unicode::trimSpace(c.FirstName + " " + c.LastName);
  if (!name.empty()) return name;
  if (!c.Username.empty()) return "@" + c.Username;
  return {};
}

}  // namespace

Result<std::string> Telegram::Me(const Context& ctx) const {
  auto res = call(*this, ctx, "getMe", Json::object());
  if (!res) return fail(res.error());
  const std::string token = unicode::trimSpace(Token);
  if (!res->is_object()) return fail(shapeError(json::typeError(*res, "object", "result"), token));
  User u;
  if (auto r = json::decode(*res, u, "result"); !r) return fail(shapeError(r.error(), token));
  // The same rule as in botLink, so a name returned here is accepted there.
  if (!validBotName(u.Username)) return fail(Error("telegram: the bot has no usable user name"));
  return u.Username;
}

Result<Chat> Telegram::FindChat(const Context& ctx, std::string_view code) const {
  if (!validCode(code)) return fail(ErrBadCode);
  Json params = Json::object();
  // No offset is sent, so Telegram does not take these updates as confirmed, and a later call can
  // see them again.
  params["limit"] = 100;
  params["allowed_updates"] = Json::array({"message"});
  auto res = call(*this, ctx, "getUpdates", params);
  if (!res) return fail(res.error());
  const std::string token = unicode::trimSpace(Token);
  if (!res->is_array()) return fail(shapeError(json::typeError(*res, "array", "result"), token));
  std::vector<Update> updates;
  if (auto r = json::decode(*res, updates, "result"); !r) return fail(shapeError(r.error(), token));

  // The whole text must be equal, so a longer code that merely begins with this one does not
  // match.
  const std::string want = "/start " + std::string(code);
  // Telegram lists updates oldest first; walking backwards lets the latest matching message win.
  for (auto it = updates.rbegin(); it != updates.rend(); ++it) {
    if (!it->Msg || !it->Msg->Chat || !it->Msg->From) continue;
    const Message& m = *it->Msg;
    // A sender whose kind is not stated counts as a bot.
    if (m.Chat->Type != "private" || m.From->IsBot.value_or(true) || m.Text != want) continue;
    return Chat{m.Chat->ID, titleOf(*m.Chat)};
  }
  return fail(ErrNoChat);
}

Result<void> Telegram::Send(const Context& ctx, int64_t chatID, std::string_view text) const {
  Json params = Json::object();
  params["chat_id"] = chatID;
  params["text"] = std::string(text);
  // Telegram parses the text as HTML, so callers must pass its plain parts through Escape. The
  // length is not checked here.
  params["parse_mode"] = "HTML";
  params["disable_web_page_preview"] = true;
  auto res = call(*this, ctx, "sendMessage", params);
  if (!res) return fail(res.error());
  return ok();
}

// Splits at the first colon: at least 5 digits before it, at least 30 letters, digits, "_" or "-"
// after it. A second colon falls into the latter part and fails. Only the form is tested, without
// asking the API.
bool ValidToken(std::string_view text) {
  const std::string t = unicode::trimSpace(text);
  const size_t colon = t.find(':');
  if (colon == std::string::npos) return false;
  const std::string_view id = std::string_view(t).substr(0, colon);
  const std::string_view secret = std::string_view(t).substr(colon + 1);
  return allOf(id, 5, std::string::npos, isDigit) &&
         allOf(secret, 30, std::string::npos,
               [](char c) { return isAlnum(c) || c == '_' || c == '-'; });
}

// Apply once only, since "&lt;" would become "&amp;lt;". Quotes stay as they are, so the result
// suits text between tags, not attribute values.
std::string Escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Counts UTF-16 units, as Telegram does: "a😀" is 1 + 2 = 3.
size_t textLength(std::string_view text) {
  size_t units = 0;
  while (!text.empty()) {
    const Step s = step(text);
    units += s.units;
    text.remove_prefix(s.bytes);
  }
  return units;
}

std::string fitText(std::string_view text, size_t room) {
  if (textLength(text) <= room) return std::string(text);
  if (room == 0) return {};
  const size_t budget = room - 1;  // "…" is one unit
  size_t used = 0, bytes = 0;
  while (bytes < text.size()) {
    const Step s = step(text.substr(bytes));
    // Stops before a character that would not fit whole. "a😀b" has 4 units; with room 3 the budget
    // is 2, "a" uses 1, the emoji would make 3, and the result is "a…".
    if (used + s.units > budget) break;
    used += s.units;
    bytes += s.bytes;
  }
  return std::string(text.substr(0, bytes)) + "…";
}

Result<std::string> baseURL(std::string_view explicitBase) {
  auto b = resolveBase(explicitBase);
  if (!b) return fail(b.error());
  return b->url;
}

Result<std::string> checkBaseURL(std::string_view url) {
  // Refused here because resolveBase reads an empty base as a request for the environment or the
  // default.
  if (url.empty()) {
    return fail(Error::withId(ErrBadBaseURL, "telegram: base address refused: it is empty"));
  }
  return baseURL(url);
}

std::optional<std::string> baseURLProblem() {
  const char* env = std::getenv(kBaseURLEnv);
  if (env == nullptr || *env == '\0') return std::nullopt;
  // Takes the same path as a call without an explicit base, so the text matches the error such a
  // call would give.
  auto b = resolveBase({});
  if (b) return std::nullopt;
  return b.error().text();
}

bool validCode(std::string_view code) {
  return allOf(code, 1, 64, [](char c) { return isAlnum(c) || c == '_' || c == '-'; });
}

Result<std::string> newPairingCode() {
  // 16 bytes become 32 hex digits, within the 64 characters that validCode allows.
  auto bytes = randomBytes(16);
  if (!bytes) return fail(bytes.error());
  return hexLower(*bytes);
}

Result<std::string> botLink(std::string_view botName, std::string_view code) {
  // Both checks admit only characters that need no escaping in a URL, so the parts can be inserted
  // as they are.
  if (!validBotName(botName)) return fail(ErrBadBotName);
  if (!validCode(code)) return fail(ErrBadCode);
  return fmt::format("https://t.me/{}?start={}", botName, code);
}

}  // namespace qv::notify
