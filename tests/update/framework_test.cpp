// The framework's pieces without a network: providers asked in order, the wording of failures,
// the source list, provider addresses, the staged file, and the download's checks against the
// signed size and digest (fed by scripted providers).
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "i18n/catalog.h"
#include "support/as_nobody.h"
#include "support/env.h"
#include "support/temp_dir.h"
#include "update/feed_kit.h"
#include "update/updater.h"

namespace qv::update {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

std::string keyOf(const Error& e) {
  const auto* k = as<i18n::MessageKey>(e);
  return k != nullptr ? k->key : "";
}

// A provider with a scripted answer (fault injection for the framework).
class Scripted : public UpdateProvider {
 public:
  Scripted(std::string name, Result<std::optional<Release>> answer, std::string body = {},
           Result<void> after = ok())
      : name_(std::move(name)), answer_(std::move(answer)), body_(std::move(body)), after_(std::move(after)) {}
  std::string Name() const override { return name_; }
  Result<std::optional<Release>> Check(const Context&, const CheckRequest& req) const override {
    asked_.push_back(req);
    return answer_;
  }
  Result<void> Download(const Context&, const Release& rel, const Writer& out,
                        const DownloadProgress& progress) const override {
    int64_t done = 0;
    for (size_t i = 0; i < body_.size(); i += 1000) {
      const std::string_view chunk = std::string_view(body_).substr(i, 1000);
      if (auto w = out(chunk); !w) return w;
      done += static_cast<int64_t>(chunk.size());
      progress(done, rel.Size);
      if (pace_.count() > 0) std::this_thread::sleep_for(pace_);
    }
    return after_;
  }
  mutable std::vector<CheckRequest> asked_;
  milliseconds pace_{0};

 private:
  std::string name_;
  Result<std::optional<Release>> answer_;
  std::string body_;
  Result<void> after_;
};

Release releaseOf(std::string_view content) {
  Release r;
  r.Version = "0.7.0";
  r.Size = static_cast<int64_t>(content.size());
  r.Digest = *decodeHex32(testing::sha256Hex(content));
  r.URL = "https://example.org/q";
  return r;
}

TEST(Updater, AsksProvidersInOrderUntilOneAnswers) {
  auto down = std::make_shared<Scripted>("source1", fail(Error("update: https://a/stable.json: HTTP 503")));
  auto none = std::make_shared<Scripted>("source2", std::optional<Release>());
  auto never = std::make_shared<Scripted>("source3", std::optional<Release>(releaseOf("x")));
  Updater u("0.6.0", {down, none, never});
  auto r = u.check(Context::background());
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_FALSE(r->has_value()) << "the first provider that answers decides";
  EXPECT_TRUE(never->asked_.empty());
  ASSERT_EQ(none->asked_.size(), 1u);
  const auto [os, arch] = buildPlatform();
  EXPECT_EQ(none->asked_[0].Current, "0.6.0");
  EXPECT_EQ(none->asked_[0].Platform, os);
  EXPECT_EQ(none->asked_[0].Arch, arch);
#if defined(__linux__) && defined(__x86_64__)
  EXPECT_EQ(os, "linux");
  EXPECT_EQ(arch, "amd64");
#endif
}

TEST(Updater, ListsEveryFailureWhenAllFail) {
  auto a = std::make_shared<Scripted>("source1", fail(Error("update: https://a/stable.json: HTTP 404")));
  auto b = std::make_shared<Scripted>("source2", fail(ErrBadSignature));
  Updater u("0.6.0", {a, b});
  auto r = u.check(Context::background());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "all providers failed: source1: update: https://a/stable.json: HTTP 404; "
            "source2: update: feed signature is not valid");
  EXPECT_TRUE(signatureRejected(r.error())) << "the second source's rejection is seen";
  EXPECT_EQ(keyOf(friendly(r.error())), "upd.badSignature");
}

TEST(Updater, WithoutProvidersIsDisabled) {
  Updater u("0.6.0", {});
  EXPECT_FALSE(u.supported());
  auto c = u.check(Context::background());
  ASSERT_FALSE(c);
  EXPECT_EQ(keyOf(c.error()), "upd.disabled");
  auto d = u.downloadAndInstall(Context::background());
  ASSERT_FALSE(d);
  EXPECT_EQ(keyOf(d.error()), "upd.disabled");
}

