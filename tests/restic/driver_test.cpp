// The driver's pure parts: error mapping, output picking, argument lists, the child's
// environment, the carried zip and the version check.
#include <archive.h>
#include <archive_entry.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "core/file.h"
#include "core/random.h"
#include "platform/folders.h"
#include "restic/restic.h"
#include "support/temp_dir.h"

namespace qv::restic {
namespace {

// Gives mapError the error of a child that ended with this code, without starting one; the other
// two outcome fields stay zero and empty.
Error exited(int code) { return exitError(ProcessOutcome{code, 0, {}}); }

TEST(ResticDriver, MapErrorFixedCodesExitErrorsAndOtherErrors) {
  // Codes 10, 11 and 12 decide the error on their own. The stderr text is ignored, whether it is
  // unrelated or empty, and code 12 also gets a fixed message in place of restic's.
  EXPECT_TRUE(is(mapError(exited(10), "anything"), ErrRepoNotExist));
  EXPECT_TRUE(is(mapError(exited(11), ""), ErrLocked));
  const Error wrong = mapError(exited(12), "Fatal: something else entirely");
  EXPECT_TRUE(is(wrong, ErrWrongPassword));
  EXPECT_EQ(wrong.text(), "restic: wrong password");

  // Code 1 has no fixed meaning, so the message comes from stderr: the two lines are joined by a
  // space and "Fatal: " is cut from the second. The ExitError must stay reachable through as<>, so
  // that callers can still read the code.
  const Error cfg = mapError(
      exited(1), "repository: /x\nFatal: unable to open config file: stat /x/config: no such file or directory\n");
  ASSERT_NE(as<ExitError>(cfg), nullptr);
  EXPECT_EQ(as<ExitError>(cfg)->Code, 1);
  EXPECT_EQ(cfg.text(), "repository: /x unable to open config file: stat /x/config: no such file or directory");

  // Blank stderr leaves nothing to quote, so the text falls back to the exit status instead of
  // becoming empty.
  const Error bare = mapError(exited(7), "  \n\n");
  EXPECT_EQ(bare.text(), "exit status 7");
  EXPECT_EQ(as<ExitError>(bare)->Code, 7);

  // An error that is no exit, such as a program that could not start, passes through unchanged
  // even when there is stderr text, and as<ExitError> finds nothing in it.
  const Error start("start /x: no such file");
  EXPECT_EQ(mapError(start, "Fatal: x").text(), "start /x: no such file");
  EXPECT_EQ(as<ExitError>(mapError(start, "")), nullptr);
}

TEST(ResticDriver, LastMeaningfulKeepsTheLastThreeReadableLines) {
  // Four lines go in and the oldest falls out. An error object becomes "item: message", an
  // exit_error gives its message without "Fatal: ", and a line that is not valid JSON is kept as
  // text with its leading spaces removed.
  const std::string four =
      R"({"message_type":"error","error":{"message":"first"},"item":""})" "\n"
      R"({"message_type":"error","error":{"message":"permission denied"},"item":"/w/files/a"})" "\n"
      R"({"message_type":"exit_error","code":1,"message":"Fatal: from message"})" "\n"
      "  {not json\n";
  EXPECT_EQ(lastMeaningful(four), "/w/files/a: permission denied from message {not json");
  // A line holding nothing but the prefix comes out as "Fatal:" rather than as an empty piece,
  // while the blank line before it adds nothing.
  EXPECT_EQ(lastMeaningful("Fatal: x\n\nFatal: \n"), "x Fatal:");
  // Valid JSON without a message is kept whole, so the reader still sees something.
  EXPECT_EQ(lastMeaningful(R"({"message_type":"error"})"), R"({"message_type":"error"})");
  EXPECT_EQ(lastMeaningful(""), "");
}

TEST(ResticDriver, AFailedProxySpeaksForItselfWithoutResticsPrefix) {
  // The program path here contains ": " itself, so cutting after the first colon would leave part
  // of the path in the message. The text has to start at "Quorvel: ".
  const std::string stderrText =
      "subprocess /opt/my: app/quorvel: Quorvel: the server's key has changed\n"
      "Fatal: unable to open repository at sftp:abc:/x: unable to start the sftp session, error: "
      "error receiving version packet from server: server unexpectedly closed connection: unexpected EOF\n";
  EXPECT_EQ(proxyLine(stderrText), "Quorvel: the server's key has changed");
  // The proxy's line wins over the "Fatal:" line that follows it, which only tells of the broken
  // connection and not of the cause.
  EXPECT_EQ(mapError(exited(1), stderrText).text(),
            "Quorvel: the server's key has changed");
  // Another program's subprocess lines and restic's own lines are not taken for ours.
  EXPECT_EQ(proxyLine("subprocess ssh: Connection refused\nFatal: x\n"), "");
  // Our name alone is not enough: the line must also carry the "subprocess" prefix.
  EXPECT_EQ(proxyLine("Fatal: Quorvel: x\n"), "");
}

TEST(ResticDriver, LastJSONTakesTheLastLineUnlessAnArray) {
  EXPECT_EQ(lastJSON("warning: x\n{\"a\":1}\n"), "{\"a\":1}");
  // Output that starts with a bracket once trimmed is taken whole, because an array may span lines
  // and its last line alone would not parse.
  EXPECT_EQ(lastJSON("  [1,\n2]\n"), "[1,\n2]");
  EXPECT_EQ(lastJSON(" {\"b\":2} "), "{\"b\":2}");
  // Sums the lengths of the "remove" lists over all groups: 2 + 3 = 5. A group without the list,
  // or with null in its place, adds 0, and text that is not JSON counts as 0 instead of failing.
  EXPECT_EQ(countRemoved("note\n[{\"remove\":[1,2]},{\"keep\":[]},{\"remove\":[3,4,5]}]"), 5);
  EXPECT_EQ(countRemoved("[{\"remove\":[1,2]},\n{\"remove\":null}]"), 2);
  EXPECT_EQ(countRemoved("not json"), 0);
}

TEST(ResticDriver, EnvironmentDropsInheritedResticAndAwsAndPutsOursLast) {
  Repo r;
  r.Bin = "/bin/restic", r.Path = "/a", r.Password = "pw", r.CacheDir = "/c";
  r.Env = {"AWS_ACCESS_KEY_ID=k"};
  r.Options = {"s3.region=x"};
  auto src = std::make_shared<Repo>();
  src->Path = "/src", src->Password = "spw";
  r.from = src;
  // The filter works on the inherited variables only, so AWS_ACCESS_KEY_ID from r.Env survives
  // while the inherited AWS secret goes. An inherited RESTIC_PASSWORD_FILE or
  // RESTIC_PASSWORD_COMMAND would otherwise name a second source for the password. The source
  // repository travels in the RESTIC_FROM_ variables.
  auto env = r.environment({"HOME=/h", "RESTIC_PASSWORD_FILE=/evil", "RESTIC_PASSWORD_COMMAND=cat",
                            "RESTIC_REPOSITORY=/other", "AWS_SECRET_ACCESS_KEY=old", "PATH=/bin"});
  EXPECT_EQ(env, (std::vector<std::string>{
                     "HOME=/h", "PATH=/bin", "RESTIC_REPOSITORY=/a", "RESTIC_PASSWORD=pw",
                     "RESTIC_PROGRESS_FPS=4", "AWS_ACCESS_KEY_ID=k", "RESTIC_FROM_REPOSITORY=/src",
                     "RESTIC_FROM_PASSWORD=spw", "RESTIC_CACHE_DIR=/c"}));
  // Options stand before the subcommand, each behind its own -o.
  EXPECT_EQ(r.commandLine({"check"}),
            (std::vector<std::string>{"/bin/restic", "-o", "s3.region=x", "check"}));
}

TEST(ResticDriver, ArgumentLists) {
  using V = std::vector<std::string>;
  // The "--" ends the options, so a folder whose name starts with a dash is still read as a path.
  EXPECT_EQ(backupArgs({"files", "db"}, {"qv:p1"}),
            (V{"backup", "--json", "--host", "quorvel", "--tag", "qv:p1", "--", "files", "db"}));
  // A policy that keeps nothing yields no argument list at all, so no forget command can be built
  // without a keep rule. In a partly filled policy the zero fields leave out their flags.
  EXPECT_FALSE(forgetArgs("qv:p", {}).has_value());
  EXPECT_EQ(*forgetArgs("qv:p", {.Daily = 7}),
            (V{"forget", "--json", "--host", "quorvel", "--tag", "qv:p", "--group-by", "host,tags",
               "--keep-daily", "7"}));
  EXPECT_EQ(*forgetArgs("t", {3, 7, 4, 12}),
            (V{"forget", "--json", "--host", "quorvel", "--tag", "t", "--group-by", "host,tags",
               "--keep-last", "3", "--keep-daily", "7", "--keep-weekly", "4", "--keep-monthly", "12"}));
  // Zero means a check without reading data: the subset option is left out, not passed as "0%".
  EXPECT_EQ(checkArgs(0), V{"check"});
  EXPECT_EQ(checkArgs(5), (V{"check", "--read-data-subset", "5%"}));
  EXPECT_EQ(snapshotsArgs(""), (V{"snapshots", "--json", "--no-lock"}));
  EXPECT_EQ(snapshotsArgs("qv:a"), (V{"snapshots", "--json", "--no-lock", "--tag", "qv:a"}));

  // A folder is selected as "id:path". A file is selected through its parent folder plus an
  // include of its name, so it lands directly in the target without its parent folders. The
  // include is a pattern, so brackets, stars, question marks and backslashes in the name are
  // escaped; otherwise "a[1]*?.txt" could match other files. Both "/" and an empty path select the
  // whole snapshot, whatever the folder flag says.
  struct Case {
    std::string path;
    bool folder;
    V selection;
  } cases[] = {
      {"/", false, {"abc"}},
      {"", true, {"abc"}},
      {"/db", true, {"abc:/db"}},
      {"/files/index.php", false, {"abc:/files", "--include", "/index.php"}},
      {"/manifest.tsv", false, {"abc:/", "--include", "/manifest.tsv"}},
      {"/files/a[1]*?.txt", false, {"abc:/files", "--include", "/a\\[1\\]\\*\\?.txt"}},
      {"/files/back\\slash", false, {"abc:/files", "--include", "/back\\\\slash"}},
  };
  for (const auto& c : cases) {
    V want{"restore", "--json", "--target", "/t"};
    want.insert(want.end(), c.selection.begin(), c.selection.end());
    EXPECT_EQ(restoreArgs("abc", c.path, c.folder, "/t"), want) << c.path;
  }
}

TEST(ResticDriver, ExistsAndLocalWithoutRunningRestic) {
  testing::TempDir tmp;
  Repo r;
  r.Bin = "/nonexistent";
  // Exists() is false for a remote path although restic, which cannot be started here, was never
  // asked. For such a repository false therefore does not mean that it is absent.
  for (const char* remote : {"s3:host/bucket/x", "sftp:srv:/x"}) {
    r.Path = remote;
    EXPECT_FALSE(r.Local());
    EXPECT_FALSE(r.Exists());
  }
  r.Path = tmp.path();
  EXPECT_TRUE(r.Local());
  EXPECT_FALSE(r.Exists());
  // The file named "config" is what makes a local folder count as a repository; the same folder
  // without it did not.
  ASSERT_TRUE(writeFileAtomic(tmp / "config", "x", 0600));
  EXPECT_TRUE(r.Exists());
}

// Snapshot IDs and paths come from the page; anything restic could read as an option, or a path
// that leaves its folder, never reaches a restic command line.
TEST(ResticDriver, PageValuesAreCheckedBeforeResticRuns) {
  // Each value goes through both validators. An ID is 8 to 64 hex digits in either case, so words
  // like "latest" and the "id:path" form fail. A path is absolute, without empty, "." or ".."
  // parts and without a trailing slash, except for "/" itself; "/files/-rf" passes because the
  // leading slash keeps it from looking like an option. The last row gives its length, 10, to keep
  // the zero byte: a plain literal would end at "/files/a" and be valid.
  struct Case {
    std::string value;
    bool id, path;
  };
  const Case cases[] = {
      {"0123abcd", true, false},
      {std::string(64, 'f'), true, false},
      {"ABCDEF0123", true, false},
      {"0123abc", false, false},               // 7 digits
      {std::string(65, 'a'), false, false},
      {"latest", false, false},
      {"-o=sftp.command=sh", false, false},
      {"0123abcd:/files", false, false},
      {"/", false, true},
      {"/files", false, true},
      {"/files/a*.php", false, true},
      {"/files/-rf", false, true},
      {"/files/\xd0\xef\xbf\xbd", false, true},
      {"", false, false},
      {"files", false, false},
      {"-rf", false, false},
      {"//files", false, false},
      {"/files/", false, false},
      {"/files/./x", false, false},
      {"/files/../../etc", false, false},
      {"/..", false, false},
      {"/files/.", false, false},
      {std::string("/files/a\0b", 10), false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(validSnapshotID(c.value), c.id) << c.value;
    EXPECT_EQ(validSnapshotPath(c.value), c.path) << c.value;
  }

  // The operations refuse them without starting the program.
  testing::TempDir tmp;
  const std::string marker = tmp / "ran";
  ASSERT_TRUE(writeFileAtomic(tmp / "restic", "#!/bin/sh\ntouch '" + marker + "'\n", 0755));
  Repo r;
  r.Bin = tmp / "restic";
  r.Path = tmp / "repo";
  r.Password = "pw";
  const Context bg = Context::background();
  EXPECT_TRUE(is(r.Ls(bg, "--help", "/").error(), ErrBadSnapshotID));
  EXPECT_TRUE(is(r.Ls(bg, "0123abcd", "-rf").error(), ErrBadSnapshotPath));
  EXPECT_TRUE(is(r.Ls(bg, "0123abcd", "").error(), ErrBadSnapshotPath));
  EXPECT_TRUE(is(r.Restore(bg, "-x", "", true, {}, tmp / "t").error(), ErrBadSnapshotID));
  EXPECT_TRUE(is(r.Restore(bg, "0123abcd", "/files/../..", true, {}, tmp / "t").error(), ErrBadSnapshotPath));
  EXPECT_FALSE(std::filesystem::exists(marker));
  // The refusal also comes before the target folder is created.
  EXPECT_FALSE(std::filesystem::exists(tmp / "t"));
  // A valid value does reach the program (here a script that only leaves its marker).
  (void)r.Ls(bg, "0123abcd", "/");
  // Without this check, a script that could not run at all would make the missing marker above
  // prove nothing.
  EXPECT_TRUE(std::filesystem::exists(marker));
}

TEST(ResticDriver, VersionCheck) {
  // The version is the second word of the output, and a suffix such as "-dev" stays in the result.
  EXPECT_EQ(checkVersionText("restic 0.19.1 compiled with go1.24 on linux/amd64\n").value_or(""), "0.19.1");
  EXPECT_EQ(checkVersionText("restic 0.17.1 compiled with go1.22 on linux/amd64").value_or(""), "0.17.1");
  EXPECT_EQ(checkVersionText("restic 1.0.0\n").value_or(""), "1.0.0");
  EXPECT_EQ(checkVersionText("restic 0.18.0-dev (compiled manually)").value_or(""), "0.18.0-dev");
  // The oldest accepted version is 0.17.1, and the error must name both the version found and the
  // one needed.
  auto old = checkVersionText("restic 0.16.4 compiled with go1.21 on linux/amd64");
  ASSERT_FALSE(old);
  EXPECT_NE(old.error().text().find("0.16.4"), std::string::npos) << old.error().text();
  EXPECT_NE(old.error().text().find("0.17.1"), std::string::npos) << old.error().text();
  // Parts compare as numbers: as text, "0.9.6" would sort after "0.17.1" and be let through.
  EXPECT_FALSE(checkVersionText("restic 0.9.6 compiled"));
  EXPECT_FALSE(checkVersionText("something else"));
}

// run() against a stand-in program: what reaches the child, and how its endings come back.
TEST(ResticDriver, RunCollectsOutputMapsFailuresAndRefusesOverlongLines) {
  testing::TempDir tmp;
  const std::string fake = tmp / "restic";
  // The script picks its behaviour from $1, which is the subcommand only because this Repo has no
  // Options; an option would put "-o" there.
  ASSERT_TRUE(writeFileAtomic(fake,
                              "#!/bin/sh\n"
                              "case \"$1\" in\n"
                              "  echo) printf 'a\\r\\nb\\n'; echo \"pw=$RESTIC_PASSWORD\" ;;\n"
                              "  wrong) echo 'Fatal: wrong password or no key found' >&2; exit 12 ;;\n"
                              "  fatal) echo 'Fatal: unable to open config file' >&2; exit 1 ;;\n"
                              "  long) head -c 17000000 /dev/zero | tr '\\0' x; echo ;;\n"
                              "esac\n",
                              0755));
  Repo r;
  r.Bin = fake;
  r.Path = tmp / "repo";
  r.Password = "s3cret";
  const Context bg = Context::background();

  auto out = r.run(bg, {}, {}, {"echo"});
  ASSERT_TRUE(out) << out.error().text();
  // The carriage return is dropped from the line ending, and the password arrives through the
  // environment, not as an argument.
  EXPECT_EQ(*out, "a\nb\npw=s3cret\n");
  std::vector<std::string> lines;
  // With a callback, lines arrive one by one without their endings. They are copied into strings
  // because a view does not own its bytes.
  ASSERT_TRUE(r.run(bg, {}, [&](std::string_view l) { lines.emplace_back(l); }, {"echo"}));
  EXPECT_EQ(lines, (std::vector<std::string>{"a", "b", "pw=s3cret"}));

  EXPECT_TRUE(is(r.run(bg, {}, {}, {"wrong"}).error(), ErrWrongPassword));
  auto fatal = r.run(bg, {}, {}, {"fatal"});
  ASSERT_FALSE(fatal);
  EXPECT_EQ(fatal.error().text(), "unable to open config file");
  ASSERT_NE(as<ExitError>(fatal.error()), nullptr);
  EXPECT_EQ(as<ExitError>(fatal.error())->Code, 1);

  // The script writes 17,000,000 characters before its first line break. Handing lines to a
  // callback does not lift the limit on a single line.
  auto longLine = r.run(bg, {}, [](std::string_view) {}, {"long"});
  ASSERT_FALSE(longLine);
  EXPECT_TRUE(is(longLine.error(), ErrLineTooLong));
}

// ---- the carried zip ----

std::string makeZip(const std::vector<std::pair<std::string, std::string>>& entries) {
  // The archive is written into a fixed buffer of 1 MiB, so the entries and the zip's own records
  // must fit in it together.
  std::string buf(1 << 20, '\0');
  size_t used = 0;
  archive* a = archive_write_new();
  archive_write_set_format_zip(a);
  archive_write_open_memory(a, buf.data(), buf.size(), &used);
  for (const auto& [name, data] : entries) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, name.c_str());
    archive_entry_set_size(e, static_cast<la_int64_t>(data.size()));
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_perm(e, 0644);
    archive_write_header(a, e);
    archive_write_data(a, data.data(), data.size());
    archive_entry_free(e);
  }
  archive_write_close(a);
  archive_write_free(a);
  // Cut to size only after the close, which writes the zip's central directory; "used" is not
  // final before that.
  buf.resize(used);
  return buf;
}

// SHA-256 as hex text, the form in which Carried holds its digest. EVP_Digest sets n to 32, so
// only that part of the larger buffer is read, giving 64 digits.
std::string digest(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr);
  return hexLower(std::string_view(reinterpret_cast<const char*>(md), n));
}

