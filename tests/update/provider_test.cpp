// Providers and the framework against a real update server on loopback (the tests' feed server,
// plain and behind TLS): feeds and signatures fetched and checked, every network fault, and
// downloads that end in a verified staged file or leave nothing behind.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "i18n/catalog.h"
#include "peers/feed_server.h"
#include "peers/net.h"
#include "support/as_nobody.h"
#include "support/temp_dir.h"
#include "update/feed_kit.h"
#include "update/updater.h"

namespace qv::update {
namespace {

namespace fs = std::filesystem;
using peers::FeedFault;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// An error that carries no MessageKey gives an empty string. The tables below rely on that: an
// empty key in a row asserts that friendly() found no wording of its own for the fault.
std::string keyOf(const Error& e) {
  const auto* k = as<i18n::MessageKey>(e);
  return k != nullptr ? k->key : "";
}

// Keeps the order of the server's log. Comparing the whole vector therefore checks which requests
// were made, in what order, and that none came on top.
std::vector<std::string> paths(const peers::FeedServer& s) {
  std::vector<std::string> out;
  for (const auto& r : s.requests()) out.push_back(r.Path);
  return out;
}

// An update source: a folder served on loopback with a signed feed offering 0.7.0, and a
// folder with the running "program" that downloads are staged beside.
struct Site {
  // By the time the body runs, content is filled and the server already serves dir, so the body
  // only has to put files there. publish() must come after content is set, because feed()
  // describes the artifact from it.
  explicit Site(bool tls = false, std::string artifactURL = "files/quorvel-0.7.0")
      : content(makeContent(300'000)),
        server(dir.path(), tls ? std::optional<peers::FeedServer::Tls>(
                                     peers::FeedServer::Tls{QV_TEST_TLS_CERT, QV_TEST_TLS_KEY})
                               : std::nullopt) {
    // The file is written to this one place whatever artifactURL says. A site made with another
    // address has a feed that points at a file it does not hold, which is enough for tests that
    // stop at check().
    testing::writeFile(fs::path(dir.path()) / "files/quorvel-0.7.0", content);
    publish(artifactURL);
    exe = fs::path(exeDir.path()) / "quorvel";
    testing::writeFile(exe, "old program");
    ::chmod(exe.c_str(), 0755);
  }

  // Random data, so two calls give different files of equal length; the digest mismatch row of
  // DownloadFaults depends on it. For 300,000 bytes the loop adds 74 blocks of 4096, which is
  // 303,104 bytes, and resize cuts off the rest.
  static std::string makeContent(size_t n) {
    std::string s;
    while (s.size() < n) s += *randomBytes(4096);
    s.resize(n);
    return s;
  }

  // "{self}" in `url` stands for this server's address, "{plain}" for it as plain http.
  json::Json feed(std::string url, const std::string& version = "0.7.0",
                  const std::string& channel = "stable") const {
    // Each placeholder is replaced once, at its first occurrence. The numbers 6 and 7 are the
    // lengths of "{self}" and "{plain}" and must change with them. The plain form keeps this
    // server's port, so on a TLS site only the scheme differs from the real address.
    if (auto p = url.find("{self}"); p != std::string::npos) url.replace(p, 6, server.url());
    if (auto p = url.find("{plain}"); p != std::string::npos) {
      url.replace(p, 7, "http://127.0.0.1:" + std::to_string(server.port()));
    }
    const auto [os, arch] = buildPlatform();
    json::Json arts = json::Json::array();
    // An entry for another platform stands first, so a provider that took the first artifact
    // instead of the matching one would return files/other.exe and fail the tests.
    arts.push_back(testing::artifactJson("windows", "amd64", "files/other.exe", "other"));
    arts.push_back(testing::artifactJson(os, arch, url, content));
    return testing::feedJson(version, channel, arts);
  }

  void publish(const std::string& url) { publishText("stable", json::dump(feed(url))); }
  // Signs whatever text it is given with the build's key. Feeds that are malformed, oversized or
  // meant for another channel still carry a valid signature, so a test reaches the check behind
  // the signature and not the signature error.
  void publishText(const std::string& channel, const std::string& text) {
    testing::publish(dir.path(), channel, text, testing::SigningKey::build());
  }

  ProviderOptions options() const {
    ProviderOptions o;
    // One second is long enough for loopback and short enough that a stalled feed or download ends
    // well inside the 5 s bounds asserted in the fault tables.
    o.StallTimeout = milliseconds(1000);
    o.HeaderTimeout = milliseconds(1000);
    return o;
  }

  // An empty source means this site's own server. With no channel function the stable feed is
  // read. The language function answers "ru", which decides the text that ends up in
  // Release::Notes.
  std::shared_ptr<Provider> provider(ProviderOptions o, Provider::TextFn channel = nullptr,
                                     std::string source = {}) const {
    if (source.empty()) source = server.url() + "/";
    auto p = Provider::NewProvider("source1", source, std::move(channel), TrustedKeys(),
                                   [] { return std::string("ru"); }, std::move(o));
    // ASSERT macros can't be used in a function that returns a value, so a provider that can't be
    // made ends the test with an exception.
    if (!p) throw std::runtime_error(p.error().text());
    return *p;
  }
  std::shared_ptr<Provider> provider() const { return provider(options()); }

  Updater updater(std::shared_ptr<const UpdateProvider> p, std::string current = "0.6.0") const {
    UpdaterOptions o;
    // Downloads are staged beside ExePath. Pointing it at the temporary program keeps them out of
    // the test binary's folder and lets strays() see them.
    o.ExePath = exe;
    return Updater(std::move(current), {std::move(p)}, o);
  }

  // Files beside the program other than the program itself.
  std::vector<std::string> strays() const {
    // Everything except the program is listed, whatever its name, so a partial download shows up
    // without the test knowing how temporary files are called.
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(exeDir.path())) {
      if (e.path() != exe) out.push_back(e.path().filename().string());
    }
    return out;
  }

  // The order of these members matters. The server is built on dir's path, so dir must come first;
  // destruction runs backwards, so the server is gone before its folder is removed.
  testing::TempDir dir;
  testing::TempDir exeDir;
  std::string content;
  peers::FeedServer server;
  fs::path exe;
};

TEST(Provider, FindsTheReleaseAndDownloadsItBesideTheProgram) {
  Site site;
  ::chmod(site.exe.c_str(), 04750);
  auto u = site.updater(site.provider());
  auto r = u.check(Context::background());
  ASSERT_TRUE(r) << r.error().text();
  // Two layers: the outer result holds an error or an answer, and the inner optional is empty when
  // there is no newer release. That is why the release is reached with two dereferences.
  ASSERT_TRUE(r->has_value());
  const Release& rel = **r;
  const auto [os, arch] = buildPlatform();
  EXPECT_EQ(rel.Version, "0.7.0");
  EXPECT_EQ(rel.Channel, "stable");
  EXPECT_EQ(rel.Name, "Quorvel 0.7.0");
  // The provider was made with the language "ru", so Notes holds the Russian text, while AllNotes
  // keeps both languages of the feed.
  EXPECT_EQ(rel.Notes, "Быстрее бэкапы");
  EXPECT_EQ(rel.AllNotes.size(), 2u);
  EXPECT_EQ(rel.PublishedAt.format(), "2026-12-01T10:00:00Z");
  EXPECT_EQ(rel.Size, 300'000);
  EXPECT_EQ(rel.Platform, os);
  EXPECT_EQ(rel.Arch, arch);
  EXPECT_EQ(rel.DigestAlgorithm, "sha256");
  EXPECT_EQ(hexLower(rel.Digest), testing::sha256Hex(site.content));
  EXPECT_EQ(rel.URL, site.server.url() + "/files/quorvel-0.7.0") << "relative to the feed";
  EXPECT_EQ(rel.ProviderName, "source1");

  // Taken between the check and the download: two requests mean that check() reads the feed and
  // its signature and leaves the artifact alone.
  const auto reqs = site.server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].Path, "/stable.json");
  EXPECT_EQ(reqs[1].Path, "/stable.json.sig");
  // Both requests must ask caches to revalidate. A stale feed paired with a newer signature, or
  // the reverse, would fail verification although the source is in order.
  EXPECT_EQ(reqs[0].CacheControl, "no-cache");
  EXPECT_EQ(reqs[1].CacheControl, "no-cache");

