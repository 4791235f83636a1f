/*
 * Checks JSON parsing, decoding and encoding through small record types declared here. Each record
 * lists its member names once, in a visitFields overload that serves both directions. Text goes
 * through parse and then decode into a default-built record; the way back is encode and then dump.
 * Failures come back as error values, and the type tests check that their text quotes the path of
 * the offending member. The last tests give parse and parsePruned documents that are broken, very
 * large or nested past kMaxDepth.
 */
#include "core/json.h"

#include <gtest/gtest.h>

namespace qv::json {
namespace {

struct Inner {
  using JsonRecord = void;
  int64_t n = 0;
};
// Stripping const from R lets the one template take a const record as well as a mutable one, so
// reading and writing share the same names.
template <class V, class R>
  requires std::same_as<std::remove_const_t<R>, Inner>
void visitFields(V& v, R& r) {
  v("n", r.n);
}

struct Outer {
  using JsonRecord = void;
  std::string name;
  bool flag = false;
  int small = 0;
  Time at;
  std::optional<Inner> inner;
  std::optional<std::vector<std::string>> tags;
  std::map<std::string, Inner> byId;
};
template <class V, class R>
  requires std::same_as<std::remove_const_t<R>, Outer>
void visitFields(V& v, R& r) {
  v("name", r.name);
  v("flag", r.flag);
  v("small", r.small);
  v("at", r.at);
  v("inner", r.inner);
  v("tags", r.tags);
  v("byId", r.byId);
}

Result<Outer> read(std::string_view text) {
  auto j = parse(text);
  if (!j) return fail(j.error());
  Outer o;
  // The last argument is the path of the value being decoded, empty for the document itself.
  // Nested values extend it, as in inner.n, tags[1] or byId.k.n.
  if (auto r = decode(*j, o, ""); !r) return fail(r.error());
  return o;
}

TEST(Json, WritesMembersInDeclaredOrderAndKeepsNullApartFromEmpty) {
  Outer o;
  o.name = "x";
  // Set but empty, unlike inner, which stays unset: one must be written as [] and the other as
  // null, and the difference must survive the round trip.
  o.tags = std::vector<std::string>{};
  EXPECT_EQ(dump(encode(o)),
            R"({"name":"x","flag":false,"small":0,"at":"0001-01-01T00:00:00Z","inner":null,)"
            R"("tags":[],"byId":{}})");
  auto back = read(dump(encode(o)));
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->tags.has_value());
  EXPECT_FALSE(back->inner.has_value());
  EXPECT_FALSE(read(R"({"tags":null})")->tags.has_value());
}

TEST(Json, ReadingIsStrictAboutTypes) {
  struct Case {
    const char* text;
    const char* where;
  };
  // Numbers are not converted to fit: 3000000000 is above 2147483647, the largest 32-bit int, and
  // 1.0 is refused for an integer member although its value is whole.
  for (const Case& c : {
           Case{R"({"name": 5})", "name"},
           Case{R"({"flag": "true"})", "flag"},
           Case{R"({"small": 22.5})", "small"},
           Case{R"({"small": 3000000000})", "small"},
           Case{R"({"small": "7"})", "small"},
           Case{R"({"at": "yesterday"})", "at"},
           Case{R"({"inner": "x"})", "inner"},
           Case{R"({"inner": {"n": 1.0}})", "inner.n"},
           Case{R"({"tags": {"a": 1}})", "tags"},
           Case{R"({"tags": ["a", 2]})", "tags[1]"},
           Case{R"({"byId": {"k": {"n": true}}})", "byId.k.n"},
           Case{R"([])", ""},
       }) {
    auto r = read(c.text);
    ASSERT_FALSE(r) << c.text;
    // The quotes are part of the search, so an error that names only "inner" does not pass for
    // "inner.n". For the root the search is for an empty pair of quotes.
    EXPECT_NE(r.error().text().find(std::string("\"") + c.where + "\""), std::string::npos)
        << r.error().text();
  }
}

enum class Color { Red, Green };
constexpr auto jsonNames(Color) {
  // Order matters for Green: both names read as Green, but "green" stands first and is therefore
  // the one written.
  return std::to_array<EnumName<Color>>({{Color::Red, "red"}, {Color::Green, "green"}, {Color::Green, "verde"}});
}
struct Lamp {
  using JsonRecord = void;
  Color color = Color::Red;
  std::vector<Color> history;
};
template <class V, class R>
  requires std::same_as<std::remove_const_t<R>, Lamp>
void visitFields(V& v, R& r) {
  v("color", r.color);
  v("history", r.history);
}

// Enumerations are text: written by their first name, read by any of theirs, and anything else
// (another case, another type, a hostile length) is an error naming the member, never a default.
TEST(Json, EnumerationsAreReadByNameOnly) {
  Lamp lamp;
  ASSERT_TRUE(decode(*parse(R"({"color": "verde", "history": ["red", "green"]})"), lamp, ""));
  EXPECT_EQ(lamp.color, Color::Green);
  EXPECT_EQ(dump(encode(lamp)), R"({"color":"green","history":["red","green"]})");
  // The lamp is reused on purpose: it is already Green, so a null that reset the member to its
  // initial Red would show.
  ASSERT_TRUE(decode(*parse(R"({"color": null})"), lamp, ""));
  EXPECT_EQ(lamp.color, Color::Green) << "null leaves the value as it was";

  struct Case {
    std::string text, error;
  };
  for (const Case& c : {Case{R"({"color": "Red"})", R"(unknown value "Red" at "color")"},
                        Case{R"({"color": ""})", R"(unknown value "" at "color")"},
                        Case{R"({"color": 1})", R"(cannot read 1 as text at "color")"},
                        Case{R"({"history": ["red", "blue"]})", R"(unknown value "blue" at "history[1]")"},
                        Case{R"({"color": ")" + std::string(100, 'x') + R"("})", R"(unknown value text at "color")"}}) {
    Lamp l;
    // Each text here is well-formed JSON, so parse succeeds and the error comes from decode.
    auto r = decode(*parse(c.text), l, "");
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().text(), c.error);
    EXPECT_EQ(l.color, Color::Red);
  }
}

