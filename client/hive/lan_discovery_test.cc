// LAN discovery's beacons and peer list, fed datagrams and sender texts directly at a
// fixed time.
#include "client/hive/lan_discovery.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace client {
namespace lantest {

using nlohmann::ordered_json;

// 1,800,000,000 seconds is 2027-01-15T08:00:00Z, which is why a beacon one second later must print
// last_seen as 08:00:01Z in the ToJSON check further down.
const base::Time kNow = base::Time::Unix(1'800'000'000);
constexpr const char* kKey = "sk-test";
// SHA-256 of "tembra-lan-group" and the key, first 16 bytes.
constexpr const char* kGroup = "1b124b7295607c24c5011a313a892c89";

// Builds the datagram by hand instead of through MarshalBeacon, so a case can carry what a real
// client would not announce: a blank name, port 0 or 70000, a foreign group. Nothing is trimmed or
// checked here.
std::string beacon(std::string_view machine, int64_t port = kLANSyncPort, std::string group = kGroup,
                   std::string protocol = kLANProtocol) {
  // ordered_json keeps the order of insertion; a plain nlohmann::json would sort the keys and put
  // "g" first, unlike the real beacon.
  ordered_json j;
  j["p"] = protocol;
  j["g"] = group;
  j["m"] = machine;
  j["port"] = port;
  return j.dump();
}

// Compares whole strings, because clients must agree on the hash and the bytes sent are fixed down
// to the key order. The name is trimmed before it is announced, so " desk " goes out as "desk" and
// a name of spaces counts as no name.
TEST(LANDiscovery, BeaconCarriesTheGroupHashInKeyOrder) {
  EXPECT_EQ(lanGroupHash(kKey), kGroup);
  EXPECT_EQ(lanGroupHash("  sk-test\n"), kGroup) << "the key is trimmed";
  EXPECT_EQ(NewLANDiscovery(" desk ", kKey, kLANSyncPort)->MarshalBeacon(),
            R"({"p":"tembra-lan-v1","g":"1b124b7295607c24c5011a313a892c89","m":"desk","port":18752})");
  EXPECT_EQ(NewLANDiscovery("desk", kKey, 0)->MarshalBeacon(), "");
  EXPECT_EQ(NewLANDiscovery("  ", kKey, kLANSyncPort)->MarshalBeacon(), "");
}

TEST(LANDiscovery, NoKeyNoGroupNoBeaconsEitherWay) {
  EXPECT_EQ(lanGroupHash(" \t"), "");
  auto lan = NewLANDiscovery("desk", "  ", kLANSyncPort);
  EXPECT_EQ(lan->MarshalBeacon(), "");
  // The beacon's empty group equals this client's own empty group, so comparing the two is not
  // enough: without a key every beacon has to be dropped, or all computers without a key would
  // list each other.
  EXPECT_FALSE(lan->HandlePacket(beacon("b", kLANSyncPort, ""), "198.51.100.2", kNow));
  EXPECT_FALSE(lan->HandlePacket(beacon("b"), "198.51.100.2", kNow));
  EXPECT_TRUE(lan->Peers(kNow).empty());
}

TEST(LANDiscovery, HandlePacketAcceptsOnlyPeersOfTheGroup) {
  std::string oneOff = kGroup;
  // Changes just the last hex digit, here from 9 to 8, so length and the first 31 characters still
  // match and only a comparison of the full hash can tell the groups apart.
  oneOff.back() = oneOff.back() == '9' ? '8' : '9';
  std::string big = beacon("b");
  // The spaces go in front of the closing brace, where JSON allows them, bringing the text to
  // exactly 600 bytes. Only the 512-byte limit is then a reason to drop it.
  big.insert(big.size() - 1, std::string(600 - big.size(), ' '));  // still a valid beacon
  struct Case {
    std::string name, data, sender, url;  // empty url: dropped
  };
  // The expected URLs also fix how a sender is normalised: an IPv4 address mapped into IPv6 is
  // listed as plain IPv4, and an IPv6 address is shortened and put in brackets so the port can
  // follow it.
  const std::vector<Case> cases = {
      {"IPv4", beacon("b"), "198.51.100.2", "http://198.51.100.2:18752"},
      {"IPv4 with space around", beacon("b"), " 198.51.100.2\n", "http://198.51.100.2:18752"},
      {"IPv6-mapped IPv4", beacon("b"), "::ffff:198.51.100.2", "http://198.51.100.2:18752"},
      {"IPv6", beacon("b"), "2001:db8::2", "http://[2001:db8::2]:18752"},
      {"IPv6 written long", beacon("b"), "2001:0db8:0:0:0:0:0:2", "http://[2001:db8::2]:18752"},
      {"announced port", beacon("b", 9000), "198.51.100.2", "http://198.51.100.2:9000"},
      {"name with space", beacon(" b "), "198.51.100.2", "http://198.51.100.2:18752"},
      {"loopback", beacon("b"), "127.0.0.1", ""},
      {"other loopback", beacon("b"), "127.1.2.3", ""},
      {"IPv6 loopback", beacon("b"), "::1", ""},
      {"mapped loopback", beacon("b"), "::ffff:127.0.0.1", ""},
      {"unspecified", beacon("b"), "0.0.0.0", ""},
      {"IPv6 unspecified", beacon("b"), "::", ""},
      {"not an address", beacon("b"), "peer.lan", ""},
      {"empty sender", beacon("b"), "", ""},
      {"port 0", beacon("b", 0), "198.51.100.2", ""},
      {"port 70000", beacon("b", 70000), "198.51.100.2", ""},
      {"port 65535", beacon("b", 65535), "198.51.100.2", "http://198.51.100.2:65535"},
      {"group one character off", beacon("b", kLANSyncPort, oneOff), "198.51.100.2", ""},
      {"other protocol", beacon("b", kLANSyncPort, kGroup, "tembra-lan-v2"), "198.51.100.2", ""},
      {"own name", beacon("desk"), "198.51.100.2", ""},
      {"own name with space", beacon(" desk "), "198.51.100.2", ""},
      {"blank name", beacon("  "), "198.51.100.2", ""},
      {"600 bytes", big, "198.51.100.2", ""},
      {"empty", "", "198.51.100.2", ""},
      {"not JSON", "tembra", "198.51.100.2", ""},
      {"port as text", R"({"p":"tembra-lan-v1","g":")" + std::string(kGroup) + R"(","m":"b","port":"18752"})",
       "198.51.100.2", ""},
  };
  for (const Case& c : cases) {
    // Each case gets its own discovery, so a peer taken in one case cannot show up in the list of
    // the next.
    auto lan = NewLANDiscovery("desk", kKey, kLANSyncPort);
    EXPECT_EQ(lan->HandlePacket(c.data, c.sender, kNow), !c.url.empty()) << c.name;
    const auto peers = lan->Peers(kNow);
    if (c.url.empty()) {
      EXPECT_TRUE(peers.empty()) << c.name;
      continue;
    }
    // Has to be an ASSERT: the lines below index peers[0], which would be out of bounds on an
    // empty list.
    ASSERT_EQ(peers.size(), 1u) << c.name;
    EXPECT_EQ(peers[0].URL, c.url) << c.name;
    EXPECT_EQ(peers[0].Machine, "b") << c.name;
    EXPECT_EQ(peers[0].LastSeen, kNow) << c.name;
  }
  // A beacon of exactly 512 bytes is still taken.
  std::string edge = beacon("b");
  // Pads by 512 minus the current size, so the text lands on the limit itself and shows that the
  // limit is inclusive.
  edge.insert(edge.size() - 1, std::string(kLANMaxBeacon - edge.size(), ' '));
  EXPECT_TRUE(NewLANDiscovery("desk", kKey, kLANSyncPort)->HandlePacket(edge, "198.51.100.2", kNow));
}

// The list is keyed by URL, so the second beacon replaces the name and time of the first, while
// the third, with port 9000, adds an entry. Both are then named "new" and the URL decides the
// order, compared as text: ":18752" comes before ":9000" because '1' sorts before '9'.
TEST(LANDiscovery, OnePeerPerAddressAndPortWithTheNewestName) {
  auto lan = NewLANDiscovery("desk", kKey, kLANSyncPort);
  ASSERT_TRUE(lan->HandlePacket(beacon("old"), "198.51.100.2", kNow));
  ASSERT_TRUE(lan->HandlePacket(beacon("new"), "198.51.100.2", kNow + base::kSecond));
  ASSERT_TRUE(lan->HandlePacket(beacon("new", 9000), "198.51.100.2", kNow + base::kSecond));
  const auto peers = lan->Peers(kNow + base::kSecond);
  ASSERT_EQ(peers.size(), 2u);
  EXPECT_EQ(peers[0].Machine, "new");
  EXPECT_EQ(peers[0].URL, "http://198.51.100.2:18752");
  EXPECT_EQ(peers[0].LastSeen, kNow + base::kSecond);
  EXPECT_EQ(peers[1].URL, "http://198.51.100.2:9000") << "another port is another peer";
  EXPECT_EQ(peers[1].Port, 9000);
  EXPECT_EQ(peers[0].ToJSON().dump(),
            R"({"machine":"new","url":"http://198.51.100.2:18752","port":18752,"last_seen":"2027-01-15T08:00:01Z"})");
}

// The ages lie one second to either side of the 60-second limit: 61 is dropped and 59 is kept.
TEST(LANDiscovery, PeersLastAMinuteAndAreListedByNameThenURL) {
  auto lan = NewLANDiscovery("desk", kKey, kLANSyncPort);
  ASSERT_TRUE(lan->HandlePacket(beacon("gone"), "198.51.100.9", kNow - base::kSecond * 61));
  ASSERT_TRUE(lan->HandlePacket(beacon("b"), "10.0.0.2", kNow - base::kSecond * 59));
  ASSERT_TRUE(lan->HandlePacket(beacon("a"), "10.0.0.3", kNow - base::kSecond * 59));
  ASSERT_TRUE(lan->HandlePacket(beacon("a"), "10.0.0.10", kNow));
  std::vector<std::string> listed;
  for (const LANPeer& p : lan->Peers(kNow)) listed.push_back(p.Machine + " " + p.URL);
  EXPECT_EQ(listed, (std::vector<std::string>{"a http://10.0.0.10:18752", "a http://10.0.0.3:18752",
                                              "b http://10.0.0.2:18752"}));
  // A beacon prunes as well: the peer seen 61 seconds ago is gone from the map itself,
  // so a listing at an earlier instant does not bring it back.
  EXPECT_EQ(lan->Peers(kNow - base::kSecond * 61).size(), 3u);
}

}  // namespace lantest
}  // namespace client
