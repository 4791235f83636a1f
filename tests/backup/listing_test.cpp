// Listing, local names, exclusions, the local scan and manifest.tsv.
#include "backup/listing.h"

#include <algorithm>
#include <filesystem>
#include <map>
#include <unordered_map>

#include <gtest/gtest.h>

#include "backup/backup.h"
#include "backup/logfile.h"
#include "backup/runner.h"
#include "backup/transfer.h"
#include "core/file.h"
#include "core/printf.h"
#include "i18n/catalog.h"
#include "support/catalog.h"
#include "support/temp_dir.h"

namespace qv::backup {
namespace {

using qv::testing::TempDir;

// Feeds hand-built listing bytes, entries and small folder trees to the code that lists a remote
// site, and checks the parsed entries, exclusions, local names, manifest text and the scan of the
// copy. StringReader hands a string over in small pieces, as a remote command's output would
// arrive, and record() builds the groups of fields that parseList turns into entries. Entries then
// go into a Listing, which assignLocal renames and writeManifest writes out. Tests that touch the
// disk work in a TempDir of their own. The interface language is the one setting that outlives a
// test: the size and duration test changes it and ends on Russian.
class StringReader final : public sshx::OutputReader {
 public:
  // The default of 7 bytes is shorter than the records built here, so fields and their separators
  // fall across reads.
  explicit StringReader(std::string s, size_t chunk = 7) : s_(std::move(s)), chunk_(chunk) {}
  // Gives the smallest of the caller's room, the chunk size and what is left, so pos_ never passes
  // the end and the subtraction cannot wrap. A string of 20 bytes with chunk 7 comes as 7, 7, 6
  // and then 0, which is the end of input.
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

// Builds one group in the field order of listCommand's -printf format, with the link target before
// the path. An empty field still adds its terminator, so a group has six fields whatever their
// values.
std::string record(const std::string& type, const std::string& size, const std::string& mtime, const std::string& mode,
                   const std::string& link, const std::string& path) {
  std::string r;
  for (const auto& f : {type, size, mtime, mode, link, path}) {
    r += f;
    // Appended as a character: the string literal "\0" would count as empty and add nothing.
    r += '\0';
  }
  return r;
}

TEST(Listing, ParsesRecordsAcrossReadBoundaries) {
  // Six complete records, of which four become entries. The ones with no type or no path are
  // dropped, while "bad numbers" is kept with size and time 0 and marked doubtful. A fraction of a
  // second is cut off, so 1700000000.5 becomes 1700000000.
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
  EXPECT_TRUE(got[2].Doubtful);
  EXPECT_FALSE(got[1].Doubtful);
  EXPECT_EQ(got[3].Link, "../target");

  // One field a single byte over the limit, with no terminator at all: the parser has to give up
  // on length alone instead of collecting bytes until a separator comes.
  StringReader huge(std::string(kMaxListToken + 1, 'x'), 65536);
  auto tooLong = parseList(huge, [](Entry&&) {});
  ASSERT_FALSE(tooLong);
  EXPECT_EQ(qv::testing::keyOf(tooLong.error()), "run.listNameTooLong");

  // A listing that goes on past its limit stops there; one at the limit is whole.
  std::string three = record("f", "1", "1", "644", "", "a") + record("f", "1", "1", "644", "", "b") +
                      record("f", "1", "1", "644", "", "c");
  size_t seen = 0;
  StringReader atLimit(three, 7);
  EXPECT_TRUE(parseList(atLimit, [&](Entry&&) { ++seen; }, {.maxEntries = 3}));
  EXPECT_EQ(seen, 3u);
  seen = 0;
  StringReader overLimit(three, 7);
  // The error comes at the third entry, after two have already gone to the callback. A caller that
  // gets an error has therefore seen part of the listing and must not take it for the whole.
  auto tooMany = parseList(overLimit, [&](Entry&&) { ++seen; }, {.maxEntries = 2});
  ASSERT_FALSE(tooMany);
  EXPECT_EQ(qv::testing::keyOf(tooMany.error()), "run.listTooLong");
  EXPECT_EQ(seen, 2u);
}

// Sizes, times and modes as the server gives them: one out of range makes the entry doubtful
// (that field 0 or empty), never an overflow or a forged manifest row.
TEST(Listing, DetailsOutOfRangeAreDoubtful) {
  // The type, size, mtime and mode go in as the server's text; the want fields are what the entry
  // must hold afterwards.
  struct Case {
    std::string type, size, mtime, mode;
    bool doubtful;
    int64_t wantSize, wantTime;
    std::string wantMode;
  };
  // Each field is judged on its own, so a bad one leaves the others as given: size "5" with time
  // "-5.5" gives size 5, time 0 and a doubtful entry. The largest size taken is 2^62, and one more
  // gives 0. A sign or an empty text is no number. A mode must be octal digits alone: "648" fails
  // on its 8, "1234567" on its length, and "0o777" on its letter.
  for (const Case& c : std::vector<Case>{
           {"f", "4611686018427387904", "1700000000.25", "644", false, int64_t{1} << 62, 1700000000, "644"},
           {"f", "4611686018427387905", "1", "644", true, 0, 1, "644"},
           {"f", "99999999999999999999", "1", "644", true, 0, 1, "644"},
           {"f", "-1", "1", "644", true, 0, 1, "644"},
           {"f", "+5", "1", "644", true, 0, 1, "644"},
           {"f", "", "1", "644", true, 0, 1, "644"},
           {"f", "5", "-5.5", "644", true, 5, 0, "644"},
           {"f", "5", "253402300799", "4755", false, 5, 253402300799, "4755"},
           {"f", "5", "253402300800", "644", true, 5, 0, "644"},
           {"f", "5", "0", "0", false, 5, 0, "0"},
           {"d", "4096", "1", "64\t4", true, 4096, 1, ""},
           {"d", "4096", "1", "64\n4", true, 4096, 1, ""},
           {"f", "5", "1", "", true, 5, 1, ""},
           {"f", "5", "1", "648", true, 5, 1, ""},
           {"f", "5", "1", "1234567", true, 5, 1, ""},
           {"l", "5", "1", "0o777", true, 5, 1, ""},
       }) {
    std::vector<Entry> got;
    StringReader in(record(c.type, c.size, c.mtime, c.mode, "", "x"));
    ASSERT_TRUE(parseList(in, [&](Entry&& e) { got.push_back(std::move(e)); }));
    ASSERT_EQ(got.size(), 1u);
    const std::string what = c.size + " " + c.mtime + " " + c.mode;
    EXPECT_EQ(got[0].Doubtful, c.doubtful) << what;
    EXPECT_EQ(got[0].Size, c.wantSize) << what;
    EXPECT_EQ(got[0].MTime, c.wantTime) << what;
    EXPECT_EQ(got[0].Mode, c.wantMode) << what;
  }
  // Types the listing command never prints are dropped.
  std::vector<Entry> got;
  // "ff" starts with a valid letter, so it shows that the whole field is compared and not just its
  // first character.
  StringReader in(record("p", "0", "1", "644", "", "fifo") + record("ff", "0", "1", "644", "", "two"));
  ASSERT_TRUE(parseList(in, [&](Entry&& e) { got.push_back(std::move(e)); }));
  EXPECT_TRUE(got.empty());
}

// A path or link target too long for this computer leaves its record out, named by its first
// characters; the listing command's own mark for such a path counts the same; the listing as a
// whole stops at its byte budget.
TEST(Listing, PathsTooLongAndTheByteBudget) {
  // The two bytes of "Я" sit on either side of the kTooLongShown mark, and the 5000 bytes after it
  // push the path over the limit.
  const std::string deep = std::string(kTooLongShown - 1, 'a') + "Я/" + std::string(5000, 'b');
  // Of the five records two become entries: "short" and the last, whose path is exactly
  // kMaxLocalPath bytes long. The "-" record has the shape that listCommand prints for a path it
  // prunes: four empty fields, then the start of the path.
  std::string data = record("f", "1", "1", "644", "", "short") + record("f", "1", "1", "644", "", deep) +
                     record("l", "1", "1", "777", std::string(kMaxLocalPath + 1, 't'), "link") +
                     record("-", "", "", "", "", std::string(kTooLongShown, 'b')) +
                     record("f", "1", "1", "644", "", std::string(kMaxLocalPath, 'c'));
  std::vector<Entry> got;
  std::vector<std::string> tooLong;
  StringReader in(data, 4096);
  ASSERT_TRUE(parseList(in, [&](Entry&& e) { got.push_back(std::move(e)); }, {},
                        [&](std::string_view p) { tooLong.emplace_back(p); }));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].Path, "short");
  EXPECT_EQ(got[1].Path.size(), kMaxLocalPath);
  ASSERT_EQ(tooLong.size(), 3u);
  // Its first 80 bytes would cut the "Я" in two: the name stops before it.
  EXPECT_EQ(tooLong[0], std::string(kTooLongShown - 1, 'a'));
  EXPECT_EQ(tooLong[1], "link");
  EXPECT_EQ(tooLong[2], std::string(kTooLongShown, 'b'));

