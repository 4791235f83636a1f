// Database credentials from dotenv text, the option file, and the dump's pieces that need no
// server: the script text, the gzip stream into the file, the error wording, the TLS retry rule.
#include "backup/dbcreds.h"

#include <zlib.h>

#include <algorithm>
#include <filesystem>

#include <gtest/gtest.h>

#include "backup/dump.h"
#include "backup/remote_file.h"
#include "sshx/keys.h"
#include "core/file.h"
#include "core/unicode.h"
#include "i18n/catalog.h"
#include "sshx/client.h"
#include "support/temp_dir.h"
#include "support/catalog.h"

namespace qv::backup {
namespace {

using qv::testing::TempDir;

using qv::testing::keyOf;

class LangEn : public ::testing::Test {
 protected:
  void SetUp() override { i18n::setLang("en"); }
  void TearDown() override { i18n::setLang("ru"); }
};

// ---- dotenv ----

TEST(ParseEnv, LinesCommentsExportAndLastWins) {
  const EnvVars vars = ParseEnv(
      "# comment\n"
      "\n"
      "   DB_USER = shop  \n"
      "export DB_NAME=shopdb\n"
      "export\tDB_HOST=db1\n"
      "no equals sign\n"
      "=nameless\n"
      "  # indented comment=1\n"
      "DB_PASSWORD=first\n"
      "DB_PASSWORD=second\n"
      "EMPTY=\n");
  EXPECT_EQ(vars, (EnvVars{{"DB_USER", "shop"},
                           {"DB_NAME", "shopdb"},
                           {"export\tDB_HOST", "db1"},
                           {"DB_PASSWORD", "second"},
                           {"EMPTY", ""}}));
}

TEST(ParseEnv, CrlfIsALineEndButALoneCarriageReturnIsNot) {
  EXPECT_EQ(ParseEnv("A=1\r\nB=\"two\"\r\nC='x y'\r\n"), ParseEnv("A=1\nB=\"two\"\nC='x y'\n"));
  EXPECT_EQ(ParseEnv("A=1\rB=2\n"), (EnvVars{{"A", "1\rB=2"}}));
}

TEST(ParseEnvValue, QuotingEscapesAndComments) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {R"("a\"b")", "a\"b"},
      {R"('a\"b')", R"(a\"b)"},
      {"abc #comment", "abc"},
      {"abc#comment", "abc#comment"},
      {"abc \t #comment", "abc"},
      {"#abc", "#abc"},
      {R"("x\ny\tz\\w\q")", "x\ny\tz\\wq"},
      {R"("a # not a comment")", "a # not a comment"},
      {R"("unterminated)", "unterminated"},
      {R"("ends in backslash\)", "ends in backslash\\"},
      {R"("a" trailing)", "a"},
      {"'a' trailing", "a"},
      {"'unterminated", "unterminated"},
      {"'$x \\n'", "$x \\n"},
      {"\"\"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(parseEnvValue(in), want) << in;
}

// ---- credentials ----

DBCreds credsOf(const std::string& env) {
  EnvCreds c = CredsFromEnv(ParseEnv(env));
  EXPECT_TRUE(c.result) << env << ": " << c.result.error().text();
  return c.creds;
}

std::string failureOf(const std::string& env) {
  EnvCreds c = CredsFromEnv(ParseEnv(env));
  return c.result ? "ok" : keyOf(c.result.error());
}

TEST(CredsFromEnv, FirstNonEmptyVariableWins) {
  DBCreds c = credsOf(
      "DB_HOST=\nDB_HOSTNAME=db1\nMYSQL_HOST=db2\n"
      "DB_PORT=\nMYSQL_PORT=3307\n"
      "DB_USERNAME=shop\nDATABASE_USER=other\n"
      "DB_PASS=pw\nDATABASE_PASSWORD=other\n"
      "DB_DATABASE=shopdb\nDATABASE_NAME=other\n");
  EXPECT_EQ(c.Host, "db1");
  EXPECT_EQ(c.Port, 3307);
  EXPECT_EQ(c.Login, "shop");
  EXPECT_EQ(c.Password, "pw");
  EXPECT_EQ(c.Name, "shopdb");

  EXPECT_EQ(credsOf("DB_USER=u\nDB_NAME=n\nDB_PORT=33o6\n").Port, 0);
  EXPECT_EQ(credsOf("DB_USER=u\nDB_NAME=n\nDB_PORT=99999\n").Port, 0);
  EXPECT_EQ(credsOf("DB_USER=u\nDB_NAME=n\n").Host, "");
}

TEST(CredsFromEnv, DatabaseUrl) {
  // Login and name given: the URL is not read.
  DBCreds c = credsOf("DB_USER=shop\nDB_NAME=shopdb\nDATABASE_URL=mysql://other:pw@db9:3310/otherdb\n");
  EXPECT_EQ(c.Login, "shop");
  EXPECT_EQ(c.Name, "shopdb");
  EXPECT_EQ(c.Host, "");

  // Name missing: every field comes from the URL, the host given by DB_HOST too.
  c = credsOf("DB_USER=shop\nDB_HOST=db1\nDB_PORT=3306\nDB_PASSWORD=old\n"
              "DATABASE_URL=mysql://u%40x:p%3As%2Fs@db9:3310/shop%5Fdb?charset=utf8mb4#frag\n");
  EXPECT_EQ(c.Host, "db9");
  EXPECT_EQ(c.Port, 3310);
  EXPECT_EQ(c.Login, "u@x");
  EXPECT_EQ(c.Password, "p:s/s");
  EXPECT_EQ(c.Name, "shop_db");

  // Brackets of an IPv6 host go; a URL without port or password gives 0 and empty.
  c = credsOf("DATABASE_URL=\"MySQLi://shop@[::1]/shopdb\"\n");
  EXPECT_EQ(c.Host, "::1");
  EXPECT_EQ(c.Port, 0);
  EXPECT_EQ(c.Password, "");
  EXPECT_EQ(c.Name, "shopdb");

  // Other schemes and URLs that do not parse are ignored.
  EXPECT_EQ(failureOf("DB_USER=shop\nDATABASE_URL=postgres://shop:pw@db/shopdb\n"), "db.envMissing");
  EXPECT_EQ(failureOf("DB_USER=shop\nDATABASE_URL=mysql://shop:pw@db:33x/shopdb\n"), "db.envMissing");
  EXPECT_EQ(failureOf("DB_USER=shop\nDATABASE_URL=mysql://shop:p%zz@db/shopdb\n"), "db.envMissing");
  EXPECT_EQ(failureOf("DATABASE_URL=shop:pw@db/shopdb\n"), "db.envMissing");
  // A mysql URL without a login leaves the login empty.
  EXPECT_EQ(failureOf("DATABASE_URL=mysql://db/shopdb\n"), "db.envMissing");
}

TEST(CredsFromEnv, PortInTheHost) {
  const std::string base = "DB_USER=u\nDB_NAME=n\n";
  DBCreds c = credsOf(base + "DB_HOST=127.0.0.1:3307\n");
  EXPECT_EQ(c.Host, "127.0.0.1");
  EXPECT_EQ(c.Port, 3307);
  c = credsOf(base + "DB_HOST=127.0.0.1:3307\nDB_PORT=3306\n");
  EXPECT_EQ(c.Host, "127.0.0.1:3307");
  EXPECT_EQ(c.Port, 3306);
  c = credsOf(base + "DB_HOST=localhost:/run/mysqld/mysqld.sock\n");
  EXPECT_EQ(c.Host, "localhost");
  EXPECT_EQ(c.Port, 0);
  // IPv6 addresses have colons of their own.
  c = credsOf(base + "DB_HOST=::1\n");
  EXPECT_EQ(c.Host, "::1");
  EXPECT_EQ(c.Port, 0);
}

TEST(CredsFromEnv, MissingOrUnsupportedNames) {
  const std::string name64(64, 'a');
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"DB_NAME=shop\n", "db.envMissing"},
      {"DB_USER=shop\n", "db.envMissing"},
      {"DB_USER=shop\nDB_NAME=" + name64 + "\n", "ok"},
      {"DB_USER=shop\nDB_NAME=" + name64 + "a\n", "db.nameUnsupported"},
      {"DB_USER=shop\nDB_NAME=shop.db\n", "db.nameUnsupported"},
      {"DB_USER=shop\nDB_NAME=shop db\n", "db.nameUnsupported"},
      {"DB_USER=shop\nDB_NAME=../x\n", "db.nameUnsupported"},
      {"DB_USER=shop\nDB_NAME=Shop_1$-x\n", "ok"},
      // It would reach the dump tool's command line as an option.
      {"DB_USER=shop\nDB_NAME=--all-databases\n", "db.nameUnsupported"},
      {"DB_USER=shop\nDB_NAME=-x\n", "db.nameUnsupported"},
  };
  for (const auto& [env, want] : cases) EXPECT_EQ(failureOf(env), want) << env;
}

