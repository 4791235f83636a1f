// A minimal client of the Telegram Bot API: checks the shape of a bot token, asks for the bot's
// user name, pairs the user's private chat, sends HTML messages; plus the escaping and length
// helpers that every message text goes through. It knows nothing of settings or secrets, keeps no
// mutable state, and any number of calls may run at once.
//
// Wire format. Every call is a POST of a JSON object to base + "/bot" + token + "/" + method. The
// base is Telegram::BaseURL, else the environment variable QUORVEL_TELEGRAM_URL (empty counts as
// unset), else kPublicBaseURL; a base is accepted only as https, or as http to 127.0.0.0/8 or
// [::1] (never a name such as "localhost": the hosts file could send it, and the token in its
// path, elsewhere), without user name, query or fragment, and is never reached through a proxy
// when it is a loopback address. The answer is a JSON object with "ok" (boolean), "description" (text) and
// "result"; other members are ignored.
//
// One call:
//   1. The token (white space around it removed) must pass ValidToken and the base its rules;
//      otherwise ErrBadToken or ErrBadBaseURL, and nothing is sent anywhere.
//   2. The first attempt goes through Telegram::Client (default: httpPost with Timeout).
//   3. When it brings no HTTP answer and the context is still live, a second attempt goes over
//      IPv4 only (httpPost with Timeout and ConnectTimeout), whatever Client was.
//   4. When that brings none either: a NetError. A cancelled context ends the call at once with a
//      NetError that wraps the context's error (is(err, ErrCanceled) / ErrDeadlineExceeded), and
//      no further attempt is made.
//   5. An answer that is not such a JSON object (a proxy's error page), is larger than kMaxBody,
//      nests deeper than json::kMaxDepth or was cut short: "telegram: 502 Bad Gateway" (the
//      status line, never the body), with the reason appended for the last three.
//   6. "ok" false: an APIError payload with the HTTP status and the description, text
//      "telegram: " + description; with status 401 the error also is ErrUnauthorized.
//   7. "ok" true: the result, decoded strictly (a member of the wrong type is an error naming it);
//      the HTTP status does not matter then.
//
// Secrets: the token is never logged, and every error text has it replaced by "***". Request
// addresses (which carry it) never appear in an error text.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "notify/http.h"

namespace qv::notify {

// The public Bot API endpoint, and the variable that replaces it (tests, local relays).
inline constexpr std::string_view kPublicBaseURL = "https://api.telegram.org";
inline constexpr const char* kBaseURLEnv = "QUORVEL_TELEGRAM_URL";

// Telegram refuses message texts longer than this many characters (UTF-16 code units, counted
// after the HTML mark-up is parsed).
inline constexpr size_t kMaxMessage = 4096;

inline const ErrorId ErrBadToken{"telegram: bad token format"};
// The base address is refused; the text says which rule failed (and names the variable when it
// came from there).
inline const ErrorId ErrBadBaseURL{"telegram: base address refused"};
// Telegram answered "ok" false with status 401: the token is not (or no longer) a bot's.
inline const ErrorId ErrUnauthorized{"telegram: unauthorized"};
// FindChat saw no private "/start CODE" message from a person.
inline const ErrorId ErrNoChat{"telegram: no private /start message with the pairing code"};
// A pairing code or bot name that cannot go into a link.
inline const ErrorId ErrBadCode{"telegram: bad pairing code"};
inline const ErrorId ErrBadBotName{"telegram: bad bot user name"};

// No HTTP answer arrived (name resolution, connection, TLS, time-out, cancellation). Payload of
// the error; its text is "telegram: " + Err.
struct NetError {
  std::string Err;  // the failure's text, token masked
};

// Telegram answered "ok" false. Payload of the error; its text is "telegram: " + Description.
struct APIError {
  int Status = 0;           // the HTTP status code of the answer
  std::string Description;  // Telegram's own description, token masked
};

// A paired chat.
struct Chat {
  int64_t ID = 0;
  // The chat's title when it has one; else first and last name; else "@" + user name; else empty.
  std::string Title;
};

// The client. Copies are cheap; every operation is const.
struct Telegram {
  std::string Token;    // as issued by Telegram; blanks around it are ignored
  std::string BaseURL;  // without trailing slash; empty: QUORVEL_TELEGRAM_URL or kPublicBaseURL
  HttpClient Client;    // the first attempt; empty: httpPost with Timeout
  std::chrono::milliseconds Timeout = kTimeout;                // each attempt, overall
  std::chrono::milliseconds ConnectTimeout = kConnectTimeout;  // the IPv4 attempt's connection

  // "getMe": the bot's user name (without "@"), checked to be letters, digits and "_".
  Result<std::string> Me(const Context& ctx) const;

  // "getUpdates" (limit 100, only "message" updates, no offset, so nothing is confirmed): walks
  // the updates newest first and pairs the first private chat whose sender is not a bot and whose
  // message text is exactly "/start " + code. Edited messages, groups and channels, bots, a bare
  // "/start" and other codes never pair, whoever wrote last. ErrNoChat when nothing pairs;
  // ErrBadCode, without a request, when `code` fails validCode.
  Result<Chat> FindChat(const Context& ctx, std::string_view code) const;

  // "sendMessage" with parse_mode HTML and link previews off. The text must already be escaped
  // where it holds outside text (Escape) and fit kMaxMessage (fitText).
  Result<void> Send(const Context& ctx, int64_t chatID, std::string_view text) const;
};

// Whether `text`, white space around it removed, has the shape of a bot token: five or more ASCII
// digits, ":", then thirty or more of A-Z a-z 0-9 "_" "-".
bool ValidToken(std::string_view text);

// "&" → "&amp;", "<" → "&lt;", ">" → "&gt;" in one pass; nothing else changes.
std::string Escape(std::string_view text);

// The length Telegram counts for `text`: UTF-16 code units (an emoji beyond U+FFFF counts two;
// a byte that is not valid UTF-8 counts one).
size_t textLength(std::string_view text);

// `text` unchanged when textLength(text) <= room; otherwise its longest prefix that ends on a
// character boundary and leaves room for a final "…", with the "…" appended (empty when room is
// 0). Apply it to outside text before Escape, with room = kMaxMessage minus the length of the rest
// of the message, so the whole message stays within the limit.
std::string fitText(std::string_view text, size_t room);

// The base address a call would use: the explicit one when not empty, else the variable's, else
// kPublicBaseURL; normalised and without trailing slash. ErrBadBaseURL when refused.
Result<std::string> baseURL(std::string_view explicitBase = {});
// Checks one base address against the rules above; the normalised form when accepted.
Result<std::string> checkBaseURL(std::string_view url);
// When QUORVEL_TELEGRAM_URL is set but refused: the text of the refusal (naming the variable), for
// the caller's one diagnostic line at start-up. Nothing when unset or accepted.
std::optional<std::string> baseURLProblem();

// Pairing codes travel in the bot link and in the "/start" message: 1 to 64 of A-Z a-z 0-9 "_" "-".
bool validCode(std::string_view code);
// A fresh random pairing code: 16 random bytes as 32 lower-case hexadecimal digits.
Result<std::string> newPairingCode();
// "https://t.me/" + bot name + "?start=" + code; ErrBadBotName or ErrBadCode when either could
// change the link (bot names are 1 to 64 of A-Z a-z 0-9 "_").
Result<std::string> botLink(std::string_view botName, std::string_view code);

}  // namespace qv::notify
