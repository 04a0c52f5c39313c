/*
 * Tells whether a request may use the client's local servers and describes the local API for the
 * settings page. fromThisUser judges by the connection's two addresses, localAuthed by the
 * request's headers, and each refuses when what it needs is absent. localAPIView shows the token
 * only under the same switch that localAuthed tests first.
 */
#include "client/api/local_api.h"

#include <openssl/crypto.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "base/net/socket_owner.h"
#include "base/strings.h"
#include "client/settings/brand.h"

namespace client {
namespace {

bool sameToken(std::string_view got, std::string_view want) {
  // The sizes must match before CRYPTO_memcmp runs, since it reads want.size() bytes from both
  // buffers; its time does not depend on where they differ.
  return !want.empty() && got.size() == want.size() && CRYPTO_memcmp(got.data(), want.data(), want.size()) == 0;
}

}  // namespace

bool fromThisUser(const base::http::Request& r) {
  auto peer = base::net::ReadPeerUID(r.localAddr(), r.remoteAddr());
  return peer && *peer == ::geteuid();
}

bool localAuthed(const Store& store, const base::http::Request& r) {
  if (!store.Get().LocalAPI) return false;
  const std::string token = store.LocalToken();
  const std::string auth = r.header().Get("Authorization");
  // A bearer header that does not match does not fall back to x-api-key: the caller
  // presented one token, and that one decides.
  if (auth.starts_with("Bearer ")) return sameToken(std::string_view(auth).substr(7), token);
  return sameToken(r.header().Get("x-api-key"), token);
}

std::string localBase(LanName* lan, std::string_view port) {
  const std::string host = lan != nullptr && lan->Usable() ? std::string(LANHostName()) : "127.0.0.1";
  return "http://" + host + ":" + std::string(port);
}

nlohmann::ordered_json localAPIView(const Store& store, LanName* lan, std::string_view port) {
  const bool on = store.Get().LocalAPI;
  nlohmann::ordered_json o;
  o["on"] = on;
  o["base"] = localBase(lan, port) + "/v1";
  o["base_local"] = "http://127.0.0.1:" + std::string(port) + "/v1";
  if (on) o["token"] = store.LocalToken();
  return o;
}

}  // namespace client