TEST_F(LangEn, CredentialsComeBackWithTheError) {
  EnvCreds c = CredsFromEnv(ParseEnv("DB_USER=shop\nDB_PASSWORD=s3cret\nDB_NAME=-shop\n"));
  ASSERT_FALSE(c.result);
  EXPECT_EQ(c.result.error().text(), "the database name \"-shop\" contains unsupported characters");
  EXPECT_EQ(c.creds.Login, "shop");
  EXPECT_EQ(c.creds.Name, "-shop");
  c = CredsFromEnv(ParseEnv("DB_HOST=db1\nDB_PASSWORD=s3cret\n"));
  EXPECT_EQ(c.creds.Host, "db1");
  EXPECT_EQ(c.result.error().text(), "database credentials (DB_USER, DB_NAME…) not found in .env");
}

TEST(DbNameSupported, TheNameRule) {
  for (const char* good : {"a", "shop-1", "Shop_$1", "1"}) EXPECT_TRUE(dbNameSupported(good)) << good;
  for (const char* bad : {"", "-", "-shop", "shop.db", "shop/db", "shop db", "shöp", "shop'"}) {
    EXPECT_FALSE(dbNameSupported(bad)) << bad;
  }
}

// ---- option file ----

TEST(OptionFile, LinesAndQuoting) {
  DBCreds c{.Host = "db\\1", .Port = 3307, .Login = "shop", .Password = "pa\"ss", .Name = "shopdb"};
  EXPECT_EQ(*c.OptionFile(),
            "[client]\n"
            "user=\"shop\"\n"
            "password='pa\"ss'\n"
            "host=\"db\\\\1\"\n"
            "port=3307\n");
  const DBCreds minimal{.Host = "", .Port = 0, .Login = "shop", .Password = "", .Name = "shopdb"};
  EXPECT_EQ(*minimal.OptionFile(), "[client]\nuser=\"shop\"\n");

  const std::vector<std::pair<std::string, std::string>> quoted = {
      {"plain", "\"plain\""},
      {"it's", "\"it's\""},
      {"say \"hi\"", "'say \"hi\"'"},
      {"back\\slash", "\"back\\\\slash\""},
      {"\\\"", "'\\\\\"'"},
      {"", "\"\""},
  };
  for (const auto& [in, want] : quoted) {
    auto q = optionQuote(in);
    ASSERT_TRUE(q) << in;
    EXPECT_EQ(*q, want) << in;
  }
  for (const char* bad : {"both ' and \"", "line\nbreak", "carriage\rreturn"}) {
    auto q = optionQuote(bad);
    ASSERT_FALSE(q) << bad;
    EXPECT_EQ(keyOf(q.error()), "db.valueUnsupported");
  }
}

