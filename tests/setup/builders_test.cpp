// The setup's pieces that need no server: the scripts' input, the scripts themselves (parsed
// and partly run by the local shell), the quoting of SQL names and option-file values, the
// password generator, and sudo's refusals.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>

#include <gtest/gtest.h>

#include "core/process.h"
#include "i18n/catalog.h"
#include "setup/setup.h"
#include "support/catalog.h"
#include "support/temp_dir.h"

namespace qv::setup {
namespace {

using qv::testing::keyOf;
using qv::testing::TempDir;

// Builds small projects and options, hands them to the setup's builders and compares the text or
// the error that comes back. `db`, `files` and `opts` make the input; `Stdin` and `UndoStdin` turn
// such values into one text of QV-BEGIN-/QV-END sections, which `sections` splits again so that
// each can be compared alone. Scripts from `ApplyScript`, `UndoScript` and `command` go through
// `sh`, which runs them in the local shell inside a temporary folder. The fixture fixes the
// language, since some tests compare message texts.
constexpr std::string_view kKey = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIKey quorvel";
// Fixed, so that the expected SQL and option files can be spelled out exactly. Its 32 characters
// match the length RandomPassword returns.
constexpr std::string_view kPw = "Np3xQ7kRmW2vTz8aBcDeFgHjK4LmNpQr";

// An empty host with port 0 means the local server through its socket. `db("a")` gives ID "p-a"
// and root "/var/www/a".
Project db(std::string name, std::string host = "", int64_t port = 0) {
  Project p;
  p.ID = "p-" + name;
  p.Name = "site " + name;
  p.Root = "/var/www/" + name;
  // The move comes after the three fields that read `name`; placed earlier, they would be built
  // from a moved-from string.
  p.DBName = std::move(name);
  p.DBHost = std::move(host);
  p.DBPort = port;
  return p;
}

// DBName stays empty, which marks a project without a database: Stdin writes no grant for it.
Project files(std::string name) {
  Project p;
  p.ID = name;
  p.Name = name;
  p.Root = "/srv/" + name;
  return p;
}

// The key line ends in a line feed, as a public key file does; Stdin accepts that one but refuses
// a feed inside the line. SkipCertCheck is not set here, so tests that need it set it on the
// result.
Options opts(std::vector<Project> ps, std::string login = "", std::string pw = "") {
  return Options{.KeyLine = std::string(kKey) + "\n",
                 .Projects = std::move(ps),
                 .MySQLLogin = std::move(login),
                 .MySQLPassword = std::move(pw),
                 .NewPassword = std::string(kPw)};
}

// The sections of an input text, by name.
std::map<std::string, std::string> sections(const std::string& in) {
  std::map<std::string, std::string> out;
  std::string cur;
  bool inside = false;
  size_t start = 0;
  while (start < in.size()) {
    const size_t nl = in.find('\n', start);
    // For a last line without a feed, `nl` is npos and the count is huge; substr stops at the end
    // of the text, so that line is still read whole.
    const std::string line = in.substr(start, nl - start);
    start = nl == std::string::npos ? in.size() : nl + 1;
    if (line.starts_with("QV-BEGIN-")) {
      // 9 is the length of "QV-BEGIN-"; the rest of the line is the section's name.
      cur = line.substr(9);
      // Creates the entry at once, so a section without lines is in the map as an empty string. A
      // name that appears twice collects both bodies.
      out[cur];
      inside = true;
    } else if (line == "QV-END") {
      inside = false;
    } else if (inside) {
      // Puts back the line feed that the split removed, so values compare byte for byte. Lines
      // outside a section, QV-DONE among them, reach no branch and are dropped.
      out[cur] += line + "\n";
    }
  }
  return out;
}

// Runs `script` with the local shell, `input` on its standard input, temporary files under `tmp`.
ProcessOutcome sh(const std::string& script, const std::string& input, const std::string& tmp,
                  std::string* out = nullptr) {
  const std::string inFile = tmp + "/input";
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before the shell opens it.
  std::ofstream(inFile, std::ios::binary) << input;
  auto env = currentEnvironment();
  // mktemp follows TMPDIR, so the scripts' temporary folders land in `tmp`, where a test can see
  // whether one was left behind.
  env.push_back("TMPDIR=" + tmp);
  // `exec <` without a command redirects the shell's own standard input for everything after it.
  // The script starts on a new line, so its first line is not read as part of the redirection. The
  // path is in single quotes and must contain none.
  Command cmd{.Argv = {"/bin/sh", "-c", "exec <'" + inFile + "'\n" + script}, .Env = env, .Dir = tmp};
  auto res = runProcess(Context::background(), cmd, [&](std::string_view line) {
    if (out != nullptr) *out += std::string(line) + "\n";
  }, {});
  // EXPECT and not ASSERT: ASSERT returns without a value, which a function with a result cannot
  // do. If the shell did not start, the test is already marked failed and the caller gets an empty
  // outcome.
  EXPECT_TRUE(res.has_value());
  return res ? *res : ProcessOutcome{};
}

// setLang changes state that outlives the fixture, so TearDown selects "ru" for whatever runs next
// in the same process.
class SetupBuilders : public ::testing::Test {
 protected:
  void SetUp() override { i18n::setLang("en"); }
  void TearDown() override { i18n::setLang("ru"); }
};

TEST_F(SetupBuilders, LocalDatabasesGetOneLocalUserAndExactGrants) {
  auto in = Stdin(opts({db("my_site"), db("shop`x"), db("100%"), files("f")},
                       "dba", R"(a"b\s\n\t)"));
  ASSERT_TRUE(in) << in.error().text();
  ASSERT_TRUE(in->ends_with("QV-END\nQV-DONE\n"));
  auto s = sections(*in);
  // "restrict" makes sshd turn off forwarding and terminals for this key.
  EXPECT_EQ(s["authorized_keys"], "restrict " + std::string(kKey) + "\n");
  const std::string pw(kPw);
  // CREATE ... IF NOT EXISTS leaves the password of an existing user alone, so ALTER sets it when
  // the setup runs again. In a GRANT, `_` and `%` in a database name are wildcards: unescaped,
  // `my_site` would also cover myXsite. A backtick in a name is doubled. The project without a
  // database adds no line.
  EXPECT_EQ(s["sql"],
            "CREATE USER IF NOT EXISTS 'quorvel'@'localhost' IDENTIFIED BY '" + pw + "';\n"
            "ALTER USER 'quorvel'@'localhost' IDENTIFIED BY '" + pw + "';\n"
            "GRANT SELECT, SHOW VIEW, TRIGGER, LOCK TABLES, EVENT ON `my\\_site`.* TO 'quorvel'@'localhost';\n"
            "GRANT SELECT, SHOW VIEW, TRIGGER, LOCK TABLES, EVENT ON `shop``x`.* TO 'quorvel'@'localhost';\n"
            "GRANT SELECT, SHOW VIEW, TRIGGER, LOCK TABLES, EVENT ON `100\\%`.* TO 'quorvel'@'localhost';\n"
            "FLUSH PRIVILEGES;\n");
  // SHOW_ROUTINE is a MySQL privilege, while newer MySQL has no mysql.proc table, so one server
  // may well refuse one of these two. They stand in a section apart from the statements that must
  // succeed.
  EXPECT_EQ(s["sqlopt"],
            "GRANT SHOW_ROUTINE ON *.* TO 'quorvel'@'localhost';\nGRANT SELECT ON mysql.proc TO 'quorvel'@'localhost';\n");
  // Option files end in a line feed of their own before the section's.
  EXPECT_EQ(s["usercnf"], "[client]\nuser=quorvel\npassword=\"" + pw + "\"\n\n");
  // Backslashes and double quotes are escaped, so "\s", "\n", "\t" stay the characters typed.
  EXPECT_EQ(s["admincnf"], "[client]\nuser=\"dba\"\npassword=\"a\\\"b\\\\s\\\\n\\\\t\"\n\n");
}

// The remote server's certificate is checked (by MariaDB's and by MySQL's clients) unless the
// user chose to skip that check.
TEST_F(SetupBuilders, RemoteDatabaseGetsAnyHostUserAndAddressInBothOptionFiles) {
  for (const bool skip : {false, true}) {
    // The hosts differ only in case and count as one server; the address is written as the first
    // project spells it.
    Options o = opts({db("a", "db.example.net", 3307), db("b", "DB.example.net", 3307)}, "admin", "pw");
    o.SkipCertCheck = skip;
    auto in = Stdin(o);
    ASSERT_TRUE(in) << in.error().text();
    auto s = sections(*in);
    EXPECT_NE(s["sql"].find("CREATE USER IF NOT EXISTS 'quorvel'@'%'"), std::string::npos);
    EXPECT_EQ(s["sql"].find("'localhost'"), std::string::npos);
    // "loose-" lets a client that does not know an option warn and go on. That allows one file to
    // carry both MariaDB's option and MySQL's ssl-mode.
    const std::string addr = std::string("host=\"db.example.net\"\nport=3307\n") +
                             (skip ? "loose-skip-ssl-verify-server-cert\n"
                                   : "loose-ssl-verify-server-cert\nloose-ssl-mode=VERIFY_IDENTITY\n");
    EXPECT_TRUE(s["usercnf"].ends_with(addr + "\n")) << skip;
    EXPECT_EQ(s["admincnf"], "[client]\nuser=\"admin\"\npassword=\"pw\"\n" + addr + "\n");
  }
  // The local server through its socket: no address, nothing about certificates.
  Options local = opts({db("a")}, "admin", "pw");
  // Set to show that the flag adds no line when the connection goes through the socket.
  local.SkipCertCheck = true;
  auto in = Stdin(local);
  ASSERT_TRUE(in);
  EXPECT_EQ(sections(*in)["admincnf"], "[client]\nuser=\"admin\"\npassword=\"pw\"\n\n");
}

// The server the administrator's login goes to, as the wizard shows it and sends it back, and
// which hosts count as this server's own.
TEST_F(SetupBuilders, DatabaseTargetAndOwnHosts) {
  EXPECT_EQ(DBTarget("", 0), "");
  // Port 0 stands for MySQL's default, 3306. An IPv6 address gets brackets, or its last group
  // could not be told from the port.
  EXPECT_EQ(DBTarget("db.example.net", 0), "db.example.net:3306");
  EXPECT_EQ(DBTarget("10.0.0.5", 3307), "10.0.0.5:3307");
  EXPECT_EQ(DBTarget("fd00::5", 3306), "[fd00::5]:3306");
  struct Case {
    const char* db;
    const char* server;
    bool own;
  };
  for (const Case& c : {Case{"localhost", "web.example.com", true}, Case{"127.0.0.1", "web.example.com", true},
                        Case{"127.3.4.5", "web.example.com", true}, Case{"::1", "web.example.com", true},
                        Case{"WEB.example.com", "web.example.com", true}, Case{"203.0.113.7", "203.0.113.7", true},
                        Case{"fd00::5", "[fd00::5]", true}, Case{"db.attacker.example", "web.example.com", false},
                        Case{"127.example.com", "web.example.com", false}, Case{"10.0.0.5", "web.example.com", false},
                        Case{"128.0.0.1", "web.example.com", false}, Case{"db.example.com", "", false}}) {
    EXPECT_EQ(OwnHost(c.db, c.server), c.own) << c.db << " on " << c.server;
  }
}

TEST_F(SetupBuilders, NoDatabaseGivesOnlyTheKey) {
  auto in = Stdin(opts({files("x")}, "root", "secret"));
  ASSERT_TRUE(in);
  // A MySQL login was given, yet there is no admincnf section: without a database the password is
  // not sent at all.
  EXPECT_EQ(*in, "QV-BEGIN-authorized_keys\nrestrict " + std::string(kKey) + "\nQV-END\nQV-DONE\n");
}

// Values that come from a site's files or from the user and would otherwise change the input's
// sections, an SQL statement or an option file.
TEST_F(SetupBuilders, RefusesValuesThatWouldSteerTheInput) {
  struct Case {
    const char* what;
    Options o;
    const char* key;
  };
  // Each entry breaks one rule, so the key shows which check refused it. The long host has 254
  // characters, one more than a DNS name may have, and 70000 is above the highest port, 65535. The
  // last one is refused because the local server is reached through its socket, where a port has
  // no effect.
  const std::vector<Case> cases = {
      {"host with line feed", opts({db("a", "h\nQV-BEGIN-../../etc/cron.d/x")}), "setup.badHost"},
      {"host as option", opts({db("a", "-oProxyCommand=x")}), "setup.badHost"},
      {"host with blank", opts({db("a", "db host")}), "setup.badHost"},
      {"host as path", opts({db("a", "/run/mysqld/mysqld.sock")}), "setup.badHost"},
      {"host too long", opts({db("a", std::string(254, 'h'))}), "setup.badHost"},
      {"port out of range", opts({db("a", "db.example.net", 70000)}), "setup.badHost"},
      {"name with line feed", opts({db("a\nQV-DONE")}), "setup.badValue"},
      {"name with backslash", opts({db("a\\_b")}), "setup.badValue"},
      {"admin login with line feed", opts({db("a")}, "root\nx", "pw"), "setup.badValue"},
      {"admin password with line feed", opts({db("a")}, "root", "p\nQV-END"), "setup.badValue"},
      {"admin password with carriage return", opts({db("a")}, "root", "p\r"), "setup.badValue"},
      {"local and remote", opts({db("a"), db("b", "10.0.0.5")}), "setup.mixedDB"},
      {"two remote hosts", opts({db("a", "10.0.0.5"), db("b", "10.0.0.6")}), "setup.mixedDB"},
      {"one host, two ports", opts({db("a", "10.0.0.5", 3306), db("b", "10.0.0.5", 3307)}), "setup.mixedDB"},
      {"local on another port", opts({db("a", "127.0.0.1", 3307)}), "setup.localPort"},
  };
  for (const auto& c : cases) {
    auto in = Stdin(c.o);
    // Must stop here on success, since `error()` may only be read from a failed result.
    ASSERT_FALSE(in) << c.what;
    EXPECT_EQ(keyOf(in.error()), c.key) << c.what;
  }
  Options keyBreak = opts({});
  keyBreak.KeyLine = "ssh-ed25519 AAAA\nQV-BEGIN-sql";
  EXPECT_FALSE(Stdin(keyBreak));
  Options badNew = opts({db("a")});
  // The single quote would end the SQL string and make the rest a statement.
  badNew.NewPassword = "x'; DROP USER root; --";
  EXPECT_FALSE(Stdin(badNew));
}

TEST_F(SetupBuilders, SameServerWrittenDifferentlyIsOneServer) {
  // Loopback names and addresses equal the empty host, port 0 equals 3306, and case is ignored.
  for (auto [a, b] : std::vector<std::pair<Project, Project>>{{db("a", "localhost"), db("b", "127.0.0.1", 3306)},
                                                              {db("a", "::1"), db("b")},
                                                              {db("a", "db.x", 0), db("b", "DB.X", 3306)}}) {
    auto srv = databaseServer({a, b});
    ASSERT_TRUE(srv) << a.DBHost << " " << b.DBHost << ": " << srv.error().text();
  }
  auto mixed = databaseServer({db("a"), db("b", "10.0.0.5", 3307)});
  ASSERT_FALSE(mixed);
  // The project's host is empty, but the message names it "localhost", so the user sees both
  // servers that conflict.
  EXPECT_NE(mixed.error().text().find("localhost"), std::string::npos);
  EXPECT_NE(mixed.error().text().find("10.0.0.5:3307"), std::string::npos);
}

// The host selects the user: an empty one means 'localhost', any other '%', as in the apply SQL.
// Without a login there is no admincnf section, and values with line feeds are refused just as in
// Stdin.
TEST_F(SetupBuilders, UndoDropsOnlyTheUserMadeForThatServer) {
  auto local = UndoStdin("", "", "", 0);
  ASSERT_TRUE(local);
  EXPECT_EQ(*local, "QV-BEGIN-sql\nDROP USER IF EXISTS 'quorvel'@'localhost';\nQV-END\nQV-DONE\n");
  auto remote = UndoStdin("dba", "p\"w", "10.0.0.5", 3307);
  ASSERT_TRUE(remote);
  auto s = sections(*remote);
  EXPECT_EQ(s["sql"], "DROP USER IF EXISTS 'quorvel'@'%';\n");
  EXPECT_EQ(s["admincnf"], "[client]\nuser=\"dba\"\npassword=\"p\\\"w\"\nhost=\"10.0.0.5\"\nport=3307\n"
                           "loose-ssl-verify-server-cert\nloose-ssl-mode=VERIFY_IDENTITY\n\n");
  auto skipped = UndoStdin("dba", "pw", "10.0.0.5", 3307, true);
  ASSERT_TRUE(skipped);
  EXPECT_TRUE(sections(*skipped)["admincnf"].ends_with("port=3307\nloose-skip-ssl-verify-server-cert\n\n"));
  EXPECT_FALSE(UndoStdin("dba", "pw", "x\nQV-BEGIN-sql", 0));
  EXPECT_FALSE(UndoStdin("dba", "p\nw", "", 0));
}

// "." and ".." parts are refused wherever they are: "/var/www/.." names /var, and every site
// under it would get quorvel's ACLs.
TEST_F(SetupBuilders, FoldersMustBeAbsoluteAndNotTheRoot) {
  for (std::string_view bad : {"", "www", "~/www", "~", "/", "//", "/./", "/..", "/var/www\n/etc", "./x", "/var/www/..",
                               "/home/..", "/home/../", "/x/..", "/var/www/.", "/var/./www", "/srv/a/../../etc",
                               "//..//"}) {
    // The bad folder comes second, so a check of the first entry alone would not pass.
    auto s = ApplyScript({"/srv/ok", std::string(bad)});
    ASSERT_FALSE(s) << bad;
    EXPECT_EQ(keyOf(s.error()), "setup.badRoot");
    EXPECT_FALSE(UndoScript({std::string(bad)}, true)) << bad;
    EXPECT_FALSE(validFolder(bad)) << bad;
  }
  // Dots are refused only when they make up a whole part; "..data", "a..b" and "..." are ordinary
  // names.
  for (std::string_view good : {"/var/www", "/var/www/.well-known", "/srv/..data", "/srv/a..b", "/srv/...", "/x"}) {
    EXPECT_TRUE(validFolder(good)) << good;
  }
  auto s = ApplyScript({"/var/www/", "/home//shop/it's"});
  ASSERT_TRUE(s);
  // The trailing and the doubled slash are gone, and the quote is written as '\'': close the
  // string, add an escaped quote, open it again.
  EXPECT_NE(s->find("for R in '/var/www' '/home/shop/it'\\''s'; do"), std::string::npos);
}

// Both scripts parse, and the input loop only ever writes the known sections into its own
// temporary folder: a section name cannot become a path, unknown sections and lines outside
// sections (the sudo password when sudo did not read it) are dropped.
TEST_F(SetupBuilders, InputLoopKeepsOnlyKnownSectionsInsideItsFolder) {
  TempDir dir;
  for (bool mysql : {false, true}) {
    auto apply = ApplyScript({"/srv/a b", "/srv/c"});
    auto undo = UndoScript({"/srv/a b"}, mysql);
    ASSERT_TRUE(apply && undo);
    // `set -n` makes the shell read the commands without running them, so a non-zero code means a
    // syntax error and nothing is changed on this machine.
    EXPECT_EQ(sh("set -n\n" + *apply, "", dir.path()).Code, 0);
    EXPECT_EQ(sh("set -n\n" + *undo, "", dir.path()).Code, 0);
  }
  auto apply = ApplyScript({"/srv/a"});
  ASSERT_TRUE(apply);
  // The prologue alone, then a listing of what it wrote.
  const std::string prologue = apply->substr(0, apply->find("\nif id \"$U\""));
  // The glob lists names in sorted order, hence sql before usercnf, although the input has them
  // the other way round.
  const std::string show = prologue + "\ncd \"$TMP\"; for f in *; do printf '== %s\\n' \"$f\"; cat \"$f\"; done\n";
  const std::string input = "sudo-password\n"
                            "QV-BEGIN-../../escaped\nowned\nQV-END\n"
                            "QV-BEGIN-/tmp/abs\nowned\nQV-END\n"
                            "QV-BEGIN-other\nx\nQV-END\n"
                            "QV-BEGIN-usercnf\n[client]\nuser=quorvel\nQV-END\n"
                            "QV-BEGIN-sql\nSELECT 1;\nQV-END\n"
                            "QV-DONE\n"
                            "QV-BEGIN-admincnf\nlate\nQV-END\n";
  std::string out;
  auto res = sh(show, input, dir.path(), &out);
  EXPECT_EQ(res.Code, 0) << res.StderrHead;
  // The admincnf section is missing because reading stops at QV-DONE.
  EXPECT_EQ(out, "== sql\nSELECT 1;\n== usercnf\n[client]\nuser=quorvel\n");
  EXPECT_FALSE(std::filesystem::exists(dir.path() + "/escaped"));
  // The temporary folder is gone once the script ends.
  for (auto& e : std::filesystem::directory_iterator(dir.path())) {
    // "input" is the file that `sh` wrote; anything else here would be left over from the script.
    EXPECT_EQ(e.path().filename(), "input") << e.path();
  }
}

// The command carries the script unchanged (quotes, dollars, non-ASCII text) to the shell; as
// root it is the shell alone, otherwise sudo reads the password from the first input line.
TEST_F(SetupBuilders, CommandCarriesTheScriptUnchanged) {
  // $HOME is in single quotes inside the script and must stay literal, while the backticks must
  // run exactly once. One expansion too many or too few on the way changes the output.
  const std::string script = "x='it'\\''s $HOME'; echo \"$x\" \"привет\" \"`echo ok`\"\nprintf '%s\\n' \"a\\\\b\"";
  Admin root{.client = nullptr, .login = "root", .password = ""};
  Admin user{.client = nullptr, .login = "admin", .password = "pw"};
  const std::string cmd = command(root, script);
  EXPECT_TRUE(command(user, script).starts_with("env LC_ALL=C sudo -H -S -p '' sh -c \"$(printf %s '"));
  // -S reads the password from standard input, -p '' keeps a prompt out of the output, and
  // LC_ALL=C keeps sudo's messages in the English wording that runError recognises.
  EXPECT_EQ(command(user, script), "env LC_ALL=C sudo -H -S -p '' " + cmd);
  TempDir dir;
  std::string direct, carried;
  sh(script, "", dir.path(), &direct);
  sh(cmd, "", dir.path(), &carried);
  EXPECT_EQ(carried, direct);
  EXPECT_NE(carried.find("it's"), std::string::npos);
  EXPECT_NE(carried.find("привет ok"), std::string::npos);
}

TEST_F(SetupBuilders, SudoRefusalsAreErrSudoOtherFailuresKeepTheirLastLines) {
  const Error exit1("exit status 1");
  for (std::string_view msg : {"Sorry, try again.\nsudo: 1 incorrect password attempt",
                               "admin is not in the sudoers file.",
                               "sudo: a password is required",
                               "Sorry, user admin is not allowed to execute '/bin/sh -c x' as root on host."}) {
    EXPECT_TRUE(is(runError(msg, exit1), ErrSudo)) << msg;
  }
  const Error other = runError("one\ntwo\n three \nfour\n\n", exit1);
  EXPECT_FALSE(is(other, ErrSudo));
  // The last three lines are joined by one blank and not trimmed: "two", " three " and "four" give
  // two blanks on either side of "three". The line feeds at the end do not count as lines.
  EXPECT_EQ(other.text(), "two  three  four");
  // With nothing but blanks to show, the exit error's own text is used.
  EXPECT_EQ(runError("  \n", exit1).text(), "exit status 1");
}

TEST_F(SetupBuilders, PasswordsAreUniformOverTheAlphabet) {
  // 26 + 26 + 10 letters and digits less the five that are easily confused make 57.
  EXPECT_EQ(kPasswordAlphabet.size(), 57u);
  for (char c : std::string_view("lIO01")) EXPECT_EQ(kPasswordAlphabet.find(c), std::string_view::npos) << c;
  // Every byte below 228 (4 × 57) maps to a character, each character exactly four times; the
  // bytes above would favour the first 28 characters and are skipped.
  std::string all;
  for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
  const std::string mapped = passwordFrom(all, 1000);
  EXPECT_EQ(mapped.size(), 228u);
  for (char c : kPasswordAlphabet) EXPECT_EQ(std::ranges::count(mapped, c), 4) << c;
  // 0xF0 is 240, above the limit of 228, so each byte is skipped. The result is then shorter than
  // asked for, and a caller has to check its length.
  EXPECT_EQ(passwordFrom(std::string(10, '\xF0'), 5), "");

  auto a = RandomPassword();
  auto b = RandomPassword();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 32u);
  EXPECT_NE(*a, *b);
  EXPECT_TRUE(std::ranges::all_of(*a, [](char c) { return kPasswordAlphabet.find(c) != std::string_view::npos; }));
}

TEST_F(SetupBuilders, ExpandAndLastLines) {
  // "." and ".." parts, doubled slashes and a trailing slash are resolved after the home is put
  // in. Another user's "~other" stays as it is; it does not start with "/", so validFolder refuses
  // it.
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"~/www", "/home/shop", "/home/shop/www"},
      {"~", "/home/shop", "/home/shop"},
      {"~/./a//b/../c/", "/home/shop/", "/home/shop/a/c"},
      {"~/www", "", "www"},  // unknown home: relative, refused by validFolder
      {"/var/www", "/home/shop", "/var/www"},
      {"~other/www", "/home/shop", "~other/www"},
  };
  for (const auto& [in, home, want] : cases) EXPECT_EQ(expand(in, home), want) << in;
  EXPECT_FALSE(validFolder(expand("~/www", "")));
  EXPECT_FALSE(validFolder(expand("~", "/")));
  // An empty line inside the text counts: the last two lines are "" and "c", joined by a blank.
  EXPECT_EQ(lastLines("\n a \nb\n\nc\n", 2), " c");
}

