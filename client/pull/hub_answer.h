// Asking the Hugging Face hub's API the way its own clients do: a renamed repository
// answers its old name with a redirect to the new one on the same host, which is
// followed; a redirect to another host (the storage of a file) is not, so the answer
// that names a file's digest stays the one read; and a rate limit is waited out once, as
// long as the hub asks (at most a minute), before the answer counts.
//
//   auto r = client::askHub(ctx, http, {.method = "HEAD", .url = resolve},
//                           {.stopAtHeader = "X-Linked-Etag", .notice = say});
//   if (r && r->movedTo(repo)) ...  // the repository's new name
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/http/client.h"
#include "client/pull/pull_plan.h"

namespace client {

// The hub lets only those it admitted into this repository; asking again cannot help.
inline const base::Error& ErrGated = base::Sentinel("gated repository", ErrUnknownModel);
// The hub still asked us to wait after we waited once.
inline const base::Error& ErrRateLimited = base::Sentinel("rate limited");

// A line for the person while a pull works out its files ("the hub asked us to wait").
using hubNotice = std::function<void(const std::string&)>;

struct hubAsk {
  // An answer that carries this header is the one read, even a redirect.
  std::string stopAtHeader{};
  hubNotice notice{};
  // The longest wait a rate limit can ask for.
  base::Duration maxWait = base::kSecond * 60;
  // When set, the time by which the hub must have answered (its body read too); a wait the
  // hub asked for moves it back by as long, since waiting is not the hub being slow.
  base::Time* deadline = nullptr;
};

struct hubReply {
  base::http::ClientResponse resp;
  std::string url;  // the address that gave it
  bool waited = false;  // a rate limit was waited out on the way
  std::shared_ptr<void> limit{};  // keeps the deadline's context for reading the body
};

// Sends `req`, following up to five redirects to the same origin and waiting out one 429.
base::Result<hubReply> askHub(const base::Context& ctx, base::http::Client& http, base::http::ClientRequest req,
                              const hubAsk& ask = {});

// The repository ("owner/name") that `url`'s path names after `prefix` ("/api/models/" or
// "/"); empty when it names none.
std::string repoOf(const std::string& url, std::string_view prefix);

// The person's words for an answer the hub refused with a reason it names: a gated
// repository, or a rate limit that outlasted the wait. None for any other answer.
std::optional<base::Error> hubRefusal(const hubReply& r, const std::string& repo);

// "仓库已经改名为 new（原来叫 old）", said once the hub redirects an old name.
std::string movedNotice(const std::string& from, const std::string& to);

}  // namespace client
