/*
 * Builds errors as shared, read-only nodes and follows the cause links between them. A node is
 * filled before it becomes const, so copies and wrappers can share it.
 */
#include "core/error.h"

namespace qv {

Error::Error(const ErrorId& id) {
  auto n = std::make_shared<Node>();
  // The text is copied but only the address of `id` is kept, so the ErrorId must outlive the
  // error.
  n->text = id.text;
  n->id = &id;
  node_ = std::move(n);
}

Error::Error(std::string text) {
  auto n = std::make_shared<Node>();
  n->text = std::move(text);
  node_ = std::move(n);
}

Error Error::wrap(std::string text, Error cause) {
  auto n = std::make_shared<Node>();
  n->text = std::move(text);
  n->cause = std::move(cause.node_);
  return Error(std::move(n));
}

Error Error::withId(const ErrorId& id, std::string text, std::optional<Error> cause) {
  auto n = std::make_shared<Node>();
  n->text = std::move(text);
  n->id = &id;
  if (cause) n->cause = cause->node_;
  return Error(std::move(n));
}

std::optional<Error> Error::cause() const {
  if (!node_->cause) return std::nullopt;
  return Error(node_->cause);
}

bool is(const Error& err, const ErrorId& id) {
  for (const Error::Node* n = err.node_.get(); n != nullptr; n = n->cause.get()) {
    if (n->id == &id) return true;
  }
  return false;
}

}  // namespace qv