  // A smaller limit (a long path to the working copy leaves less for the site's own paths).
  got.clear();
  tooLong.clear();
  StringReader again(data, 4096);
  // With 100 bytes allowed, the path of kMaxLocalPath bytes that passed above is left out too, so
  // one entry stays and four are named.
  ASSERT_TRUE(parseList(again, [&](Entry&& e) { got.push_back(std::move(e)); }, {.maxPath = 100},
                        [&](std::string_view p) { tooLong.emplace_back(p); }));
  EXPECT_EQ(got.size(), 1u);
  EXPECT_EQ(tooLong.size(), 4u);

  StringReader big(data, 4096);
  // A path that is too long costs only its own record, but running out of the byte budget fails
  // the whole call. The budget counts as spent only when passed: one equal to the data's size, as
  // below, still reads everything.
  auto stopped = parseList(big, [](Entry&&) {}, {.maxBytes = 8192});
  ASSERT_FALSE(stopped);
  EXPECT_EQ(qv::testing::keyOf(stopped.error()), "run.listTooBig");
  StringReader whole(data, 4096);
  EXPECT_TRUE(parseList(whole, [](Entry&&) {}, {.maxBytes = data.size()}));
}

// A path must be relative, and none of its parts may be empty, "." or "..". That is why "a//b" and
// "a/" fail. Dots inside a longer name mean nothing special, so "..a" and "a.." pass.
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
  // A pattern with a slash at its start or in its middle is matched from the site's root:
  // "wp-content/cache" leaves "x/wp-content/cache" alone. One without such a slash matches a part
  // at any depth. A slash at the end asks for a folder, so a file named "cache" stays while
  // "cache/file" goes, because its parent matches. Likewise "?" excludes "a/b" through the
  // one-letter folder "a". Comments and blank lines match nothing.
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
    // The message prints lines[0], so a case needs at least one line, even an empty one.
    EXPECT_EQ(Matcher(c.lines).Excluded(c.path, c.dir), c.excluded) << c.lines[0] << " " << c.path;
  }
}

