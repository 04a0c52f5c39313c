// The cause lives in a cell carried as a context value, so that every context derived
// from the cancelled one sees it, and Context itself stays as small as it was.
#include "base/context_cause.h"

#include <memory>
#include <mutex>

namespace base {

namespace {

struct causeCell {
  std::mutex mu;
  bool set = false;
  std::optional<Error> cause;
  std::shared_ptr<causeCell> outer;  // the enclosing WithCancelCause's cell, if any
};

const ContextKey<std::shared_ptr<causeCell>> kCause;

}  // namespace

std::pair<Context, CancelCauseFunc> WithCancelCause(const Context& parent) {
  auto cell = std::make_shared<causeCell>();
  if (const auto* outer = parent.Value(kCause)) cell->outer = *outer;
  auto [cancellable, cancel] = WithCancel(parent);
  Context ctx = WithValue(cancellable, kCause, cell);
  return {ctx, [cell, cancel = std::move(cancel), done = ctx](std::optional<Error> cause) {
            {
              std::lock_guard lock(cell->mu);
              if (!cell->set && !done.Done()) {
                cell->set = true;
                cell->cause = std::move(cause);
              }
            }
            cancel();
          }};
}

std::optional<Error> Cause(const Context& ctx) {
  std::optional<Error> err = ctx.Err();
  if (!err) return std::nullopt;
  const auto* found = ctx.Value(kCause);
  for (causeCell* c = found ? found->get() : nullptr; c != nullptr; c = c->outer.get()) {
    std::lock_guard lock(c->mu);
    if (c->set) return c->cause ? *c->cause : *err;
  }
  return err;
}

}  // namespace base
