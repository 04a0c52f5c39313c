#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include <openssl/provider.h>

#include "base/crypto/hash.h"
#include "base/crypto/post_quantum_tls.h"
#include "base/crypto/tls_test_support.h"

namespace base::crypto {
namespace {

constexpr char kOurGroups[] = "X25519MLKEM768:X25519";

struct Case {
  const char* name;
  const char* serverGroups;
  const char* clientGroups;
  tlstest::Versions serverVersions, clientVersions;
  const char* want;  // the group both ends report; null: the handshake fails
};

TEST(PostQuantumTLS, NegotiatedGroups) {
  ASSERT_TRUE(EnablePostQuantumTLS());
  constexpr tlstest::Versions v13{}, v12{TLS1_2_VERSION, TLS1_2_VERSION}, v12to13{TLS1_2_VERSION, TLS1_3_VERSION};
  const Case cases[] = {
      {"between two of ours", kOurGroups, kOurGroups, v13, v13, "X25519MLKEM768"},
      {"client of X25519 only", kOurGroups, "X25519", v13, v13, "x25519"},
      {"client of the hybrid only", kOurGroups, "X25519MLKEM768", v13, v13, "X25519MLKEM768"},
      // Our client's hybrid share is of no use to an older server: it asks again for X25519.
      {"server of X25519 only", "X25519", kOurGroups, v13, v13, "x25519"},
      // And the other way round: after a hello retry the client sends a hybrid share.
      {"hello retry for the hybrid", "X25519MLKEM768", "X25519:X25519MLKEM768", v13, v13, "X25519MLKEM768"},
      // The group is TLS 1.3 only.
      {"TLS 1.2 leaves it out", kOurGroups, kOurGroups, v12to13, v12, "x25519"},
      {"TLS 1.2 with the hybrid only", kOurGroups, "X25519MLKEM768", v12to13, v12, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = tlstest::ServerContext(c.serverGroups, c.serverVersions);
    auto client = tlstest::ClientContext(c.clientGroups, c.clientVersions);
    ASSERT_TRUE(server && client) << (server ? client.error() : server.error()).message();
    auto r = tlstest::Handshake(client->get(), server->get());
    if (c.want == nullptr) {
      EXPECT_FALSE(r);
      continue;
    }
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->client.name, c.want);
    EXPECT_EQ(r->server.name, c.want);
    if (std::string(c.want) == "X25519MLKEM768") {
      EXPECT_EQ(r->client.id, kTLSGroupX25519MLKEM768ID);
      EXPECT_EQ(r->server.id, kTLSGroupX25519MLKEM768ID);
    }
  }
}

// Components enable the group from whichever thread starts first, then handshake from many.
TEST(PostQuantumTLS, EnabledOnceFromManyThreadsAndTheDefaultProviderStays) {
  std::vector<std::thread> threads;
  std::vector<std::string> failures(8);
  for (size_t i = 0; i < failures.size(); ++i) {
    threads.emplace_back([&failures, i] {
      if (auto r = EnablePostQuantumTLS(); !r) {
        failures[i] = r.error().message();
        return;
      }
      auto server = tlstest::ServerContext(kOurGroups);
      auto client = tlstest::ClientContext(kOurGroups);
      if (!server || !client) {
        failures[i] = "contexts";
        return;
      }
      for (int n = 0; n < 3; ++n) {
        auto r = tlstest::Handshake(client->get(), server->get());
        if (!r) failures[i] = r.error().message();
        else if (r->server.name != "X25519MLKEM768") failures[i] = "negotiated " + r->server.name;
      }
    });
  }
  for (auto& t : threads) t.join();
  for (const std::string& f : failures) EXPECT_EQ(f, "");
  EXPECT_TRUE(EnablePostQuantumTLS());
  EXPECT_EQ(OSSL_PROVIDER_available(nullptr, "tembra-pq"), 1);
  // The default provider still serves everything else.
  EXPECT_EQ(SHA256("").size(), 32u);
  EXPECT_TRUE(tlstest::ServerContext("P-256:X25519"));
}

}  // namespace
}  // namespace base::crypto
