// Cancellation that says why. A context made by WithCancelCause is cancelled with an error
// that tells the work beneath it the reason (a lease that was lost, say); the work itself
// still sees the plain ErrCanceled from Err(), and whoever started it asks Cause() for the
// reason afterwards.
//
//   auto [ctx, cancel] = base::WithCancelCause(parent);
//   ... cancel(agent::ErrTakenOver) from a watcher ...
//   auto r = work(ctx);
//   cancel(std::nullopt);
//   if (!r && r.error().is(base::ErrCanceled) && !(*base::Cause(ctx) == base::ErrCanceled))
//     return *base::Cause(ctx);
//
// The first cancellation wins: a cause given after the context has ended, through its own
// cancel function or its parent's end, is dropped.
#pragma once

#include <functional>
#include <optional>
#include <utility>

#include "base/context.h"
#include "base/error.h"

namespace base {

// Cancels its context with the cause; nothing as the cause stands for plain cancellation.
using CancelCauseFunc = std::function<void(std::optional<Error> cause)>;

std::pair<Context, CancelCauseFunc> WithCancelCause(const Context& parent);

// Nothing while `ctx` runs. Once it has ended: the cause given to the nearest enclosing
// WithCancelCause, or the context's own Err() when no cause was given.
std::optional<Error> Cause(const Context& ctx);

}  // namespace base
