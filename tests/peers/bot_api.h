// A stand-in for Telegram's Bot API: a small HTTP/1.1 server on 127.0.0.1 (a free port) that
// records every request and answers each with the next scripted reply. It serves one connection
// at a time and closes it after the reply; it stops when the object goes away.
#pragma once

#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qv::peers {

struct BotRequest {
  std::string Method;
  std::string Path;
  std::string ContentType;
  std::string Body;
};

struct BotReply {
  enum class Kind {
    Answer,  // status line, headers, body
    Stall,   // reads the request and never answers (until the client goes or the server stops)
    Drop,    // reads the request and closes the connection without a word
  };
  Kind What = Kind::Answer;
  int Status = 200;
  std::string Reason = "OK";
  std::string ContentType = "application/json";
  std::string Body;

  static BotReply json(std::string body, int status = 200, std::string reason = "OK");
  static BotReply html(int status, std::string reason, std::string body);
  static BotReply stall();
  static BotReply drop();
};

class FakeBotAPI {
 public:
  FakeBotAPI();  // listening when it returns
  ~FakeBotAPI();
  FakeBotAPI(const FakeBotAPI&) = delete;
  FakeBotAPI& operator=(const FakeBotAPI&) = delete;

  // "http://127.0.0.1:PORT"
  std::string url() const;
  int port() const { return port_; }
  // Queues the reply to the next request. With nothing queued a request gets a 500 answer.
  void reply(BotReply r);
  std::vector<BotRequest> requests() const;

 private:
  void serve(const std::stop_token& st);
  void handle(int conn);

  int listen_ = -1;
  int wake_[2] = {-1, -1};  // the destructor writes to wake_[1]
  int port_ = 0;
  mutable std::mutex mu_;
  std::deque<BotReply> script_;
  std::vector<BotRequest> seen_;
  std::jthread thread_;
};

}  // namespace qv::peers
