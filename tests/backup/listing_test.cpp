// Listing, local names, exclusions, the local scan and manifest.tsv.
#include "backup/listing.h"

#include <filesystem>
#include <map>
#include <unordered_map>

#include <gtest/gtest.h>

#include "backup/backup.h"
#include "backup/logfile.h"
#include "backup/runner.h"
#include "backup/transfer.h"
#include "core/file.h"
#include "i18n/catalog.h"
#include "support/catalog.h"
#include "support/temp_dir.h"

namespace qv::backup {
namespace {

using qv::testing::TempDir;

class StringReader final : public sshx::OutputReader {
 public:
  explicit StringReader(std::string s, size_t chunk = 7) : s_(std::move(s)), chunk_(chunk) {}
  Result<size_t> read(char* buf, size_t n) override {
    const size_t k = std::min({n, chunk_, s_.size() - pos_});
    std::copy_n(s_.data() + pos_, k, buf);
    pos_ += k;
    return k;
  }

 private:
  std::string s_;
  size_t chunk_;
  size_t pos_ = 0;
};

std::string record(const std::string& type, const std::string& size, const std::string& mtime, const std::string& mode,
                   const std::string& link, const std::string& path) {
  std::string r;
  for (const auto& f : {type, size, mtime, mode, link, path}) {
    r += f;
    r += '\0';
  }
  return r;
}

TEST(Listing, ParsesRecordsAcrossReadBoundaries) {
  std::string data = record("d", "4096", "1700000000.5", "755", "", "dir") +
                     record("f", "12", "1700000001.123456789", "644", "", "dir/a b\tc\nd.txt") +
                     record("f", "x", "y", "644", "", "bad numbers") + record("", "1", "1", "644", "", "no type") +
                     record("f", "1", "1", "644", "", "") + record("l", "7", "1700000002", "777", "../target", "link");
  data += "f";  // a final group cut short is dropped
  std::vector<Entry> got;
  StringReader in(data);
  ASSERT_TRUE(parseList(in, [&](Entry&& e) { got.push_back(std::move(e)); }));
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].Type, 'd');
  EXPECT_EQ(got[0].MTime, 1700000000);
  EXPECT_EQ(got[1].Path, "dir/a b\tc\nd.txt");
  EXPECT_EQ(got[1].Size, 12);
  EXPECT_EQ(got[2].Size, 0);
  EXPECT_EQ(got[2].MTime, 0);
  EXPECT_EQ(got[3].Link, "../target");

  StringReader huge(std::string(kMaxListToken + 1, 'x'), 65536);
  auto tooLong = parseList(huge, [](Entry&&) {});
  ASSERT_FALSE(tooLong);
  EXPECT_EQ(qv::testing::keyOf(tooLong.error()), "run.listNameTooLong");

  // A listing that goes on past its limit stops there; one at the limit is whole.
  std::string three = record("f", "1", "1", "644", "", "a") + record("f", "1", "1", "644", "", "b") +
                      record("f", "1", "1", "644", "", "c");
  size_t seen = 0;
  StringReader atLimit(three, 7);
  EXPECT_TRUE(parseList(atLimit, [&](Entry&&) { ++seen; }, 3));
  EXPECT_EQ(seen, 3u);
  seen = 0;
  StringReader overLimit(three, 7);
  auto tooMany = parseList(overLimit, [&](Entry&&) { ++seen; }, 2);
  ASSERT_FALSE(tooMany);
  EXPECT_EQ(qv::testing::keyOf(tooMany.error()), "run.listTooLong");
  EXPECT_EQ(seen, 2u);
}

TEST(Listing, UnsafeRemotePaths) {
  for (const char* bad : {"", "/etc/passwd", "../x", "a/../../x", "a//b", "./a", "a/.", "a/"}) {
    EXPECT_FALSE(safeRemotePath(bad)) << bad;
  }
  for (const char* good : {"a", "a/b", "..a", "a..", ".env", "dir/.hidden"}) EXPECT_TRUE(safeRemotePath(good)) << good;
}

