/*
 * Answers HTTP requests on one background thread from a queue of prepared replies. The constructor
 * binds the port and starts serve(), which accepts a connection, lets handle() read one request
 * and send one reply, and closes it. The test's thread reaches the reply queue and the request log
 * through reply() and requests(), with mu_ held on both sides. A byte in the wake_ pipe ends the
 * waits in poll(), so the destructor can join the thread.
 */
#include "peers/bot_api.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string_view>

#include "core/strings.h"

namespace qv::peers {

BotReply BotReply::json(std::string body, int status, std::string reason) {
  BotReply r;
  r.Status = status;
  r.Reason = std::move(reason);
  r.Body = std::move(body);
  return r;
}

BotReply BotReply::html(int status, std::string reason, std::string body) {
  BotReply r = json(std::move(body), status, std::move(reason));
  r.ContentType = "text/html";
  return r;
}

BotReply BotReply::stall() {
  BotReply r;
  r.What = Kind::Stall;
  return r;
}

BotReply BotReply::drop() {
  BotReply r;
  r.What = Kind::Drop;
  return r;
}

FakeBotAPI::FakeBotAPI() {
  if (::pipe2(wake_, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays 0, so bind() picks a free one and getsockname() writes it back into `a`.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (listen_ < 0 || ::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(listen_, 16) != 0 ||
      ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    throw std::runtime_error("fake Bot API: cannot listen on 127.0.0.1");
  }
  port_ = ntohs(a.sin_port);
  // Started last, because serve() uses the descriptors set up above.
  thread_ = std::jthread([this](std::stop_token st) { serve(st); });
}

FakeBotAPI::~FakeBotAPI() {
  // The stop request alone cannot end a poll() without a timeout; the byte can, whether the thread
  // waits in serve() or in readMore(). The descriptors are closed after the join, when the thread
  // no longer uses them.
  thread_.request_stop();
  const char b = 1;
  (void)!::write(wake_[1], &b, 1);
  thread_.join();
  ::close(listen_);
  ::close(wake_[0]);
  ::close(wake_[1]);
}

std::string FakeBotAPI::url() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

void FakeBotAPI::reply(BotReply r) {
  std::lock_guard lk(mu_);
  script_.push_back(std::move(r));
}

std::vector<BotRequest> FakeBotAPI::requests() const {
  std::lock_guard lk(mu_);
  return seen_;
}

void FakeBotAPI::serve(const std::stop_token& st) {
  while (!st.stop_requested()) {
    pollfd p[2] = {{listen_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) continue;
    if (p[1].revents != 0) return;
    const int conn = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) continue;
    handle(conn);
    ::close(conn);
  }
}

namespace {

// Reads more of the connection into `buf`; false when it closed or the server stops.
bool readMore(int conn, int wake, std::string& buf) {
  pollfd p[2] = {{conn, POLLIN, 0}, {wake, POLLIN, 0}};
  if (::poll(p, 2, -1) < 0 || p[1].revents != 0) return false;
  char chunk[4096];
  const ssize_t n = ::recv(conn, chunk, sizeof chunk, 0);
  if (n <= 0) return false;
  buf.append(chunk, static_cast<size_t>(n));
  return true;
}

void sendAll(int conn, std::string_view data) {
  while (!data.empty()) {
    // send() may take just a part, so the rest goes round again; MSG_NOSIGNAL turns a closed
    // connection into an error instead of SIGPIPE.
    const ssize_t n = ::send(conn, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return;  // the client gave up reading
    data.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

void FakeBotAPI::handle(int conn) {
  std::string buf;
  size_t end;
  while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
    if (!readMore(conn, wake_[0], buf)) return;
  }
  BotRequest req;
  size_t length = 0;
  const auto lines = split(std::string_view(buf).substr(0, end), '\n');
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string_view line = trimAscii(lines[i]);
    if (i == 0) {
      const auto parts = split(line, ' ');
      if (parts.size() >= 2) {
        req.Method = parts[0];
        req.Path = parts[1];
      }
      continue;
    }
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string name = asciiLower(line.substr(0, colon));
    const std::string value(trimAscii(line.substr(colon + 1)));
    // Without this header the length stays 0 and the logged body is empty.
    if (name == "content-length") length = std::strtoul(value.c_str(), nullptr, 10);
    if (name == "content-type") req.ContentType = value;
  }
  // The last read may have brought part of the body: it starts 4 bytes after `end`, behind the
  // blank line.
  std::string body = buf.substr(end + 4);
  while (body.size() < length) {
    if (!readMore(conn, wake_[0], body)) return;
  }
  req.Body = body.substr(0, length);

  BotReply r = BotReply::json(R"({"ok":false,"description":"no scripted answer"})", 500,
                              "Internal Server Error");
  {
    std::lock_guard lk(mu_);
    // Logged before the reply goes out, so a client that has its answer finds its request in
    // requests(). A request cut off earlier is not logged and uses up no reply.
    seen_.push_back(std::move(req));
    if (!script_.empty()) {
      r = std::move(script_.front());
      script_.pop_front();
    }
  }
  switch (r.What) {
    case BotReply::Kind::Drop:
      return;
    // The thread stays here, so further connections wait until this client closes.
    case BotReply::Kind::Stall: {
      std::string ignored;
      while (readMore(conn, wake_[0], ignored)) ignored.clear();
      return;
    }
    case BotReply::Kind::Answer:
      break;
  }
  std::string head = "HTTP/1.1 " + std::to_string(r.Status) + " " + r.Reason + "\r\n";
  head += "Content-Type: " + r.ContentType + "\r\n";
  head += "Content-Length: " + std::to_string(r.Body.size()) + "\r\n";
  head += "Connection: close\r\n\r\n";
  sendAll(conn, head);
  sendAll(conn, r.Body);
}

}  // namespace qv::peers