TEST(ResticBinary, CarriedZipIsExtractedOnceWhenTheDigestMatches) {
  testing::TempDir data;
  // The program is not the first entry and its extension is in capitals, so the search must skip
  // the readme and ignore case. The extracted file gets its own fixed name, not the entry's.
  const std::string zip = makeZip({{"README.md", "readme"}, {"restic_0.19.1_windows_amd64.EXE", "program bytes"}});
  const Carried c{zip, "restic_0.19.1_windows_amd64.zip", digest(zip)};
  const std::string target = data / "bin/restic-0.19.1.exe";

  // A zero-size leftover of a crash is replaced.
  ASSERT_TRUE(makeDirs(data / "bin", 0700));
  ASSERT_TRUE(writeFileAtomic(target, "", 0755));
  auto p = EnsureBinary(data.path(), c);
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_EQ(*p, target);
  EXPECT_EQ(*readFile(target), "program bytes");
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_FALSE(std::filesystem::exists(target + ".tmp"));

  // A non-empty file is used as it is, without checking the zip again.
  ASSERT_TRUE(writeFileAtomic(target, "already there", 0755));
  // This digest does not belong to the zip, so the call can succeed only by returning early for
  // the file already in place.
  const Carried tampered{zip, c.Name, std::string(64, '0')};
  ASSERT_TRUE(EnsureBinary(data.path(), tampered));
  EXPECT_EQ(*readFile(target), "already there");
}