TEST(Friendly, WordsFailuresForTheUser) {
  i18n::setLang("en");
  struct Case {
    Error err;
    const char* key;  // empty: the error stays as it is
  };
  const std::vector<Case> cases = {
      {Error(ErrBadSignature), "upd.badSignature"},
      {Error::wrap("check: update: feed signature is not valid", Error("x")), "upd.badSignature"},
      {Error("update: digest mismatch: the downloaded file is not the signed one"), "upd.badFile"},
      {Error("update: file is larger than expected"), "upd.badFile"},
      {Error("update: downloaded 5 of 10 bytes"), "upd.badFile"},
      {Error("update: version 0.7.0 has no build for linux/amd64"), "upd.noBuild"},
      {Error::withId(platform::ErrNoWrite, "update: cannot create a file in /opt/q: Read-only file system"), "upd.noWrite"},
      {Error("update: cannot write /opt/q/x: Permission denied"), "upd.noWrite"},
      {Error::withId(ErrNetwork, "update: https://a/: Could not resolve host: a"), "upd.network"},
      {Error("update: https://a/stable.json: HTTP 500"), "upd.network"},
      {Error(ErrDeadlineExceeded), "upd.network"},
      {Error("update: feed schemaVersion 2 is not supported"), ""},
      {Error(ErrCanceled), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err.text());
    const Error w = friendly(c.err);
    EXPECT_EQ(keyOf(w), c.key);
    if (*c.key == '\0') {
      EXPECT_EQ(w.text(), c.err.text());
    } else {
      EXPECT_EQ(w.text(), i18n::T(c.key));
      ASSERT_TRUE(w.cause());
      EXPECT_EQ(w.cause()->text(), c.err.text()) << "the raw error stays for the log";
    }
  }
}

TEST(Sources, FromTheEnvironmentOrTheBuild) {
  struct Case {
    const char* env;  // nullptr: unset
    std::vector<std::string> want;
  };
  // The test programs are built without sources of their own.
  const std::vector<Case> cases = {
      {nullptr, {}},
      {"  ", {}},
      {"https://a.example/updates", {"https://a.example/updates"}},
      {" https://a.example/u/ , ,http://127.0.0.1:8080 ", {"https://a.example/u/", "", "http://127.0.0.1:8080"}},
  };
  for (const auto& c : cases) {
    testing::ScopedEnv env("QUORVEL_UPDATE_URL", c.env);
    EXPECT_EQ(sourceList(), c.want) << (c.env ? c.env : "(unset)");
  }
}

TEST(Providers, SourcesAreCheckedAndNamedByPosition) {
  const std::vector<PublicKey> keys = {testing::SigningKey::fresh().publicKey()};
  struct Case {
    const char* source;
    const char* feed;  // the stable feed's address; nullptr: rejected
  };
  const std::vector<Case> cases = {
      {"https://upd.example/updates", "https://upd.example/updates/stable.json"},
      {"https://upd.example/updates/", "https://upd.example/updates/stable.json"},
      {"https://upd.example/updates///", "https://upd.example/updates/stable.json"},
      {"  https://upd.example  ", "https://upd.example/stable.json"},
      {"HTTPS://upd.example/a/releases/latest/download",
       "https://upd.example/a/releases/latest/download/stable.json"},
      {"http://127.0.0.1:8080/u", "http://127.0.0.1:8080/u/stable.json"},
      {"http://127.1.2.3/u", "http://127.1.2.3/u/stable.json"},
      {"http://[::1]:99/", "http://[::1]:99/stable.json"},
      {"upd.example/updates", nullptr},
      {"ftp://upd.example/updates", nullptr},
      {"file:///etc/updates", nullptr},
      {"http://upd.example/updates", nullptr},
      {"http://localhost/updates", nullptr},
      {"http://128.0.0.1/updates", nullptr},
      {"https://", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    auto p = Provider::NewProvider("source1", c.source, nullptr, keys, nullptr);
    ASSERT_EQ(p.has_value(), c.feed != nullptr) << (p ? "" : p.error().text());
    if (p) {
      EXPECT_EQ((*p)->FeedURL(), c.feed);
    } else {
      EXPECT_TRUE(p.error().text().starts_with("update: bad source \"" + std::string(c.source) + "\""))
          << p.error().text();
    }
  }

  std::string channel = "beta";
  auto beta = Provider::NewProvider("source1", "https://upd.example/u", [&] { return channel; }, keys, nullptr);
  ASSERT_TRUE(beta);
  EXPECT_EQ((*beta)->FeedURL(), "https://upd.example/u/beta.json");
  channel = "stable";
  EXPECT_EQ((*beta)->FeedURL(), "https://upd.example/u/stable.json") << "asked at every use";

  auto secret = Provider::NewProvider("source1", "https://me:hunter2@upd.example/u", nullptr, keys, nullptr);
  ASSERT_FALSE(secret);
  EXPECT_EQ(secret.error().text().find("hunter2"), std::string::npos) << secret.error().text();

  auto made = makeProviders({"https://a.example", "ftp://b.example", "https://c.example"}, keys, nullptr, nullptr);
  ASSERT_EQ(made.List.size(), 2u);
  EXPECT_EQ(made.List[0]->Name(), "source1");
  EXPECT_EQ(made.List[1]->Name(), "source3");
  ASSERT_EQ(made.Rejected.size(), 1u);
  EXPECT_EQ(made.Rejected[0].text(), "update: bad source \"ftp://b.example\"");

  auto none = makeProviders({"https://a.example"}, {}, nullptr, nullptr);
  EXPECT_TRUE(none.List.empty());
  ASSERT_EQ(none.Rejected.size(), 1u);
  EXPECT_EQ(none.Rejected[0].text(), "update: no trusted keys");
}

// The folder's entries other than `exe`.
std::vector<std::string> strays(const fs::path& dir, const std::string& exe = "quorvel") {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().filename() != exe) out.push_back(e.path().filename().string());
  }
  return out;
}

