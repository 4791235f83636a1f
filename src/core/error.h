// Error values shared by every module: cheap to copy, immutable, with an optional identity,
// an optional wrapped cause and an optional typed payload.
#pragma once

#include <any>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace qv {

// A fixed error declared once and compared by address:
//   inline const ErrorId ErrLocked{"restic: repository is locked"};
struct ErrorId {
  const char* text;
};

class Error {
 public:
  // An error whose text is the identity's text and which `is` that identity.
  Error(const ErrorId& id);  // NOLINT(google-explicit-constructor): fixed errors read naturally
  explicit Error(std::string text);

  // An error with its own text that wraps `cause` (found by `is` and `as` through it).
  static Error wrap(std::string text, Error cause);
  // Same text as `cause`, with an identity in front of it for `is`.
  static Error withId(const ErrorId& id, std::string text, std::optional<Error> cause = {});

  // A typed failure: `as<T>` finds the payload anywhere in the chain.
  template <class T>
  static Error withPayload(std::string text, T payload, std::optional<Error> cause = {}) {
    auto n = std::make_shared<Node>();
    n->text = std::move(text);
    n->payload = std::move(payload);
    if (cause) n->cause = cause->node_;
    return Error(std::move(n));
  }

  const std::string& text() const { return node_->text; }
  const ErrorId* id() const { return node_->id; }
  // The wrapped error, or nothing.
  std::optional<Error> cause() const;

  friend bool is(const Error& err, const ErrorId& id);
  template <class T>
  friend const T* as(const Error& err);

 private:
  struct Node {
    std::string text;
    const ErrorId* id = nullptr;
    std::shared_ptr<const Node> cause;
    std::any payload;
  };
  explicit Error(std::shared_ptr<const Node> n) : node_(std::move(n)) {}
  std::shared_ptr<const Node> node_;
};

// Whether `err` or any error it wraps is the fixed error `id`.
bool is(const Error& err, const ErrorId& id);

// The first payload of type T in the chain of `err`, or nullptr.
template <class T>
const T* as(const Error& err) {
  for (const Error::Node* n = err.node_.get(); n != nullptr; n = n->cause.get()) {
    if (const T* p = std::any_cast<T>(&n->payload)) return p;
  }
  return nullptr;
}

template <class T>
using Result = std::expected<T, Error>;

// `return fail(err);` from a function returning Result<T>.
inline std::unexpected<Error> fail(Error err) { return std::unexpected<Error>(std::move(err)); }
inline std::unexpected<Error> fail(const ErrorId& id) { return std::unexpected<Error>(Error(id)); }

// Success of a Result<void>.
inline Result<void> ok() { return {}; }

}  // namespace qv