TEST(ResticBinary, DigestMismatchAndMissingProgramWriteNothing) {
  testing::TempDir data;
  const std::string zip = makeZip({{"restic.exe", "x"}});
  // A well-formed digest, but of other bytes: one character is added before hashing.
  auto bad = EnsureBinary(data.path(), Carried{zip, "r.zip", digest(zip + "!")});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "embedded restic archive checksum mismatch");

  // Neither name ends in ".exe": one has no extension and the other merely contains the letters.
  // The digest matches, so this reaches the search for the program, and the error names the
  // archive by its Name.
  const std::string noExe = makeZip({{"restic", "x"}, {"exe.txt", "y"}});
  auto none = EnsureBinary(data.path(), Carried{noExe, "restic_0.19.1_windows_amd64.zip", digest(noExe)});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "restic.exe not found in restic_0.19.1_windows_amd64.zip");
  EXPECT_FALSE(std::filesystem::exists(data / "bin/restic-0.19.1.exe"));
}

TEST(ResticBinary, WithoutACarriedZipResticComesFromPath) {
  testing::TempDir data;
  auto p = EnsureBinary(data.path(), std::nullopt);
  ASSERT_TRUE(p) << p.error().text();
  // Needs a restic on the PATH of the machine that runs the tests.
  EXPECT_TRUE(p->ends_with("/restic"));

  const char* old = std::getenv("PATH");
  // Copied into a string because setenv may invalidate the pointer that getenv returned.
  const std::string saved = old ? old : "";
  ::setenv("PATH", data.path().c_str(), 1);
  auto missing = EnsureBinary(data.path(), std::nullopt);
  ::setenv("PATH", saved.c_str(), 1);
  // PATH belongs to the whole process, so it is put back before this assertion, which leaves the
  // test when it fails and would otherwise pass the changed value on to later tests.
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "restic is not bundled for " + platform::osArch() +
                                        " and not found in PATH");
}

