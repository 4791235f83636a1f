// restic's retry lines, as restic 0.19.1 printed them against a real S3 server.
#include <gtest/gtest.h>

#include "restic/restic.h"

namespace qv::restic {
namespace {

TEST(ResticRetryLines, TheCauseOfEachRealLine) {
  struct Case {
    std::string line;
    std::string op, cause;  // op empty: not a retry line
    bool missingBucket = false;
  };
  const Case cases[] = {
      {"Stat(<config/>) returned error, retrying after 1.052887088s: Stat: The specified bucket does not exist",
       "Stat(<config/>)", "The specified bucket does not exist", true},
      {"Stat(<config/>) returned error, retrying after 544.887426ms: Stat: The specified bucket does not exist",
       "Stat(<config/>)", "The specified bucket does not exist", true},
      {"Stat(<config/>) returned error, retrying after 1.11260061s: Stat: The AWS Access Key Id you provided does "
       "not exist in our records.",
       "Stat(<config/>)", "The AWS Access Key Id you provided does not exist in our records."},
      {"Stat(<config/>) returned error, retrying after 1.00585949s: Stat: Get "
       "\"https://127.0.0.1:46289/bkt/?location=\": tls: failed to verify certificate: x509: certificate signed "
       "by unknown authority",
       "Stat(<config/>)", "tls: failed to verify certificate: x509: certificate signed by unknown authority"},
      {"Stat(<config/>) returned error, retrying after 1.375533846s: Stat: Get "
       "\"https://127.0.0.1:1/bkt/?location=\": dial tcp 127.0.0.1:1: connect: connection refused",
       "Stat(<config/>)", "dial tcp 127.0.0.1:1: connect: connection refused"},
      {"Stat(<config/>) returned error, retrying after 504.404371ms: Stat: Get "
       "\"http://127.0.0.1:46289/bkt/?location=\": Connection closed by foreign host "
       "http://127.0.0.1:46289/bkt/?location=. Retry again.",
       "Stat(<config/>)", "Connection closed by foreign host http://127.0.0.1:46289/bkt/?location=. Retry again."},
      // Other calls name another method in front of the cause, which stays part of it; a delay
      // in minutes and the JSON form of --json commands.
      {"Load(<key/a7424b783b>, 0, 0) returned error, retrying after 1m2.5s: Copy: unexpected EOF",
       "Load(<key/a7424b783b>, 0, 0)", "Copy: unexpected EOF"},
      {R"({"message_type":"error","message":"Save(\u003clock/0123abcd\u003e) returned error, retrying after 800µs: client.PutObject: Access Denied."})",
       "Save(<lock/0123abcd>)", "client.PutObject: Access Denied."},
      // Not retry lines: restic's own end, a signal, a bucket named in some other text.
      {"Fatal: unable to open config file: context canceled", "", ""},
      {"signal terminated received, cleaning up", "", ""},
      {"Fatal: repository does not exist: unable to open config file: Stat: The specified key does not exist.", "", ""},
      {"Fatal: create repository at s3:https://h/new/q failed: The specified bucket does not exist", "", ""},
      {"Stat(<config/>) returned error, retrying after soon: Stat: The specified bucket does not exist", "", ""},
      {"Stat(<config/>) returned error, retrying after 1s: ", "", ""},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    auto n = parseRetryLine(c.line);
    if (c.op.empty()) {
      EXPECT_FALSE(n.has_value()) << c.line;
      continue;
    }
    ASSERT_TRUE(n.has_value()) << c.line;
    EXPECT_EQ(n->Op, c.op) << c.line;
    EXPECT_EQ(n->Cause, c.cause) << c.line;
    EXPECT_FALSE(n->Recovered) << c.line;
    EXPECT_EQ(bucketMissing(n->Cause), c.missingBucket) << c.line;
  }
}

TEST(ResticRetryLines, ARecoveredCallClearsTheCause) {
  auto n = parseRetryLine("Stat(<config/>) operation successful after 3 retries");
  ASSERT_TRUE(n.has_value());
  EXPECT_TRUE(n->Recovered);
  EXPECT_EQ(n->Op, "Stat(<config/>)");
  EXPECT_EQ(n->Cause, "");
  EXPECT_TRUE(parseRetryLine("List(data) operation successful after 1 retry").has_value());
  // A key that does not exist is the repository's own answer, not the bucket's.
  EXPECT_FALSE(bucketMissing("The specified key does not exist."));
}

}  // namespace
}  // namespace qv::restic