TEST(Json, NullAndUnknownMembersAreHarmless) {
  auto r = read(R"({"name": null, "unknown": [1, 2], "small": -4, "inner": {"n": 9}})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->name, "");
  EXPECT_EQ(r->small, -4);
  EXPECT_EQ(r->inner->n, 9);
}

TEST(Json, BadInputIsAnErrorNeverAnException) {
  for (const char* text : {"", "{", R"({"name": "a"} x)", "{\"name\": \"\xff\"}", "nul"}) {
    EXPECT_FALSE(parse(text)) << text;
  }
  // Invalid UTF-8 that got into a value is replaced on writing.
  Json j = std::string("a\xff" "b");
  // EF BF BD is U+FFFD in UTF-8. The literal is split before b because b is a hex digit and would
  // otherwise be taken into the escape.
  EXPECT_EQ(dump(j), "\"a\xEF\xBF\xBD" "b\"");
}

// Wraps inner in depth containers: depth 2 with braces gives {"k":{"k":1}}.
std::string nested(char open, char close, size_t depth, std::string_view inner = "1") {
  std::string s;
  for (size_t i = 0; i < depth; ++i) s += open == '{' ? std::string("{\"k\":") : std::string(1, open);
  s += inner;
  s.append(depth, close);
  return s;
}

// Hostile documents are read without a crash, and nothing deeper than the limit is ever built.
TEST(Json, DepthIsBoundedAndHostileInputNeverCrashes) {
  const size_t limit = kMaxDepth;
  struct Case {
    const char* what;
    std::string text;
    bool accepted;
    bool tooDeep;
  };
  // 1,000,001 elements at depth one: length alone must not count as depth.
  std::string flat = "[";
  for (int i = 0; i < 1'000'000; ++i) flat += "1,";
  flat += "1]";
  // An object level opens with five characters, so the first 500,000 of the unclosed case are
  // exactly its 100,000 openings, without value or closing brace. Its refusal is expected to be an
  // error other than ErrTooDeep.
  const std::vector<Case> cases = {
      {"arrays at the limit", nested('[', ']', limit), true, false},
      {"arrays one above", nested('[', ']', limit + 1), false, true},
      {"objects at the limit", nested('{', '}', limit), true, false},
      {"objects one above", nested('{', '}', limit + 1), false, true},
      {"100,000 arrays deep", nested('[', ']', 100'000), false, true},
      {"100,000 objects deep, unclosed", nested('{', '}', 100'000).substr(0, 500'000), false, false},
      {"a long flat array", flat, true, false},
      {"a huge string", "\"" + std::string(50 << 20, 'x') + "\"", true, false},
      {"invalid UTF-8", "[\"\xc3\x28\"]", false, false},
  };
  for (const auto& c : cases) {
    auto j = parse(c.text);
    EXPECT_EQ(j.has_value(), c.accepted) << c.what;
    if (!j) {
      EXPECT_EQ(is(j.error(), ErrTooDeep), c.tooDeep) << c.what << ": " << j.error().text();
    } else {
      EXPECT_FALSE(dump(*j).empty()) << c.what;  // writing it back recurses: it must be bounded
    }
  }
}

// A refused message still shows its top-level members, so an answer can name its id.
TEST(Json, PrunedParsingKeepsTheShallowMembers) {
  auto j = parsePruned(R"({"id":7,"args":)" + nested('[', ']', 100'000) + "}");
  ASSERT_TRUE(j);
  EXPECT_EQ((*j)["id"], 7);
  // Pruning forgives depth, not broken syntax: a document that ends early is still refused.
  EXPECT_FALSE(parsePruned("{\"id\":"));
}

}  // namespace
}  // namespace qv::json