  std::vector<DownloadEvent> events;
  auto d = u.downloadAndInstall(Context::background(), [&](const DownloadEvent& e) { events.push_back(e); });
  ASSERT_TRUE(d) << d.error().text();
  ASSERT_TRUE(u.readyFile());
  EXPECT_EQ(testing::readFile(*u.readyFile()), site.content);
  struct stat st{};
  ASSERT_EQ(::stat(u.readyFile()->c_str(), &st), 0);
  // The program was set to 04750 at the start. The mask 07777 keeps the set-ID bits in view, so a
  // staged file that had copied the mode whole would show 04750 here and fail.
  EXPECT_EQ(st.st_mode & 07777, 0750u) << "the program's mode without set-ID bits";
  ASSERT_FALSE(events.empty());
  // The last progress event has to report the whole size, or a progress display would stop short
  // of the end.
  EXPECT_EQ(events.back().Written, 300'000);
  EXPECT_EQ(events.back().Total, 300'000);
  EXPECT_EQ(paths(site.server).back(), "/files/quorvel-0.7.0");
  EXPECT_EQ(testing::readFile(site.exe), "old program") << "nothing is replaced here";
}

TEST(Provider, OffersOnlyNewerVersions) {
  Site site;
  struct Case {
    const char* current;
    bool offered;
  };
  // A pre-release sorts below its release, so 0.7.0-rc.2 is offered 0.7.0. The leading "v" and the
  // "+local" build part don't count, so v0.7.0+local equals 0.7.0 and gets nothing. A current
  // version that can't be parsed counts as older and is offered the release.
  for (const Case c : {Case{"0.6.0", true}, Case{"0.7.0-rc.2", true}, Case{"0.7.0", false},
                       Case{"v0.7.0+local", false}, Case{"0.8.0", false}, Case{"garbage", true}}) {
    auto r = site.provider()->Check(Context::background(), {c.current, buildPlatform().first, buildPlatform().second});
    ASSERT_TRUE(r) << c.current << ": " << r.error().text();
    EXPECT_EQ(r->has_value(), c.offered) << c.current;
  }
}

TEST(Provider, ChecksTheChannelAndThePlatform) {
  Site site;
  // The feed is stored and signed as beta but names "stable" inside. The signature is valid, so
  // only the comparison of the feed's own channel with the requested one can refuse it.
  site.publishText("beta", json::dump(site.feed("files/quorvel-0.7.0", "0.8.0-beta.1", "stable")));
  auto beta = site.provider(site.options(), [] { return std::string("beta"); });
  auto r = beta->Check(Context::background(), {"0.6.0", "linux", "amd64"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "update: feed is for channel \"stable\", want \"beta\"");
  EXPECT_EQ(paths(site.server).front(), "/beta.json");

  auto u = site.updater(site.provider());
  UpdaterOptions o;
  o.ExePath = site.exe;
  // The feed has builds for windows/amd64 and for the platform of this build, so plan9/mips
  // matches neither. A newer version without a build is an error, not an empty answer.
  o.Platform = "plan9";
  o.Arch = "mips";
  Updater other("0.6.0", {site.provider()}, o);
  auto none = other.check(Context::background());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "all providers failed: source1: update: version 0.7.0 has no build for plan9/mips");
  // The updater has put "all providers failed: source1: " before the provider's error, and
  // friendly() must still find the cause beneath it.
  EXPECT_EQ(keyOf(friendly(none.error())), "upd.noBuild");
}

TEST(Provider, ArtifactAddresses) {
  const std::string self = "{self}";
  struct Case {
    std::string url;
    std::string want;  // the resolved address, or the error
    bool tls = false;
  };
  // Relative addresses resolve against /stable.json at the server's root, so "../up/q" can't climb
  // higher and becomes /up/q. Plain http is accepted for the source's own address when the source
  // itself is plain http on loopback; the last row shows the same kind of address refused when the
  // source is https.
  const std::vector<Case> cases = {
      {"files/q", self + "/files/q"},
      {"/top/q", self + "/top/q"},
      {"../up/q", self + "/up/q"},
      {"https://downloads.example/q", "https://downloads.example/q"},
      {self + "/files/q", self + "/files/q"},
      {"http://downloads.example/q", "update: artifact url must use https"},
      {"ftp://127.0.0.1/q", "update: artifact url must use https"},
      {"file:///etc/passwd", "update: artifact url must use https"},
      {"{plain}/files/q", "update: artifact url must use https", true},  // http from an https source
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    Site s(c.tls, c.url);
    ProviderOptions o = s.options();
    o.CAFile = QV_TEST_TLS_CERT;
    // Most of these addresses lead to no file, and the check still succeeds: it resolves and
    // judges the address without fetching it.
    auto r = s.provider(o)->Check(Context::background(), {"0.6.0", buildPlatform().first, buildPlatform().second});
    // One field holds both kinds of outcome, told apart by the "update: " prefix that the errors
    // share and no address has.
    if (c.want.starts_with("update: ")) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), c.want);
    } else {
      ASSERT_TRUE(r) << r.error().text();
      std::string want = c.want;
      if (auto p = want.find("{self}"); p != std::string::npos) want.replace(p, 6, s.server.url());
      EXPECT_EQ((*r)->URL, want);
    }
  }
}

// Faults of the feed and its signature: each is an error with its own text, worded for the user,
// and nothing is downloaded.
TEST(Provider, FeedFaults) {
  struct Case {
    const char* name;
    // Runs after the site has published a good feed and before the check, so each row spoils one
    // thing in a source that would otherwise work.
    std::function<void(Site&)> arrange;
    std::string error;  // the start of the raw error after "update: "; "{url}" is the server
    const char* key;    // the user's text, empty: the raw error
    // The exact requests expected. A feed that can't be read ends the check before its signature
    // is asked for; faults in the feed's content show both requests, because the signature is
    // verified before the text is parsed.
    std::vector<std::string> requests;
  };
  const std::string feed = "/stable.json";
  const std::string sig = "/stable.json.sig";
  const std::vector<Case> cases = {
      {"feed 404", [&](Site& s) { s.server.fault(feed, FeedFault::status(404)); },
       "{url}/stable.json: HTTP 404", "upd.network", {feed}},
      {"feed 500", [&](Site& s) { s.server.fault(feed, FeedFault::status(500)); },
       "{url}/stable.json: HTTP 500", "upd.network", {feed}},
      {"signature 404", [&](Site& s) { s.server.fault(sig, FeedFault::status(404)); },
       "{url}/stable.json.sig: HTTP 404", "upd.network", {feed, sig}},
      {"signature changed", [&](Site& s) { s.server.fault(sig, FeedFault::corruptOnce()); },
       "feed signature is not valid", "upd.badSignature", {feed, sig}},
      {"feed changed after signing",
       [&](Site& s) {
         // Turns the first "0.7.0" into "1.7.0" in the stored file and leaves the old signature in
         // place. The text is still well-formed JSON of the same length, so the signature is what
         // gives the change away.
         std::string text = testing::readFile(fs::path(s.dir.path()) / "stable.json");
         text[text.find("0.7.0")] = '1';
         testing::writeFile(fs::path(s.dir.path()) / "stable.json", text);
       },
       "feed signature is not valid", "upd.badSignature", {feed, sig}},
      {"signed by an unknown key",
       [&](Site& s) {
         // The same good feed, signed by a key outside TrustedKeys(), so nothing but the signer
         // differs.
         testing::publish(s.dir.path(), "stable", json::dump(s.feed("files/quorvel-0.7.0")),
                          testing::SigningKey::fresh());
       },
       "feed signature is not valid", "upd.badSignature", {feed, sig}},
      {"feed not JSON", [&](Site& s) { s.publishText("stable", "<html>maintenance</html>"); },
       "feed: ", "", {feed, sig}},
      {"feed of another schema",
       [&](Site& s) {
         auto j = s.feed("files/quorvel-0.7.0");
         j["schemaVersion"] = 2;
         s.publishText("stable", json::dump(j));
       },
       "feed schemaVersion 2 is not supported", "", {feed, sig}},
      {"feed over 1 MiB",
       [&](Site& s) { s.publishText("stable", json::dump(s.feed("files/q")) + std::string(1 << 20, ' ')); },
       "{url}/stable.json is too large", "", {feed}},
      {"signature over 4096 bytes",
       [&](Site& s) { testing::writeFile(fs::path(s.dir.path()) / "stable.json.sig", std::string(4097, 'A')); },
       "{url}/stable.json.sig is too large", "", {feed, sig}},
      {"no answer", [&](Site& s) { s.server.fault(feed, FeedFault::stallHeaders()); },
       "{url}/stable.json: timeout awaiting response headers", "upd.network", {feed}},
      {"redirect to http",
       [&](Site& s) { s.server.fault(feed, FeedFault::redirect(s.server.url() + "/other.json")); },
       "{url}/stable.json: ", "upd.network", {feed}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Site site;
    c.arrange(site);
    auto u = site.updater(site.provider());
    const auto start = Clock::now();
    auto r = u.check(Context::background());
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
    ASSERT_FALSE(r);
    // The texts are compared by their beginning, since some rows end in details from the JSON
    // parser or the network layer that the table leaves open.
    std::string want = "all providers failed: source1: update: " + c.error;
    if (auto p = want.find("{url}"); p != std::string::npos) want.replace(p, 5, site.server.url());
    EXPECT_TRUE(r.error().text().starts_with(want)) << r.error().text();
    const Error worded = friendly(r.error());
    EXPECT_EQ(keyOf(worded), c.key);
    if (*c.key != '\0') {
      EXPECT_EQ(worded.text(), i18n::T(c.key));
    }
    EXPECT_EQ(paths(site.server), c.requests);
    // A failed check leaves no release to install, so the download must fail too and put nothing
    // beside the program.
    EXPECT_FALSE(u.downloadAndInstall(Context::background()));
    EXPECT_TRUE(site.strays().empty());
  }
}

TEST(Provider, FeedOfExactlyOneMebibyteIsRead) {
  Site site;
  std::string text = json::dump(site.feed("files/quorvel-0.7.0"));
  // Pads the feed with spaces to exactly kMaxFeedBytes. Whitespace after a JSON value is allowed,
  // so size is the only thing tested; the "feed over 1 MiB" row covers the other side of the
  // limit. The padding comes before publishing because the signature covers it.
  text.append(static_cast<size_t>(kMaxFeedBytes) - text.size(), ' ');
  site.publishText("stable", text);
  auto r = site.updater(site.provider()).check(Context::background());
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(r->has_value());
}

TEST(Provider, RefusedConnectionIsANetworkFailure) {
  Site site;
  // The address has a port on which nothing listens, so the connection itself fails and no HTTP
  // answer exists to report.
  auto p = site.provider(site.options(), nullptr, "http://127.0.0.1:" + std::to_string(peers::freePort()));
  auto r = site.updater(p).check(Context::background());
  ASSERT_FALSE(r);
  EXPECT_EQ(keyOf(friendly(r.error())), "upd.network") << r.error().text();
}

TEST(Provider, ASignatureCaughtMidReplacementPassesOnTheRetry) {
  Site site;
  // Only the first signature is spoiled, so the second attempt can succeed.
  site.server.fault("/stable.json.sig", FeedFault::corruptOnce());
  auto u = site.updater(site.provider());
  const auto start = Clock::now();
  auto r = checkRetryingSignature(Context::background(), u, milliseconds(300));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(r->has_value());
  EXPECT_GE(Clock::now() - start, milliseconds(300));
  // Feed, signature, feed, signature: the retry reads both again, since after a replacement the
  // old feed would not match the new signature either.
  EXPECT_EQ(paths(site.server).size(), 4u);

  // Two failures in a row are the answer; a 404 is never asked again.
  site.server.fault("/stable.json.sig", FeedFault::status(404));
  site.server.clearLog();
  auto notFound = checkRetryingSignature(Context::background(), u, milliseconds(300));
  ASSERT_FALSE(notFound);
  // One feed and one signature request: a missing signature is not taken for a replacement in
  // progress.
  EXPECT_EQ(paths(site.server).size(), 2u);

  // A cancelled wait ends with the cancellation.
  site.server.fault("/stable.json.sig", FeedFault::corruptOnce());
  auto ctx = Context::background().withCancel();
  std::jthread canceller([&] {
    std::this_thread::sleep_for(milliseconds(200));
    ctx.cancel();
  });
  // The spoiled signature starts a 30 s wait, and the other thread cancels about 200 ms after it
  // starts. The result must be ErrCanceled, not the signature error that caused the wait.
  auto cancelled = checkRetryingSignature(ctx, u, std::chrono::seconds(30));
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(is(cancelled.error(), ErrCanceled));
}

// Download faults: each fails with its own text and wording, and nothing stays beside the program.
TEST(Provider, DownloadFaults) {
  // The leading slash suits the server's request paths. Rows that write the file use
  // art.substr(1), because joining a path with an absolute one would drop the site's folder.
  const std::string art = "/files/quorvel-0.7.0";
  struct Case {
    const char* name;
    std::function<void(Site&)> arrange;
    std::string error;  // the start of the raw error
    const char* key;
  };
  // The size limit comes from the signed feed: 300,001 bytes are refused as too large whether the
  // response or the file itself has the extra byte, and half a body gives 150000 of 300000. Only a
  // file of the right size gets as far as the digest comparison.
  const std::vector<Case> cases = {
      {"one byte extra", [&](Site& s) { s.server.fault(art, FeedFault::extraByte()); },
       "update: file is larger than expected", "upd.badFile"},
      {"short body", [&](Site& s) { s.server.fault(art, FeedFault::shortBody()); },
       "update: downloaded 150000 of 300000 bytes", "upd.badFile"},
      {"another file of the same size",
       [&](Site& s) { testing::writeFile(fs::path(s.dir.path()) / art.substr(1), Site::makeContent(300'000)); },
       "update: digest mismatch", "upd.badFile"},
      {"a larger file",
       [&](Site& s) { testing::writeFile(fs::path(s.dir.path()) / art.substr(1), s.content + "x"); },
       "update: file is larger than expected", "upd.badFile"},
      {"404", [&](Site& s) { s.server.fault(art, FeedFault::status(404)); }, "update: download: HTTP 404",
       "upd.network"},
      {"500", [&](Site& s) { s.server.fault(art, FeedFault::status(500)); }, "update: download: HTTP 500",
       "upd.network"},
      {"stall", [&](Site& s) { s.server.fault(art, FeedFault::stall()); },
       "update: download stalled", "upd.network"},
      {"redirect to http",
       [&](Site& s) { s.server.fault(art, FeedFault::redirect(s.server.url() + "/files/copy")); },
       "update: download: ", "upd.network"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Site site;
    auto u = site.updater(site.provider());
    ASSERT_TRUE(u.check(Context::background()));
    // Arranged after a successful check, so the updater already holds the release with its size
    // and digest, and the fault touches nothing but the download.
    c.arrange(site);
    const auto start = Clock::now();
    auto d = u.downloadAndInstall(Context::background());
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(5)) << "the 1 s stall limit ends a stall";
    ASSERT_FALSE(d);
    EXPECT_TRUE(d.error().text().starts_with(c.error)) << d.error().text();
    EXPECT_EQ(keyOf(friendly(d.error())), c.key);
    EXPECT_FALSE(u.readyFile());
    EXPECT_TRUE(site.strays().empty());
  }
}

TEST(Provider, CancelledDownloadLeavesNothing) {
  Site site;
  ProviderOptions o = site.options();
  // Far longer than the test may take, so the stall limit can't end the download first and hide
  // whether the cancellation works.
  o.StallTimeout = std::chrono::seconds(60);
  auto u = site.updater(site.provider(o));
  ASSERT_TRUE(u.check(Context::background()));
  site.server.fault("/files/quorvel-0.7.0", FeedFault::stall());
  auto ctx = Context::background().withCancel();
  std::jthread canceller([&] {
    std::this_thread::sleep_for(milliseconds(300));
    ctx.cancel();
  });
  const auto start = Clock::now();
  auto d = u.downloadAndInstall(ctx);
  ASSERT_FALSE(d);
  EXPECT_TRUE(is(d.error(), ErrCanceled)) << d.error().text();
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(3));
  EXPECT_TRUE(site.strays().empty());
}

TEST(Provider, CancelledCheckEndsAtOnce) {
  Site site;
  ProviderOptions o = site.options();
  // A long header timeout for the same purpose: the server never answers, and only the
  // cancellation can end the check within 3 s.
  o.HeaderTimeout = std::chrono::seconds(30);
  site.server.fault("/stable.json", FeedFault::stallHeaders());
  auto u = site.updater(site.provider(o));
  auto ctx = Context::background().withCancel();
  std::jthread canceller([&] {
    std::this_thread::sleep_for(milliseconds(300));
    ctx.cancel();
  });
  const auto start = Clock::now();
  auto r = u.check(ctx);
  ASSERT_FALSE(r);
  EXPECT_TRUE(is(r.error(), ErrCanceled)) << "the cancellation, not a provider failure: " << r.error().text();
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(3));
}

TEST(Provider, UnwritableFolderFetchesNothing) {
  Site site;
  ::chmod(site.exeDir.path().c_str(), 0755);
  auto u = site.updater(site.provider());
  ASSERT_TRUE(u.check(Context::background()));
  // Drops the two requests of the check, so an empty log below means that the download was given
  // up before asking the server for anything.
  site.server.clearLog();
  // The folder's mode is 0755, so other users may enter it but not create files in it. Root is not
  // held back by these bits, so the download has to run as an unprivileged user.
  EXPECT_TRUE(testing::asUnprivileged([&] {
    auto d = u.downloadAndInstall(Context::background());
    return !d && keyOf(friendly(d.error())) == "upd.noWrite";
  }));
  EXPECT_TRUE(site.server.requests().empty());
  EXPECT_TRUE(site.strays().empty());
}

TEST(ProviderTls, SelfSignedCertificateIsRefused) {
  Site site(true);
  auto u = site.updater(site.provider());  // the system's authorities only
  auto r = u.check(Context::background());
  ASSERT_FALSE(r);
  EXPECT_EQ(keyOf(friendly(r.error())), "upd.network") << r.error().text();
  EXPECT_TRUE(site.server.requests().empty()) << "no request went over the untrusted connection";
}

TEST(ProviderTls, TrustedCertificateWorksEndToEnd) {
  Site site(true);
  ProviderOptions o = site.options();
  // The certificate is self-signed, so naming it as the authority is what makes it verify. The
  // download goes through the same provider and needs it as well.
  o.CAFile = QV_TEST_TLS_CERT;
  auto u = site.updater(site.provider(o));
  auto r = u.check(Context::background());
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_TRUE(r->has_value());
  EXPECT_TRUE((*r)->URL.starts_with("https://127.0.0.1:"));
  auto d = u.downloadAndInstall(Context::background());
  ASSERT_TRUE(d) << d.error().text();
  EXPECT_EQ(testing::readFile(*u.readyFile()), site.content);
}

TEST(ProviderTls, RedirectsOnlyToHttpsAndAtMostFive) {
  struct Case {
    int hops;
    bool toPlain;  // the last hop goes to a plain-http address
    bool ok;
  };
  // Five hops are /stable.json, /r1, /r2, /r3, /r4, /moved.json, the longest chain accepted; a
  // sixth adds /r5 and fails. The last row has a single hop, so its refusal comes from the scheme
  // and not from the count.
  for (const Case c : {Case{1, false, true}, Case{5, false, true}, Case{6, false, false}, Case{1, true, false}}) {
    SCOPED_TRACE(std::to_string(c.hops) + (c.toPlain ? " to http" : ""));
    Site site(true);
    // Serves the same folder over plain http, so the forbidden target would answer with a good
    // feed if it were asked.
    peers::FeedServer plain(site.dir.path());
    // A byte-for-byte copy, so the signature of stable.json fits it. No moved.json.sig is written:
    // the signature is looked up by the feed's original address, not the one redirected to.
    testing::writeFile(fs::path(site.dir.path()) / "moved.json", testing::readFile(fs::path(site.dir.path()) / "stable.json"));
    // /stable.json → /r1 → … → /moved.json
    for (int i = 0; i < c.hops; ++i) {
      // With two hops, i = 0 sends /stable.json to /r1 and i = 1 sends /r1 to /moved.json. Only
      // the last target can get the plain server's address in front.
      const std::string from = i == 0 ? "/stable.json" : "/r" + std::to_string(i);
      std::string to = i + 1 == c.hops ? "/moved.json" : "/r" + std::to_string(i + 1);
      if (i + 1 == c.hops && c.toPlain) to = plain.url() + to;
      site.server.fault(from, FeedFault::redirect(to));
    }
    ProviderOptions o = site.options();
    o.CAFile = QV_TEST_TLS_CERT;
    auto r = site.updater(site.provider(o)).check(Context::background());
    ASSERT_EQ(r.has_value(), c.ok) << (r ? "" : r.error().text());
    if (!c.ok) {
      EXPECT_EQ(keyOf(friendly(r.error())), "upd.network");
    }
    // The refusal must come before the redirect is followed, so the plain server sees no request
    // in any row.
    EXPECT_TRUE(plain.requests().empty());
  }
}

}  // namespace
}  // namespace qv::update
