// The secret store without a keyring daemon: the owner-only files, System's reading and writing
// rules against a scripted credential store, and System on a machine without a session bus.
#include "secret/secret.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <deque>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <set>

#include <gtest/gtest.h>

#include "core/file.h"
#include "i18n/catalog.h"
#include "support/catalog.h"
#include "support/env.h"
#include "support/memory_keyring.h"
#include "support/undeletable.h"
#include "support/temp_dir.h"

namespace qv::secret {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qv::testing::ScopedEnv;
using qv::testing::TempDir;
using Clock = std::chrono::steady_clock;

// File names worked out independently: the first 16 hex digits of sha256sum of the key.
constexpr const char* kTelegram = "telegram:bot";
constexpr const char* kTelegramFile = "feefec72ee2f5c91";
constexpr const char* kCopy = "copy:abc";
constexpr const char* kCopyFile = "ecda624d3c5c8272";
constexpr const char* kCopyUpper = "Copy:abc";
constexpr const char* kCopyUpperFile = "1c0ad5280911ae5a";

unsigned modeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

class UmaskGuard {
 public:
  explicit UmaskGuard(mode_t mask) : old_(::umask(mask)) {}
  ~UmaskGuard() { ::umask(old_); }

 private:
  mode_t old_;
};

// A credential store that gives scripted answers and remembers what it was asked.
class FakeKeyring final : public Keyring {
 public:
  using Answer = Result<std::optional<std::string>>;
  static Answer value(std::string v) { return std::optional<std::string>(std::move(v)); }
  static Answer none() { return std::optional<std::string>(); }
  static Answer broken() { return fail(Error("keyring: the service is not running")); }

  // Answers in turn; the last one repeats.
  std::deque<Answer> answers{none()};
  bool acceptWrites = true;
  int lookups = 0;
  std::vector<std::pair<std::string, std::string>> writes;

  Answer lookup(const std::string&) override {
    ++lookups;
    Answer a = answers.front();
    if (answers.size() > 1) answers.pop_front();
    return a;
  }
  Result<void> store(const std::string& key, const std::string& value) override {
    writes.emplace_back(key, value);
    if (!acceptWrites) return fail(Error("keyring: the collection is locked"));
    return ok();
  }
  Result<void> remove(const std::string& key) override {
    removals.push_back(key);
    return ok();
  }
  std::vector<std::string> removals;
};

struct Scripted {
  std::shared_ptr<FakeKeyring> keyring = std::make_shared<FakeKeyring>();
  std::vector<std::chrono::milliseconds> pauses;
  System store(const std::string& dir) {
    return System(dir, keyring, [this](std::chrono::milliseconds d) { pauses.push_back(d); });
  }
};

// --- The files ---------------------------------------------------------------------------------

TEST(SecretFile, ValuesRoundTripTrimmed) {
  TempDir dir;
  File store(dir / "data");  // the data folder does not exist yet
  struct Case {
    const char* name;
    std::string value;
    std::string read;
  };
  for (const Case& c : {
           Case{"plain", "s3cret-Pa55", "s3cret-Pa55"},
           Case{"trailing newline from an editor", "s3cret\n", "s3cret"},
           Case{"spaces and tabs around", " \t s3 cr3t \r\n", "s3 cr3t"},
           Case{"Unicode spaces around", "\u00a0geheim\u2003", "geheim"},
           Case{"inner line break kept", "line1\nline2", "line1\nline2"},
           Case{"empty value clears", "", ""},
           Case{"only white space", " \n ", ""},
       }) {
    ASSERT_TRUE(store.Set(kCopy, c.value)) << c.name;
    // The file holds the value's bytes and nothing else.
    EXPECT_EQ(*readFile(dir / "data/secrets/" + kCopyFile), c.value) << c.name;
    auto got = store.Get(kCopy);
    ASSERT_TRUE(got) << c.name << ": " << got.error().text();
    EXPECT_EQ(*got, c.read) << c.name;
  }
  EXPECT_EQ(store.Where(kCopy), "file");
}

TEST(SecretFile, MissingSecretIsNotFound) {
  TempDir dir;
  File store(dir.path());
  for (const char* key : {kTelegram, "", "archive:/no/such/archive"}) {
    auto got = store.Get(key);
    ASSERT_FALSE(got) << key;
    EXPECT_TRUE(is(got.error(), ErrNotFound)) << key << ": " << got.error().text();
  }
  // Another key's file does not answer for this one.
  ASSERT_TRUE(store.Set(kCopy, "x"));
  auto got = store.Get(kCopyUpper);
  ASSERT_FALSE(got);
  EXPECT_TRUE(is(got.error(), ErrNotFound));
  EXPECT_EQ(store.Where(kTelegram), "file");  // File keeps everything in files, even nothing
}

TEST(SecretFile, LayoutAndModes) {
  TempDir dir;
  File store(dir.path());
  {
    // Even a permissive umask and a temporary file left by a crash with loose permissions must
    // not leave a secret readable by others.
    UmaskGuard noMask(0);
    ASSERT_TRUE(makeDirs(dir / "secrets", 0700));
    ASSERT_TRUE(writeFileAtomic(dir / "secrets/" + kCopyFile + ".tmp", "junk", 0644));
    ASSERT_TRUE(store.Set(kCopy, "lower"));
    ASSERT_TRUE(store.Set(kCopyUpper, "upper"));
    ASSERT_TRUE(store.Set(kTelegram, "first"));
    ASSERT_TRUE(store.Set(kTelegram, "second"));  // replaces the file
  }

  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir / "secrets")) {
    names.insert(e.path().filename().string());
    EXPECT_EQ(modeOf(e.path().string()), 0600u) << e.path();
  }
  // Keys that differ only in case are different secrets; nothing else is left behind.
  EXPECT_EQ(names, (std::set<std::string>{kCopyFile, kCopyUpperFile, kTelegramFile}));
  EXPECT_EQ(*store.Get(kCopy), "lower");
  EXPECT_EQ(*store.Get(kCopyUpper), "upper");
  EXPECT_EQ(*store.Get(kTelegram), "second");

  TempDir fresh;
  ASSERT_TRUE(File(fresh.path()).Set(kCopy, "v"));
  EXPECT_EQ(modeOf(fresh / "secrets"), 0700u);
  EXPECT_EQ(modeOf(fresh / "secrets/" + kCopyFile), 0600u);
}

