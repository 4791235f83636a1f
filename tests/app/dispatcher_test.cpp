// The bridge's dispatcher: argument decoding, results and errors as JSON, calls on threads of
// their own, and the operations bound to the real services.
#include "app/dispatcher.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <future>
#include <thread>
#include <mutex>
#include <regex>
#include <set>

#include "app/bindings.h"
#include "core/file.h"
#include "i18n/catalog.h"
#include "support/temp_dir.h"
#include "support/tz.h"

namespace qv::app {
namespace {

using json::Json;

// A small record for sending through the dispatcher both ways: S.Make returns one as JSON and
// S.Echo also reads one from its argument.
struct Rec {
  using JsonRecord = void;
  std::string Name;
  int64_t Size = 0;
};
template <class V, class R>
  requires store::RecordOf<R, Rec>
void visitFields(V& v, R& r) {
  // These strings are the JSON names, independent of the member names. The expected results list
  // name before size, as here, even where the input gave size first.
  v("name", r.Name);
  v("size", r.Size);
}

// The dispatcher is shared by all callers and lives until the process ends. Its handlers keep no
// state, so cases cannot influence each other.
Dispatcher& sample() {
  static Dispatcher d;
  // The initialiser of a static local runs once, on the first call, so the operations are bound a
  // single time however often sample() is called.
  static bool once = [] {
    // The template arguments list the types read from the JSON argument list. The result type
    // follows from the handler, which may return a plain value or a Result.
    d.bind<std::string, int64_t>("S.Make", [](const std::string& n, int64_t s) { return Rec{n, s}; });
    d.bind<Rec>("S.Echo", [](const Rec& r) -> Result<Rec> { return r; });
    d.bind<>("S.Fail", []() -> Result<void> { return fail(Error("store: port out of range")); });
    d.bind<>("S.Nothing", []() -> Result<void> { return ok(); });
    d.bind<bool>("S.Flag", [](bool b) { return std::vector<std::string>{b ? "yes" : "no"}; });
    // The context is passed in by the dispatcher and does not count as an argument: this operation
    // is bound with none and called with an empty list.
    d.bind<>("S.Ctx", [](const Context& ctx) { return !ctx.done(); });
    // An exception must come back as an error of the call. Its text gets the operation's name in
    // front ("S.Throws: boom"), while an error that is returned, as in S.Fail, keeps its text
    // unchanged.
    d.bind<>("S.Throws", []() -> Result<void> { throw std::runtime_error("boom"); });
    return true;
  }();
  (void)once;
  return d;
}

// The current language for one test, put back afterwards.
struct LangFor {
  // The old language is saved in the initialiser list, before the body changes it. The destructor
  // puts it back even when a failed ASSERT leaves the test early.
  explicit LangFor(const char* code) : before(i18n::Lang()) { i18n::setLang(code); }
  ~LangFor() { i18n::setLang(before); }
  std::string before;
};

TEST(Dispatcher, DecodesArgumentsAndEncodesResults) {
  LangFor en("en");
  struct Case {
    const char* name;
    const char* args;
    const char* result;  // JSON, or empty when the call fails
    const char* error;
  };
  // The number of arguments is checked exactly, too few and too many alike. Positions in messages
  // count from 1, and a field inside a record is added to the path, as in "argument 1.size".
  const Case cases[] = {
      {"S.Make", R"(["a", 5])", R"({"name":"a","size":5})", ""},
      {"S.Echo", R"([{"size":7,"name":"b","extra":1}])", R"({"name":"b","size":7})", ""},
      {"S.Nothing", "[]", "null", ""},
      {"S.Flag", "[true]", R"(["yes"])", ""},
      {"S.Ctx", "[]", "true", ""},
      // Errors arrive as their text; the result is dropped.
      {"S.Fail", "[]", "", "store: port out of range"},
      {"S.Missing", "[]", "", "unknown operation: S.Missing"},
      {"S.Make", R"(["a"])", "", "S.Make: expected 2 arguments, got 1"},
      {"S.Make", R"(["a", 5, 6])", "", "S.Make: expected 2 arguments, got 3"},
      {"S.Flag", R"([])", "", "S.Flag: expected 1 argument, got 0"},
      {"S.Make", R"({"a": 1})", "", "S.Make: arguments must be a list"},
      {"S.Nothing", "null", "", "S.Nothing: arguments must be a list"},
      {"S.Nothing", R"("x")", "", "S.Nothing: arguments must be a list"},
      {"S.Make", R"([5, 5])", "", R"(S.Make: cannot read 5 as text at "argument 1")"},
      {"S.Make", R"(["a", 2.5])", "", R"(S.Make: cannot read 2.5 as integer at "argument 2")"},
      {"S.Echo", R"([{"size":"big"}])", "", R"(S.Echo: cannot read string as integer at "argument 1.size")"},
      {"S.Throws", "[]", "", "S.Throws: boom"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + c.args);
    // call() hands its result straight back, so this test needs no waiting. The parsed arguments
    // are dereferenced unchecked, so each row's args must be valid JSON.
    auto r = sample().call(Context::background(), c.name, *json::parse(c.args));
    if (*c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), c.error);
    } else {
      ASSERT_TRUE(r) << r.error().text();
      // The dumped text is compared, so the order of the keys counts as well as the values.
      EXPECT_EQ(json::dump(*r), c.result);
    }
  }
}

