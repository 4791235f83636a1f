// printf-style formatting of message texts with the verbs %s, %d, %v, %q, %w and %%.
#pragma once

#include <concepts>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "core/error.h"

namespace qv {

// One value for a placeholder: a text, an integer or an error.
class Arg {
 public:
  Arg(const char* s) : v_(std::string(s)) {}  // NOLINT: implicit by design, like printf
  Arg(std::string s) : v_(std::move(s)) {}  // NOLINT
  Arg(std::string_view s) : v_(std::string(s)) {}  // NOLINT
  template <std::integral I>
    requires(!std::same_as<I, bool> && !std::same_as<I, char>)
  Arg(I i) : v_(static_cast<int64_t>(i)) {}  // NOLINT
  Arg(Error e) : v_(std::move(e)) {}  // NOLINT

  const std::string* text() const { return std::get_if<std::string>(&v_); }
  const int64_t* integer() const { return std::get_if<int64_t>(&v_); }
  const Error* error() const { return std::get_if<Error>(&v_); }

 private:
  std::variant<std::string, int64_t, Error> v_;
};

struct Formatted {
  std::string text;
  std::optional<Error> wrapped;  // the value given for the first %w
};

// Formats like Go's fmt: %s and %v print texts, numbers and error messages, %d integers, %q a
// quoted text, %w an error (remembered in `wrapped`). Mismatches print as "%!d(string=x)".
Formatted formatArgs(std::string_view format, std::span<const Arg> args);

// A double-quoted, escaped form of `s` (printable characters stay as they are).
std::string quote(std::string_view s);

}  // namespace qv