// Local names under both rule sets: a disk that keeps every name byte for byte, and one made for
// Windows that ignores letter case.
TEST(Listing, LocalNamesUnderBothRuleSets) {
  // Only the result under the Windows rules is listed; under the other rules the name must come
  // back unchanged.
  struct Case {
    std::string in;
    std::string windows;
  };
  // A device name is recognised by the part before the first dot and gets "_" in front, so
  // "nul.tar.gz" changes and "com10.txt" does not. A final dot or space gets "_" after it. Each
  // refused byte becomes one "_", so the three bytes of an encoded surrogate, which is not valid
  // UTF-8, give "___".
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
  // changed lists the paths whose local name differs, and reported the renames that assignLocal
  // returns, in byte order of the path.
  struct Rules {
    bool foldCase, windows;
    std::map<std::string, std::string> changed;  // path → local name, for those that change
    std::vector<std::string> reported;
  };
  // Names are given out in byte order of the path, not in the order added. "Index.php" sorts
  // before "index.php" and keeps its name, so the lower-case one becomes "index.php~2". In the
  // same way "a:b" comes before "a_b" and takes the name "a_b", which leaves "a_b~2" for the
  // server's own "a_b". With both rules off even case twins keep their names.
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
    Listing entries;
    for (const auto& p : paths) {
      Entry e;
      e.Type = p == "con" ? 'd' : 'f';
      e.Path = p;
      entries.add(e);
    }
    // Works on the whole listing at once, since a suffix such as "~2" depends on the names already
    // taken and a folder's new name has to reach the items inside it.
    auto renamed = assignLocal(entries, r.foldCase, r.windows);
    for (size_t i = 0; i < entries.size(); ++i) {
      const std::string path(entries.path(i));
      // Looked up by path, so the check does not depend on where an entry stands in the listing.
      auto it = r.changed.find(path);
      EXPECT_EQ(entries.local(i), it == r.changed.end() ? path : it->second) << path;
    }
    std::vector<std::string> reported;
    for (const auto& x : renamed) reported.push_back(x.remote);
    EXPECT_EQ(reported, r.reported);  // a folder's items are not reported on their own
  }
}

