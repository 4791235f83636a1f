#include "app/pages.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <thread>
#include <vector>

#include "core/file.h"
#include "i18n/catalog.h"

namespace qv::app {
namespace {

using json::Json;

// The page's EventMap names exactly the listed events.
TEST(Events, ThePageHearsExactlyTheListedEvents) {
  auto text = readFile(std::string(QV_SOURCE_DIR) + "/frontend/src/bridge/types.ts");
  ASSERT_TRUE(text) << text.error().text();
  // From the interface's opening line to the brace that closes it at the start of a line.
  const size_t from = text->find("interface EventMap {");
  ASSERT_NE(from, std::string::npos) << "no EventMap in types.ts";
  const size_t to = text->find("\n}", from);
  ASSERT_NE(to, std::string::npos);
  const std::string body = text->substr(from, to - from);
  std::set<std::string> page;
  const std::regex entry(R"('([a-z]+:[a-z]+)'\s*:)");
  for (std::sregex_iterator it(body.begin(), body.end(), entry), end; it != end; ++it)
    page.insert((*it)[1].str());
  std::set<std::string> listed;
  for (auto n : kEvents) listed.insert(std::string(n));
  EXPECT_EQ(page, listed);
}

class FakeWindow : public Window {
 public:
  void send(std::string message) override {
    std::lock_guard lock(mu);
    got.push_back(Json::parse(message));
  }
  Result<std::string> chooseFile(const DialogOptions& o) override {
    asked = o;
    return std::string("/home/u/picked");
  }
  Result<void> setClipboard(const std::string& text) override {
    clipboard = text;
    return ok();
  }
  std::mutex mu;
  std::vector<Json> got;
  std::optional<DialogOptions> asked;
  std::string clipboard;
};

// Every event reaches both transports with the same "seq": 1 for the first, then one more for
// each, across names and threads, in the order the pages receive them; nothing is counted while no
// page exists, and the payload's own members stay as they were.
TEST(Pages, EveryEventIsStampedWithTheNextSequenceNumber) {
  Pages pages;
  pages.emit("backup:log", Json{{"text", "before any page"}});
  FakeWindow window;
  std::mutex mu;
  std::vector<Json> served;
  pages.setWindow(&window);
  pages.setBroadcast([&](std::string m) {
    std::lock_guard lock(mu);
    served.push_back(Json::parse(m));
  });

  const EventSender send = pages.sender();
  constexpr int kThreads = 4, kEach = 250;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        if (i % 2 == 0) {
          pages.emit("backup:progress", Json{{"thread", t}, {"i", i}});
        } else {
          send("setup:log", Json{{"thread", t}, {"i", i}});
        }
      }
    });
  }
  for (auto& t : threads) t.join();

  ASSERT_EQ(window.got.size(), size_t{kThreads * kEach});
  ASSERT_EQ(served.size(), window.got.size());
  std::vector<int> lastOfThread(kThreads, -1);
  for (size_t k = 0; k < served.size(); ++k) {
    EXPECT_EQ(window.got[k], served[k]);
    const Json& data = served[k]["data"];
    ASSERT_EQ(data["seq"], k + 1) << "at " << k;
    const int t = data["thread"], i = data["i"];
    EXPECT_EQ(served[k]["event"], i % 2 == 0 ? "backup:progress" : "setup:log");
    EXPECT_GT(i, lastOfThread[t]) << "a thread's events in its own order";
    lastOfThread[t] = i;
  }

  // Without the window the bridge still hears the next number; a payload that is not an object
  // cannot carry one and is not sent.
  pages.setWindow(nullptr);
  send("update:state", Json::array({1, 2}));
  pages.emit("window:show", Json{{"page", "settings"}});
  EXPECT_EQ(window.got.size(), size_t{kThreads * kEach});
  ASSERT_EQ(served.size(), size_t{kThreads * kEach + 1});
  EXPECT_EQ(served.back()["data"], (Json{{"page", "settings"}, {"seq", kThreads * kEach + 1}}));
}

// The shell's functions through the bridge: the dialog's options as the page writes them (missing
// members keep their defaults), the clipboard and the browser; without a window the first two
// refuse with the catalog's reason.
TEST(Pages, RuntimeThroughTheBridge) {
  Pages pages;
  Dispatcher d;
  std::vector<std::string> opened;
  bindRuntime(d, pages, [&](const std::string& url) -> Result<void> {
    opened.push_back(url);
    return ok();
  });
  const Context ctx = Context::background();

  auto noWindow = d.call(ctx, "Runtime.OpenDialog", Json::array({Json{{"title", "Pick"}}}));
  ASSERT_FALSE(noWindow);
  EXPECT_EQ(noWindow.error().text(), i18n::T("shell.noWindow"));
  auto noClipboard = d.call(ctx, "Runtime.SetClipboard", Json::array({"x"}));
  ASSERT_FALSE(noClipboard);
  EXPECT_EQ(noClipboard.error().text(), i18n::T("shell.noWindow"));

  FakeWindow window;
  pages.setWindow(&window);
  auto picked =
      d.call(ctx, "Runtime.OpenDialog", Json::array({Json{{"title", "Pick"}, {"folders", true}}}));
  ASSERT_TRUE(picked) << picked.error().text();
  EXPECT_EQ(*picked, "/home/u/picked");
  ASSERT_TRUE(window.asked);
  EXPECT_EQ(window.asked->Title, "Pick");
  EXPECT_TRUE(window.asked->Files);
  EXPECT_TRUE(window.asked->Folders);
  EXPECT_FALSE(window.asked->CreateFolders);
  EXPECT_FALSE(window.asked->ShowHidden);
  auto all = d.call(
      ctx, "Runtime.OpenDialog",
      Json::array(
          {Json{{"title", "T"}, {"files", false}, {"createFolders", true}, {"showHidden", true}}}));
  ASSERT_TRUE(all);
  EXPECT_FALSE(window.asked->Files);
  EXPECT_TRUE(window.asked->CreateFolders);
  EXPECT_TRUE(window.asked->ShowHidden);
  EXPECT_FALSE(d.call(ctx, "Runtime.OpenDialog", Json::array({Json{{"files", "yes"}}})))
      << "a wrong type is refused";

  ASSERT_TRUE(d.call(ctx, "Runtime.SetClipboard", Json::array({"ssh-ed25519 AAAA q"})));
  EXPECT_EQ(window.clipboard, "ssh-ed25519 AAAA q");
  ASSERT_TRUE(d.call(ctx, "Runtime.OpenURL", Json::array({"https://example.org/"})));
  EXPECT_EQ(opened, std::vector<std::string>{"https://example.org/"});
}

}  // namespace
}  // namespace qv::app