// Answers collected from handle(), keyed by id.
struct Answers {
  // Guards got, because replies arrive on the dispatcher's threads while the test thread waits.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Json> got;

  // The callback holds a pointer to this object, so it must outlive every call that was given the
  // reply.
  Dispatcher::Reply reply() {
    return [this](std::string m) {
      std::lock_guard lock(mu);
      got.push_back(*json::parse(m));
      cv.notify_all();
    };
  }
  bool waitFor(size_t n) {
    std::unique_lock lock(mu);
    // The predicate also covers answers that came before the wait began. After five seconds
    // without enough of them the result is false, so a lost answer fails the test and does not
    // hang it.
    return cv.wait_for(lock, std::chrono::seconds(5), [&] { return got.size() >= n; });
  }
};

TEST(Dispatcher, HandlesMessagesWithTheCallsIdAndOverlapsCalls) {
  LangFor en("en");
  Dispatcher d;
  std::promise<void> secondDone;
  // A shared future can be copied, which lets the handler below capture it by value. A plain
  // std::future can only be moved.
  auto secondFuture = secondDone.get_future().share();
  // The first call can only finish after the second has run: calls must not wait for each other.
  d.bind<>("T.First", [secondFuture] {
    // Were calls run one after another, this would time out and return false, so the expected
    // result true proves that they overlapped.
    return secondFuture.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  });
  d.bind<>("T.Second", [&secondDone] {
    secondDone.set_value();
    return 2;
  });

  Answers a;
  d.handle(R"({"id":1,"service":"T","method":"First","args":[]})", a.reply());
  d.handle(R"({"id":"x","service":"T","method":"Second","args":[]})", a.reply());
  d.handle(R"({"id":3,"service":"T"})", a.reply());  // malformed: answered at once
  d.handle(R"({"ready":true})", a.reply());          // not a call: no answer
  d.handle("not json", a.reply());
  ASSERT_TRUE(a.waitFor(3));
  // Stopped before got is read below without its lock.
  d.stop();

  std::map<std::string, Json> byID;
  // Answers may arrive in any order, so they are looked up by id. The key is the id's JSON text,
  // which is why the string id x appears with its quotes.
  for (auto& m : a.got) byID[json::dump(m["id"])] = m;
  ASSERT_EQ(byID.size(), 3u);
  EXPECT_EQ(json::dump(byID["1"]), R"({"id":1,"ok":true,"result":true})");
  EXPECT_EQ(json::dump(byID["\"x\""]), R"({"id":"x","ok":true,"result":2})");
  EXPECT_EQ(json::dump(byID["3"]), R"({"id":3,"ok":false,"error":"malformed call"})");
}