TEST(SecretFile, FailuresAreErrorsWithoutTheValue) {
  const std::string value = "hunter2-do-not-print";
  {
    // An unreadable file is an error, not a missing secret.
    TempDir dir;
    ASSERT_TRUE(makeDirs(dir / "secrets/" + kCopyFile, 0700));
    auto got = File(dir.path()).Get(kCopy);
    ASSERT_FALSE(got);
    EXPECT_FALSE(is(got.error(), ErrNotFound)) << got.error().text();
  }
  {
    // The data folder is a file: "secrets" cannot be made.
    TempDir dir;
    ASSERT_TRUE(writeFileAtomic(dir / "data", "", 0600));
    auto set = File(dir / "data").Set(kCopy, value);
    ASSERT_FALSE(set);
    EXPECT_EQ(set.error().text().find(value), std::string::npos) << set.error().text();
  }
  {
    // The key's file cannot be replaced: the old state stays and no temporary file is left.
    TempDir dir;
    ASSERT_TRUE(makeDirs(dir / "secrets/" + kCopyFile + "/inside", 0700));
    auto set = File(dir.path()).Set(kCopy, value);
    ASSERT_FALSE(set);
    EXPECT_EQ(set.error().text().find(value), std::string::npos) << set.error().text();
    EXPECT_FALSE(fs::exists(dir / "secrets/" + kCopyFile + ".tmp"));
  }
}

// --- System against a scripted credential store ---------------------------------------------

// What a read gave, as one string for a table: the value, "<not found>" or "<error: text>".
std::string outcome(const Result<std::string>& got) {
  if (got) return *got;
  if (is(got.error(), ErrNotFound)) return "<not found>";
  return "<error: " + got.error().text() + ">";
}