TEST_F(SetupBuilders, ScrubberMasksEverySecretLongestFirst) {
  Scrubber s;
  // An empty secret has to be ignored, as it would match at every position.
  s.add("");
  s.add("abc");
  s.add("abcdef");
  // "abcdef" was added last but is replaced first; with "abc" first, "***def" would show the rest
  // of the secret. "abcabc" holds the short one twice and gives two masks.
  EXPECT_EQ(s("near 'abcdef' and abc, abcabc"), "near '***' and ***, ******");
}

TEST_F(SetupBuilders, InspectOutput) {
  Report r;
  // The value is everything after the first "=", so a home folder may contain one. A key that is
  // absent, here the one for an existing user, leaves its field false.
  parseInspect("os=Debian GNU/Linux 12 (bookworm)\nacl=1\nhome=/home/a=b\nmysqladmin=10.11.6-MariaDB\n"
               "mysqlclient=mysql  Ver 15.1\n",
               r);
  EXPECT_EQ(r.OS, "Debian GNU/Linux 12 (bookworm)");
  EXPECT_TRUE(r.ACL);
  EXPECT_FALSE(r.UserExists);
  EXPECT_EQ(r.SiteHome, "/home/a=b");
  EXPECT_TRUE(r.MySQLAdmin);
  EXPECT_EQ(r.MySQLServer, "10.11.6-MariaDB");
  r.Projects = {db("a")};
  // A local database needs no password while the administrator already has access to MySQL. A
  // remote one always needs it, and so does a local one once that access is missing.
  EXPECT_FALSE(r.NeedsMySQLPassword());
  r.Projects.push_back(db("b", "10.0.0.5"));
  EXPECT_TRUE(r.NeedsMySQLPassword());
  r.Projects = {db("a")};
  r.MySQLAdmin = false;
  EXPECT_TRUE(r.NeedsMySQLPassword());
}

}  // namespace
}  // namespace qv::setup
