// Archive copies in S3 against a real S3 server over TLS (s3rver with a throwaway CA): creating a
// copy in a bucket that is not there yet, filling, checking and thinning it, and the probe that
// answers within its limit when restic would retry for a quarter of an hour.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>

#include <gtest/gtest.h>

#include "core/file.h"
#include "core/process.h"
#include "i18n/catalog.h"
#include "peers/net.h"
#include "peers/s3.h"
#include "restic/restic.h"
#include "support/catalog.h"
#include "support/env.h"
#include "support/temp_dir.h"

namespace qv::restic {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using qv::testing::keyOf;

const Context& bg() {
  static const Context c = Context::background();
  return c;
}

void put(const std::string& path, const std::string& data) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << data;
}

double secondsSince(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

class ResticS3 : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto s = peers::S3Server::start();
    if (s) {
      server_ = std::move(*s);
    } else {
      startError_ = s.error().text();
    }
  }
  static void TearDownTestSuite() { server_.reset(); }

  void SetUp() override {
    ASSERT_TRUE(server_) << "the S3 server did not start: " << startError_;
    i18n::setLang("en");
    // The CA reaches restic only through the handle's own environment.
    noCertFile_ = std::make_unique<testing::ScopedEnv>("SSL_CERT_FILE", nullptr);
    noCertDir_ = std::make_unique<testing::ScopedEnv>("SSL_CERT_DIR", nullptr);
    source.Bin = lookPath("restic");
    ASSERT_FALSE(source.Bin.empty()) << "restic is not installed";
    source.Path = tmp / "archive";
    source.Password = "correct horse battery";
    source.CacheDir = tmp / "cache";
    work = tmp / "work";
    put(work + "/files/index.php", "<?php echo 1;");
    put(work + "/files/big.bin", std::string(3 << 20, 'x') + "end");
    put(work + "/db/dump.sql", "CREATE TABLE t (x int);");
    ASSERT_TRUE(source.Init(bg()));
  }
  void TearDown() override { i18n::setLang("ru"); }

  // A handle of a copy in `bucket` on the test server, or on `endpoint` when given.
  Repo copy(const std::string& bucket, const std::string& endpoint = "") const {
    Repo r;
    r.Bin = source.Bin;
    r.Path = "s3:" + (endpoint.empty() ? server_->endpoint() : endpoint) + "/" + bucket + "/quorvel";
    r.Password = source.Password;
    r.CacheDir = tmp / "cache-copy";
    r.Env = {"AWS_ACCESS_KEY_ID=" + server_->keyID(), "AWS_SECRET_ACCESS_KEY=" + server_->secret(),
             "SSL_CERT_FILE=" + server_->caFile()};
    return r;
  }

  std::string backup(const std::string& tag) {
    std::vector<std::string> warnings;
    auto s = source.Backup(bg(), work, {"files", "db"}, {}, {tag}, warnings);
    EXPECT_TRUE(s) << s.error().text();
    return s ? s->SnapshotID : "";
  }

  static std::unique_ptr<peers::S3Server> server_;
  static std::string startError_;
  std::unique_ptr<testing::ScopedEnv> noCertFile_, noCertDir_;
  testing::TempDir tmp;
  Repo source;
  std::string work;
};
std::unique_ptr<peers::S3Server> ResticS3::server_;
std::string ResticS3::startError_;

// The whole life of a copy: the probe finds no bucket at once, init creates the bucket with the
// archive's chunker parameters, copies by tag and in full, a full read of the data, retention and
// prune, and a file restored from the copy byte for byte.
TEST_F(ResticS3, ACopyIsCreatedFilledCheckedAndThinned) {
  const std::string p1 = backup("qv:p1");
  backup("qv:p2");
  Repo c = copy("copies");
  ASSERT_FALSE(server_->hasBucket("copies"));

  auto t0 = Clock::now();
  auto missing = c.Probe(bg(), 30s);
  const double probeMissing = secondsSince(t0);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(is(missing.error(), ErrRepoNotExist)) << missing.error().text();
  EXPECT_LT(probeMissing, 5.0);

  t0 = Clock::now();
  auto init = c.InitCopy(bg(), source);
  const double initTime = secondsSince(t0);
  ASSERT_TRUE(init) << init.error().text();
  EXPECT_TRUE(server_->hasBucket("copies"));
  ASSERT_TRUE(c.Probe(bg(), 30s));
  auto polynomial = [](const Repo& r) {
    auto out = r.run(bg(), {}, {}, {"cat", "config", "--no-lock"});
    EXPECT_TRUE(out) << out.error().text();
    auto j = json::parse(out ? *out : "");
    return j ? (*j)["chunker_polynomial"].get<std::string>() : "";
  };
  EXPECT_EQ(polynomial(c), polynomial(source));

  t0 = Clock::now();
  ASSERT_TRUE(c.CopyFrom(bg(), source, "qv:p1"));
  const double copyTime = secondsSince(t0);
  auto tagged = c.Snapshots(bg(), "");
  ASSERT_TRUE(tagged) << tagged.error().text();
  ASSERT_EQ(tagged->size(), 1u);
  EXPECT_EQ(tagged->front().Original, p1);
  ASSERT_TRUE(c.CopyFrom(bg(), source, ""));
  ASSERT_TRUE(c.CopyFrom(bg(), source, ""));  // what is there already is skipped
  EXPECT_EQ(c.Snapshots(bg(), "")->size(), 2u);

  t0 = Clock::now();
  auto check = c.Check(bg(), 100);
  const double checkTime = secondsSince(t0);
  ASSERT_TRUE(check) << check.error().text();

  put(work + "/files/index.php", "<?php echo 2;");
  backup("qv:p1");
  ASSERT_TRUE(c.CopyFrom(bg(), source, "qv:p1"));
  auto removed = c.Forget(bg(), "qv:p1", store::Retention{.Last = 1, .Daily = 0, .Weekly = 0, .Monthly = 0});
  ASSERT_TRUE(removed) << removed.error().text();
  EXPECT_EQ(*removed, 1);
  t0 = Clock::now();
  ASSERT_TRUE(c.Prune(bg()));
  const double pruneTime = secondsSince(t0);
  ASSERT_TRUE(c.Check(bg(), 100));
  auto left = c.Snapshots(bg(), "qv:p1");
  ASSERT_TRUE(left);
  ASSERT_EQ(left->size(), 1u);
  ASSERT_TRUE(c.Restore(bg(), left->front().ID, "/files/index.php", false, {}, tmp / "restored"));
  EXPECT_EQ(*readFile(tmp / "restored/index.php"), "<?php echo 2;");

  std::printf("[timing] probe of a missing bucket %.2f s, init %.2f s, first copy %.2f s, "
              "check --read-data-subset 100%% %.2f s, prune %.2f s\n",
              probeMissing, initTime, copyTime, checkTime, pruneTime);
}