TEST(Listing, Exclusions) {
  struct Case {
    std::vector<std::string> lines;
    std::string path;
    bool dir;
    bool excluded;
  };
  for (const Case& c : std::vector<Case>{
           {{"/cache"}, "cache", true, true},
           {{"/cache"}, "cache/x/y.txt", false, true},
           {{"/cache"}, "sub/cache", true, false},
           {{"cache"}, "sub/cache", true, true},
           {{"cache"}, "sub/cache/file", false, true},
           {{"cache/"}, "cache", false, false},
           {{"cache/"}, "cache/file", false, true},
           {{"*.log"}, "a/b/error.log", false, true},
           {{"*.log"}, "a/b/error.log.gz", false, false},
           {{"wp-content/cache"}, "wp-content/cache/x", false, true},
           {{"wp-content/cache"}, "x/wp-content/cache", true, false},
           {{"# cache", "", "  "}, "cache", true, false},
           {{"[abc"}, "[abc", false, false},  // malformed: matches nothing
           {{"file[0-9].txt"}, "file7.txt", false, true},
           {{"file[^0-9].txt"}, "file7.txt", false, false},
           {{"\\*star"}, "*star", false, true},
           {{"?"}, "a/b", false, true},
       }) {
    EXPECT_EQ(Matcher(c.lines).Excluded(c.path, c.dir), c.excluded) << c.lines[0] << " " << c.path;
  }
}

// Local names under both rule sets: a disk that keeps every name byte for byte, and one made for
// Windows that ignores letter case.
TEST(Listing, LocalNamesUnderBothRuleSets) {
  struct Case {
    std::string in;
    std::string windows;
  };
  for (const Case& c : std::vector<Case>{
           // device names, also with an extension and in any case; longer names are not devices
           {"aux.txt", "_aux.txt"}, {"CON", "_CON"}, {"nul.tar.gz", "_nul.tar.gz"}, {"LPT9", "_LPT9"},
           {"com1", "_com1"}, {"com10.txt", "com10.txt"}, {"auxiliary", "auxiliary"},
           // a trailing dot or space
           {"report.", "report._"}, {"x ", "x _"}, {"...", "..._"}, {" lead", " lead"},
           // characters Windows refuses
           {"a:b", "a_b"}, {"q\"<>|?*\\", "q_______"}, {"what?", "what_"},
           // control characters (DEL is allowed)
           {"tab\there", "tab_here"}, {"line\nfeed", "line_feed"}, {"\x01\x1f", "__"}, {"del\x7f", "del\x7f"},
           // bytes that are not UTF-8; valid UTF-8 stays
           {"caf\xe9.txt", "caf_.txt"}, {"\xff\xfe", "__"}, {"\xc3", "_"}, {"\xc0\xaf", "__"},
           {"\xed\xa0\x80", "___"}, {"Мой файл", "Мой файл"}, {"日本\xe6", "日本_"}, {"😀", "😀"},
       }) {
    EXPECT_EQ(safeName(c.in, true), c.windows) << c.in;
    EXPECT_EQ(safeName(c.in, false), c.in) << c.in;
  }

  // Case twins, and a renamed folder whose items follow it.
  const std::vector<std::string> paths = {"index.php", "Index.php", "con",        "con/file",
                                          "Readme.txt", "README.TXT", "readme.txt", "a:b", "a_b"};
  struct Rules {
    bool foldCase, windows;
    std::map<std::string, std::string> changed;  // path → local name, for those that change
    std::vector<std::string> reported;
  };
  for (const Rules& r : std::vector<Rules>{
           {true, true,
            {{"index.php", "index.php~2"}, {"con", "_con"}, {"con/file", "_con/file"}, {"Readme.txt", "Readme.txt~2"},
             {"readme.txt", "readme.txt~3"}, {"a:b", "a_b"}, {"a_b", "a_b~2"}},
            {"Readme.txt", "a:b", "a_b", "con", "index.php", "readme.txt"}},
           {true, false,
            {{"index.php", "index.php~2"}, {"Readme.txt", "Readme.txt~2"}, {"readme.txt", "readme.txt~3"}},
            {"Readme.txt", "index.php", "readme.txt"}},
           {false, false, {}, {}},
       }) {
    SCOPED_TRACE(std::to_string(r.foldCase) + std::to_string(r.windows));
    std::vector<Entry> entries;
    for (const auto& p : paths) {
      Entry e;
      e.Type = p == "con" ? 'd' : 'f';
      e.Path = p;
      entries.push_back(std::move(e));
    }
    auto renamed = assignLocal(entries, r.foldCase, r.windows);
    for (const auto& e : entries) {
      auto it = r.changed.find(e.Path);
      EXPECT_EQ(e.Local, it == r.changed.end() ? e.Path : it->second) << e.Path;
    }
    std::vector<std::string> reported;
    for (const auto& x : renamed) reported.push_back(x.remote);
    EXPECT_EQ(reported, r.reported);  // a folder's items are not reported on their own
  }
}

