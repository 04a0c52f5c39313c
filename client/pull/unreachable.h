// What a person reads when a model host could not be reached at all: the cause in plain
// words, never the transport's own text ("Get \"https://...\": Could not resolve host"),
// and never "not found", which only an answer can say.
//
//   if (auto e = unreachable(err, "Hugging Face")) return *e;
//   // "连不上 Hugging Face：这台电脑没有联网，或者网络拦住了它"
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace client {

// The person's error for `err` when its request never reached `host`; it keeps the
// transport's mark, so callers further up still see `base::http::ErrUnreachable`.
std::optional<base::Error> unreachable(const base::Error& err, std::string_view host);

// The same for a question asked of several addresses at once (a host and its mirrors):
// only when none of them was reached.
std::optional<base::Error> unreachable(const std::vector<base::Error>& errs, std::string_view host);

}  // namespace client