TEST(OptionFile, RefusedValueStopsTheFileWithoutShowingIt) {
  DBCreds c{.Host = "", .Port = 0, .Login = "shop", .Password = "x'y\"z", .Name = "shopdb"};
  auto f = c.OptionFile();
  ASSERT_FALSE(f);
  EXPECT_EQ(keyOf(f.error()), "db.valueUnsupported");
  EXPECT_EQ(f.error().text().find("x'y"), std::string::npos);
  c.Password = "ok";
  c.Host = "db\n1";
  EXPECT_FALSE(c.OptionFile());
}

// ---- the dump script ----

TEST(DumpScript, ExactText) {
  const std::string line10 =
      "( \"$DUMP\" --defaults-extra-file=/dev/stdin --single-transaction --quick --routines --triggers "
      "--no-tablespaces --default-character-set=utf8mb4 $extra 'shop-1' 2>\"$err\"; echo $? >\"$st\" ) | gzip -c\n";
  const std::string head =
      "umask 077\n"
      "err=$(mktemp) && st=$(mktemp) || exit 90\n"
      "trap 'rm -f \"$err\" \"$st\"' EXIT\n"
      "trap 'exit 1' HUP INT TERM PIPE\n"
      "DUMP=$(command -v mariadb-dump || command -v mysqldump) || exit 91\n"
      "help=$(\"$DUMP\" --help 2>/dev/null </dev/null)\n";
  const std::string cases =
      "case \"$help\" in *set-gtid-purged*) extra=\"$extra --set-gtid-purged=OFF\" ;; esac\n"
      "case \"$help\" in *column-statistics*) extra=\"$extra --column-statistics=0\" ;; esac\n";
  const std::string tail = "rc=$(cat \"$st\" 2>/dev/null)\ncat \"$err\" >&2\nexit \"${rc:-92}\"";
  EXPECT_EQ(dumpScript("shop-1", ""), head + "extra=\"\"\n" + cases + line10 + tail);
  EXPECT_EQ(dumpScript("shop-1", " --skip-ssl-verify-server-cert"),
            head + "extra=\" --skip-ssl-verify-server-cert\"\n" + cases + line10 + tail);
  // The name goes through the shell quoting rule whatever it holds.
  EXPECT_NE(dumpScript("a'b", "").find(" $extra 'a'\\''b' 2>"), std::string::npos);
}

