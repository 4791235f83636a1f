// The single-instance guard: a later start hands its arguments over and ends; instances of other
// data folders don't meet; a socket left by a crashed instance does not block the next start.
#include "shell/single_instance.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>

#include "support/temp_dir.h"

namespace qv::shell {
namespace {

struct Received {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::vector<std::string>> calls;

  SingleInstance::OnSecond fn() {
    return [this](std::vector<std::string> args) {
      std::lock_guard lock(mu);
      calls.push_back(std::move(args));
      cv.notify_all();
    };
  }
  bool waitFor(size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(5), [&] { return calls.size() >= n; });
  }
};

TEST(SingleInstance, SecondStartHandsOverItsArguments) {
  qv::testing::TempDir dir;
  const std::string path = dir / "app.sock";
  Received first;
  auto a = acquire(path, {}, first.fn());
  ASSERT_TRUE(a) << a.error().text();
  ASSERT_TRUE(std::holds_alternative<Acquired>(*a));
  EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::group_all,
            std::filesystem::perms::none);

  const std::vector<std::string> given = {"--quit", "", "два слова", std::string("a\nb")};
  Received unused;
  auto b = acquire(path, given, unused.fn());
  ASSERT_TRUE(b) << b.error().text();
  EXPECT_TRUE(std::holds_alternative<HandedOver>(*b));
  ASSERT_TRUE(first.waitFor(1));
  EXPECT_EQ(first.calls[0], given);

  // Once the first instance has ended, the next start becomes the instance.
  a->emplace<HandedOver>();
  auto c = acquire(path, {}, unused.fn());
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_TRUE(std::holds_alternative<Acquired>(*c));
}

TEST(SingleInstance, StaleSocketOfACrashedInstanceIsReplaced) {
  qv::testing::TempDir dir;
  const std::string path = dir / "app.sock";
  {
    // A socket file nobody listens on any more, as a killed instance leaves it.
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", path.c_str());
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    close(fd);
  }
  Received r;
  auto a = acquire(path, {}, r.fn());
  ASSERT_TRUE(a) << a.error().text();
  EXPECT_TRUE(std::holds_alternative<Acquired>(*a));
}

TEST(SingleInstance, SocketNameDependsOnTheDataFolder) {
  const std::string a = socketPathFor("app.quorvel.Quorvel", "/home/u/.local/share/Quorvel");
  const std::string b = socketPathFor("app.quorvel.Quorvel", "/tmp/test-data");
  EXPECT_NE(a, b);
  EXPECT_EQ(a, socketPathFor("app.quorvel.Quorvel", "/home/u/.local/share/Quorvel"));
  EXPECT_NE(a.find("/app.quorvel.Quorvel-"), std::string::npos);
  EXPECT_LT(a.size(), sizeof(sockaddr_un::sun_path));
}

}  // namespace
}  // namespace qv::shell
