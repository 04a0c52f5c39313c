/*
 * Stores each error as a shared, immutable node: copying an Error shares its node, wrapping makes
 * a new node that holds the old error, and is() walks those links.
 */
#include "base/error.h"

namespace base {

struct Error::Node {
  std::string text;
  std::optional<Error> cause;
};

Error::Error(std::string text) : node_(std::make_shared<Node>(Node{std::move(text), std::nullopt})) {}

Error::Error(std::string text, const Error& cause)
    : node_(std::make_shared<Node>(Node{std::move(text), cause})) {}

const Error& Sentinel(std::string text) { return *new Error(std::move(text)); }

const Error& Sentinel(std::string text, const Error& cause) { return *new Error(std::move(text), cause); }

const std::string& Error::message() const { return node_->text; }

const Error* Error::cause() const { return node_->cause ? &*node_->cause : nullptr; }

Error Error::wrap(std::string_view context) const {
  return Error(fmt::format("{}: {}", context, message()), *this);
}

bool Error::is(const Error& sentinel) const {
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    // Copies share one node, so comparing pointers also matches a copied sentinel.
    if (e->node_ == sentinel.node_) return true;
  }
  return false;
}

}  // namespace base