// Which file names in db/ the record says the program made: only dump names it would write.
TEST(DumpRecord, OnlyNamesOfDumps) {
  EXPECT_EQ(parseDumpRecord("shop.sql\nold_db.sql\nshop.sql\n../x.sql\nnotes.txt\n.sql\n-x.sql\na b.sql\n"),
            (std::vector<std::string>{"shop.sql", "old_db.sql"}));
  EXPECT_TRUE(parseDumpRecord("").empty());
}

// ---- reading a file of the server ----

TEST_F(LangEn, RemoteFileFromTheScriptsOutput) {
  EXPECT_EQ(*fileFromOutput("file\naGVs\nbG8=\n"), "hello");
  EXPECT_EQ(*fileFromOutput("file\n"), "");
  struct Case {
    std::string out;
    std::string key;
  };
  const std::string tooBig = "file\n" + sshx::base64Encode(std::string(kMaxRemoteFile + 1, 'x')) + "\n";
  for (const Case& c : std::vector<Case>{{"missing\n", "run.fileMissing"},
                                         {"special\n", "run.fileNotRegular"},
                                         {"unreadable\n", "run.fileUnreadable"},
                                         {tooBig, "run.fileTooLarge"},
                                         {"file\n%%%%\n", ""},
                                         {"", ""},
                                         {"DB_PASSWORD=x\n", ""}}) {
    auto r = fileFromOutput(c.out);
    ASSERT_FALSE(r) << c.out.substr(0, 40);
    if (c.key.empty()) {
      EXPECT_TRUE(keyOf(r.error()).starts_with("(")) << keyOf(r.error());  // not a file at all
    } else {
      EXPECT_EQ(keyOf(r.error()), c.key) << r.error().text();
    }
  }
  EXPECT_EQ(*fileFromOutput("file\n" + sshx::base64Encode(std::string(kMaxRemoteFile, 'x'))), std::string(kMaxRemoteFile, 'x'));
  // The path is quoted like every other; "~/" is the login's home.
  const std::string script = readFileScript("~/www/o'neil/.env");
  EXPECT_TRUE(script.starts_with("f=\"$HOME\"/'www/o'\\''neil/.env'\n")) << script;
  EXPECT_NE(script.find("head -c 1048577 -- \"$f\" | base64"), std::string::npos);
}