// The previous run's manifest names the items stored under other names, in its quoted form.
TEST(Listing, RenamedItemsOfAManifest) {
  TempDir dir;
  std::vector<Entry> entries;
  for (auto [path, local] : std::vector<std::pair<std::string, std::string>>{
           {"a:b", "a_b"}, {"a_b", "a_b~2"}, {"tab\there", "tab_here"}, {"plain", "plain"}}) {
    Entry e;
    e.Mode = "644";
    e.Path = path;
    e.Local = local;
    entries.push_back(std::move(e));
  }
  ASSERT_TRUE(writeManifest(dir / "manifest.tsv", entries));
  const auto got = renamedInManifest(dir / "manifest.tsv");
  EXPECT_EQ(got, (std::unordered_map<std::string, std::string>{
                     {"\"a_b\"", "\"a:b\""}, {"\"a_b~2\"", "\"a_b\""}, {"\"tab_here\"", "\"tab\\there\""}}));
  EXPECT_TRUE(renamedInManifest(dir / "missing.tsv").empty());
}

TEST(Listing, ManifestQuotesEveryNameOnOneLine) {
  TempDir dir;
  std::vector<Entry> entries = {
      {.Type = 'f', .Size = 5, .MTime = 1700000000, .Mode = "644", .Link = "", .Path = "b\tc\nd \"q\" \\", .Local = "b_c_d _q_ _"},
      {.Type = 'l', .Size = 7, .MTime = 1, .Mode = "777", .Link = "../t", .Path = "a-link", .Local = "a-link"},
      {.Type = 'd', .Size = 4096, .MTime = 2, .Mode = "755", .Link = "", .Path = "Папка", .Local = "Папка"},
      {.Type = 'f', .Size = 1, .MTime = 3, .Mode = "600", .Link = "", .Path = "bad\xff\x01", .Local = "bad\xff_"},
  };
  ASSERT_TRUE(writeManifest(dir / "manifest.tsv", entries));
  EXPECT_EQ(*readFile(dir / "manifest.tsv"),
            "# type\tmode\tmtime\tsize\tpath\tlink\tlocal (если имя в копии другое)\n"
            "l\t777\t1\t7\t\"a-link\"\t\"../t\"\t\n"
            "f\t644\t1700000000\t5\t\"b\\tc\\nd \\\"q\\\" \\\\\"\t\"\"\t\"b_c_d _q_ _\"\n"
            "f\t600\t3\t1\t\"bad\\xff\\x01\"\t\"\"\t\"bad\\xff_\"\n"
            "d\t755\t2\t4096\t\"Папка\"\t\"\"\t\n");
  EXPECT_FALSE(std::filesystem::exists(dir / "manifest.tsv.tmp"));
}

TEST(Listing, LocalScanDropsLeftoverTemporaryFiles) {
  TempDir dir;
  std::filesystem::create_directories(dir / "files/sub/deeper");
  ASSERT_TRUE(writeFileAtomic(dir / "files/sub/a.txt", "hello", 0644));
  ASSERT_TRUE(writeFileAtomic(dir / "files/.~qvtmp-1a2b3c4d5e6f", "half", 0644));
  std::filesystem::create_symlink("/etc", dir / "files/link");
  auto scan = scanLocal(dir / "files");
  ASSERT_TRUE(scan);
  EXPECT_TRUE(scan->at("sub").dir);
  EXPECT_TRUE(scan->at("sub/deeper").dir);
  EXPECT_EQ(scan->at("sub/a.txt").size, 5);
  EXPECT_FALSE(scan->contains(".~qvtmp-1a2b3c4d5e6f"));
  EXPECT_FALSE(std::filesystem::exists(dir / "files/.~qvtmp-1a2b3c4d5e6f"));
  EXPECT_FALSE(scan->at("link").dir);  // a link is never walked into
  EXPECT_FALSE(scan->contains("link/passwd"));
}

