// The Telegram client against a fake Bot API on loopback: token checks, the wire format, how
// answers and failures become errors, the retry over IPv4, cancellation, the base-address rules,
// chat pairing, and the text helpers. No error text may ever hold the token.
#include "notify/telegram.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/json.h"
#include "peers/bot_api.h"
#include "peers/net.h"
#include "support/env.h"

namespace qv::notify {
namespace {

using namespace std::chrono_literals;
using peers::BotReply;
using peers::FakeBotAPI;

// Six digits, a colon and 38 secret characters, a shape ValidToken accepts. The value is
// distinctive enough that finding it in an error text means a leak.
const std::string kToken = "123456:ABCdefGHIjklMNOpqrSTUvwxYZ0123456789_-";

// An empty `first` leaves the client on its default transport; a given one replaces the first
// attempt only. An empty `base` makes the client take its address from the environment variable.
Telegram client(std::string token, std::string base, HttpClient first = {}) {
  Telegram tg;
  tg.Token = std::move(token);
  tg.BaseURL = std::move(base);
  tg.Client = std::move(first);
  tg.Timeout = 2s;
  tg.ConnectTimeout = 1s;
  return tg;
}

// A client of `api` whose token has blanks around it, with short limits.
Telegram clientOf(const FakeBotAPI& api) {
  return client("  " + kToken + "\n", api.url());
}

// A first-attempt client that never gets an answer, like a network without a route; its error
// text quotes the request address, as some transports do.
HttpClient unreachable(std::atomic<int>& calls) {
  // The counter is captured by reference, so it must outlive the client that holds this function.
  return [&calls](const Context&, const HttpRequest& req) -> Result<HttpAnswer> {
    ++calls;
    // The request address contains the token, so this error gives the client something it has to
    // hide before the text reaches a caller.
    return fail(Error("Post \"" + req.URL + "\": network is unreachable"));
  };
}

void expectNoToken(const Error& err) {
  EXPECT_EQ(err.text().find(kToken), std::string::npos) << err.text();
  // Looks for the start of the secret as well, so masking that hides only the digits or the tail
  // of the token still fails.
  EXPECT_EQ(err.text().find("ABCdefGHI"), std::string::npos) << err.text();
}

json::Json bodyOf(const peers::BotRequest& r) {
  auto j = json::parse(r.Body);
  EXPECT_TRUE(j) << r.Body;
  // EXPECT_TRUE has already recorded the failure; a null value lets the caller go on to its
  // comparisons instead of dereferencing an empty result.
  return j ? *j : json::Json();
}

TEST(ValidToken, Shapes) {
  // 26 letters plus "_-01" make exactly 30 characters, the shortest secret accepted; the case
  // below that drops the first letter has 29 and is refused.
  const std::string secret30 = "abcdefghijklmnopqrstuvwxyz_-01";
  // Blanks around the token are tolerated, blanks inside are not. The id needs at least five ASCII
  // digits, and the secret takes only ASCII letters, digits, '_' and '-'; a slash would let the
  // token alter the request path.
  const std::pair<std::string, bool> cases[] = {
      {"12345:abcdefghijklmnopqrstuvwxyz_-0123", true},
      {" \t12345:abcdefghijklmnopqrstuvwxyz_-0123\r\n", true},
      {"12345:" + secret30, true},
      {"1234:abcdefghijklmnopqrstuvwxyz_-0123", false},  // four digits
      {"12345:" + secret30.substr(1), false},            // 29 characters
      {"12345:abcdefghijklmnopqrstuvwxyz.-0123", false},
      {"12345:abcdefghijklmnopqrstuvwxyz+-0123", false},
      {"12345:abcdefghijklmnopqrstuvwxyz_-01:3", false},
      {"12345:abcdefghijklmnopqrstuvwxyz/../x", false},
      {"12345:abcdefghijklmnopqrstuvwxyzабвгд", false},
      {"12345 :abcdefghijklmnopqrstuvwxyz_-0123", false},
      {"١٢٣٤٥:abcdefghijklmnopqrstuvwxyz_-0123", false},  // digits, but not ASCII
      {"12345abcdefghijklmnopqrstuvwxyz_-0123", false},
      {"", false},
      {"   ", false},
  };
  for (const auto& [token, valid] : cases) EXPECT_EQ(ValidToken(token), valid) << token;
}

TEST(Escape, OnlyMarkupCharacters) {
  // Escaping is not idempotent: "&amp;" turns into "&amp;amp;", so a text must pass through it
  // exactly once. Quotes stay as they are.
  const std::pair<std::string, std::string> cases[] = {
      {"a<b>&c", "a&lt;b&gt;&amp;c"},
      {"&amp;", "&amp;amp;"},
      {"\"quotes\" and 'apostrophes'", "\"quotes\" and 'apostrophes'"},
      {"проект <main> 👋", "проект &lt;main&gt; 👋"},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(Escape(in), out) << in;
}

TEST(FitText, CutsOnCharacterBoundariesWithinTheRoom) {
  // Lengths are counted in UTF-16 units, not in bytes or characters: the six Cyrillic letters
  // below take twelve bytes but count as six.
  EXPECT_EQ(textLength(""), 0u);
  EXPECT_EQ(textLength("привет"), 6u);
  EXPECT_EQ(textLength("a😀b"), 4u);        // beyond U+FFFF: two units
  EXPECT_EQ(textLength("a\xff\xfe"), 3u);  // stray bytes count one each

  struct Case {
    std::string text;
    // In the units of textLength. The "…" of a cut text takes one of them, so "hello" in 4 keeps
    // three letters, in 1 keeps none, and in 0 leaves no place even for the "…".
    size_t room;
    std::string want;
  };
  // "a😀b" in 3: the emoji does not fit in the two units before "…". "<<<<<" is cut before
  // escaping, since Telegram counts "&lt;" as one character.
  const Case cases[] = {
      {"hello", 5, "hello"}, {"hello", 4, "hel…"},        {"hello", 1, "…"},
      {"hello", 0, ""},      {"привет, мир", 5, "прив…"}, {"a😀b", 4, "a😀b"},
      {"a😀b", 3, "a…"},      {"😀😀😀", 5, "😀😀…"},           {"ж😀", 2, "ж…"},
      {"<<<<<", 3, "<<…"},   {"é\xe2\x82", 2, "é…"},
  };
  for (const auto& c : cases) {
    // The last case has a broken sequence after "é": its two stray bytes count one each, making 3
    // units for a room of 2, so both are dropped and "é…" remains.
    const std::string got = fitText(c.text, c.room);
    EXPECT_EQ(got, c.want) << c.text << " in " << c.room;
    // Checked apart from the exact text because the bound is what a caller relies on when it adds
    // up the parts of a message.
    EXPECT_LE(textLength(got), c.room) << c.text;
  }

  // A whole message: the rest of it plus the fitted outside text stays within the limit.
  const std::string head = "<b>Quorvel</b> · ❌ backup failed\n";
  const std::string outside(10'000, 'x');
  // Fitting comes first and escaping second. The other order could cut an entity such as "&lt;" in
  // half and break the markup. The head is measured with its tags, which errs towards less room
  // for the outside text.
  const std::string msg = head + Escape(fitText(outside, kMaxMessage - textLength(head)));
  EXPECT_LE(textLength(msg), kMaxMessage);
}

TEST(BaseURL, OnlyHttpsOrLoopbackHttp) {
  struct Case {
    std::string url;
    bool accepted;
    std::string normal;  // when accepted and worth checking
  };
  // The normal form drops the trailing slash but keeps port and path, since "/bot" and the token
  // are appended to it. User info, a query or a fragment is refused, even an empty one as in "/?"
  // or "/#", because the appended path would end up behind it.
  const Case cases[] = {
      {"https://api.example.org", true, "https://api.example.org"},
      {"https://api.example.org/", true, "https://api.example.org"},
      {"https://relay.example.org:8443/tg/", true, "https://relay.example.org:8443/tg"},
      {"HTTPS://api.example.org", true, ""},
      {"http://127.0.0.1:8081", true, "http://127.0.0.1:8081"},
      {"http://127.10.20.30", true, ""},
      {"http://[::1]:9000", true, "http://[::1]:9000"},
      {"http://[0:0:0:0:0:0:0:1]", true, ""},
      // A name is not an address: the hosts file could send the token elsewhere.
      {"http://localhost:9000/", false, ""},
      {"http://LocalHost", false, ""},
      {"http://api.example.org", false, ""},
      {"http://10.0.0.1", false, ""},
      {"http://128.0.0.1", false, ""},
      {"http://127.0.0.1.example.org", false, ""},
      {"http://localhost.example.org", false, ""},
      {"http://[::2]", false, ""},
      {"http://[::ffff:127.0.0.1]", false, ""},
      {"ftp://api.example.org", false, ""},
      {"file:///etc/passwd", false, ""},
      {"javascript:alert(1)", false, ""},
      {"garbage", false, ""},
      {"https://", false, ""},
      {"https://user:pw@api.example.org", false, ""},
      {"https://api.example.org/?x=1", false, ""},
      {"https://api.example.org/?", false, ""},
      {"https://api.example.org/#", false, ""},
      {"https://api.example .org", false, ""},
      {"https://api.example.org\n", false, ""},
      {"", false, ""},
  };
  const Context ctx = Context::background();
  for (const auto& c : cases) {
    auto got = checkBaseURL(c.url);
    EXPECT_EQ(got.has_value(), c.accepted) << c.url;
    // An empty `normal` on an accepted row means that only the acceptance is checked.
    if (got && !c.normal.empty()) {
      EXPECT_EQ(*got, c.normal) << c.url;
    }
    if (got) continue;
    EXPECT_TRUE(is(got.error(), ErrBadBaseURL)) << c.url;
    // The token goes nowhere: the first attempt is never even asked.
    std::atomic<int> calls = 0;
    // An empty BaseURL would send the client to the environment variable instead of failing, so
    // the empty row is replaced by an address that is known to be refused.
    const Telegram tg =
        client(kToken, c.url.empty() ? std::string("garbage") : c.url, unreachable(calls));
    auto me = tg.Me(ctx);
    ASSERT_FALSE(me) << c.url;
    EXPECT_TRUE(is(me.error(), ErrBadBaseURL)) << c.url;
    EXPECT_EQ(calls, 0) << c.url;
  }
}

TEST(BaseURL, EnvironmentVariable) {
  const Context ctx = Context::background();
  FakeBotAPI api;
  {
    // With nullptr the variable counts as unset and baseURL() falls back to the public address,
    // which is not reported as a problem.
    testing::ScopedEnv env(kBaseURLEnv, nullptr);
    EXPECT_EQ(baseURL().value(), kPublicBaseURL);
    EXPECT_FALSE(baseURLProblem());
  }
  {
    // The slash is added on purpose: the path checked below must still start with a single "/bot",
    // not "//bot".
    testing::ScopedEnv env(kBaseURLEnv, (api.url() + "/").c_str());
    EXPECT_FALSE(baseURLProblem());
    api.reply(BotReply::json(R"({"ok":true,"result":{"username":"quorvel_bot"}})"));
    const Telegram tg =
        client(kToken, "");  // no BaseURL of its own: the variable decides, getMe included
    EXPECT_EQ(tg.Me(ctx).value_or("?"), "quorvel_bot");
    ASSERT_EQ(api.requests().size(), 1u);
    EXPECT_EQ(api.requests()[0].Path, "/bot" + kToken + "/getMe");
  }
  {
    testing::ScopedEnv env(kBaseURLEnv, "http://api.example.org");
    const auto problem = baseURLProblem();
    ASSERT_TRUE(problem);
    EXPECT_NE(problem->find(kBaseURLEnv), std::string::npos) << *problem;

    std::atomic<int> calls = 0;
    const Telegram tg = client(kToken, "", unreachable(calls));
    // Collects the failures of the three calls so that one loop can check them alike. A call that
    // succeeded would add nothing, and the size check below would catch it.
    std::vector<Error> errs;
    if (auto r = tg.Me(ctx); !r) errs.push_back(r.error());
    if (auto r = tg.FindChat(ctx, "abc"); !r) errs.push_back(r.error());
    if (auto r = tg.Send(ctx, 1, "hi"); !r) errs.push_back(r.error());
    ASSERT_EQ(errs.size(), 3u);
    for (const auto& e : errs) {
      EXPECT_TRUE(is(e, ErrBadBaseURL));
      // The client has no address of its own, so the message has to name the variable for the user
      // to know which setting is wrong.
      EXPECT_NE(e.text().find(kBaseURLEnv), std::string::npos) << e.text();
      expectNoToken(e);
    }
    EXPECT_EQ(calls, 0);

    // A base address of the client's own comes first.
    api.reply(BotReply::json(R"({"ok":true,"result":{"username":"quorvel_bot"}})"));
    // The variable still holds the refused address here, so success shows that it is not consulted
    // when BaseURL is set.
    EXPECT_TRUE(clientOf(api).Me(ctx));
  }
}

TEST(Requests, WireFormat) {
  FakeBotAPI api;
  const Telegram tg = clientOf(api);
  const Context ctx = Context::background();
  // The fake hands out its replies in the order they were queued, so these three must match the
  // calls below: Me, FindChat, Send.
  api.reply(
      BotReply::json(R"({"ok":true,"result":{"id":7,"is_bot":true,"username":"quorvel_bot"}})"));
  api.reply(BotReply::json(R"({"ok":true,"result":[]})"));
  api.reply(BotReply::json(R"({"ok":true,"result":{"message_id":1}})"));

  EXPECT_EQ(tg.Me(ctx).value_or("?"), "quorvel_bot");
  auto chat = tg.FindChat(ctx, "c0ffee");
  // An empty update list is a valid answer, so it has to give ErrNoChat and not a complaint about
  // the format.
  ASSERT_FALSE(chat);
  EXPECT_TRUE(is(chat.error(), ErrNoChat));
  // The text is already escaped when it reaches Send, which must pass it on unchanged; escaping
  // again would show "&lt;" to the reader.
  const std::string text = "a&lt;b — привет 👋";
  // This id does not fit in 32 bits, so a narrower integer anywhere on the way would change it.
  EXPECT_TRUE(tg.Send(ctx, -1001234567890123, text));

  const auto reqs = api.requests();
  ASSERT_EQ(reqs.size(), 3u);
  const std::string methods[] = {"getMe", "getUpdates", "sendMessage"};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(reqs[i].Method, "POST");
    EXPECT_EQ(reqs[i].Path, "/bot" + kToken + "/" + methods[i]);  // the token trimmed
    EXPECT_EQ(reqs[i].ContentType, "application/json");
  }
  // A method without parameters still sends an empty JSON object, not an empty body.
  EXPECT_EQ(bodyOf(reqs[0]), json::Json::object());
  // There is no offset, and without one the Bot API does not treat updates as confirmed, so a
  // later call can see the same pairing message again.
  EXPECT_EQ(bodyOf(reqs[1]), json::Json::parse(R"({"limit":100,"allowed_updates":["message"]})"));
  const json::Json send = bodyOf(reqs[2]);
  EXPECT_EQ(send["chat_id"], -1001234567890123);
  // A floating-point number of the same value could pass the comparison above, so the kind of
  // number is checked as well.
  EXPECT_TRUE(send["chat_id"].is_number_integer());
  EXPECT_EQ(send["text"], text);
  EXPECT_EQ(send["parse_mode"], "HTML");
  EXPECT_EQ(send["disable_web_page_preview"], true);
}

TEST(Answers, BecomeResultsOrClearErrors) {
  struct Case {
    const char* name;
    BotReply reply;
    std::string wantText;  // empty: success with the user name quorvel_bot
    int apiStatus = 0;     // an APIError with this status
    // Set where the rest of the text is detail from the decoder, which this table does not pin
    // down.
    bool textIsPrefix = false;
  };
  // 100,000 nested arrays take only about 200 KB, so the size limit lets them through and the
  // depth check alone must stop them. A parser that recurses for each level could otherwise
  // exhaust the stack.
  const std::string deep =
      R"({"ok":true,"result":)" + std::string(100'000, '[') + std::string(100'000, ']') + "}";
  // 2u << 20 is 2 MiB, twice the limit. The user name comes first and is valid, so a client that
  // parsed a truncated or unlimited body might look successful.
  const std::string huge = R"({"ok":true,"result":{"username":"quorvel_bot","x":")" +
                           std::string(2u << 20, 'x') + "\"}}";
  // The "ok" member decides, not the HTTP status: true with status 500 is a success. False gives
  // an APIError whose text is the description, or the status line without one; its Status can come
  // from HTTP alone, as in "refused", which has no error_code. When "ok" is not a boolean or the
  // body is not an object, the status line is reported and no APIError is made, as with the proxy
  // page.
  const Case cases[] = {
      {"ok", BotReply::json(R"({"ok":true,"result":{"username":"quorvel_bot","extra":[1]}})"), ""},
      {"ok whatever the status",
       BotReply::json(R"({"ok":true,"result":{"username":"quorvel_bot"}})", 500,
                      "Internal Server Error"),
       ""},
      {"unauthorized",
       BotReply::json(R"({"ok":false,"error_code":401,"description":"Unauthorized"})", 401,
                      "Unauthorized"),
       "telegram: Unauthorized", 401},
      {"refused",
       BotReply::json(R"({"ok":false,"description":"Bad Request: chat not found"})", 400,
                      "Bad Request"),
       "telegram: Bad Request: chat not found", 400},
      {"refused without description", BotReply::json(R"({"ok":false})", 403, "Forbidden"),
       "telegram: 403 Forbidden", 403},
      {"description quoting the token",
       BotReply::json(R"({"ok":false,"description":"token )" + kToken + R"( is banned"})", 403,
                      "Forbidden"),
       "telegram: token *** is banned", 403},
      {"proxy error page",
       BotReply::html(502, "Bad Gateway",
                      "<html><body><h1>502 Bad Gateway</h1>nginx</body></html>"),
       "telegram: 502 Bad Gateway"},
      {"ok not a boolean", BotReply::json(R"({"ok":"yes","result":{}})"), "telegram: 200 OK"},
      {"not an object", BotReply::json(R"([true])"), "telegram: 200 OK"},
      {"huge body", BotReply::json(huge), "telegram: 200 OK (answer larger than 1 MiB)"},
      {"deeply nested", BotReply::json(deep), "telegram: 200 OK (JSON nested too deeply)"},
      {"wrong member type", BotReply::json(R"({"ok":true,"result":{"username":5}})"),
       "telegram: unexpected answer: ", 0, true},
      {"wrong result type", BotReply::json(R"({"ok":true,"result":[]})"),
       "telegram: unexpected answer: ", 0, true},
      {"no result", BotReply::json(R"({"ok":true})"), "telegram: unexpected answer: ", 0, true},
      {"user name that would change a link",
       BotReply::json(R"({"ok":true,"result":{"username":"evil.example/x?"}})"),
       "telegram: the bot has no usable user name"},
  };
  const Context ctx = Context::background();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeBotAPI api;
    api.reply(c.reply);
    auto me = clientOf(api).Me(ctx);
    EXPECT_EQ(api.requests().size(), 1u);  // an answer is never retried
    if (c.wantText.empty()) {
      EXPECT_EQ(me.value_or("?"), "quorvel_bot");
      continue;
    }
    ASSERT_FALSE(me);
    const Error& err = me.error();
    if (c.textIsPrefix) {
      // rfind with position 0 can match only at the start, so this is a prefix test.
      EXPECT_EQ(err.text().rfind(c.wantText, 0), 0u) << err.text();
    } else {
      EXPECT_EQ(err.text(), c.wantText);
    }
    expectNoToken(err);
    // NetError is kept for calls that got no answer; even an unusable answer must not look like a
    // network failure.
    EXPECT_EQ(as<NetError>(err), nullptr);
    const APIError* api_err = as<APIError>(err);
    // Checks both directions: an APIError where the table expects one, and none where apiStatus is
    // 0.
    ASSERT_EQ(api_err != nullptr, c.apiStatus != 0);
    if (api_err) {
      EXPECT_EQ(api_err->Status, c.apiStatus);
    }
    EXPECT_EQ(is(err, ErrUnauthorized), c.apiStatus == 401);
  }
  // The decoding error names the member that had the wrong type.
  FakeBotAPI api;
  api.reply(BotReply::json(R"({"ok":true,"result":{"username":5}})"));
  EXPECT_NE(clientOf(api).Me(ctx).error().text().find("result.username"), std::string::npos);
}

TEST(Transport, NoAnswerIsRetriedOnceOverIPv4) {
  const Context ctx = Context::background();
  const std::string ok = R"({"ok":true,"result":{"username":"quorvel_bot"}})";
  {  // the first client (injected) has no route; the second attempt reaches the server
    FakeBotAPI api;
    api.reply(BotReply::json(ok));
    std::atomic<int> calls = 0;
    Telegram tg = clientOf(api);
    // Replaces the first attempt only. The retry uses the client's own transport, which is why the
    // fake server sees one request and the counter stays at one.
    tg.Client = unreachable(calls);
    EXPECT_EQ(tg.Me(ctx).value_or("?"), "quorvel_bot");
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(api.requests().size(), 1u);
  }
  {  // the default client: the connection drops without an answer, the retry gets one
    FakeBotAPI api;
    api.reply(BotReply::drop());
    api.reply(BotReply::json(ok));
    EXPECT_EQ(clientOf(api).Me(ctx).value_or("?"), "quorvel_bot");
    EXPECT_EQ(api.requests().size(), 2u);
  }
  {  // neither attempt gets anywhere: a NetError with the second attempt's failure
    std::atomic<int> calls = 0;
    // Nothing should be listening on a free port, so the retry fails at once with a refused
    // connection instead of waiting for a time limit.
    const Telegram tg = client(
        "  " + kToken, "http://127.0.0.1:" + std::to_string(peers::freePort()), unreachable(calls));
    auto me = tg.Me(ctx);
    ASSERT_FALSE(me);
    EXPECT_EQ(calls, 1);
    const NetError* net = as<NetError>(me.error());
    ASSERT_NE(net, nullptr);
    // Err holds the failure without the "telegram: " prefix, which is added when the text is made.
    EXPECT_EQ(me.error().text(), "telegram: " + net->Err);
    expectNoToken(me.error());
    EXPECT_FALSE(is(me.error(), ErrCanceled));
  }
  {  // both attempts stall until their time runs out
    FakeBotAPI api;
    api.reply(BotReply::stall());
    api.reply(BotReply::stall());
    Telegram tg = clientOf(api);
    // Short, because this case waits it out twice. Two requests reaching the server show that the
    // limit applies to each attempt; a limit on the whole call would be used up by the first
    // stall.
    tg.Timeout = 300ms;
    auto sent = tg.Send(ctx, 1, "hi");
    ASSERT_FALSE(sent);
    EXPECT_NE(as<NetError>(sent.error()), nullptr) << sent.error().text();
    EXPECT_EQ(api.requests().size(), 2u);
    expectNoToken(sent.error());
  }
}

TEST(Transport, CancellationEndsTheCallAtOnceWithoutRetry) {
  FakeBotAPI api;
  api.reply(BotReply::stall());
  // Used by the deadline call further down. It would also hold an unwanted retry of the cancelled
  // call, which the request count then reveals.
  api.reply(BotReply::stall());
  Telegram tg = clientOf(api);
  tg.Timeout = 20s;  // the real limit: only the cancellation can end this early

  const Context root = Context::background();
  const Context ctx = root.withCancel();
  const auto start = std::chrono::steady_clock::now();
  // A jthread joins when destroyed, so the early return of an ASSERT is harmless. It is declared
  // after ctx and is therefore gone before the context it refers to.
  std::jthread canceller([&] {
    std::this_thread::sleep_for(300ms);
    ctx.cancel();
  });
  auto sent = tg.Send(ctx, 1, "hi");
  ASSERT_FALSE(sent);
  // Half of Timeout, so neither a full wait nor a wait followed by a retry can pass.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_TRUE(is(sent.error(), ErrCanceled)) << sent.error().text();
  // The error answers to both questions: the call got no answer, and the reason was the
  // cancellation.
  EXPECT_NE(as<NetError>(sent.error()), nullptr);
  EXPECT_EQ(api.requests().size(), 1u);

  // A deadline reads as such; a context that is already over sends nothing.
  auto late = tg.Me(root.withTimeout(200ms));
  ASSERT_FALSE(late);
  EXPECT_TRUE(is(late.error(), ErrDeadlineExceeded)) << late.error().text();
  EXPECT_EQ(api.requests().size(), 2u);
  // The context is checked before anything is sent, so the count stays at 2.
  auto gone = tg.Me(ctx);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(is(gone.error(), ErrCanceled));
  EXPECT_EQ(api.requests().size(), 2u);
}

TEST(Transport, BadTokenSendsNothing) {
  FakeBotAPI api;
  std::atomic<int> calls = 0;
  // The last token begins like a valid one but goes on with "/../", which would point the request
  // at another path if it were pasted in unchecked.
  for (const std::string token : {"", "1234:abcdefghijklmnopqrstuvwxyz_-0123", "12345:short",
                                  "12345:abcdefghijklmnopqrstuvwxyz_-0123/../../x"}) {
    Telegram tg = clientOf(api);
    tg.Token = token;
    auto me = tg.Me(Context::background());
    ASSERT_FALSE(me);
    EXPECT_TRUE(is(me.error(), ErrBadToken)) << token;
    // The text is fixed and does not repeat the rejected token, which may be a real one with a
    // typing mistake.
    EXPECT_EQ(me.error().text(), "telegram: bad token format");
    // The first call went through the default transport, where api would see a request; this one
    // uses the injected client, where the counter would.
    tg.Client = unreachable(calls);
    EXPECT_TRUE(is(tg.Send(Context::background(), 1, "x").error(), ErrBadToken));
  }
  EXPECT_EQ(calls, 0);
  EXPECT_TRUE(api.requests().empty());
}

// ---- chat pairing ----

std::string update(int id, const std::string& chat, const std::string& from,
                   const std::string& text, const char* kind = "message") {
  // Doubled braces are literal ones in fmt. `chat` and `from` are inserted as ready JSON, while
  // `text` goes through dump() to be quoted and escaped. `kind` is the member name, so
  // "edited_message" gives the same content under another key.
  return fmt::format(
      R"({{"update_id":{},"{}":{{"message_id":{},"date":1,"chat":{},"from":{},"text":{}}}}})", id,
      kind, id, chat, from, json::Json(text).dump());
}
// In a private chat the chat and its user have the same id, so these chat and sender pairs share
// 111 and 222.
const std::string kAnnChat = R"({"id":111,"type":"private","first_name":"Ann"})";
const std::string kAnn = R"({"id":111,"is_bot":false,"first_name":"Ann"})";
const std::string kBobChat = R"({"id":222,"type":"private","first_name":"Bob","last_name":"Lee"})";
const std::string kBob = R"({"id":222,"is_bot":false,"first_name":"Bob"})";

std::string updates(const std::vector<std::string>& list) {
  std::string out = R"({"ok":true,"result":[)";
  for (size_t i = 0; i < list.size(); ++i) out += (i ? "," : "") + list[i];
  return out + "]}";
}

TEST(FindChat, PairsOnlyAPrivateStartWithTheCode) {
  const std::string code = "c0ffee42";
  const std::string start = "/start " + code;
  struct Case {
    const char* name;
    std::vector<std::string> list;
    int64_t wantID;  // 0: no chat
    std::string wantTitle;
  };
  // A match needs a private chat, a sender with is_bot explicitly false, a "message" update, and a
  // text equal to "/start ", one blank, and the code. A missing is_bot is not taken as human. With
  // the same code in updates 1 and 2 the later one wins, giving 222, while later messages without
  // the code are passed over. The title is first and last name, then "@" and the user name, then
  // empty.
  const Case cases[] = {
      {"the pairing message", {update(1, kAnnChat, kAnn, start)}, 111, "Ann"},
      {"a stranger wrote later",
       {update(1, kAnnChat, kAnn, start), update(2, kBobChat, kBob, "/start 0000"),
        update(3, kBobChat, kBob, "hi"), R"({"update_id":4,"callback_query":{"id":"x"}})"},
       111,
       "Ann"},
      {"newest pairing wins",
       {update(1, kAnnChat, kAnn, start), update(2, kBobChat, kBob, start)},
       222,
       "Bob Lee"},
      {"user name only",
       {update(1, R"({"id":333,"type":"private","username":"ann_b"})",
               R"({"id":333,"is_bot":false})", start)},
       333,
       "@ann_b"},
      {"no names",
       {update(1, R"({"id":444,"type":"private"})", R"({"id":444,"is_bot":false})", start)},
       444,
       ""},
      {"group", {update(1, R"({"id":-5,"type":"group","title":"Team"})", kAnn, start)}, 0, ""},
      {"supergroup",
       {update(1, R"({"id":-100,"type":"supergroup","title":"Team"})", kAnn, start)},
       0,
       ""},
      {"a bot",
       {update(1, kAnnChat, R"({"id":111,"is_bot":true,"first_name":"Ann"})", start)},
       0,
       ""},
      {"sender of unknown kind", {update(1, kAnnChat, R"({"id":111})", start)}, 0, ""},
      {"edited message", {update(1, kAnnChat, kAnn, start, "edited_message")}, 0, ""},
      {"/start alone", {update(1, kAnnChat, kAnn, "/start")}, 0, ""},
      {"wrong code", {update(1, kAnnChat, kAnn, "/start c0ffee43")}, 0, ""},
      {"code with more", {update(1, kAnnChat, kAnn, start + " x")}, 0, ""},
      {"code prefix", {update(1, kAnnChat, kAnn, "/start c0ffee")}, 0, ""},
      {"two blanks", {update(1, kAnnChat, kAnn, "/start  " + code)}, 0, ""},
      {"no updates", {}, 0, ""},
  };
  const Context ctx = Context::background();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeBotAPI api;
    api.reply(BotReply::json(updates(c.list)));
    auto chat = clientOf(api).FindChat(ctx, code);
    if (c.wantID == 0) {
      ASSERT_FALSE(chat);
      // A list without a match is an ordinary outcome while the user has not written yet, so it
      // has its own error that callers can tell from a failure.
      EXPECT_TRUE(is(chat.error(), ErrNoChat)) << chat.error().text();
      continue;
    }
    ASSERT_TRUE(chat) << chat.error().text();
    EXPECT_EQ(chat->ID, c.wantID);
    EXPECT_EQ(chat->Title, c.wantTitle);
  }
}

TEST(FindChat, RefusesBadCodesAndStrangeAnswers) {
  const Context ctx = Context::background();
  FakeBotAPI api;
  // The code ends up in a link's query, so characters that would end or extend the parameter are
  // refused before a request is made.
  for (const char* code : {"", "a b", "x?y=1", "ab&start=x", "код"}) {
    auto chat = clientOf(api).FindChat(ctx, code);
    ASSERT_FALSE(chat);
    EXPECT_TRUE(is(chat.error(), ErrBadCode)) << code;
  }
  EXPECT_TRUE(api.requests().empty());

  // Valid JSON with a wrong type at different depths: the result, the message, the chat id and
  // is_bot. These must be reported as a strange answer; ErrNoChat would make them look like a user
  // who has not written yet.
  for (const std::string& body :
       {std::string(R"({"ok":true,"result":{}})"),
        updates({R"({"update_id":1,"message":"hello"})"}),
        updates({update(1, R"({"id":"111","type":"private"})", kAnn, "/start abc")}),
        updates({update(1, kAnnChat, R"({"id":111,"is_bot":"no"})", "/start abc")})}) {
    api.reply(BotReply::json(body));
    auto chat = clientOf(api).FindChat(ctx, "abc");
    ASSERT_FALSE(chat) << body;
    EXPECT_EQ(chat.error().text().rfind("telegram: unexpected answer: ", 0), 0u)
        << chat.error().text();
    expectNoToken(chat.error());
  }
}

TEST(BotLink, CarriesThePairingCode) {
  EXPECT_EQ(botLink("quorvel_bot", "c0ffee42").value_or("?"),
            "https://t.me/quorvel_bot?start=c0ffee42");
  // A user name is given without its "@", and characters that could start another path segment, a
  // query or a fragment are refused.
  for (const char* name : {"", "a/b", "bot?x=1", "@bot", "bot#", "бот"}) {
    EXPECT_TRUE(is(botLink(name, "abc").error(), ErrBadBotName)) << name;
  }
  // The 65 letters test the upper length limit; the other codes are empty or hold characters that
  // do not belong in the query.
  for (const std::string& code : {std::string(), std::string("a&b"), std::string("a b"),
                                  std::string("a\nb"), std::string(65, 'a')}) {
    EXPECT_TRUE(is(botLink("quorvel_bot", code).error(), ErrBadCode)) << code;
  }
  const auto a = newPairingCode(), b = newPairingCode();
  ASSERT_TRUE(a && b);
  // New codes are 32 characters long, so they stay below the length refused above and pass the
  // check that botLink and FindChat apply.
  EXPECT_EQ(a->size(), 32u);
  EXPECT_TRUE(validCode(*a));
  // Two codes made in a row must differ, since an equal code would let one user's message pair
  // another's chat.
  EXPECT_NE(*a, *b);
}

}  // namespace
}  // namespace qv::notify
