#include "client/api/local_api.h"

#include <openssl/crypto.h>

#include "base/fs.h"
#include "base/strings.h"

namespace client {
namespace {

bool sameToken(std::string_view got, std::string_view want) {
  return !want.empty() && got.size() == want.size() && CRYPTO_memcmp(got.data(), want.data(), want.size()) == 0;
}

}  // namespace

bool localAuthed(const Store& store, const base::http::Request& r) {
  if (!store.Get().LocalAPI) return false;
  auto file = base::fs::ReadFile(base::fs::Join(store.Dir(), "local-api.token"));
  if (!file) return false;
  const std::string_view token = base::TrimSpace(*file);
  const std::string auth = r.header().Get("Authorization");
  if (auth.starts_with("Bearer ") && sameToken(std::string_view(auth).substr(7), token)) return true;
  return sameToken(r.header().Get("x-api-key"), token);
}

}  // namespace client