TEST(SecretSystem, ReadAttempts) {
  using K = FakeKeyring;
  enum class Disk { None, Holds, Unreadable };
  const std::string inFile = "from the file";
  const std::string keyringError = "<error: keyring: the service is not running>";
  const std::vector<std::chrono::milliseconds> allPauses{200ms, 400ms, 600ms};
  struct Case {
    const char* name;
    std::deque<K::Answer> answers;
    Disk disk;
    std::string want;
    int lookups;
    std::vector<std::chrono::milliseconds> pauses;
  };
  for (const Case& c : {
           // A readable file holds the newest value: the keyring is not asked.
           Case{"file over a keyring value", {K::value("older")}, Disk::Holds, inFile, 0, {}},
           Case{"file over a failing keyring", {K::broken()}, Disk::Holds, inFile, 0, {}},
           // A value ends the attempts and is returned as stored.
           Case{"value at once", {K::value(" kept as is\n")}, Disk::None, " kept as is\n", 1, {}},
           Case{"empty value is a value", {K::value("")}, Disk::Unreadable, "", 1, {}},
           Case{"third try",
                {K::broken(), K::broken(), K::value("ok")},
                Disk::None,
                "ok",
                3,
                {200ms, 400ms}},
           // "Not there" ends the attempts at once.
           Case{"not there, no file", {K::none()}, Disk::None, "<not found>", 1, {}},
           Case{"not there, unreadable file", {K::none()}, Disk::Unreadable, "<not found>", 1, {}},
           Case{"failure, not there",
                {K::broken(), K::none()},
                Disk::None,
                "<not found>",
                2,
                {200ms}},
           // Three failures, each followed by a pause; then only a missing file is "not found".
           Case{"failing, no file", {K::broken()}, Disk::None, "<not found>", 3, allPauses},
           Case{"failing, unreadable", {K::broken()}, Disk::Unreadable, keyringError, 3, allPauses},
       }) {
    TempDir dir;
    if (c.disk == Disk::Holds) {
      ASSERT_TRUE(File(dir.path()).Set(kCopy, "\t" + inFile + "\n"));
    }
    if (c.disk == Disk::Unreadable) {
      ASSERT_TRUE(makeDirs(dir / "secrets/" + kCopyFile, 0700));
    }
    Scripted s;
    s.keyring->answers = c.answers;
    EXPECT_EQ(outcome(s.store(dir.path()).Get(kCopy)), c.want) << c.name;
    EXPECT_EQ(s.keyring->lookups, c.lookups) << c.name;
    EXPECT_EQ(s.pauses, c.pauses) << c.name;
  }
}

TEST(SecretSystem, WritesGoToTheKeyringFirst) {
  TempDir dir;
  File files(dir.path());
  ASSERT_TRUE(files.Set(kCopy, "old"));
  ASSERT_TRUE(files.Set(kTelegram, "other key"));
  Scripted s;
  System store = s.store(dir.path());
  ASSERT_EQ(store.Where(kCopy), "file");

  // Accepted: the older file of that key goes, other keys' files stay.
  ASSERT_TRUE(store.Set(kCopy, " new value "));
  ASSERT_EQ(s.keyring->writes.size(), 1u);
  EXPECT_EQ(s.keyring->writes[0], (std::pair<std::string, std::string>{kCopy, " new value "}));
  EXPECT_FALSE(fs::exists(dir / "secrets/" + kCopyFile));
  EXPECT_EQ(store.Where(kCopy), "keychain");
  EXPECT_EQ(*files.Get(kTelegram), "other key");
  EXPECT_EQ(s.keyring->lookups, 0);  // Where and Set never read the keyring

  // Accepted with nothing to remove is fine too.
  ASSERT_TRUE(store.Set(kCopyUpper, "v"));

  // Refused: the file takes the exact value and the caller sees success.
  s.keyring->acceptWrites = false;
  ASSERT_TRUE(store.Set(kCopy, "while locked\n"));
  EXPECT_EQ(*readFile(dir / "secrets/" + kCopyFile), "while locked\n");
  EXPECT_EQ(modeOf(dir / "secrets/" + kCopyFile), 0600u);
  EXPECT_EQ(store.Where(kCopy), "file");
  // The same file File reads: switching stores keeps the secret.
  EXPECT_EQ(*files.Get(kCopy), "while locked");
  // The keyring's older item of that key is asked to go; the file outranks it meanwhile.
  EXPECT_EQ(s.keyring->removals, std::vector<std::string>{kCopy});
}

TEST(SecretSystem, RefusedWriteAndBrokenFolderReportsTheFileError) {
  TempDir dir;
  ASSERT_TRUE(writeFileAtomic(dir / "data", "", 0600));
  Scripted s;
  s.keyring->acceptWrites = false;
  const std::string value = "hunter2-do-not-print";
  auto set = s.store(dir / "data").Set(kCopy, value);
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error().text().find("keyring"), std::string::npos) << set.error().text();
  EXPECT_EQ(set.error().text().find(value), std::string::npos) << set.error().text();
}