TEST(Dispatcher, ShutdownCancelsCallsInProgressAndRefusesNewOnes) {
  LangFor en("en");
  Dispatcher d;
  std::promise<void> started;
  // The handler reports that it has begun and then sleeps on its context, so only a cancelled
  // context can end it before the 30 seconds are over.
  d.bind<>("T.Wait", [&started](const Context& ctx) -> Result<void> {
    started.set_value();
    return sleepFor(ctx, std::chrono::seconds(30));
  });
  Answers a;
  d.handle(R"({"id":1,"service":"T","method":"Wait","args":[]})", a.reply());
  // Without this wait, stop() could come before the handler began, and the call would be refused
  // instead of cancelled.
  started.get_future().wait();
  const auto t0 = std::chrono::steady_clock::now();
  d.stop();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
  ASSERT_TRUE(a.waitFor(1));
  EXPECT_EQ(json::dump(a.got[0]), R"({"id":1,"ok":false,"error":"context canceled"})");

  // The handler must not run again: its second set_value on the same promise would throw. The
  // expected error shows that the call was refused before reaching it.
  d.handle(R"({"id":2,"service":"T","method":"Wait","args":[]})", a.reply());
  ASSERT_TRUE(a.waitFor(2));
  EXPECT_EQ(a.got[1]["error"], "the application is shutting down");
}

// A burst of calls that all block runs on a bounded number of threads; the rest wait their turn
// and every call is answered once the first ones finish. A shutdown with calls still waiting
// answers those too.
TEST(Dispatcher, ABurstRunsOnBoundedThreadsAndEveryCallIsAnswered) {
  LangFor en("en");
  // Linux lists one entry per thread of the process in this folder.
  auto threads = [] {
    size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
    return n;
  };
  // Taken before the dispatcher exists, so its threads show up as the difference.
  const size_t before = threads();
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  size_t running = 0, most = 0;
  Dispatcher d;
  d.bind<int64_t>("T.Gate", [&](int64_t n) {
    std::unique_lock lock(mu);
    // running counts the handlers now inside the gate, and most keeps the highest value seen. Both
    // change only under mu.
    most = std::max(most, ++running);
    cv.notify_all();
    // Waiting releases mu, so further handlers can enter and be counted while this one is held.
    cv.wait(lock, [&] { return open; });
    --running;
    return n;
  });
  constexpr int kCalls = 500;
  Answers a;
  for (int i = 0; i < kCalls; ++i) {
    d.handle(R"({"id":)" + std::to_string(i) + R"(,"service":"T","method":"Gate","args":[)" + std::to_string(i) + "]}",
             a.reply());
  }
  {
    std::unique_lock lock(mu);
    // Waits until every worker is held at the gate. From then on the remaining calls can only be
    // queued, which makes the thread count below meaningful.
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(5), [&] { return running == Dispatcher::kMaxWorkers; }));
  }
  EXPECT_LE(threads(), before + Dispatcher::kMaxWorkers);
  {
    std::lock_guard lock(mu);
    // Changed under mu, so that a handler cannot test the old value and then miss the wake-up.
    open = true;
  }
  cv.notify_all();
  ASSERT_TRUE(a.waitFor(kCalls));
  EXPECT_EQ(most, Dispatcher::kMaxWorkers);
  std::set<int64_t> ids;
  for (auto& m : a.got) {
    // Each call passed its own number as the argument, so a result that differs from the id would
    // mean answers were mixed up.
    EXPECT_EQ(m["result"], m["id"]);
    ids.insert(m["id"].get<int64_t>());
  }
  EXPECT_EQ(ids.size(), static_cast<size_t>(kCalls));

  // Workers busy, more calls waiting: the shutdown answers every one of them.
  {
    std::lock_guard lock(mu);
    // Each handler lowers running before its answer goes out, so with all 500 answered the count
    // is back to 0 and the gate can be closed for a second round.
    open = false;
  }
  Answers b;
  // The 40 must not be fewer than kMaxWorkers, or the wait below would never see all workers busy.
  // It must be more for any calls to be left queued.
  for (int i = 0; i < 40; ++i) {
    d.handle(R"({"id":)" + std::to_string(i) + R"(,"service":"T","method":"Gate","args":[0]})", b.reply());
  }
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(5), [&] { return running == Dispatcher::kMaxWorkers; }));
  }
  // The gate's handlers ignore their context, so cancelling does not end them. This thread opens
  // the gate while the test thread is inside stop(), and the 200 ms let the shutdown begin before
  // any worker is free to take a queued call.
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  });
  d.stop();
  release.join();
  ASSERT_TRUE(b.waitFor(40));
  size_t refused = 0;
  // contains() is asked first because a successful answer has no error member. Each match adds 1.
  for (auto& m : b.got) refused += m.contains("error") && m["error"] == "the application is shutting down";
  // The calls held at the gate finish normally, one per worker, and all the others must have been
  // refused.
  EXPECT_EQ(refused, 40u - Dispatcher::kMaxWorkers);
}