TEST(StagedFile, BesideTheProgramWithItsModeWithoutSetId) {
  testing::TempDir dir;
  const fs::path exe = fs::path(dir.path()) / "quorvel";
  testing::writeFile(exe, "old");
  ASSERT_EQ(::chmod(exe.c_str(), 06755), 0);
  {
    auto f = platform::StagedFile::create(exe);
    ASSERT_TRUE(f) << f.error().text();
    const std::string name = fs::path(f->path()).filename();
    EXPECT_EQ(fs::path(f->path()).parent_path(), exe.parent_path());
    ASSERT_EQ(name.size(), std::string(".~qvtmp-").size() + 12) << name;
    EXPECT_TRUE(name.starts_with(".~qvtmp-"));
    EXPECT_EQ(name.find_first_not_of("0123456789abcdef", 8), std::string::npos) << name;
    struct stat st{};
    ASSERT_EQ(::stat(f->path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    ASSERT_TRUE(f->write("new program"));
    ASSERT_TRUE(f->finish());
    EXPECT_FALSE(f->write("more")) << "closed after finish";
    EXPECT_EQ(f->written(), 11);
    EXPECT_EQ(testing::readFile(f->path()), "new program");
  }
  EXPECT_TRUE(strays(dir.path()).empty()) << "a staged file not handed on is deleted";

  auto kept = platform::StagedFile::create(exe);
  ASSERT_TRUE(kept);
  const std::string path = kept->release();
  EXPECT_TRUE(fs::exists(path));
  { auto gone = std::move(*kept); }
  EXPECT_TRUE(fs::exists(path)) << "released files stay";
}

TEST(StagedFile, FolderNotWritableIsNoWrite) {
  testing::TempDir dir;
  const fs::path exe = fs::path(dir.path()) / "quorvel";
  testing::writeFile(exe, "old");
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  ASSERT_EQ(::chmod(exe.c_str(), 0755), 0);
  EXPECT_TRUE(testing::asUnprivileged([&] {
    auto f = platform::StagedFile::create(exe);
    return !f && is(f.error(), platform::ErrNoWrite) && keyOf(friendly(f.error())) == "upd.noWrite";
  }));
  EXPECT_TRUE(strays(dir.path()).empty());
}

class Download : public ::testing::Test {
 protected:
  void SetUp() override {
    exe_ = fs::path(dir_.path()) / "quorvel";
    testing::writeFile(exe_, "old");
  }
  UpdaterOptions opts() const {
    UpdaterOptions o;
    o.ExePath = exe_;
    return o;
  }
  testing::TempDir dir_;
  fs::path exe_;
};

TEST_F(Download, VerifiesSizeAndDigestBeforeTheFileIsReady) {
  const std::string content(50'000, 'q');
  Release rel = releaseOf(content);
  Release wrongDigest = rel;
  wrongDigest.Digest[0] = static_cast<char>(wrongDigest.Digest[0] ^ 1);
  Release shorter = rel;
  shorter.Size = 49'999;  // a provider that delivers more than announced is caught here too
  struct Case {
    const char* name;
    Release rel;
    Result<void> after;
    const char* error;  // empty: ready
    const char* key;
  };
  const std::vector<Case> cases = {
      {"good", rel, ok(), "", ""},
      {"digest", wrongDigest, ok(), "update: digest mismatch: the downloaded file is not the signed one", "upd.badFile"},
      {"size", shorter, ok(), "update: downloaded 50000 of 49999 bytes", "upd.badFile"},
      {"provider failed", rel, fail(Error::withId(ErrNetwork, "update: download: HTTP 500")),
       "update: download: HTTP 500", "upd.network"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = std::make_shared<Scripted>("source1", std::optional<Release>(c.rel), content, c.after);
    Updater u("0.6.0", {p}, opts());
    ASSERT_TRUE(u.check(Context::background()));
    auto d = u.downloadAndInstall(Context::background());
    if (*c.error == '\0') {
      ASSERT_TRUE(d) << d.error().text();
      ASSERT_TRUE(u.readyFile());
      EXPECT_EQ(testing::readFile(*u.readyFile()), content);
      u.discardReady();
      EXPECT_FALSE(u.readyFile());
    } else {
      ASSERT_FALSE(d);
      EXPECT_EQ(d.error().text(), c.error);
      EXPECT_EQ(keyOf(friendly(d.error())), c.key);
      EXPECT_FALSE(u.readyFile());
    }
    EXPECT_TRUE(strays(dir_.path()).empty());
  }
}

TEST_F(Download, ProgressAtMostEveryIntervalAndAlwaysTheLast) {
  const std::string content(30'000, 'p');  // 30 chunks of 1000 bytes, 10 ms apart
  auto p = std::make_shared<Scripted>("source2", std::optional<Release>(releaseOf(content)), content);
  p->pace_ = milliseconds(10);
  UpdaterOptions o = opts();
  o.ProgressEvery = milliseconds(100);
  Updater u("0.6.0", {p}, o);
  ASSERT_TRUE(u.check(Context::background()));
  std::vector<std::pair<std::chrono::steady_clock::time_point, DownloadEvent>> seen;
  auto d = u.downloadAndInstall(Context::background(), [&](const DownloadEvent& e) {
    seen.emplace_back(std::chrono::steady_clock::now(), e);
  });
  ASSERT_TRUE(d) << d.error().text();
  ASSERT_GE(seen.size(), 2u);
  EXPECT_LE(seen.size(), 6u) << "about 300 ms of work at most every 100 ms";
  for (size_t i = 1; i + 1 < seen.size(); ++i) {
    EXPECT_GE(seen[i].first - seen[i - 1].first, milliseconds(95));
  }
  EXPECT_EQ(seen.back().second.Written, 30'000);
  EXPECT_EQ(seen.back().second.Total, 30'000);
  EXPECT_EQ(seen.back().second.Provider, "source2");
  EXPECT_GT(seen.back().second.Rate, 0);
}

TEST_F(Download, NoFolderAccessStopsBeforeAnyFetch) {
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
  ASSERT_EQ(::chmod(exe_.c_str(), 0755), 0);
  const std::string content = "abc";
  auto p = std::make_shared<Scripted>("source1", std::optional<Release>(releaseOf(content)), content,
                                      fail(Error("must not be reached")));
  Updater u("0.6.0", {p}, opts());
  ASSERT_TRUE(u.check(Context::background()));
  EXPECT_TRUE(testing::asUnprivileged([&] {
    auto d = u.downloadAndInstall(Context::background());
    return !d && keyOf(friendly(d.error())) == "upd.noWrite";
  }));
}

TEST_F(Download, NeedsACheckFirst) {
  auto p = std::make_shared<Scripted>("source1", std::optional<Release>());
  Updater u("0.6.0", {p}, opts());
  EXPECT_FALSE(u.downloadAndInstall(Context::background()));
  ASSERT_TRUE(u.check(Context::background()));
  EXPECT_FALSE(u.downloadAndInstall(Context::background())) << "nothing newer was found";
  EXPECT_TRUE(strays(dir_.path()).empty());
}

}  // namespace
}  // namespace qv::update
