// Strict JSON reading and writing over nlohmann::ordered_json.
//
// Records describe their members once, in file order, with a visitor:
//   struct Server { using JsonRecord = void; … };
//   template <class V, class R> void visitFields(V& v, R& r) { v("id", r.ID); v("name", r.Name); }
// and `encode`/`decode` walk them. Reading is strict: a member of the wrong type (a string where
// an object belongs, 22.5 where an integer belongs) is an error naming the member; null and
// missing members leave the value as it was; unknown members are ignored. Lists and records
// that may be absent are std::optional, so null and [] stay apart.
//
// Enumerations are written as text. An enumeration names its values once, next to its declaration:
//   enum class Mode { Off, Daily };
//   constexpr auto jsonNames(Mode) { return std::to_array<EnumName<Mode>>({{Mode::Off, "off"}, …}); }
// (found by argument-dependent lookup). The first name of a value is the one written; a later
// name of the same value is also read (an old spelling, or "" for a default). Reading any other
// text is an error naming the member, or the enumeration's own `jsonUnknown(E{}, text)` error when
// it declares one.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "core/time.h"

namespace qv::json {

using Json = nlohmann::ordered_json;

// How deeply arrays and objects may nest in a document read from outside. Everything the program
// writes stays far below it; it keeps hostile input away from the recursive parts of the JSON
// library (copying, comparing, writing), which would otherwise run out of stack.
inline constexpr int kMaxDepth = 256;
inline const ErrorId ErrTooDeep{"JSON nested too deeply"};

// Parses one JSON document (nothing may follow it); invalid UTF-8 is an error, and so is nesting
// deeper than kMaxDepth (ErrTooDeep). The parser itself never recurses, so any input is safe here.
Result<Json> parse(std::string_view text);
// Like parse, but values nested deeper than kMaxDepth are left out instead of failing the whole
// document: enough to read the top-level members of a message that parse refuses (its id).
Result<Json> parsePruned(std::string_view text);
// Writes `j`; indent < 0 gives the compact form. Invalid UTF-8 in strings is replaced, never thrown.
std::string dump(const Json& j, int indent = -1);

// ---- enumerations ----

template <class E>
struct EnumName {
  E value;
  std::string_view name;
};

template <class E>
concept NamedEnum = std::is_enum_v<E> && requires(E e) { jsonNames(e); };

// The written name of `e`; "" for a value without one.
template <NamedEnum E>
constexpr std::string_view nameOf(E e) {
  for (const auto& n : jsonNames(E{})) {
    if (n.value == e) return n.name;
  }
  return {};
}
// The value named `name`, or nothing.
template <NamedEnum E>
constexpr std::optional<E> valueOf(std::string_view name) {
  for (const auto& n : jsonNames(E{})) {
    if (n.name == name) return n.value;
  }
  return std::nullopt;
}

// ---- writing ----

inline Json encode(const std::string& v) { return v; }
inline Json encode(bool v) { return v; }
inline Json encode(int v) { return v; }
inline Json encode(int64_t v) { return v; }
inline Json encode(const Time& v) { return v.format(); }
template <NamedEnum E>
Json encode(E v) {
  return std::string(nameOf(v));
}
template <class T>
Json encode(const std::vector<T>& v);
template <class T>
Json encode(const std::optional<T>& v);
template <class T>
Json encode(const std::map<std::string, T>& v);
template <class T>
  requires requires { typename T::JsonRecord; }
Json encode(const T& r);

class Encoder {
 public:
  explicit Encoder(Json& obj) : obj_(obj) {}
  template <class T>
  void operator()(const char* key, const T& v) {
    obj_[key] = encode(v);
  }

