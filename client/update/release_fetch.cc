#include "client/update/release_fetch.h"

#include "base/http/handler.h"
#include "base/json.h"

namespace client {

base::Result<Release> fetchRelease(base::http::Client& client, const base::Context& ctx, const std::string& url,
                                   const std::vector<std::string>& pubs, std::string_view what) {
  constexpr size_t kLimit = 1 << 20;
  auto resp = client.Get(ctx, url);
  if (!resp) return resp.error();
  if (resp->status() != 200) {
    return base::Errorf("{}: {} {}", what, resp->status(), base::http::StatusText(resp->status()));
  }
  // One byte more than the limit is read, so that a longer body never decodes.
  std::string body;
  if (auto ok = resp->ReadUpTo(body, kLimit + 1); !ok) return ok.error();
  SignedRelease doc;
  if (body.size() > kLimit || !base::json::Decode(body, doc)) return base::Errorf("{}: unreadable", what);
  return VerifyReleaseAny(pubs, doc.Release, doc.Signature);
}

}  // namespace client