// An installed package's own restic lies beside the program and wins over PATH, but only as an
// executable regular file.
TEST(ResticBinary, ThePackagesOwnResticComesBeforePath) {
  // The program's name and its folder are replaced by "lib/quorvel/restic", so any prefix works:
  // /opt/q/bin/quorvel gives /opt/q/lib. Directly under the root there is no folder to drop, and
  // an empty path stays empty.
  EXPECT_EQ(packagedPath("/usr/bin/quorvel"), "/usr/lib/quorvel/restic");
  EXPECT_EQ(packagedPath("/opt/q/bin/quorvel"), "/opt/q/lib/quorvel/restic");
  EXPECT_EQ(packagedPath("/quorvel"), "/lib/quorvel/restic");
  EXPECT_EQ(packagedPath(""), "");

  testing::TempDir dir;
  // The fallback expected below. It must not be empty, or falling back could not be told from
  // finding nothing.
  const std::string onPath = lookPath("restic");
  ASSERT_FALSE(onPath.empty());
  const std::string own = dir / "restic";
  ASSERT_TRUE(writeFileAtomic(own, "#!/bin/sh\n", 0755));
  EXPECT_EQ(findInstalled(own), own);
  ASSERT_EQ(::chmod(own.c_str(), 0644), 0);
  EXPECT_EQ(findInstalled(own), onPath) << "not executable";
  std::filesystem::remove(own);
  // A folder normally has its execute bits set, so a test of permissions alone would accept it;
  // the regular-file check is what turns it away.
  std::filesystem::create_directory(own);
  EXPECT_EQ(findInstalled(own), onPath) << "a folder";
  EXPECT_EQ(findInstalled(dir / "none"), onPath);
  EXPECT_EQ(findInstalled(""), onPath);
}