// The page's typed client calls exactly the listed operations: every call it makes is one the
// backend lists, and every listed operation has its function on the page.
TEST(Bindings, ThePageCallsExactlyTheListedOperations) {
  std::set<std::string> page;
  // Finds two quoted, capitalised names in a row after an opening parenthesis: ('AppService',
  // 'Info') becomes AppService.Info. A call on the page written in another form would not be
  // found.
  const std::regex call(R"(\(\s*'([A-Z]\w*)',\s*'([A-Z]\w*)'\s*[,)])");
  for (const char* file : {"/frontend/src/bridge/api.ts", "/frontend/src/bridge/runtime.ts"}) {
    auto text = readFile(std::string(QV_SOURCE_DIR) + file);
    ASSERT_TRUE(text) << text.error().text();
    for (std::sregex_iterator it(text->begin(), text->end(), call), end; it != end; ++it) {
      page.insert((*it)[1].str() + "." + (*it)[2].str());
    }
  }
  std::set<std::string> listed;
  for (auto n : kOperations) listed.insert(std::string(n));
  for (auto n : kShellOperations) listed.insert(std::string(n));
  // Comparing whole sets checks both directions at once: a call that is not listed and a listed
  // operation that is never called both fail.
  EXPECT_EQ(page, listed);
}

TEST(Bindings, AppServiceThroughTheBridge) {
  qv::testing::TempDir dir;
  auto st = *store::Store::Open(dir.path());
  Dispatcher d;
  // Only the service under test is filled in, so bindServices has to cope with the others being
  // unset.
  BoundServices services;
  services.app = std::make_shared<AppService>(dir.path(), KeyInfo{"ssh-ed25519 AAAA q", dir / "k"}, st);
  bindServices(d, services);
  // Every bound name is one the page knows (a misspelt name would never be called).
  for (const auto& n : d.names()) EXPECT_TRUE(isOperation(n)) << n;

  auto info = d.call(Context::background(), "AppService.Info", Json::array());
  ASSERT_TRUE(info);
  std::vector<std::string> keys;
  for (const auto& [k, _] : info->items()) keys.push_back(k);
  // The order of the fields is checked along with their names.
  EXPECT_EQ(keys, (std::vector<std::string>{"version", "dataDir", "publicKey", "keyPath", "os", "language"}));
  EXPECT_EQ((*info)["version"], "0.6.0");

  auto bad = d.call(Context::background(), "AppService.SetLanguage", Json::array({"de"}));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "unsupported language: de");
  // A refused language must change nothing, neither the current language nor the disk: config.json
  // has not even been created.
  EXPECT_EQ(i18n::Lang(), "ru");
  EXPECT_FALSE(readFile(dir / "config.json"));
}