// The previous run's manifest names the items stored under other names, in its quoted form.
TEST(Listing, RenamedItemsOfAManifest) {
  TempDir dir;
  Listing entries;
  // The local name "a_b" belongs to "a:b" while "a_b" is itself another item's path, so a map read
  // in the wrong direction would mix the two up.
  for (auto [path, local] : std::vector<std::pair<std::string, std::string>>{
           {"a:b", "a_b"}, {"a_b", "a_b~2"}, {"tab\there", "tab_here"}, {"plain", "plain"}}) {
    Entry e;
    e.Mode = "644";
    e.Path = path;
    e.Local = local;
    entries.add(e);
  }
  ASSERT_TRUE(writeManifest(dir / "manifest.tsv", entries));
  // Goes from local name to server path, both still in quotes as the manifest has them. "plain" is
  // missing because its two names are equal, and a manifest that does not exist gives an empty
  // map.
  const auto got = renamedInManifest(dir / "manifest.tsv");
  EXPECT_EQ(got, (std::unordered_map<std::string, std::string>{
                     {"\"a_b\"", "\"a:b\""}, {"\"a_b~2\"", "\"a_b\""}, {"\"tab_here\"", "\"tab\\there\""}}));
  EXPECT_TRUE(renamedInManifest(dir / "missing.tsv").empty());
}

TEST(Listing, ManifestQuotesEveryNameOnOneLine) {
  TempDir dir;
  Listing entries;
  // Added out of order on purpose: the manifest sorts its rows by the bytes of the path, which
  // puts "Папка" after "z".
  for (const Entry& e : std::vector<Entry>{
      {.Type = 'f', .Size = 5, .MTime = 1700000000, .Mode = "644", .Link = "", .Path = "b\tc\nd \"q\" \\", .Local = "b_c_d _q_ _"},
      {.Type = 'l', .Size = 7, .MTime = 1, .Mode = "777", .Link = "../t", .Path = "a-link", .Local = "a-link"},
      {.Type = 'd', .Size = 4096, .MTime = 2, .Mode = "755", .Link = "", .Path = "Папка", .Local = "Папка"},
      {.Type = 'f', .Size = 1, .MTime = 3, .Mode = "600", .Link = "", .Path = "bad\xff\x01", .Local = "bad\xff_"},
      {.Type = 'f', .Size = 1, .MTime = 4, .Mode = "6\n4\t4", .Link = "", .Path = "z", .Local = "z"},
  }) {
    entries.add(e);
  }
  ASSERT_TRUE(writeManifest(dir / "manifest.tsv", entries));
  // The local column stays blank when the name is the same, but an absent link is written as empty
  // quotes. Valid UTF-8 is kept as it is, while a byte that does not belong to any becomes an
  // escape such as \xff. The mode with a line feed and a tab in it is not octal, so its field is
  // left empty and cannot start a new row.
  EXPECT_EQ(*readFile(dir / "manifest.tsv"),
            "# type\tmode\tmtime\tsize\tpath\tlink\tlocal (если имя в копии другое)\n"
            "l\t777\t1\t7\t\"a-link\"\t\"../t\"\t\n"
            "f\t644\t1700000000\t5\t\"b\\tc\\nd \\\"q\\\" \\\\\"\t\"\"\t\"b_c_d _q_ _\"\n"
            "f\t600\t3\t1\t\"bad\\xff\\x01\"\t\"\"\t\"bad\\xff_\"\n"
            "f\t\t4\t1\t\"z\"\t\"\"\t\n"
            "d\t755\t2\t4096\t\"Папка\"\t\"\"\t\n");
  EXPECT_FALSE(std::filesystem::exists(dir / "manifest.tsv.tmp"));
}