 private:
  Json& obj_;
};

template <class T>
Json encode(const std::vector<T>& v) {
  Json a = Json::array();
  for (const auto& e : v) a.push_back(encode(e));
  return a;
}
template <class T>
Json encode(const std::optional<T>& v) {
  return v ? encode(*v) : Json(nullptr);
}
template <class T>
Json encode(const std::map<std::string, T>& v) {
  Json o = Json::object();
  for (const auto& [k, e] : v) o[k] = encode(e);
  return o;
}
template <class T>
  requires requires { typename T::JsonRecord; }
Json encode(const T& r) {
  Json o = Json::object();
  Encoder e(o);
  visitFields(e, r);
  return o;
}

// ---- reading ----

// A type error at `where` (a dotted member path).
Error typeError(const Json& got, std::string_view want, const std::string& where);

Result<void> decode(const Json& j, std::string& out, const std::string& where);
Result<void> decode(const Json& j, bool& out, const std::string& where);
Result<void> decode(const Json& j, int64_t& out, const std::string& where);
Result<void> decode(const Json& j, int& out, const std::string& where);
Result<void> decode(const Json& j, Time& out, const std::string& where);
template <NamedEnum E>
Result<void> decode(const Json& j, E& out, const std::string& where);
template <class T>
Result<void> decode(const Json& j, std::vector<T>& out, const std::string& where);
template <class T>
Result<void> decode(const Json& j, std::optional<T>& out, const std::string& where);
template <class T>
Result<void> decode(const Json& j, std::map<std::string, T>& out, const std::string& where);
template <class T>
  requires requires { typename T::JsonRecord; }
Result<void> decode(const Json& j, T& out, const std::string& where);

class Decoder {
 public:
  Decoder(const Json& obj, const std::string& where) : obj_(obj), where_(where) {}
  template <class T>
  void operator()(const char* key, T& v) {
    if (!status_) return;
    auto it = obj_.find(key);
    if (it == obj_.end() || it->is_null()) return;
    status_ = decode(*it, v, where_.empty() ? std::string(key) : where_ + "." + key);
  }
  Result<void> status() const { return status_; }

 private:
  const Json& obj_;
  const std::string& where_;
  Result<void> status_;
};

// The error for a text that names no value at `where`.
Error unknownName(const std::string& text, const std::string& where);

template <NamedEnum E>
Result<void> decode(const Json& j, E& out, const std::string& where) {
  if (j.is_null()) return ok();
  if (!j.is_string()) return fail(typeError(j, "text", where));
  const auto& text = j.get_ref<const std::string&>();
  if (auto v = valueOf<E>(text)) {
    out = *v;
    return ok();
  }
  if constexpr (requires { jsonUnknown(E{}, text); }) {
    return fail(jsonUnknown(E{}, text));
  } else {
    return fail(unknownName(text, where));
  }
}

template <class T>
Result<void> decode(const Json& j, std::vector<T>& out, const std::string& where) {
  if (j.is_null()) return ok();
  if (!j.is_array()) return fail(typeError(j, "array", where));
  std::vector<T> v(j.size());
  for (size_t i = 0; i < j.size(); ++i) {
    if (j[i].is_null()) continue;
    if (auto r = decode(j[i], v[i], where + "[" + std::to_string(i) + "]"); !r) return r;
  }
  out = std::move(v);
  return ok();
}

template <class T>
Result<void> decode(const Json& j, std::optional<T>& out, const std::string& where) {
  if (j.is_null()) {
    out.reset();
    return ok();
  }
  T v{};
  if (auto r = decode(j, v, where); !r) return r;
  out = std::move(v);
  return ok();
}

template <class T>
Result<void> decode(const Json& j, std::map<std::string, T>& out, const std::string& where) {
  if (j.is_null()) return ok();
  if (!j.is_object()) return fail(typeError(j, "object", where));
  std::map<std::string, T> m;
  for (const auto& [k, e] : j.items()) {
    T v{};
    if (!e.is_null()) {
      if (auto r = decode(e, v, where + "." + k); !r) return r;
    }
    m[k] = std::move(v);
  }
  out = std::move(m);
  return ok();
}

template <class T>
  requires requires { typename T::JsonRecord; }
Result<void> decode(const Json& j, T& out, const std::string& where) {
  if (j.is_null()) return ok();
  if (!j.is_object()) return fail(typeError(j, "object", where));
  Decoder d(j, where);
  visitFields(d, out);
  return d.status();
}

}  // namespace qv::json