// After a write the new value is read whether the credential store answers or not; or the
// write fails and every read gives what it gave before.
TEST(SecretSystem, AWriteNeverLeavesAnOlderValueToAnswer) {
  struct Case {
    const char* name;
    std::optional<std::string> inKeyring, inFile;
    bool refuseWrites, refuseRemovals, fileStays;  // fileStays: the key's file cannot be removed
    std::string error;                             // the catalog key of the failure, or ""
    std::string read, readLocked;                  // with the credential store answering, and not
  };
  const std::nullopt_t none = std::nullopt;
  for (const Case& c : {
           Case{"keyring takes it, the file's value goes", none, "old", false, false, false, "", "n3w-s3cret", "<not found>"},
           Case{"keyring refuses, its item goes", "old", none, true, false, false, "", "n3w-s3cret", "n3w-s3cret"},
           Case{"keyring refuses the value and the removal", "old", none, true, true, false, "", "n3w-s3cret", "n3w-s3cret"},
           Case{"keyring refuses both, over an older file", "old", "older", true, true, false, "", "n3w-s3cret", "n3w-s3cret"},
           Case{"keyring takes it, the file cannot go", none, "old", false, false, true, "secret.staleFile", "old",
                "old"},
           Case{"keyring takes it, the file cannot go, nor the item", "old", "older", false, true, true,
                "secret.staleFile", "older", "older"},
       }) {
    TempDir dir;
    if (c.inFile) {
      ASSERT_TRUE(File(dir.path()).Set(kCopy, *c.inFile)) << c.name;
    }
    std::optional<qv::testing::Undeletable> stays;
    if (c.fileStays) {
      stays.emplace(dir / "secrets/" + kCopyFile);
      if (!stays->ok()) GTEST_SKIP() << "cannot make a file that stays here";
    }
    auto keyring = std::make_shared<qv::testing::MemoryKeyring>();
    if (c.inKeyring) keyring->items[kCopy] = *c.inKeyring;
    keyring->refuseWrites = c.refuseWrites;
    keyring->refuseRemovals = c.refuseRemovals;
    System store(dir.path(), keyring, [](std::chrono::milliseconds) {});
    auto set = store.Set(kCopy, "n3w-s3cret");
    EXPECT_EQ(set ? "" : qv::testing::keyOf(set.error()), c.error) << c.name;
    if (!set) {
      EXPECT_EQ(set.error().text().find("n3w-s3cret"), std::string::npos) << c.name;
    }
    EXPECT_EQ(outcome(store.Get(kCopy)), c.read) << c.name;
    keyring->refuseReads = true;
    EXPECT_EQ(outcome(store.Get(kCopy)), c.readLocked) << c.name;
  }
}

TEST(SecretSystem, LongValuesSkipTheKeyring) {
  struct Case {
    size_t size;
    bool keyring;
  };
  for (const Case& c : {Case{kMaxKeyringValue - 1, true}, Case{kMaxKeyringValue, true},
                        Case{kMaxKeyringValue + 1, false}, Case{100000, false}}) {
    TempDir dir;
    Scripted s;
    System store = s.store(dir.path());
    const std::string value(c.size, 'k');
    ASSERT_TRUE(store.Set(kCopy, value)) << c.size;
    EXPECT_EQ(s.keyring->writes.size(), c.keyring ? 1u : 0u) << c.size;
    EXPECT_EQ(store.Where(kCopy), c.keyring ? "keychain" : "file") << c.size;
    if (!c.keyring) {
      EXPECT_EQ(*store.Get(kCopy), value) << c.size;
    }
  }
}

// --- System with libsecret and no usable session bus --------------------------------------------

// Takes the session bus away: no address, no $XDG_RUNTIME_DIR/bus, no X11 autolaunch.
class NoSessionBus {
 public:
  explicit NoSessionBus(const char* address)
      : bus_("DBUS_SESSION_BUS_ADDRESS", address),
        runtime_("XDG_RUNTIME_DIR", runtimeDir_.path().c_str()),
        display_("DISPLAY", nullptr) {}

 private:
  TempDir runtimeDir_;
  ScopedEnv bus_, runtime_, display_;
};