// ---- error output ----

TEST(DumpWarnings, FirstLinesWithoutTheDeprecatedNameNotice) {
  const std::string notice = "mysqldump: Deprecated program name. It will be removed in a future release, use "
                             "'/usr/bin/mariadb-dump' instead\n";
  EXPECT_TRUE(dumpWarnings(notice).empty());
  EXPECT_TRUE(dumpWarnings("").empty());
  EXPECT_EQ(dumpWarnings(notice + "\n  one  \n\n\t\ntwo\nthree\nfour\n"),
            (std::vector<std::string>{"one", "two", "three"}));
  // Only the first ten lines are looked at.
  std::string many;
  for (int i = 0; i < 10; ++i) many += notice;
  EXPECT_TRUE(dumpWarnings(many + "late\n").empty());
  many = notice + notice + "1\n2\n3\n4\n5\n6\n7\nlate\n";
  EXPECT_EQ(dumpWarnings(many), (std::vector<std::string>{"1", "2", "3"}));
}

Error exitWith(int status) {
  return Error::withPayload("Process exited with status " + std::to_string(status),
                            sshx::ExitError{.status = status, .signal = ""});
}

TEST_F(LangEn, DumpErrorWording) {
  const std::string denied =
      "mariadb-dump: Got error: 1045: \"Access denied for user 'shop'@'localhost' (using password: YES)\" when "
      "trying to connect\n";
  struct Case {
    std::string errText;
    Error failure;
    std::string key;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"", exitWith(91), "run.noMysqldump", "mysqldump is not installed on the server"},
      {denied, exitWith(91), "run.noMysqldump", "mysqldump is not installed on the server"},
      {denied, exitWith(2), "run.dbAccessDenied",
       "MySQL denied access: mariadb-dump: Got error: 1045: \"Access denied for user 'shop'@'localhost' (using "
       "password: YES)\" when trying to connect"},
      {"mysqldump: Got error: 1049: Unknown database 'x' when selecting the database\n", exitWith(2),
       "run.dbUnknown", "no such database: mysqldump: Got error: 1049: Unknown database 'x' when selecting the database"},
      {"Got error: 2002: Can't connect to local server through socket\n", exitWith(2), "run.dbConnect",
       "could not connect to MySQL: Got error: 2002: Can't connect to local server through socket"},
      {"Got error: 2005: Unknown MySQL server host 'db9' (-2)\n", exitWith(2), "run.dbConnect",
       "could not connect to MySQL: Got error: 2005: Unknown MySQL server host 'db9' (-2)"},
      {"\n  \n", exitWith(2), "(Process exited with status 2)", "Process exited with status 2"},
      {"  first\nsecond  \nthird\nfourth\n", exitWith(3), "(first second third)", "first second third"},
  };
  for (const auto& c : cases) {
    const Error e = dumpError(c.errText, c.failure);
    EXPECT_EQ(keyOf(e), c.key) << c.errText;
    EXPECT_EQ(e.text(), c.text) << c.errText;
  }
  // Without any wording of its own the failure comes back as it was, payload included.
  EXPECT_EQ(sshx::ExitStatus(dumpError("", exitWith(7))), 7);
}