// Each way the server can stay out of reach answers within the limit with restic's own cause, not
// with a timeout of ours.
TEST_F(ResticS3, TheLimitNamesWhatResticKeptRetrying) {
  Repo existing = copy("probes");
  ASSERT_TRUE(existing.InitCopy(bg(), source));

  Repo wrongKey = existing;
  wrongKey.Env[0] = "AWS_ACCESS_KEY_ID=AKIANOTKNOWN";
  Repo noCA = existing;
  noCA.Env.pop_back();
  Repo closed = copy("probes", "https://127.0.0.1:" + std::to_string(peers::freePort()));
  struct Case {
    const char* name;
    const Repo& repo;
    std::string cause;
  } cases[] = {
      {"unknown key ID", wrongKey, "The AWS Access Key Id you provided does not exist in our records."},
      {"untrusted certificate", noCA, "x509: certificate signed by unknown authority"},
      {"refused connection", closed, "connect: connection refused"},
  };
  for (const Case& c : cases) {
    const auto t0 = Clock::now();
    auto r = c.repo.Probe(bg(), 5s);
    const double took = secondsSince(t0);
    ASSERT_FALSE(r) << c.name;
    std::printf("[timing] %s: %.2f s with a 5 s limit: %s\n", c.name, took, r.error().text().c_str());
    EXPECT_EQ(keyOf(r.error()), "archive.copyNoAnswer") << c.name;
    EXPECT_NE(r.error().text().find("no answer within 5 s: "), std::string::npos) << r.error().text();
    EXPECT_NE(r.error().text().find(c.cause), std::string::npos) << r.error().text();
    EXPECT_FALSE(is(r.error(), ErrDeadlineExceeded)) << c.name;
    EXPECT_FALSE(is(r.error(), ErrRepoNotExist)) << c.name;
    EXPECT_GE(took, 4.9) << c.name;
    EXPECT_LT(took, 9.0) << c.name;
  }

  // Within a bucket that is there, a missing repository is restic's own answer (exit code 10).
  Repo otherPrefix = existing;
  otherPrefix.Path += "-other";
  const auto t0 = Clock::now();
  auto noRepo = otherPrefix.Probe(bg(), 30s);
  const double took = secondsSince(t0);
  std::printf("[timing] no repository in an existing bucket: %.2f s\n", took);
  ASSERT_FALSE(noRepo);
  EXPECT_TRUE(is(noRepo.error(), ErrRepoNotExist)) << noRepo.error().text();
  EXPECT_LT(took, 5.0);
  ASSERT_TRUE(existing.Probe(bg(), 30s));
  Repo wrongPassword = existing;
  wrongPassword.Password = "not it";
  EXPECT_TRUE(is(wrongPassword.Probe(bg(), 30s).error(), ErrWrongPassword));
}

// A caller that gives up first gets its own error, whatever restic was retrying.
TEST_F(ResticS3, TheCallersEndComesFirst) {
  Repo noCA = copy("probes");
  noCA.Env.pop_back();
  const Context ctx = Context::background().withTimeout(1500ms);
  const auto t0 = Clock::now();
  auto r = noCA.Probe(ctx, 30s);
  const double took = secondsSince(t0);
  std::printf("[timing] caller's 1.5 s deadline inside a 30 s limit: %.2f s\n", took);
  ASSERT_FALSE(r);
  EXPECT_TRUE(is(r.error(), ErrDeadlineExceeded)) << r.error().text();
  EXPECT_LT(took, 6.0);

  const Context cancelled = Context::background().withCancel();
  cancelled.cancel();
  auto c = copy("probes").Probe(cancelled, 30s);
  ASSERT_FALSE(c);
  EXPECT_TRUE(is(c.error(), ErrCanceled)) << c.error().text();
}

}  // namespace
}  // namespace qv::restic
