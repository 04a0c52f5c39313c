/*
 * Tests Controller::releaseKey over mutual TLS. The fixture sets up sealed and plain catalog
 * entries, a master key and two nodes with different trust; a test then assigns a model, posts its
 * name to the node's dek address and compares status, text and log lines. releaseKey takes the
 * controller's `mu` itself, so the tests hold that lock only while they change state and never
 * across a request, which would otherwise wait forever.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "artifact/data_key.h"
#include "artifact/sealed_file.h"
#include "base/json.h"
#include "base/log_capture.h"
#include "garnock/test_support/controller_testing.h"

namespace garnock {
namespace {

using testing::component;
using testing::tlsRig;

// The data key is wrapped for this very name, and releaseKey unwraps it with the entry's name, so
// the two must agree. An empty `cls` counts as "public" there.
CatalogModel sealedModel(const std::string& name, const std::string& kek, const std::string& dek,
                         const std::string& cls = "") {
  CatalogModel m;
  m.Name = name;
  m.File = name + ".smf";
  m.Replicas = 1;
  m.Encrypted = true;
  m.Class = cls;
  m.WrappedDEK = *artifact::WrapDEK(kek, dek, name);
  return m;
}

// Status 0 means that no HTTP answer came; the body then holds the client's error.
struct answer {
  int status = 0;
  std::string body;
};

answer ask(const std::shared_ptr<base::http::Client>& client, const std::string& url, std::string body) {
  auto resp = client->Post(base::Background(), url, "application/json", std::move(body));
  if (!resp) return {0, resp.error().message()};
  auto b = resp->ReadAll(1 << 20);
  return {resp->status(), b ? *b : ""};
}

// The inner pair becomes an object, so request("sealed") gives {"model":"sealed"}, with any
// special characters escaped.
std::string request(const std::string& model) { return nlohmann::json{{"model", model}}.dump(); }

// gtest builds a new fixture for each test, so keys, rig and assignments do not carry over from
// one test to the next.
class KeyRelease : public ::testing::Test {
 protected:
  void SetUp() override {
    CatalogModel plain;
    plain.Name = "plain";
    plain.File = "plain.gguf";
    plain.Replicas = 1;
    CatalogModel copied = sealedModel("copied", kek, dek);
    // A wrapped key made for "sealed" under the name "copied": the master key is right, yet
    // unwrapping must fail because the name differs.
    copied.WrappedDEK = sealedModel("sealed", kek, dek).WrappedDEK;
    rig = std::make_unique<tlsRig>(true, std::vector<CatalogModel>{
                                             sealedModel("sealed", kek, dek),
                                             sealedModel("secret-sealed", kek, dek, "confidential"),
                                             sealedModel("other-sealed", kek, dek), copied, plain});
    owned = rig->member("node");
    partner = rig->member("node");
    std::lock_guard lock(rig->c->mu);
    // Set directly and not through SetKEK, which unwraps every encrypted entry and would refuse
    // this catalog because of "copied".
    rig->c->kek = kek;
    rig->c->trust[owned.id] = "owned";
    rig->c->trust[partner.id] = "partner";
  }
  // Writes the assignment straight into the controller, replacing an earlier one for the node. The
  // file name is a filler for "plain", whose entry names a .gguf file; releaseKey compares only
  // the model.
  void assign(const component& n, const std::string& model) {
    std::lock_guard lock(rig->c->mu);
    rig->c->assigned[n.id] = Assignment{.Model = model, .File = model + ".smf", .Engine = "llama"};
  }
  std::string url(const component& n) const { return rig->url + "/v1/nodes/" + n.id + "/dek"; }

  // Both keys exist before SetUp runs, so the entries are wrapped under the same `kek` that the
  // controller is given.
  const std::string kek = artifact::NewDEK();
  const std::string dek = artifact::NewDEK();
  std::unique_ptr<tlsRig> rig;
  component owned, partner;
};

// The rows follow the order of the checks in releaseKey: a row passes the checks before its own
// and fails at that one, so swapping checks or dropping one shows up as a different reason.
TEST_F(KeyRelease, RefusalsInTheirOrder) {
  struct tc {
    const char* name;
    // Points into the fixture, whose members outlive the table.
    const component* who;
    std::string assigned;  // empty: none
    std::string model;
    std::string why;
    std::string trust;
  };
  const tc cases[] = {
      {"unknown model", &owned, "sealed", "nope", "not an encrypted model", "owned"},
      {"not sealed", &owned, "plain", "plain", "not an encrypted model", "owned"},
      {"not assigned", &owned, "sealed", "other-sealed", "model not assigned to this node", "owned"},
      {"no assignment", &owned, "", "sealed", "model not assigned to this node", "owned"},
      {"partner", &partner, "sealed", "sealed", "node not cleared for this model's key", "partner"},
      {"owned below confidential", &owned, "secret-sealed", "secret-sealed", "node not cleared for this model's key",
       "owned"},
      {"key copied from another entry", &owned, "copied", "copied", "key does not unwrap", "owned"},
  };
  for (const tc& t : cases) {
    SCOPED_TRACE(t.name);
    // All rows share one rig and assignments stay from row to row. The "no assignment" row
    // therefore has to erase the one its predecessor gave the same node.
    if (t.assigned.empty()) {
      std::lock_guard lock(rig->c->mu);
      rig->c->assigned.erase(t.who->id);
    } else {
      assign(*t.who, t.assigned);
    }
    // A new capture for each row, so the counts below cover this request alone.
    base::log::CapturedDefaultLog log;
    answer a = ask(t.who->client, url(*t.who), request(t.model));
    EXPECT_EQ(a.status, 403);
    EXPECT_EQ(a.body, t.why + "\n");
    EXPECT_EQ(log.count("model key refused"), 1);
    EXPECT_EQ(log.count("model=" + t.model), 1);
    EXPECT_EQ(log.count("node=" + t.who->id), 1);
    EXPECT_EQ(log.count("trust=" + t.trust), 1);
    EXPECT_EQ(log.count("model key released"), 0);
  }

  // The master key is checked before the assignment, so even a cleared node hears of it.
  assign(owned, "sealed");
  {
    // The node is owned and assigned the model, so the missing master key is the only reason left
    // to refuse.
    std::lock_guard lock(rig->c->mu);
    rig->c->kek.clear();
  }
  base::log::CapturedDefaultLog log;
  answer a = ask(owned.client, url(owned), request("sealed"));
  EXPECT_EQ(a.status, 403);
  EXPECT_EQ(a.body, "the controller holds no master key\n");
  EXPECT_EQ(log.count("model key refused"), 1);
}

TEST_F(KeyRelease, OwnedNodeGetsAKeyThatOpensTheFile) {
  std::string sealed;
  const std::string weights = "GGUF and some weights";
  size_t at = 0;
  ASSERT_TRUE(artifact::Encrypt(
      [&](std::string_view p) {
        sealed.append(p);
        return base::Result<void>{};
      },
      [&](char* buf, size_t n) -> base::Result<size_t> {
        // Hands out at most n bytes and then 0, which marks the end of the input. With the 21
        // bytes of `weights` and a buffer at least that large, the first call returns 21 and the
        // next 0.
        const size_t k = std::min(n, weights.size() - at);
        std::copy_n(weights.data() + at, k, buf);
        at += k;
        return k;
      },
      dek));

  assign(owned, "sealed");
  base::log::CapturedDefaultLog log;
  answer a = ask(owned.client, url(owned), request("sealed"));
  ASSERT_EQ(a.status, 200) << a.body;
  std::string got;
  auto parsed = base::json::Parse(a.body);
  ASSERT_TRUE(parsed);
  // Decodes the JSON member back to raw bytes, so it can be compared with `dek` directly.
  ASSERT_TRUE(base::json::Reader(*parsed).getBytes("dek", got));
  EXPECT_EQ(got, dek);
  EXPECT_EQ(log.count("model key released"), 1);
  EXPECT_EQ(log.count("node=" + owned.id), 1);

  // Opens the file with `got`, the key from the answer, not with the fixture's `dek`: this is the
  // path a node takes.
  std::string opened;
  size_t pos = 0;
  ASSERT_TRUE(artifact::Decrypt(
      [&](std::string_view p) {
        opened.append(p);
        return base::Result<void>{};
      },
      [&](char* buf, size_t n) -> base::Result<size_t> {
        // Same contract as the reader above, this time over the sealed bytes.
        const size_t k = std::min(n, sealed.size() - pos);
        std::copy_n(sealed.data() + pos, k, buf);
        pos += k;
        return k;
      },
      got));
  EXPECT_EQ(opened, weights);
}

// Covers two groups: bodies that releaseKey itself turns down with 413 or 400, and callers stopped
// by their role, their node ID or a missing certificate.
TEST_F(KeyRelease, BadRequestsAndCallersTheRoleFilterTurnsAway) {
  // With this assignment a proper request from the owned node would get the key, so a refusal
  // below is due to the body or the caller.
  assign(owned, "sealed");
  auto op = rig->member("operator");
  struct tc {
    const char* name;
    std::shared_ptr<base::http::Client> client;
    std::string path;
    std::string body;
    int status;
    std::string text;
  };
  // The first body is 5012 bytes, past releaseKey's limit of 4096. The "another node's ID" row
  // sends the owned node's certificate to the partner's address.
  const tc cases[] = {
      {"too long", owned.client, url(owned), "{\"model\":\"" + std::string(5000, 'x') + "\"}", 413,
       "request body too large\n"},
      {"not JSON", owned.client, url(owned), "{", 400, "bad request\n"},
      {"not an object", owned.client, url(owned), "[\"sealed\"]", 400, "bad request\n"},
      {"another node's ID", owned.client, url(partner), request("sealed"), 403, "a node may only act for itself\n"},
      {"operator", op.client, rig->url + "/v1/nodes/" + op.id + "/dek", request("sealed"), 403,
       "role operator may not call this\n"},
      {"no certificate", rig->anonymous(), url(owned), request("sealed"), 401, "client certificate required\n"},
  };
  for (const tc& t : cases) {
    SCOPED_TRACE(t.name);
    base::log::CapturedDefaultLog log;
    answer a = ask(t.client, t.path, t.body);
    EXPECT_EQ(a.status, t.status);
    EXPECT_EQ(a.body, t.text);
    // Whatever the status, no key may have gone out.
    EXPECT_EQ(log.count("model key released"), 0);
  }
}

}  // namespace
}  // namespace garnock