// When each project runs next, through the bridge: off is left out, a due project shows now, a
// slot before the project's creation is not caught up, an interval counts from the last success.
TEST(Bindings, NextRunsThroughTheBridge) {
  // The times of day in the schedules are local, so the zone is fixed to make the expected values
  // the same on every machine.
  qv::testing::ScopedTZ tz("Europe/Berlin");
  auto at = [](int d, int h, int mi) {
    return Time::fromLocalCivil({.year = 2026, .month = 3, .day = d, .hour = h, .minute = mi});
  };
  qv::testing::TempDir dir;
  const std::string config = R"({"projects": [
    {"id": "off", "name": "a", "schedule": {"mode": "off"}, "created": ")" + at(1, 0, 0).format() + R"("},
    {"id": "done", "name": "b", "schedule": {"mode": "daily", "time": "03:00"},
     "created": ")" + at(1, 0, 0).format() + R"(", "lastSuccess": ")" + at(10, 3, 5).format() + R"("},
    {"id": "due", "name": "c", "schedule": {"mode": "daily", "time": "03:00"}, "created": ")" + at(1, 0, 0).format() + R"("},
    {"id": "new", "name": "d", "schedule": {"mode": "daily", "time": "03:00"}, "created": ")" + at(10, 11, 0).format() + R"("},
    {"id": "every6", "name": "e", "schedule": {"mode": "interval", "hours": 6},
     "created": ")" + at(1, 0, 0).format() + R"(", "lastSuccess": ")" + at(10, 10, 0).format() + R"("}
  ]})";
  // Written before the store is opened, since the store is to find these projects already there.
  ASSERT_TRUE(writeFileAtomic(dir / "config.json", config, 0600));
  auto st = store::Store::Open(dir.path());
  ASSERT_TRUE(st) << st.error().text();
  const Time now = at(10, 12, 0);
  auto projects = std::make_shared<ProjectService>(*st, nullptr, nullptr, nullptr);
  Dispatcher d;
  BoundServices services;
  Automation::Options clock;
  // Replaces the clock with a fixed noon on 10 March, so the results do not depend on when the
  // test runs.
  clock.now = [now] { return now; };
  auto loop = std::make_shared<Automation>(
      Context::background(), *st, std::make_shared<secret::File>(dir.path()),
      Automation::runsOf(projects), Automation::Archive{}, clock);
  services.automation = std::make_shared<AutomationService>(loop, projects);
  bindServices(d, services);

  auto next = d.call(Context::background(), "AutomationService.NextRuns", Json::array());
  ASSERT_TRUE(next) << next.error().text();
  // At noon on the 10th, "done" succeeded at 03:05, after that day's slot, and so waits for 03:00
  // on the 11th. "due" has never succeeded since the 1st and shows now. "every6" adds 6 hours to
  // 10:00 and gets 16:00. "new" was created at 11:00, after the 03:00 slot, so its first run is on
  // the 11th.
  EXPECT_EQ(*next, (Json{{"done", at(11, 3, 0).format()},
                         {"due", now.format()},
                         {"every6", at(10, 16, 0).format()},
                         {"new", at(11, 3, 0).format()}}));

  // Back up all answers at once; projects whose server is gone are skipped.
  auto all = d.call(Context::background(), "AutomationService.BackupAll", Json::array());
  ASSERT_TRUE(all) << all.error().text();
  // The operation has no value to return, which arrives as JSON null.
  EXPECT_TRUE(all->is_null());
  projects->stop();
  EXPECT_TRUE(projects->Running().empty());
}

}  // namespace
}  // namespace qv::app