// The program path survives restic's splitting of sftp.command (which honours quotes but
// unescapes nothing) and its CSV reading of -o values; what no quoting carries is refused.
TEST(ResticDriver, SftpCommandOption) {
  // Two layers of quoting are at work. The program path goes in single quotes, or in double quotes
  // if it contains a single one; then the whole value is wrapped in double quotes for the CSV
  // reader, with each inner one doubled. So /home/it's/q becomes "/home/it's/q" and then
  // ""/home/it's/q"". A path with both kinds of quote fits neither form. Control characters, a
  // trailing backslash and an empty path are refused, as is an ID that is empty or contains a
  // space, semicolon or quote.
  struct Case {
    std::string self, id, want;  // want empty: refused
  };
  const std::vector<Case> cases = {
      {"/usr/bin/quorvel", "abc", R"("sftp.command='/usr/bin/quorvel' sftp-proxy abc")"},
      {"/opt/my apps/q", "a-b_9", R"("sftp.command='/opt/my apps/q' sftp-proxy a-b_9")"},
      {R"(/o,p/a"b\c/q)", "abc", R"("sftp.command='/o,p/a""b\c/q' sftp-proxy abc")"},
      {"/home/it's/q", "abc", R"("sftp.command=""/home/it's/q"" sftp-proxy abc")"},
      {R"(C:\Apps\Q\q.exe)", "abc", R"("sftp.command='C:\Apps\Q\q.exe' sftp-proxy abc")"},
      {R"(/a'b"c/q)", "abc", ""},
      {"/a\nb/q", "abc", ""},
      {"/a\tb/q", "abc", ""},
      {"/a\x7f/q", "abc", ""},
      {"/a/q\\", "abc", ""},
      {"", "abc", ""},
      {"/q", "", ""},
      {"/q", "a b", ""},
      {"/q", "a;rm", ""},
      {"/q", "a'b", ""},
  };
  for (const auto& c : cases) {
    auto got = SftpCommandOption(c.self, c.id);
    if (c.want.empty()) {
      // The streamed text is evaluated only when the expectation fails, that is, when got holds a
      // value, so *got is not read from an error.
      EXPECT_FALSE(got) << c.self << " " << c.id << " gave " << *got;
    } else {
      ASSERT_TRUE(got) << c.self << ": " << got.error().text();
      EXPECT_EQ(*got, c.want);
    }
  }
  // The error must quote the refused path as it is, line break and quotes included.
  auto refused = SftpCommandOption("/a\nb'\"", "abc");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().text().find("/a\nb'\""), std::string::npos);
}

}  // namespace
}  // namespace qv::restic