TEST(Listing, WritesNeverFollowALinkInTheCopy) {
  TempDir dir;
  std::filesystem::create_directories(dir / "files");
  std::filesystem::create_directories(dir / "elsewhere");
  std::filesystem::create_symlink(dir / "elsewhere", dir / "files/dir");
  std::filesystem::create_symlink(dir / "elsewhere/target", dir / "files/file-link");
  std::atomic<int64_t> counter = 0;
  bool given = false;
  const ContentReader content = [&](char* buf, size_t n) -> Result<size_t> {
    if (given || n < 2) return size_t{0};
    given = true;
    std::copy_n("hi", 2, buf);
    return size_t{2};
  };
  Entry e{.Type = 'f', .Size = 2, .MTime = 1700000000, .Mode = "644", .Link = "", .Path = "dir/x", .Local = "dir/x"};
  EXPECT_FALSE(writeFile(dir / "files", content, counter, e));
  EXPECT_FALSE(makeLocalDir(dir / "files", "dir/sub"));
  e.Local = "../escape";
  EXPECT_EQ(writeFile(dir / "files", content, counter, e).error().text(), "bad path");
  EXPECT_TRUE(std::filesystem::is_empty(dir / "elsewhere"));
  // A link under the final name is replaced, not followed.
  e.Local = "file-link";
  given = false;
  ASSERT_TRUE(writeFile(dir / "files", content, counter, e));
  EXPECT_FALSE(std::filesystem::is_symlink(dir / "files/file-link"));
  EXPECT_EQ(*readFile(dir / "files/file-link"), "hi");
  EXPECT_FALSE(std::filesystem::exists(dir / "elsewhere/target"));
}

TEST(RemotePaths, QuotingJoiningAndLines) {
  EXPECT_EQ(rpath("/var/www/o'neil"), "'/var/www/o'\\''neil'");
  EXPECT_EQ(rpath("~"), "\"$HOME\"");
  EXPECT_EQ(rpath("~/www/a b"), "\"$HOME\"/'www/a b'");
  EXPECT_EQ(joinRemote("/var/www/site/", "./.env"), "/var/www/site/.env");
  EXPECT_EQ(joinRemote("~/site", "config/.env"), "~/site/config/.env");
  EXPECT_EQ(joinRemote("/var/www", "/etc/app.env"), "/etc/app.env");
  EXPECT_EQ(joinRemote("/var/www", "~/x"), "~/x");
  EXPECT_EQ(firstLines("\n  one \n\n two\nthree\n", 2), (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(listCommand("~/my site"),
            "cd -- \"$HOME\"/'my site' || exit 3\nexec find . -mindepth 1 \\( -type d -o -type f -o -type l \\) "
            "-printf '%y\\0%s\\0%T@\\0%m\\0%l\\0%P\\0'");
}

TEST(Texts, SizesAndDurations) {
  i18n::setLang("en");
  struct Bytes {
    int64_t n;
    const char* text;
  };
  for (const Bytes& b : {Bytes{0, "0 B"}, Bytes{1023, "1023 B"}, Bytes{1024, "1.0 KB"}, Bytes{1536, "1.5 KB"},
                         Bytes{1048576, "1.0 MB"}, Bytes{int64_t{2048} << 40, "2048.0 TB"}}) {
    EXPECT_EQ(FormatBytes(b.n), b.text);
  }
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  EXPECT_EQ(FormatDuration(milliseconds(59500)), "1 min 0 s");
  EXPECT_EQ(FormatDuration(seconds(3599)), "59 min 59 s");
  EXPECT_EQ(FormatDuration(seconds(3661)), "1 h 1 min");
  EXPECT_EQ(FormatDuration(seconds(0)), "0 s");
  EXPECT_EQ(FormatDuration(milliseconds(42400)), "42 s");
  i18n::setLang("ru");
  EXPECT_EQ(FormatBytes(2048), "2.0 КБ");
  EXPECT_EQ(FormatDuration(seconds(7500)), "2 ч 5 мин");
}

TEST(Texts, LogFilesRotateAtOneHundred) {
  TempDir dir;
  std::filesystem::create_directories(dir / "logs");
  for (int i = 0; i < 120; ++i) {
    char name[64];
    std::snprintf(name, sizeof name, "logs/2025-01-01_00-00-%03d.log", i);
    ASSERT_TRUE(writeFileAtomic(dir / name, "x", 0644));
  }
  const Time start = Time::fromLocalCivil({.year = 2025, .month = 3, .day = 4, .hour = 5, .minute = 6, .second = 7});
  auto f = LogFile(dir.path(), start);
  ASSERT_TRUE(f);
  std::fputs("line\n", f->get());
  f->reset();
  size_t count = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir / "logs")) ++count;
  EXPECT_EQ(count, 100u);
  EXPECT_FALSE(std::filesystem::exists(dir / "logs/2025-01-01_00-00-020.log"));
  EXPECT_TRUE(std::filesystem::exists(dir / "logs/2025-01-01_00-00-021.log"));
  EXPECT_EQ(*readFile(dir / "logs/2025-03-04_05-06-07.log"), "line\n");
}

}  // namespace
}  // namespace qv::backup