// The listing keeps its names in chunks: names added later never move earlier ones, a name is
// never split between two chunks, and the manifest written from them (in pieces larger than its
// write buffer) holds each whole.
TEST(Listing, ArenaGrowthKeepsEveryName) {
  TempDir dir;
  Listing listing;
  std::vector<std::string> paths;
  // Leading zeros must survive storage as typed, so "0644" and "644" stay different; "not octal"
  // must come back empty.
  const std::vector<std::string> modes = {"644", "0", "0644", "000755", "4755", "not octal"};
  for (int i = 0; i < 400; ++i) {
    // 400 names of up to 4 KiB: a few megabytes, many chunks, names ending near chunk edges.
    std::string p = "d" + std::to_string(i % 7) + "/" + std::string(static_cast<size_t>(1000 + (i * 37) % 3000), 'a' + i % 26) + "\xff" + std::to_string(i);
    // Every fifth entry is a link, every third has a local name of its own and the modes repeat
    // every six, so the combinations vary along the list.
    Entry e{.Type = i % 5 == 0 ? 'l' : 'f', .Size = i, .MTime = 1700000000 + i, .Mode = modes[i % modes.size()],
            .Link = i % 5 == 0 ? "../t" + std::to_string(i) : "", .Path = p, .Local = i % 3 == 0 ? p + "~2" : ""};
    ASSERT_TRUE(listing.add(e));
    paths.push_back(p);
  }
  // These views point into the listing's own memory. The 2000 names added next, about 6 MB, make
  // it grow, and the views would no longer hold the same text if earlier names had moved.
  const std::string_view first = listing.path(0);
  const std::string_view firstLocal = listing.local(0);
  for (int i = 0; i < 2000; ++i) listing.add(Entry{.Type = 'f', .Size = 0, .MTime = 0, .Mode = "644", .Link = "", .Path = std::string(3000, 'z') + std::to_string(i), .Local = ""});
  EXPECT_EQ(first, paths[0]);  // the same bytes, where they were
  EXPECT_EQ(firstLocal, paths[0] + "~2");
  std::string want = "# type\tmode\tmtime\tsize\tpath\tlink\tlocal (если имя в копии другое)\n";
  // The expected rows are written in byte order of the path, as writeManifest does, while the
  // listing is still indexed in the order of adding.
  std::vector<size_t> order(paths.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return paths[a] < paths[b]; });
  for (size_t i : order) {
    EXPECT_EQ(listing.path(i), paths[i]);
    // An entry added with an empty Local answers with its path.
    EXPECT_EQ(listing.local(i), i % 3 == 0 ? paths[i] + "~2" : paths[i]);
    EXPECT_EQ(listing.link(i), i % 5 == 0 ? "../t" + std::to_string(i) : "");
    const std::string mode = modes[i % modes.size()] == "not octal" ? "" : modes[i % modes.size()];
    EXPECT_EQ(listing.mode(i), mode);
    want += std::string(1, i % 5 == 0 ? 'l' : 'f') + "\t" + mode + "\t" + std::to_string(1700000000 + i) + "\t" +
            std::to_string(i) + "\t" + quote(paths[i]) + "\t" + quote(listing.link(i)) + "\t" +
            (i % 3 == 0 ? quote(paths[i] + "~2") : "") + "\n";
  }
  // Indexes from paths.size() up are the filler names, so only the first 400 entries reach the
  // manifest.
  listing.eraseIf([&](size_t i) { return i >= paths.size(); });
  ASSERT_TRUE(writeManifest(dir / "manifest.tsv", listing));
  EXPECT_EQ(*readFile(dir / "manifest.tsv"), want);
}