TEST(TlsRetry, OnlyForADatabaseOnTheServerItself) {
  struct Case {
    store::DBMode mode;
    const char* host;
    bool allowed;
  };
  for (const Case& c : std::initializer_list<Case>{
           {store::DBMode::Env, "", true},
           {store::DBMode::Env, "localhost", true},
           {store::DBMode::Env, "LocalHost", true},
           {store::DBMode::Env, "127.0.0.1", true},
           {store::DBMode::Env, "::1", true},
           {store::DBMode::Env, "db.example.com", false},
           {store::DBMode::Env, "10.0.0.5", false},
           {store::DBMode::Env, "127.0.0.2", false},
           {store::DBMode::Env, "localhost.evil.example", false},
           {store::DBMode::MyCnf, "", false},
           {store::DBMode::None, "", false},
       }) {
    EXPECT_EQ(tlsRetryAllowed(c.mode, c.host), c.allowed) << json::nameOf(c.mode) << " " << c.host;
  }
}

// ---- the stream into the file ----

TEST(TailBuffer, KeepsTheLastBytes) {
  TailBuffer t(5);
  EXPECT_EQ(t.write("abc", 3), 3u);
  EXPECT_EQ(t.data(), "abc");
  EXPECT_EQ(t.write("defg", 4), 4u);
  EXPECT_EQ(t.data(), "cdefg");
  EXPECT_EQ(t.write("0123456789", 10), 10u);
  EXPECT_EQ(t.data(), "56789");
  EXPECT_EQ(t.write("", 0), 0u);
  EXPECT_EQ(t.data(), "56789");
}

