// The stand-in Bot API for browser tests, started from node: prints one JSON line {"url": …} and
// then reads commands, one a line, each answered with one JSON line:
//   reply STATUS BODY   queues the answer to the next request: STATUS with the JSON text BODY
//   requests            {"requests": [{"call", "body"}, …]}: every request so far, in order, with
//                       the Bot API method it called and its JSON body (the token is left out)
// It stops when standard input ends.
#include <cstdio>
#include <iostream>
#include <string>

#include "core/json.h"
#include "peers/bot_api.h"

namespace {

void answer(const qv::json::Json& j) {
  std::cout << qv::json::dump(j) << std::endl;
}

}  // namespace

int main() {
  qv::peers::FakeBotAPI api;
  answer({{"url", api.url()}});
  for (std::string line; std::getline(std::cin, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.rfind("reply ", 0) == 0) {
      const size_t space = line.find(' ', 6);
      if (space == std::string::npos) {
        answer({{"error", "reply needs a status and a body"}});
        continue;
      }
      const int status = std::atoi(line.substr(6, space - 6).c_str());
      api.reply(qv::peers::BotReply::json(line.substr(space + 1), status, status == 200 ? "OK" : "Error"));
      answer({{"ok", true}});
    } else if (line == "requests") {
      qv::json::Json list = qv::json::Json::array();
      for (const auto& r : api.requests()) {
        // "/bot<token>/<method>": only the method is told
        const size_t slash = r.Path.rfind('/');
        auto body = qv::json::parse(r.Body);
        list.push_back({{"call", slash == std::string::npos ? std::string() : r.Path.substr(slash + 1)},
                        {"body", body ? *body : qv::json::Json(nullptr)}});
      }
      answer({{"requests", list}});
    } else if (!line.empty()) {
      answer({{"error", "unknown command: " + line}});
    }
  }
  return 0;
}