// The scan of the copy is a sorted vector: a lookup must order names by their bytes as unsigned
// values, as the listing's own sort does, or names with bytes above 0x7f go missing.
TEST(Listing, LocalScanFindsNamesThatDifferAboveAscii) {
  TempDir dir;
  std::filesystem::create_directories(dir / "files");
  // With signed bytes "a\x80" would sort before "a\x01", and a binary search over a list sorted
  // the other way would miss it.
  const std::vector<std::string> names = {"a", "a\x7f", "a\x80", "a\xc3\xa9", "a\xff", "A", "a\x01", "b\xfe\xfe", "\xe2\x80\x8b"};
  // Each file holds its own name, so its expected size is the name's length in bytes.
  for (const auto& n : names) ASSERT_TRUE(writeFileAtomic(dir / "files" + "/" + n, n, 0644));
  auto scan = scanLocal(dir / "files");
  ASSERT_TRUE(scan);
  ASSERT_EQ(scan->items().size(), names.size());
  for (const auto& n : names) {
    const auto* it = scan->find(n);
    ASSERT_NE(it, nullptr) << quote(n);
    EXPECT_EQ(it->size, static_cast<int64_t>(n.size())) << quote(n);
  }
  // Absent names close to real ones: "a\xfe" sorts right before "a\xff", and "b\xfe" is the
  // beginning of "b\xfe\xfe". A search that returned the nearest item without comparing it would
  // find them.
  for (const char* absent : {"a\xfe", "a\x81", "b\xfe", ""}) EXPECT_EQ(scan->find(absent), nullptr) << quote(absent);
  scan->forget("a\x80");
  EXPECT_EQ(scan->find("a\x80"), nullptr);
  EXPECT_NE(scan->find("a\xc3\xa9"), nullptr);
}

TEST(Listing, LocalScanDropsLeftoverTemporaryFiles) {
  TempDir dir;
  std::filesystem::create_directories(dir / "files/sub/deeper");
  ASSERT_TRUE(writeFileAtomic(dir / "files/sub/a.txt", "hello", 0644));
  // A name with this prefix marks an unfinished write. The scan has a side effect here: it deletes
  // the file from the disk as well as leaving it out of its result.
  ASSERT_TRUE(writeFileAtomic(dir / "files/.~qvtmp-1a2b3c4d5e6f", "half", 0644));
  std::filesystem::create_symlink("/etc", dir / "files/link");
  auto scan = scanLocal(dir / "files");
  ASSERT_TRUE(scan);
  ASSERT_TRUE(scan->find("sub") && scan->find("sub/deeper") && scan->find("sub/a.txt") && scan->find("link"));
  EXPECT_TRUE(scan->find("sub")->dir);
  EXPECT_TRUE(scan->find("sub/deeper")->dir);
  EXPECT_EQ(scan->find("sub/a.txt")->size, 5);
  EXPECT_FALSE(scan->find(".~qvtmp-1a2b3c4d5e6f"));
  EXPECT_FALSE(std::filesystem::exists(dir / "files/.~qvtmp-1a2b3c4d5e6f"));
  EXPECT_FALSE(scan->find("link")->dir);  // a link is never walked into
  EXPECT_FALSE(scan->find("link/passwd"));
}