std::string gzipOf(const std::string& data) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::string out(deflateBound(&z, data.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// Hands out a string in small pieces, then optionally fails instead of ending.
class ChunkReader final : public sshx::OutputReader {
 public:
  ChunkReader(std::string s, size_t chunk, std::optional<Error> failAtEnd = std::nullopt)
      : s_(std::move(s)), chunk_(chunk), failAtEnd_(std::move(failAtEnd)) {}
  Result<size_t> read(char* buf, size_t n) override {
    if (pos_ == s_.size() && failAtEnd_) return fail(*failAtEnd_);
    const size_t k = std::min({n, chunk_, s_.size() - pos_});
    std::copy_n(s_.data() + pos_, k, buf);
    pos_ += k;
    return k;
  }

 private:
  std::string s_;
  size_t chunk_;
  std::optional<Error> failAtEnd_;
  size_t pos_ = 0;
};

// Text that compresses badly, so a cut lands inside the compressed data.
std::string noise(size_t n) {
  std::string s;
  uint32_t x = 12345;
  while (s.size() < n) {
    x = x * 1103515245 + 12345;
    s += static_cast<char>('a' + (x >> 16) % 26);
    if (s.size() % 80 == 0) s += '\n';
  }
  return s;
}

TEST(WriteDump, StreamsIntoTheFile) {
  TempDir dir;
  const std::string trailer = "-- Dump completed on 2024-05-01 10:00:00\n";
  const std::string body = "-- MariaDB dump\nCREATE TABLE t (x INT);\n" + noise(300'000);
  struct Case {
    std::string name;
    std::string stream;
    std::string want;
    bool complete;
  };
  const std::vector<Case> cases = {
      {"complete", gzipOf(body + trailer), body + trailer, true},
      {"no trailer", gzipOf(body), body, false},
      {"trailer too far from the end", gzipOf(body + trailer + noise(5000)), body + trailer + noise(5000), false},
      {"trailer within the last 4096 bytes", gzipOf(body + trailer + noise(4000)), body + trailer + noise(4000), true},
      {"concatenated members", gzipOf(body) + gzipOf("INSERT INTO t VALUES (1);\n") + gzipOf(trailer),
       body + "INSERT INTO t VALUES (1);\n" + trailer, true},
      {"empty stream", "", "", false},
      {"tool wrote nothing", gzipOf(""), "", false},
  };
  for (const auto& c : cases) {
    const std::string path = dir / "shop.sql.part";
    ASSERT_TRUE(writeFileAtomic(path, "left over from before", 0600));
    ChunkReader in(c.stream, 1000);
    WriteDumpResult r = writeDump(path, in);
    ASSERT_TRUE(r.result) << c.name << ": " << r.result.error().text();
    EXPECT_EQ(r.complete, c.complete) << c.name;
    EXPECT_EQ(r.bytes, static_cast<int64_t>(c.want.size())) << c.name;
    EXPECT_TRUE(*readFile(path) == c.want) << c.name;
  }
}

TEST_F(LangEn, WriteDumpReportsBrokenStreams) {
  TempDir dir;
  const std::string sql = noise(200'000) + "\n-- Dump completed\n";
  const std::string gz = gzipOf(sql);
  struct Case {
    std::string name;
    std::string stream;
    std::optional<Error> readErr;
    std::string path;
    std::string textHas;
  };
  const std::vector<Case> cases = {
      {"missing trailer", gz.substr(0, gz.size() - 8), std::nullopt, dir / "a.part", "truncated gzip input"},
      {"half a trailer", gz.substr(0, gz.size() - 3), std::nullopt, dir / "a.part", "truncated gzip input"},
      {"cut in the middle", gz.substr(0, gz.size() / 2), std::nullopt, dir / "a.part", "truncated gzip input"},
      {"cut after the header", gz.substr(0, 10), std::nullopt, dir / "a.part", "truncated gzip input"},
      {"not gzip", sql, std::nullopt, dir / "a.part", "not gzip"},
      {"connection lost", gz.substr(0, gz.size() / 2), Error("connection reset"), dir / "a.part", "connection reset"},
      {"disk full", gz, std::nullopt, "/dev/full", "no space left"},
  };
  for (const auto& c : cases) {
    ChunkReader in(c.stream, 4096, c.readErr);
    WriteDumpResult r = writeDump(c.path, in);
    ASSERT_FALSE(r.result) << c.name;
    const DumpCheckError* dc = as<DumpCheckError>(r.result.error());
    ASSERT_NE(dc, nullptr) << c.name;
    EXPECT_EQ(keyOf(dc->err), "run.dumpBroken") << c.name;
    EXPECT_EQ(r.result.error().text(), dc->err.text()) << c.name;
    EXPECT_TRUE(r.result.error().text().starts_with("the dump is corrupted: ")) << c.name;
    EXPECT_NE(unicode::toLower(r.result.error().text()).find(c.textHas), std::string::npos)
        << c.name << ": " << r.result.error().text();
    EXPECT_FALSE(r.complete) << c.name;
    EXPECT_LT(r.bytes, static_cast<int64_t>(sql.size())) << c.name;
  }

  // A bad member after a whole one still spoils the stream.
  ChunkReader spoilt(gz + gz.substr(0, 10) + std::string(64, 'x'), 4096);
  WriteDumpResult r = writeDump(dir / "b.part", spoilt);
  ASSERT_FALSE(r.result);
  EXPECT_EQ(keyOf(as<DumpCheckError>(r.result.error())->err), "run.dumpBroken");

  // A file that cannot be created is a local failure, told as it is.
  ChunkReader whole(gz, 4096);
  r = writeDump(dir / "missing/a.part", whole);
  ASSERT_FALSE(r.result);
  ASSERT_NE(as<DumpCheckError>(r.result.error()), nullptr);
  EXPECT_EQ(r.result.error().text(), "open " + dir / "missing/a.part" + ": No such file or directory");
}

}  // namespace
}  // namespace qv::backup