TEST(SecretSystemNoBus, FallsBackToTheFiles) {
  TempDir socketDir;
  const std::string missingSocket = "unix:path=" + socketDir / "no-bus-here";
  for (const char* address : {static_cast<const char*>(nullptr), missingSocket.c_str()}) {
    SCOPED_TRACE(address ? address : "no address");
    NoSessionBus noBus(address);
    TempDir dir;
    std::vector<std::chrono::milliseconds> pauses;
    System store(dir.path(), secretServiceKeyring(),
                 [&](std::chrono::milliseconds d) { pauses.push_back(d); });

    // No answer at all: three failed reads, then no file.
    auto got = store.Get(kTelegram);
    ASSERT_FALSE(got);
    EXPECT_TRUE(is(got.error(), ErrNotFound)) << got.error().text();
    EXPECT_EQ(pauses, (std::vector<std::chrono::milliseconds>{200ms, 400ms, 600ms}));

    ASSERT_TRUE(store.Set(kTelegram, "123456:bot-token\n"));
    EXPECT_EQ(store.Where(kTelegram), "file");
    EXPECT_EQ(modeOf(dir / "secrets"), 0700u);
    EXPECT_EQ(modeOf(dir / "secrets/" + kTelegramFile), 0600u);
    EXPECT_EQ(*store.Get(kTelegram), "123456:bot-token");
    ASSERT_TRUE(store.Set(kTelegram, ""));  // clearing works the same way
    EXPECT_EQ(*store.Get(kTelegram), "");

    // What File wrote, System finds, and the other way round.
    ASSERT_TRUE(File(dir.path()).Set(kCopy, "from File "));
    EXPECT_EQ(*store.Get(kCopy), "from File");
    ASSERT_TRUE(store.Set(kCopyUpper, "from System"));
    EXPECT_EQ(*File(dir.path()).Get(kCopyUpper), "from System");
  }

  // The plain System really waits between its attempts, 1.2 s in all, and no longer.
  NoSessionBus noBus(nullptr);
  TempDir dir;
  System store(dir.path());
  const auto start = Clock::now();
  auto got = store.Get(kTelegram);
  const auto took = Clock::now() - start;
  ASSERT_FALSE(got);
  EXPECT_TRUE(is(got.error(), ErrNotFound)) << got.error().text();
  EXPECT_GE(took, 1200ms);
  EXPECT_LT(took, 3s);
}

// A bus address whose socket takes connections and never says a word: each call gives up when
// its time is over instead of blocking the caller.
TEST(SecretSystemNoBus, SilentBusTimesOut) {
  TempDir dir;
  const std::string socketPath = dir / "silent";
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  ASSERT_LT(socketPath.size(), sizeof addr.sun_path);
  std::copy(socketPath.begin(), socketPath.end(), addr.sun_path);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 16), 0);  // never accepted: the handshake gets no answer

  NoSessionBus silent(("unix:path=" + socketPath).c_str());
  std::vector<std::chrono::milliseconds> pauses;
  System store(dir / "data", secretServiceKeyring(200ms),
               [&](std::chrono::milliseconds d) { pauses.push_back(d); });

  auto start = Clock::now();
  ASSERT_TRUE(store.Set(kCopy, "written anyway"));
  EXPECT_LT(Clock::now() - start, 2s);
  EXPECT_EQ(store.Where(kCopy), "file");

  start = Clock::now();
  auto got = store.Get(kCopy);
  EXPECT_LT(Clock::now() - start, 4s);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, "written anyway");
  EXPECT_EQ(pauses.size(), 0u);  // the file answers first

  // Without a file: three timed-out reads, then "not found", as with no bus at all.
  start = Clock::now();
  auto missing = store.Get(kTelegram);
  EXPECT_LT(Clock::now() - start, 4s);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(is(missing.error(), ErrNotFound));
  EXPECT_EQ(pauses.size(), 3u);
  ::close(fd);
}

// --- Passwords ---------------------------------------------------------------------------------

TEST(SecretPassword, ShapeAndSpread) {
  constexpr int kCount = 1000;
  std::set<std::string> seen;
  // Which characters each of the 32 base32 positions produced.
  std::vector<std::set<char>> perPosition(32);
  for (int i = 0; i < kCount; ++i) {
    const std::string p = NewPassword();
    ASSERT_EQ(p.size(), 39u) << p;
    int pos = 0;
    for (size_t j = 0; j < p.size(); ++j) {
      if ((j + 1) % 5 == 0) {
        ASSERT_EQ(p[j], '-') << p;  // positions 5, 10, ..., 35 counted from 1
        continue;
      }
      const char ch = p[j];
      ASSERT_TRUE((ch >= 'A' && ch <= 'Z') || (ch >= '2' && ch <= '7')) << p;
      perPosition[pos++].insert(ch);
    }
    seen.insert(p);
  }
  EXPECT_EQ(seen.size(), static_cast<size_t>(kCount));
  // 160 random bits fill every character: each position takes all 32 values in 1000 draws
  // (a miss somewhere has odds of about 1 in 10^10). An encoder that drops or repeats bits
  // leaves some position short.
  for (int pos = 0; pos < 32; ++pos) EXPECT_EQ(perPosition[pos].size(), 32u) << "position " << pos;
}

}  // namespace
}  // namespace qv::secret
