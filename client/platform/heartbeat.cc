/*
 * Posts a small JSON message to the gateway at a steady pace while the client runs.
 * `runClientHeartbeat` fetches the ID once, then reads the settings before each beat, so a changed
 * gateway or Tor switch counts from the next beat on. `sendClientHeartbeat` builds and sends a
 * single request; the loop ignores its result, so a failed beat is not repeated before the next
 * one is due.
 */
#include "client/platform/heartbeat.h"

#include <cstdlib>

#include <nlohmann/json.hpp>

#include "base/crypto/hash.h"
#include "base/encoding.h"
#include "base/fs.h"
#include "base/http/url.h"
#include "base/json.h"
#include "base/strings.h"
#include "client/settings/brand.h"
#include "client/settings/write_file.h"

namespace client {
namespace {

constexpr const char* kHeartbeatIDFile = "anon-heartbeat-id";
constexpr base::Duration kFirstHeartbeat = base::kSecond * 15;
constexpr base::Duration kHeartbeatEvery = base::kSecond * 300;
constexpr base::Duration kHeartbeatLimit = base::kSecond * 8;

}  // namespace

std::string loadOrCreateAnonHeartbeatID(const std::string& data) {
  const std::string path = base::fs::Join(data, kHeartbeatIDFile);
  std::string id;
  // The length is taken after trimming, so the stored newline does not count. The characters are
  // not checked: any text that is long enough is used.
  if (auto text = base::fs::ReadFile(path); text && base::TrimSpace(*text).size() >= 32) {
    id = std::string(base::TrimSpace(*text));
  } else {
    // 16 bytes give 32 hex digits, exactly the minimum accepted above; with fewer, every start
    // would make a new ID.
    id = base::HexEncode(base::crypto::RandomBytes(16));
    // This run beats with the new value even when it cannot be kept.
    if (base::fs::MkdirAll(data, 0700)) (void)writeFileAtomic(path, id + "\n", 0600);
  }
  return base::HexEncode(base::crypto::SHA256(id));
}

bool sendClientHeartbeat(const base::Context& ctx, const base::http::RoundTripFunc& client, std::string_view gateway,
                         const std::string& id, bool sharing) {
  if (id.empty() || !client) return false;
  auto u = base::http::ParseURL(base::TrimSpace(gateway));
  if (!u || (u->scheme != "https" && u->scheme != "http") || u->host.empty()) return false;
  base::http::ClientRequest req;
  req.method = "POST";
  req.url = u->scheme + "://" + u->host + "/api/client/heartbeat";
  req.header.Set("Content-Type", "application/json");
  req.body = base::json::Canonical(nlohmann::ordered_json{{"id", id}, {"os", "linux"}, {"sharing", sharing}});
  req.timeout = kHeartbeatLimit;
  auto resp = client(ctx, std::move(req));
  return resp && resp->status() >= 200 && resp->status() <= 299;
}

void runClientHeartbeat(const base::Context& ctx, const std::string& data, Store& store,
                        base::http::RoundTripFunc client, std::function<bool()> sharing, const base::Clock& clock) {
  // This comes before the ID is loaded, so a switched-off heartbeat creates no file.
  if (const char* off = std::getenv("TEMBRA_NO_HEARTBEAT"); off != nullptr && std::string_view(off) == "1") return;
  const std::string id = loadOrCreateAnonHeartbeatID(data);
  if (id.empty()) return;
  auto beat = [&] {
    const Config cfg = store.Get();
    if (cfg.Tor) return;  // the beat would leave around the proxy
    const std::string gateway = cfg.Gateway.empty() ? std::string(kDefaultGateway) : cfg.Gateway;
    (void)sendClientHeartbeat(ctx, client, gateway, id, sharing ? sharing() : false);
  };
  if (clock.Sleep(ctx, kFirstHeartbeat)) return;
  beat();
  // A steady beat counted from the end of the first: a slow beat does not push the later
  // ones back, and one that overran a whole period skips that period's beat.
  base::Time next = clock.Now() + kHeartbeatEvery;
  while (!clock.Sleep(ctx, next - clock.Now())) {
    beat();
    // With times in seconds, a beat due at 600 that ends at 1250 moves `next` over 900 and 1200 to
    // 1500. A time equal to now is passed over too, so the next wait is longer than zero.
    for (const base::Time now = clock.Now(); next <= now;) next = next + kHeartbeatEvery;
  }
}

}  // namespace client
