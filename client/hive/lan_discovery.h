// Finding the person's other computers on the local network: every client that holds the
// same account key announces itself with a small UDP broadcast every 15 seconds and
// listens for the others'. A beacon carries a hash of the key, never the key, so only
// computers of one account recognise each other.
//
// A listed peer is only a suggestion that the person may pick as a sync target: any device
// on the network can repeat a beacon it heard, so nothing here proves who sent one.
//
//   auto lan = client::NewLANDiscovery("desk", key, client::kLANSyncPort);
//   std::thread([=] { lan->Run(ctx, client::kLANBeaconPort); }).detach();
//   for (const client::LANPeer& p : lan->Peers(now)) ... p.URL ...
//
// The beacons go to 255.255.255.255 unless TEMBRA_LAN_BEACON_ADDR names another IPv4
// address (the tests keep them on 127.0.0.1 that way).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/context.h"
#include "base/time.h"

namespace base::json {
class Reader;
}

namespace client {

// The sync port a client announces, and the UDP port of the beacons.
inline constexpr int kLANSyncPort = 18752;
inline constexpr int kLANBeaconPort = 18753;
inline constexpr const char* kLANProtocol = "tembra-lan-v1";
// Hashed in front of the key; every client must use the same 16 bytes.
inline constexpr std::string_view kLANGroupLabel = "tembra-lan-group";
inline constexpr base::Duration kLANBeaconEvery = base::kSecond * 15;
inline constexpr base::Duration kLANPeerTTL = base::kSecond * 60;
inline constexpr size_t kLANReadBuffer = 1024;
inline constexpr size_t kLANMaxBeacon = 512;
inline constexpr const char* kLANBeaconAddrEnv = "TEMBRA_LAN_BEACON_ADDR";

// One datagram: {"p","g","m","port"} in that order.
struct lanBeacon {
  std::string P;
  std::string G;
  std::string M;
  int64_t Port = 0;

  nlohmann::ordered_json ToJSON() const;
  void ReadJSON(const base::json::Reader& r);
};

// The group of an account key: 32 hex characters of SHA-256(label + trimmed key), or empty
// without a key.
std::string lanGroupHash(std::string_view apiKey);

struct LANPeer {
  std::string Machine;
  std::string URL;
  int Port = 0;
  base::Time LastSeen;

  nlohmann::ordered_json ToJSON() const;
};

// Where the beacons go: TEMBRA_LAN_BEACON_ADDR when it holds an IPv4 address, else
// 255.255.255.255.
std::string lanBeaconAddr();

class LANDiscovery {
 public:
  LANDiscovery(std::string machine, std::string group, int port)
      : machine(std::move(machine)), group(std::move(group)), port(port) {}

  // The beacon's bytes; empty when there is no group, no port or no name to announce.
  std::string MarshalBeacon() const;
  // Records the sender of a beacon of this group; false when the datagram is dropped.
  bool HandlePacket(std::string_view data, std::string_view sender, base::Time now);
  // The peers seen within the last minute, by machine name, then URL.
  std::vector<LANPeer> Peers(base::Time now);
  // Sends and receives beacons until the context ends; returns at once, silently, when
  // the UDP port cannot be opened (another program holds it). A port of 0 or less is
  // kLANBeaconPort.
  void Run(const base::Context& ctx, int udpPort);

  // The times Run hands to HandlePacket, and the waits between beacons.
  const base::Clock* clock = &base::SystemClock();

 private:
  void pruneLocked(base::Time now);

  std::mutex mu;
  const std::string machine;
  const std::string group;
  const int port;
  std::map<std::string, LANPeer> peers;  // by URL; guarded by mu
  const base::Duration ttl = kLANPeerTTL;
};

std::shared_ptr<LANDiscovery> NewLANDiscovery(std::string_view machine, std::string_view apiKey, int port);

}  // namespace client
