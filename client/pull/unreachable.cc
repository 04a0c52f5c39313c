/*
 * Rewords a transport failure for a person and leaves other errors to the caller; the list
 * overload only decides, then passes its first error on.
 */
#include "client/pull/unreachable.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/http/unreachable.h"

namespace client {

std::optional<base::Error> unreachable(const base::Error& err, std::string_view host) {
  if (!err.is(base::http::ErrUnreachable)) return std::nullopt;
  return base::Error(fmt::format("连不上 {}：这台电脑没有联网，或者网络拦住了它", host), base::http::ErrUnreachable);
}

std::optional<base::Error> unreachable(const std::vector<base::Error>& errs, std::string_view host) {
  // all_of is true for an empty list, so that case is ruled out before front().
  if (errs.empty() || !std::all_of(errs.begin(), errs.end(), [](const base::Error& e) { return e.is(base::http::ErrUnreachable); })) {
    return std::nullopt;
  }
  return unreachable(errs.front(), host);
}

}  // namespace client
