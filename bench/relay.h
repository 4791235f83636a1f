// A slow link in user space: a TCP relay on loopback that holds every chunk for a one-way delay
// and paces each direction to a fixed rate, so a benchmark can measure a transfer as it would run
// over a real network (`tc` needs privileges and modules these machines do not have).
//
// Each direction has a reader that stamps what it reads with its due time and a writer that sends
// it no earlier than that and no faster than the rate. The queue between them is bounded, so a
// sender that outruns the link is held back by TCP as it would be by a real bottleneck.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qv::bench {

class SlowRelay {
 public:
  using Clock = std::chrono::steady_clock;

  // Forwards connections on a free loopback port to 127.0.0.1:`target`, at `bytesPerSecond` in each
  // direction and `delay` one way.
  SlowRelay(int target, double bytesPerSecond, std::chrono::microseconds delay)
      : target_(target), rate_(bytesPerSecond), delay_(delay) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listener_, 16);
    socklen_t len = sizeof a;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { acceptLoop(); });
  }

  ~SlowRelay() {
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    acceptor_.join();
    // A connection its ends left open (a process that kept it) must not hold the benchmark up.
    for (const auto& c : conns_) {
      ::shutdown(c[0], SHUT_RDWR);
      ::shutdown(c[1], SHUT_RDWR);
    }
    for (auto& t : pipes_) t.join();
  }

  SlowRelay(const SlowRelay&) = delete;
  SlowRelay& operator=(const SlowRelay&) = delete;

  int port() const { return port_; }
  // Bytes the relay has delivered so far, both directions together.
  uint64_t carried() const { return carried_.load(); }
  double rate() const { return rate_; }

 private:
  struct Chunk {
    Clock::time_point due;
    std::vector<char> data;
  };

  // One direction of one connection.
  struct Pipe {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<Chunk> queue;
    size_t queued = 0;
    bool eof = false;     // the reader saw the end
    bool closed = false;  // the writer gave up: nothing more is sent
  };

  // Enough to keep the link busy for its round trip, and some more.
  size_t bound() const {
    return static_cast<size_t>(rate_ * 2 * std::chrono::duration<double>(delay_).count()) + (256 << 10);
  }

  void acceptLoop() {
    for (;;) {
      const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) return;
      const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(static_cast<uint16_t>(target_));
      if (::connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(client);
        ::close(server);
        continue;
      }
      for (int fd : {client, server}) {
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      }
      // Both directions share the two sockets; they are closed when the relay goes.
      auto fds = std::shared_ptr<int[]>(new int[2]{client, server}, [](int* p) {
        ::close(p[0]);
        ::close(p[1]);
        delete[] p;
      });
      conns_.push_back(fds);
      startDirection(client, server, fds);
      startDirection(server, client, fds);
    }
  }

  void startDirection(int from, int to, const std::shared_ptr<int[]>& fds) {
    auto pipe = std::make_shared<Pipe>();
    pipes_.emplace_back([this, from, pipe, fds] { readInto(from, *pipe); });
    pipes_.emplace_back([this, to, pipe, fds] { writeFrom(to, *pipe); });
  }

  void readInto(int fd, Pipe& p) {
    std::vector<char> buf(64 << 10);
    for (;;) {
      const ssize_t n = ::read(fd, buf.data(), buf.size());
      std::unique_lock lk(p.mu);
      if (n <= 0) {
        p.eof = true;
        p.cv.notify_all();
        return;
      }
      p.cv.wait(lk, [&] { return p.queued < bound() || p.closed; });
      if (p.closed) return;
      p.queue.push_back({Clock::now() + delay_, std::vector<char>(buf.data(), buf.data() + n)});
      p.queued += static_cast<size_t>(n);
      p.cv.notify_all();
    }
  }

  void writeFrom(int fd, Pipe& p) {
    Clock::time_point free = Clock::now();  // when the link is next idle
    for (;;) {
      Chunk c;
      {
        std::unique_lock lk(p.mu);
        p.cv.wait(lk, [&] { return !p.queue.empty() || p.eof; });
        if (p.queue.empty()) break;
        c = std::move(p.queue.front());
        p.queue.pop_front();
      }
      // Send in slices of a few milliseconds of the rate, each when the link has room for it.
      const size_t slice = std::max<size_t>(4096, static_cast<size_t>(rate_ / 500));
      std::this_thread::sleep_until(c.due);
      bool broken = false;
      for (size_t off = 0; off < c.data.size() && !broken;) {
        const size_t k = std::min(slice, c.data.size() - off);
        free = std::max(free, Clock::now());
        std::this_thread::sleep_until(free);
        for (size_t w = 0; w < k;) {
          const ssize_t n = ::write(fd, c.data.data() + off + w, k - w);
          if (n <= 0) {
            broken = true;
            break;
          }
          w += static_cast<size_t>(n);
          carried_ += static_cast<uint64_t>(n);
        }
        free += std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(static_cast<double>(k) / rate_));
        off += k;
      }
      {
        std::lock_guard lk(p.mu);
        p.queued -= c.data.size();
        p.closed = broken;
        p.cv.notify_all();
      }
      if (broken) break;
    }
    ::shutdown(fd, SHUT_WR);
  }

  std::atomic<uint64_t> carried_{0};
  const int target_;
  const double rate_;
  const std::chrono::microseconds delay_;
  int listener_ = -1;
  int port_ = 0;
  std::thread acceptor_;
  std::vector<std::thread> pipes_;  // touched only by the acceptor, joined after it
  std::vector<std::shared_ptr<int[]>> conns_;  // likewise
};

}  // namespace qv::bench
