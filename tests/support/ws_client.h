// A small WebSocket client over a raw socket, for tests of the loopback bridge: it sends the
// handshake with whatever Host and Origin a test wants and speaks unfragmented text frames.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>

namespace qv::testing {

class WsClient {
 public:
  WsClient() = default;
  WsClient(const WsClient&) = delete;
  WsClient& operator=(const WsClient&) = delete;
  ~WsClient() {
    if (fd_ >= 0) close(fd_);
  }

  // Sends a request and returns the status code of the answer (101 when the socket is open).
  int open(int port, const std::string& path, const std::string& host, const std::string& origin) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) return -1;
    std::string req = "GET " + path + " HTTP/1.1\r\nHost: " + host +
                      "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n";
    if (!origin.empty()) req += "Origin: " + origin + "\r\n";
    req += "\r\n";
    sendAll(req);
    std::string head;
    while (head.find("\r\n\r\n") == std::string::npos) {
      auto c = readSome(1);
      if (!c) return -1;
      head += *c;
    }
    return std::stoi(head.substr(9, 3));
  }

  void sendText(const std::string& text) {
    std::string f;
    f.push_back(char(0x81));
    const unsigned char mask[4] = {0x12, 0x34, 0x56, 0x78};
    if (text.size() < 126) {
      f.push_back(char(0x80 | text.size()));
    } else if (text.size() <= 0xffff) {
      f.push_back(char(0x80 | 126));
      f.push_back(char((text.size() >> 8) & 0xff));
      f.push_back(char(text.size() & 0xff));
    } else {
      f.push_back(char(0x80 | 127));
      for (int shift = 56; shift >= 0; shift -= 8) f.push_back(char((uint64_t(text.size()) >> shift) & 0xff));
    }
    f.append(reinterpret_cast<const char*>(mask), 4);
    for (size_t i = 0; i < text.size(); ++i) f.push_back(char(text[i] ^ mask[i % 4]));
    sendAll(f);
  }

  // The head of a masked text frame that announces `len` bytes, without sending them.
  void sendFrameHead(uint64_t len) {
    std::string f;
    f.push_back(char(0x81));
    f.push_back(char(0x80 | 127));
    for (int shift = 56; shift >= 0; shift -= 8) f.push_back(char((len >> shift) & 0xff));
    f.append(4, '\0');
    sendAll(f);
  }

  struct Frame {
    int opcode = 0;  // 1 text, 8 close
    std::string payload;
    int closeCode() const {
      return payload.size() >= 2 ? (static_cast<unsigned char>(payload[0]) << 8) | static_cast<unsigned char>(payload[1])
                                 : 0;
    }
  };

  // The next frame from the server, or nothing when the connection ends or stays silent.
  std::optional<Frame> read(std::chrono::milliseconds wait = std::chrono::milliseconds(5000)) {
    auto h = readSome(2, wait);
    if (!h) return std::nullopt;
    Frame f;
    f.opcode = static_cast<unsigned char>((*h)[0]) & 0x0f;
    size_t len = static_cast<unsigned char>((*h)[1]) & 0x7f;
    if (len == 126) {
      auto l = readSome(2, wait);
      if (!l) return std::nullopt;
      len = (size_t(static_cast<unsigned char>((*l)[0])) << 8) | static_cast<unsigned char>((*l)[1]);
    } else if (len == 127) {
      auto l = readSome(8, wait);
      if (!l) return std::nullopt;
      len = 0;
      for (char c : *l) len = (len << 8) | static_cast<unsigned char>(c);
    }
    if (len > 0) {
      auto p = readSome(len, wait);
      if (!p) return std::nullopt;
      f.payload = *p;
    }
    return f;
  }

 private:
  void sendAll(const std::string& s) {
    size_t off = 0;
    while (off < s.size()) {
      ssize_t n = send(fd_, s.data() + off, s.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return;
      off += size_t(n);
    }
  }
  std::optional<std::string> readSome(size_t n, std::chrono::milliseconds wait = std::chrono::milliseconds(5000)) {
    std::string out;
    while (out.size() < n) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, int(wait.count())) <= 0) return std::nullopt;
      char buf[4096];
      ssize_t got = recv(fd_, buf, std::min(sizeof(buf), n - out.size()), 0);
      if (got <= 0) return std::nullopt;
      out.append(buf, size_t(got));
    }
    return out;
  }

  int fd_ = -1;
};

}  // namespace qv::testing

namespace qv::testing {

struct HttpAnswer {
  int status = -1;
  std::string head;  // status line and headers
  std::string body;
};

// One HTTP/1.0 request on loopback, read to the end.
inline HttpAnswer httpRequest(int port, const std::string& method, const std::string& path) {
  HttpAnswer a;
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    close(fd);
    return a;
  }
  const std::string req = method + " " + path + " HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
  [[maybe_unused]] auto sent = send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  std::string all;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 5000) <= 0) break;
    char buf[8192];
    ssize_t n = recv(fd, buf, sizeof(buf), 0);
    if (n <= 0) break;
    all.append(buf, size_t(n));
  }
  close(fd);
  auto end = all.find("\r\n\r\n");
  if (all.size() < 12 || end == std::string::npos) return a;
  a.status = std::stoi(all.substr(9, 3));
  a.head = all.substr(0, end);
  a.body = all.substr(end + 4);
  return a;
}

}  // namespace qv::testing