TEST(Listing, WritesNeverFollowALinkInTheCopy) {
  TempDir dir;
  std::filesystem::create_directories(dir / "files");
  std::filesystem::create_directories(dir / "elsewhere");
  std::filesystem::create_symlink(dir / "elsewhere", dir / "files/dir");
  std::filesystem::create_symlink(dir / "elsewhere/target", dir / "files/file-link");
  std::atomic<int64_t> counter = 0;
  bool given = false;
  // Delivers "hi" once and then 0 for the end. The given flag is shared by the calls below and has
  // to be cleared before a write that is meant to succeed.
  const ContentReader content = [&](char* buf, size_t n) -> Result<size_t> {
    if (given || n < 2) return size_t{0};
    given = true;
    std::copy_n("hi", 2, buf);
    return size_t{2};
  };
  Entry e{.Type = 'f', .Size = 2, .MTime = 1700000000, .Mode = "644", .Link = "", .Path = "dir/x", .Local = "dir/x"};
  // The parent folder "dir" is a link, so both the file and the new folder are refused, and
  // "elsewhere" must still be empty afterwards.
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
  // Single quotes keep the shell from reading anything in the path, and a quote inside is written
  // as '\''. A leading "~" would not expand within them, so it becomes "$HOME" in double quotes
  // with the rest quoted separately.
  EXPECT_EQ(rpath("/var/www/o'neil"), "'/var/www/o'\\''neil'");
  EXPECT_EQ(rpath("~"), "\"$HOME\"");
  EXPECT_EQ(rpath("~/www/a b"), "\"$HOME\"/'www/a b'");
  // A second path that starts with "/" or "~" stands alone and the base is ignored; otherwise it
  // is put under the base without its "./".
  EXPECT_EQ(joinRemote("/var/www/site/", "./.env"), "/var/www/site/.env");
  EXPECT_EQ(joinRemote("~/site", "config/.env"), "~/site/config/.env");
  EXPECT_EQ(joinRemote("/var/www", "/etc/app.env"), "/etc/app.env");
  EXPECT_EQ(joinRemote("/var/www", "~/x"), "~/x");
  // Blank lines do not count towards the limit. Control characters come out as \x and two hex
  // digits, so server text cannot move the cursor or break a log line.
  EXPECT_EQ(firstLines("\n  one \n\n two\nthree\n", 2), (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(firstLines("a\rb\x1b[2J\x7f\tc\n", 1), (std::vector<std::string>{"a\\x0db\\x1b[2J\\x7f\\x09c"}));
  const std::string list = listCommand("~/my site");
  EXPECT_TRUE(list.starts_with("cd -- \"$HOME\"/'my site' || exit 3\nLC_ALL=C exec find . -mindepth 1 ")) << list;
  EXPECT_TRUE(list.ends_with("\\( \\( -type d -o -type f -o -type l \\) -printf '%y\\0%s\\0%T@\\0%m\\0%l\\0%P\\0' \\)"))
      << list;
  // The pattern has one "?" more than the limit, so it matches paths that are at least one byte
  // too long; under LC_ALL=C each "?" stands for one byte. -prune keeps find from going deeper,
  // and the output keeps six fields so that parseList stays in step.
  EXPECT_NE(list.find("-path './" + std::string(kMaxLocalPath + 1, '?') + "*' -prune -printf '-\\0\\0\\0\\0\\0%.80P\\0'"),
            std::string::npos);
}

TEST(Texts, SizesAndDurations) {
  i18n::setLang("en");
  struct Bytes {
    int64_t n;
    const char* text;
  };
  // Units step by 1024 and end at TB, so 2048 TB is not turned into a larger unit. Below 1024
  // there is no decimal.
  for (const Bytes& b : {Bytes{0, "0 B"}, Bytes{1023, "1023 B"}, Bytes{1024, "1.0 KB"}, Bytes{1536, "1.5 KB"},
                         Bytes{1048576, "1.0 MB"}, Bytes{int64_t{2048} << 40, "2048.0 TB"}}) {
    EXPECT_EQ(FormatBytes(b.n), b.text);
  }
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  // The time is rounded to whole seconds before it is split: 59500 ms becomes 60 s and prints as
  // "1 min 0 s", never as "60 s". From an hour up the seconds are dropped, so 3661 s is "1 h 1
  // min".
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
    // The zero-padded number makes name order the same as age order.
    std::snprintf(name, sizeof name, "logs/2025-01-01_00-00-%03d.log", i);
    ASSERT_TRUE(writeFileAtomic(dir / name, "x", 0644));
  }
  const Time start = Time::fromLocalCivil({.year = 2025, .month = 3, .day = 4, .hour = 5, .minute = 6, .second = 7});
  // Opening the log also trims the folder. With the new file there are 121, so the 21 oldest, 000
  // to 020, go and 021 is the first one left.
  auto f = LogFile(dir.path(), start);
  ASSERT_TRUE(f);
  std::fputs("line\n", f->get());
  // Closes the file, so the buffered line is on disk before it is read back below.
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
