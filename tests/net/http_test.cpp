/*
 * Exercises the rules for which hosts may be reached without TLS, and how a running libcurl
 * transfer reacts when its context ends. The address tests are plain tables of input and expected
 * answer. The transfer test connects to a local listener that stays silent, so the transfer can
 * finish only through cancellation, a deadline or its own much longer limit.
 */
#include "net/http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

namespace qv::net {
namespace {

// Only written addresses count as loopback: a name could resolve anywhere.
TEST(Addresses, LoopbackIsAnAddressNeverAName) {
  struct Case {
    std::string_view host;
    bool loopback;
  };
  for (const Case& c :
       {Case{"127.0.0.1", true}, Case{"127.255.1.2", true}, Case{"[::1]", true}, Case{"::1", true},
        Case{"[0:0:0:0:0:0:0:1]", true}, Case{"localhost", false}, Case{"LOCALHOST", false},
        Case{"localhost.", false}, Case{"128.0.0.1", false}, Case{"10.0.0.1", false},
        Case{"127.0.0.1.example.org", false}, Case{"[::2]", false},
        Case{"[::ffff:127.0.0.1]", false}, Case{"[::1", false}, Case{"", false}}) {
    EXPECT_EQ(isLoopbackAddress(c.host), c.loopback) << c.host;
  }
  struct Source {
    std::string_view scheme, host;
    bool accepted;
  };
  for (const Source& s :
       {Source{"https", "upd.example", true}, Source{"HTTPS", "upd.example", true},
        Source{"http", "127.0.0.1", true}, Source{"Http", "[::1]", true},
        Source{"http", "localhost", false}, Source{"http", "upd.example", false},
        Source{"ftp", "127.0.0.1", false}, Source{"https", "", false}}) {
    // With https a non-empty host is enough, while http also needs a loopback address; the scheme
    // is compared without regard to case.
    EXPECT_EQ(httpsOrLoopback(s.scheme, s.host), s.accepted) << s.scheme << "://" << s.host;
  }
}

// A listener on 127.0.0.1 that takes connections into its backlog and never answers.
class Silent {
 public:
  Silent() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 4);
    // The port was left at 0, so the system picked a free one at bind; getsockname reads it back.
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~Silent() { ::close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A transfer waiting on a server that never answers ends as soon as its context does, with the
// context's reason, well before the next look the poll would have taken anyway.
TEST(Perform, EndsAtOnceWhenTheContextEnds) {
  Silent server;
  const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/";
  for (bool deadline : {false, true}) {
    SCOPED_TRACE(deadline ? "deadline" : "cancel");
    Easy easy = newEasy();
    ASSERT_TRUE(easy);
    curl_easy_setopt(easy.get(), CURLOPT_URL, url.c_str());
    // Keeps proxy settings in the environment from diverting the request away from the local
    // listener.
    curl_easy_setopt(easy.get(), CURLOPT_NOPROXY, "*");
    curl_easy_setopt(easy.get(), CURLOPT_NOSIGNAL, 1L);
    const Context root = Context::background();
    const Context ctx =
        deadline ? root.withTimeout(std::chrono::milliseconds(200)) : root.withCancel();
    std::thread canceller;
    if (!deadline) {
      canceller = std::thread([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        ctx.cancel();
      });
    }
    const auto start = std::chrono::steady_clock::now();
    auto r = perform(ctx, easy.get(), std::chrono::seconds(30));
    const auto took = std::chrono::steady_clock::now() - start;
    // Joins before the ASSERT below, which may return: destroying a joinable std::thread would
    // terminate the process.
    if (canceller.joinable()) canceller.join();
    ASSERT_FALSE(r);
    EXPECT_TRUE(is(r.error(), deadline ? ErrDeadlineExceeded : ErrCanceled)) << r.error().text();
    // The context ends after about 200 ms and the transfer limit is 30 s, so 5 s tells the two
    // apart with room for a slow machine.
    EXPECT_LT(took, std::chrono::seconds(5));
  }
}

}  // namespace
}  // namespace qv::net
