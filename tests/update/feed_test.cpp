// The feed format, its signature and version ordering, without any network.
#include <gtest/gtest.h>

#include "update/build_info.h"
#include "update/feed.h"
#include "update/feed_kit.h"

namespace qv::update {
namespace {

using testing::SigningKey;

std::string hex64(char c) { return std::string(64, c); }

json::Json goodArtifact() {
  return {{"platform", "windows"}, {"arch", "amd64"},   {"url", "files/q.exe"},
          {"filename", "q.exe"},   {"size", 1024},      {"sha256", hex64('a')}};
}

json::Json goodFeed() {
  json::Json j = testing::feedJson("0.7.0", "stable");
  j["artifacts"].push_back(goodArtifact());
  return j;
}

struct FeedCase {
  const char* name;
  std::string feed;
  std::string error;  // the error text, or the start of it when it ends in "…"; empty: valid
};

std::string withArtifact(const char* key, json::Json value) {
  json::Json j = goodFeed();
  if (value.is_discarded()) {
    j["artifacts"][0].erase(key);
  } else {
    j["artifacts"][0][key] = std::move(value);
  }
  return json::dump(j);
}

std::string withMember(const char* key, json::Json value) {
  json::Json j = goodFeed();
  if (value.is_discarded()) {
    j.erase(key);
  } else {
    j[key] = std::move(value);
  }
  return json::dump(j);
}

const json::Json kAbsent = json::Json(json::Json::value_t::discarded);

TEST(ParseFeed, AcceptsOrRejectsWithTheFirstProblem) {
  const std::vector<FeedCase> cases = {
      {"valid", json::dump(goodFeed()), ""},
      {"unknown members ignored", withMember("mirror", "x"), ""},
      {"no artifacts", withMember("artifacts", json::Json::array()), ""},
      {"notes absent", withMember("notes", kAbsent), ""},
      {"largest size", withArtifact("size", 419430400), ""},
      {"upper-case digest", withArtifact("sha256", hex64('A')), ""},
      {"not JSON", "{\"schemaVersion\": 1,", "update: feed: …"},
      {"trailing garbage", json::dump(goodFeed()) + "x", "update: feed: …"},
      {"an array", "[1]", "update: feed: …"},
      {"version a number", withMember("version", 7), "update: feed: cannot read 7 as text at \"version\""},
      {"schema a text", withMember("schemaVersion", "1"), "update: feed: …"},
      {"schema fractional", withMember("schemaVersion", 1.5), "update: feed: …"},
      {"artifacts an object", withMember("artifacts", json::Json::object()), "update: feed: …"},
      {"notes a list", withMember("notes", json::Json::array()), "update: feed: …"},
      {"note a number", withMember("notes", {{"en", 5}}), "update: feed: …"},
      {"bad time", withMember("publishedAt", "yesterday"), "update: feed: …"},
      {"size a text", withArtifact("size", "1024"), "update: feed: …"},
      {"size beyond 64 bits", withArtifact("size", 18446744073709551615ULL), "update: feed: …"},
      {"schema 2", withMember("schemaVersion", 2), "update: feed schemaVersion 2 is not supported"},
      {"schema absent", withMember("schemaVersion", kAbsent), "update: feed schemaVersion 0 is not supported"},
      {"bad version", withMember("version", "v1.2+b"), "update: bad version \"1.2\""},
      {"version overflows", withMember("version", "9223372036854775808.0.0"),
       "update: bad version \"9223372036854775808.0.0\""},
      {"no filename", withArtifact("filename", kAbsent), "update: feed artifact is incomplete"},
      {"empty platform", withArtifact("platform", ""), "update: feed artifact is incomplete"},
      {"no url", withArtifact("url", kAbsent), "update: feed artifact is incomplete"},
      {"63-digit digest", withArtifact("sha256", std::string(63, 'a')), "update: bad sha256 for windows/amd64"},
      {"65-digit digest", withArtifact("sha256", std::string(65, 'a')), "update: bad sha256 for windows/amd64"},
      {"digest not hex", withArtifact("sha256", std::string(63, 'a') + "g"), "update: bad sha256 for windows/amd64"},
      {"size 0", withArtifact("size", 0), "update: bad size for windows/amd64"},
      {"size negative", withArtifact("size", -5), "update: bad size for windows/amd64"},
      {"size over 400 MiB", withArtifact("size", 419430401), "update: bad size for windows/amd64"},
      {"backslash in filename", withArtifact("filename", "..\\q.exe"), "update: bad artifact filename"},
      {"slash in filename", withArtifact("filename", "../q.exe"), "update: bad artifact filename"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto f = ParseFeed(c.feed);
    if (c.error.empty()) {
      EXPECT_TRUE(f.has_value()) << f.error().text();
      continue;
    }
    ASSERT_FALSE(f.has_value());
    if (c.error.ends_with("…")) {
      const std::string prefix = c.error.substr(0, c.error.size() - std::string("…").size());
      EXPECT_TRUE(f.error().text().starts_with(prefix)) << f.error().text();
      EXPECT_GT(f.error().text().size(), prefix.size()) << "the cause's text follows";
    } else {
      EXPECT_EQ(f.error().text(), c.error);
    }
  }
}

TEST(ParseFeed, ChecksArtifactRulesInOrder) {
  // Incomplete wins over a bad digest, a bad digest over a bad size.
  json::Json j = goodFeed();
  j["artifacts"][0]["filename"] = "";
  j["artifacts"][0]["sha256"] = "x";
  EXPECT_EQ(ParseFeed(json::dump(j)).error().text(), "update: feed artifact is incomplete");
  j["artifacts"][0]["filename"] = "a/b";
  j["artifacts"][0]["size"] = 0;
  EXPECT_EQ(ParseFeed(json::dump(j)).error().text(), "update: bad sha256 for windows/amd64");
  j["artifacts"][0]["sha256"] = hex64('0');
  EXPECT_EQ(ParseFeed(json::dump(j)).error().text(), "update: bad size for windows/amd64");
}

TEST(ParseFeed, KeepsTheFields) {
  auto f = ParseFeed(json::dump(goodFeed()));
  ASSERT_TRUE(f) << f.error().text();
  EXPECT_EQ(f->Version, "0.7.0");
  EXPECT_EQ(f->Channel, "stable");
  EXPECT_EQ(f->PublishedAt.format(), "2026-12-01T10:00:00Z");
  EXPECT_EQ(f->Notes.at("ru"), "Быстрее бэкапы");
  ASSERT_EQ(f->Artifacts.size(), 1u);
  EXPECT_EQ(f->Artifacts[0].Size, 1024);
  EXPECT_EQ(f->Artifacts[0].URL, "files/q.exe");
}

TEST(Feed, PicksTheFirstMatchIgnoringCase) {
  Feed f;
  f.Artifacts = {{"linux", "arm64", "a", "a", 1, hex64('1')},
                 {"Windows", "AMD64", "b", "b", 1, hex64('2')},
                 {"windows", "amd64", "c", "c", 1, hex64('3')}};
  auto a = f.Pick("windows", "amd64");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->URL, "b");
  EXPECT_EQ(f.Pick("LINUX", "arm64")->URL, "a");
  EXPECT_FALSE(f.Pick("linux", "amd64"));
  EXPECT_FALSE(f.Pick("", ""));
}

TEST(Feed, NotesFallBackToEnglishThenRussian) {
  struct Case {
    std::map<std::string, std::string> notes;
    const char* lang;
    const char* want;
  };
  const std::vector<Case> cases = {
      {{{"de", "Neu"}, {"en", "New"}, {"ru", "Новое"}}, "de", "Neu"},
      {{{"en", "New"}, {"ru", "Новое"}}, "de", "New"},
      {{{"de", ""}, {"en", ""}, {"ru", "Новое"}}, "de", "Новое"},
      {{{"en", "New"}, {"ru", "Новое"}}, "ru", "Новое"},
      {{{"de", ""}, {"en", ""}, {"ru", ""}}, "de", ""},
      {{}, "en", ""},
  };
  for (const auto& c : cases) {
    Feed f;
    f.Notes = c.notes;
    EXPECT_EQ(f.NotesFor(c.lang), c.want) << c.lang;
  }
}

TEST(Versions, Parse) {
  struct Case {
    const char* text;
    bool valid;
    Version want;
  };
  const std::vector<Case> cases = {
      {"0.6.0", true, {0, 6, 0, {}}},
      {"v1.2.3", true, {1, 2, 3, {}}},
      {" \tv1.2.3\n", true, {1, 2, 3, {}}},
      {"01.2.3", true, {1, 2, 3, {}}},
      {"1.2.3-beta.2", true, {1, 2, 3, {"beta", "2"}}},
      {"1.2.3+build.7", true, {1, 2, 3, {}}},
      {"1.2.3-rc.1+build-7", true, {1, 2, 3, {"rc", "1"}}},
      {"1.0.0-a..b", true, {1, 0, 0, {"a", "", "b"}}},
      {"1.0.0-x-y", true, {1, 0, 0, {"x-y"}}},
      {"9223372036854775807.0.0", true, {9223372036854775807LL, 0, 0, {}}},
      {"1.2.3-", false, {}},
      {"1.2", false, {}},
      {"1.2.3.4", false, {}},
      {"1..3", false, {}},
      {"vv1.2.3", false, {}},
      {"V1.2.3", false, {}},
      {"1.2.x", false, {}},
      {"+1.2.3", false, {}},
      {"1.+2.3", false, {}},
      {"1.2. 3", false, {}},
      {"", false, {}},
      {"9223372036854775808.0.0", false, {}},
      {"0.0.18446744073709551617", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto v = parseVersion(c.text);
    ASSERT_EQ(v.has_value(), c.valid);
    if (!c.valid) {
      EXPECT_TRUE(v.error().text().starts_with("update: bad version \"")) << v.error().text();
      continue;
    }
    EXPECT_EQ(v->Major, c.want.Major);
    EXPECT_EQ(v->Minor, c.want.Minor);
    EXPECT_EQ(v->Patch, c.want.Patch);
    EXPECT_EQ(v->Pre, c.want.Pre);
  }
}

TEST(Versions, Compare) {
  struct Case {
    const char* a;
    const char* b;
    int want;
  };
  const std::vector<Case> cases = {
      {"0.6.1", "0.6.0", 1},
      {"v0.6.0", "0.6.0", 0},
      {"0.6.0+abc", "0.6.0", 0},
      {"1.0.0", "1.0.0-rc.1", 1},
      {"1.0.0-rc.2", "1.0.0-rc.1", 1},
      {"1.0.0-rc.10", "1.0.0-rc.9", 1},
      {"1.0.0-alpha", "1.0.0-1", 1},
      {"1.0.0-alpha.1", "1.0.0-alpha", 1},
      {"1.0.0-alpha.beta", "1.0.0-alpha.1", 1},
      {"1.0.0-b", "1.0.0-ab", 1},
      {"1.0.0-a", "1.0.0-A", 1},
      {"2.0.0", "10.0.0", -1},
      {"0.10.0", "0.9.99", 1},
      {"1.0.0-01", "1.0.0-1", 0},
      // A numeric identifier too large for 64 bits compares as text, above every number.
      {"1.0.0-99999999999999999999", "1.0.0-5", 1},
      {"9223372036854775807.0.0", "9223372036854775806.9.9", 1},
      {"1.2", "0.0.1", -1},
      {"0.0.1", "1.2", 1},
      {"1.2", "x", 0},
      {"9223372036854775808.0.0", "0.0.0", -1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Compare(c.a, c.b), c.want) << c.a << " vs " << c.b;
    EXPECT_EQ(Compare(c.b, c.a), -c.want) << c.b << " vs " << c.a;
  }
}

TEST(Signature, VerifiesOnlyTheSignedBytes) {
  const SigningKey key = SigningKey::fresh();
  const SigningKey other = SigningKey::fresh();
  const std::string feed = json::dump(goodFeed());
  const std::string sig = key.signFeed(feed);
  std::string raw = key.signRaw(std::string(kSignedPrefix) + feed);
  std::string flipped = raw;
  flipped[10] = static_cast<char>(flipped[10] ^ 1);
  std::string feedFlipped = feed;
  feedFlipped[5] = static_cast<char>(feedFlipped[5] ^ 1);

  struct Case {
    const char* name;
    std::string feed;
    std::string sig;
    std::vector<PublicKey> keys;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"good", feed, sig, {key.publicKey()}, true},
      {"white space around", feed, " \r\n" + sig + "\r\n\t ", {key.publicKey()}, true},
      {"second of two keys", feed, sig, {other.publicKey(), key.publicKey()}, true},
      {"short key entry skipped", feed, sig, {key.publicKey().substr(0, 31), key.publicKey()}, true},
      {"one feed byte changed", feedFlipped, sig, {key.publicKey()}, false},
      {"trailing line feed", feed + "\n", sig, {key.publicKey()}, false},
      {"one signature byte changed", feed, SigningKey::base64(flipped), {key.publicKey()}, false},
      {"63 bytes", feed, SigningKey::base64(raw.substr(0, 63)), {key.publicKey()}, false},
      {"65 bytes", feed, SigningKey::base64(raw + "x"), {key.publicKey()}, false},
      {"unknown key", feed, sig, {other.publicKey()}, false},
      {"no keys", feed, sig, {}, false},
      {"not base64", feed, std::string(86, '!') + "==", {key.publicKey()}, false},
      {"padding left out", feed, sig.substr(0, 86), {key.publicKey()}, false},
      {"white space inside", feed, sig.substr(0, 40) + " " + sig.substr(40), {key.publicKey()}, false},
      {"empty", feed, "", {key.publicKey()}, false},
      {"signed without the prefix", feed, SigningKey::base64(key.signRaw(feed)), {key.publicKey()}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Verify(c.feed, c.sig, c.keys);
    ASSERT_EQ(r.has_value(), c.valid);
    if (!c.valid) {
      EXPECT_TRUE(is(r.error(), ErrBadSignature));
      EXPECT_EQ(r.error().text(), "update: feed signature is not valid");
    }
  }
}

TEST(Keys, DecodeOnlyThirtyTwoBytesOfHex) {
  EXPECT_TRUE(decodeKey(hex64('f')));
  EXPECT_TRUE(decodeKey(hex64('F')));
  EXPECT_FALSE(decodeKey(std::string(63, 'a')));
  EXPECT_FALSE(decodeKey(std::string(66, 'a')));
  EXPECT_FALSE(decodeKey(std::string(63, 'a') + "z"));
  EXPECT_FALSE(decodeKey(""));
}

TEST(Keys, TheBuildCarriesItsConfiguredKeys) {
  // This test program is built with the build folder's throwaway key as its only trusted key.
  const auto keys = TrustedKeys();
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(keys[0], SigningKey::build().publicKey());
  EXPECT_TRUE(parseVersion(build::version()).has_value()) << build::version();
}

}  // namespace
}  // namespace qv::update
