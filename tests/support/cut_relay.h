// A TCP relay of the tests' own between a client and a server on loopback: it forwards both ways
// and, once armed, drops every connection (both sides) after a given number of further bytes
// from the server to the client, the way a dying network would. Optionally it slows the
// server-to-client direction to a rate and holds each forwarded chunk for a delay, so it can stand
// in for a slower link.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qv::testing {

class CutRelay {
 public:
  struct Options {
    int targetPort = 0;                 // the server on 127.0.0.1
    int64_t bytesPerSecond = 0;         // server to client; 0: as fast as it comes
    std::chrono::milliseconds delay{0}; // added before each forwarded chunk, both ways
  };

  explicit CutRelay(Options o) : o_(o) {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a = loopback(0);
    socklen_t len = sizeof a;
    if (::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_, 16) != 0 ||
        ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      return;
    }
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { acceptLoop(); });
  }
  ~CutRelay() {
    stop_ = true;
    if (acceptor_.joinable()) acceptor_.join();
    std::vector<std::thread> pumps;
    {
      std::lock_guard lk(mu_);
      pumps.swap(pumps_);
    }
    for (auto& t : pumps) t.join();
    if (listen_ >= 0) ::close(listen_);
  }
  CutRelay(const CutRelay&) = delete;
  CutRelay& operator=(const CutRelay&) = delete;

  // The relay's own port on 127.0.0.1; 0 when it could not listen.
  int port() const { return port_; }

  // Drops every open connection once `bytes` more bytes went from the server to a client (0: at
  // the next byte). Connections made after the cut pass untouched until armed again.
  void cutAfter(int64_t bytes) { budget_ = bytes; }
  // Bytes forwarded from the server to clients so far, and how many cuts happened.
  int64_t served() const { return served_; }
  int cuts() const { return cuts_; }

 private:
  static sockaddr_in loopback(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
  }

  void acceptLoop() {
    while (!stop_) {
      pollfd p{listen_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      int client = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a = loopback(o_.targetPort);
      if (::connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(client);
        ::close(server);
        continue;
      }
      std::lock_guard lk(mu_);
      pumps_.emplace_back([this, client, server] { pump(client, server); });
    }
  }

  // Forwards between the two sockets until either side ends, the relay stops or a cut fires.
  void pump(int client, int server) {
    const uint64_t cutsAtStart = cutGeneration_;
    char buf[16384];
    bool open = true;
    while (open && !stop_) {
      if (cutGeneration_ != cutsAtStart) break;
      pollfd p[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
      if (::poll(p, 2, 100) <= 0) {
        if (cutGeneration_ != cutsAtStart) break;
        continue;
      }
      if (cutGeneration_ != cutsAtStart) break;
      for (int i = 0; i < 2 && open; ++i) {
        if ((p[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
        const bool fromServer = i == 1;
        size_t want = sizeof buf;
        if (fromServer && o_.bytesPerSecond > 0) {
          want = std::min<size_t>(want, std::max<int64_t>(1, o_.bytesPerSecond / 20));
        }
        ssize_t n = ::read(p[i].fd, buf, want);
        if (n <= 0) {
          open = false;
          break;
        }
        bool cutNow = false;
        if (fromServer) {
          int64_t left = budget_.load();
          if (left >= 0) {
            if (n >= left) {
              n = static_cast<ssize_t>(left);
              cutNow = true;
            } else {
              budget_ -= n;
            }
          }
          served_ += n;
        }
        if (o_.delay.count() > 0) std::this_thread::sleep_for(o_.delay);
        if (n > 0 && !sendAll(fromServer ? client : server, buf, static_cast<size_t>(n))) open = false;
        if (cutNow) {
          budget_ = -1;
          ++cuts_;
          ++cutGeneration_;
          open = false;
        }
        if (fromServer && o_.bytesPerSecond > 0 && n > 0) {
          std::this_thread::sleep_for(std::chrono::microseconds(n * 1000000 / o_.bytesPerSecond));
        }
      }
    }
    // Both sides lose the connection at once, with a reset rather than an orderly end.
    linger l{1, 0};
    ::setsockopt(client, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    ::setsockopt(server, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    ::close(client);
    ::close(server);
  }

  static bool sendAll(int fd, const char* data, size_t len) {
    while (len > 0) {
      ssize_t n = ::send(fd, data, len, MSG_NOSIGNAL);
      if (n <= 0) return false;
      data += n;
      len -= static_cast<size_t>(n);
    }
    return true;
  }

  Options o_;
  int listen_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int64_t> budget_{-1};
  std::atomic<int64_t> served_{0};
  std::atomic<int> cuts_{0};
  std::atomic<uint64_t> cutGeneration_{0};
  std::mutex mu_;
  std::thread acceptor_;
  std::vector<std::thread> pumps_;
};

}  // namespace qv::testing
