/*
 * Turns text into JSON values and back, and reads single values for the `decode` templates. Both
 * parse functions share one depth-limited pass and differ in whether dropped nesting is an error.
 * The decoders here check the kind and range of a value before assigning, so a failed read leaves
 * `out` as it was.
 */
#include "core/json.h"

#include <fmt/format.h>

#include "core/unicode.h"

namespace qv::json {

namespace {

// Parses with a callback that drops every array or object opened below kMaxDepth, so no value
// deeper than that is ever built; `tooDeep` tells whether anything was dropped.
Result<Json> parseBounded(std::string_view text, bool& tooDeep) {
  tooDeep = false;
  auto bound = [&tooDeep](int depth, Json::parse_event_t event, Json&) {
    // The outermost array or object arrives with depth 0, so 256 nested levels (0 to 255) are kept
    // and the 257th is dropped. Returning false discards that value while parsing goes on to the
    // end of the text.
    if ((event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start) &&
        depth >= kMaxDepth) {
      tooDeep = true;
      return false;
    }
    return true;
  };
  try {
    return Json::parse(text.begin(), text.end(), bound);
  } catch (const Json::exception& e) {
    // nlohmann prefixes its own class name; keep the part that describes the input.
    std::string what = e.what();
    if (auto p = what.find("] "); p != std::string::npos) what.erase(0, p + 2);
    // The message may quote the offending bytes; keep it valid text.
    return fail(Error(unicode::fromCodePoints(unicode::codePoints(what))));
  }
}

}  // namespace

Result<Json> parse(std::string_view text) {
  bool tooDeep = false;
  auto j = parseBounded(text, tooDeep);
  // A syntax error wins over the depth error, since `j` then holds no value and is returned as it
  // is.
  if (j && tooDeep) {
    return fail(Error::withId(ErrTooDeep, fmt::format("JSON nested deeper than {} levels", kMaxDepth)));
  }
  return j;
}

Result<Json> parsePruned(std::string_view text) {
  bool tooDeep = false;
  return parseBounded(text, tooDeep);
}

std::string dump(const Json& j, int indent) {
  return j.dump(indent, ' ', false, Json::error_handler_t::replace);
}

Error typeError(const Json& got, std::string_view want, const std::string& where) {
  // A string is named only by its kind, so its content stays out of the message; other values
  // appear as JSON up to 40 bytes, then by type name.
  std::string shown = got.is_string() ? "string" : dump(got);
  if (shown.size() > 40) shown = std::string(got.type_name());
  return Error(fmt::format("cannot read {} as {} at \"{}\"", shown, want, where));
}

Error unknownName(const std::string& text, const std::string& where) {
  std::string shown = dump(Json(text));
  if (shown.size() > 40) shown = "text";
  return Error(fmt::format("unknown value {} at \"{}\"", shown, where));
}

Result<void> decode(const Json& j, std::string& out, const std::string& where) {
  if (!j.is_string()) return fail(typeError(j, "text", where));
  out = j.get<std::string>();
  return ok();
}

Result<void> decode(const Json& j, bool& out, const std::string& where) {
  if (!j.is_boolean()) return fail(typeError(j, "true or false", where));
  out = j.get<bool>();
  return ok();
}

Result<void> decode(const Json& j, int64_t& out, const std::string& where) {
  // The library counts unsigned numbers as integers too, and its parser stores non-negative ones
  // as unsigned: -5 is read here, 5 below. 9223372036854775808 is one too large for int64_t and is
  // refused, as is 22.5.
  if (j.is_number_integer() && !j.is_number_unsigned()) {
    out = j.get<int64_t>();
    return ok();
  }
  if (j.is_number_unsigned() &&
      j.get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    out = static_cast<int64_t>(j.get<uint64_t>());
    return ok();
  }
  return fail(typeError(j, "integer", where));
}

Result<void> decode(const Json& j, int& out, const std::string& where) {
  int64_t v = 0;
  if (auto r = decode(j, v, where); !r) return r;
  // 3000000000 fits int64_t but not a 32-bit int, so it is refused rather than cut short.
  if (v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max()) {
    return fail(typeError(j, "integer", where));
  }
  out = static_cast<int>(v);
  return ok();
}

Result<void> decode(const Json& j, Time& out, const std::string& where) {
  if (!j.is_string()) return fail(typeError(j, "time", where));
  auto t = Time::parse(j.get_ref<const std::string&>());
  if (!t) return fail(Error(fmt::format("{} at \"{}\"", t.error().text(), where)));
  out = *t;
  return ok();
}

}  // namespace qv::json
