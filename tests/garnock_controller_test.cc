// `garnock controller` as a program: inputs it refuses before it listens, the mutual-TLS
// start, a SIGKILL at any moment losing no change it answered for, usage charged exactly
// once across kills, and a tenant's vault on disk.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <random>
#include <regex>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "artifact/data_key.h"
#include "attestation/token.h"
#include "attestation/verifier_wire.h"
#include "base/crypto/ed25519.h"
#include "base/crypto/hash.h"
#include "base/encoding.h"
#include "base/fs.h"
#include "base/http/client.h"
#include "base/http/server.h"
#include "base/json.h"
#include "base/proc.h"
#include "base/strings.h"
#include "pki/enroll.h"
#include "pki/envelope.h"
#include "pki/identity.h"
#include "pki/shamir.h"
#include "garnock/verifier/service.h"
#include "testing/tee_evidence/node_evidence.h"

#include "garnock_program.h"

namespace {

using Args = std::vector<std::string>;

// `garnock controller` with `args`, run in `dir`, its output and errors in one stream.
base::proc::Command command(const std::string& dir, const Args& args) {
  // args[0] is the subcommand and must stay first: garnock() and stdoutOf() reuse this command and
  // overwrite args[0] with another word. `dir` is the working directory, so the tests name their
  // files by bare relative names such as cat.json.
  base::proc::Command cmd;
  cmd.path = GARNOCK_PATH;
  cmd.args = {"controller"};
  cmd.args.insert(cmd.args.end(), args.begin(), args.end());
  cmd.dir = dir;
  cmd.output = base::proc::Output::kCombined;
  return cmd;
}

// A running controller and everything it has printed so far.
class controller : public garnocktest::program {
 public:
  controller(const std::string& dir, const Args& args) : program(dir, command(dir, args).args) {}
  // The base URL once "controller listening" is out; empty when the start failed.
  std::string url(const std::string& scheme) {
    // The tests listen on port 0, so the port the system chose is known only from this log line.
    // The address comes without a scheme, because the line has the same form with and without TLS;
    // the caller says which applies.
    const std::string addr = field("controller listening", "addr");
    return addr.empty() ? "" : scheme + "://" + addr;
  }
};

struct Outcome {
  std::string out;
  int code;
};

// Waits for the program to end, so it suits starts that must be refused and -h. A start that goes
// on to listen belongs in a `controller`, which runs beside the test.
Outcome run(const std::string& dir, const Args& args) {
  auto r = base::proc::Run(base::Background(), command(dir, args));
  return {r.output, r.status.code};
}

// Aborts the whole test program when a file cannot be written: a controller started without its
// input would be refused for another reason than the one under test.
void write(const base::fs::TempDir& dir, const std::string& name, const std::string& text) {
  if (!base::fs::WriteAtomic(dir.Path(name), text)) abort();
}

// One model with a digest and a size. With mTLS an entry that has neither stops the start, as the
// nohash.json case shows, so the TLS tests that need a model start from this one.
const std::string kHashed = R"([{"name":"m","file":"m.gguf","vram_gib":4,"cpu_ok":false,"replicas":1,"sha256":")" +
                            std::string(64, 'a') + R"(","size":4096}])";

TEST(ControllerCommand, RefusesUnusableInputsBeforeListening) {
  base::fs::TempDir dir;
  write(dir, "cat.json", "[]");
  write(dir, "empty.json", "");
  write(dir, "object.json", "{}");
  write(dir, "sealed-sd.json", R"([{"name":"pic","file":"p.gguf","kind":"sdcpp","encrypted":true,"sha256":"ab"}])");
  write(dir, "scale.json", R"([{"name":"m","file":"m.gguf","replicas":3,"max_replicas":2}])");
  write(dir, "nohash.json", R"([{"name":"m","file":"m.gguf","replicas":1}])");
  write(dir, "profiles.json", R"({"kind":"other","scales":[]})");
  write(dir, "prices.json", "not json");
  // 5 and the array are valid JSON of the wrong type, so they reach a different check than
  // prices.json, which is not JSON at all; the expected messages name the type found.
  write(dir, "price-number.json", "5");
  write(dir, "price-array.json", R"([{"in_per_m":1}])");
  write(dir, "state.json", "[1,2]");
  const std::string key(64, 'b');
  struct tc {
    Args args;
    int code;
    std::string says;
  };
  // Each case breaks one rule. Low and high marks of 0.8 fail because low must be strictly below
  // high, and 4.5 is over the limit of 4. 62 hex digits make 31 bytes, one short of an Ed25519
  // public key; a trailing comma leaves an empty last item; a quorum of 2 cannot be met by one
  // verifier. ":18000" names no host and is refused like 0.0.0.0.
  const tc cases[] = {
      {{"-no-such-flag"}, 2, "flag provided but not defined: -no-such-flag"},
      {{"-role-gate", "strict"}, 2, "-role-gate: \"strict\" is not off, shadow or enforce"},
      {{"-catalog", "cat.json", "-listen", "0.0.0.0:18000"}, 2, "-listen \"0.0.0.0:18000\": without -tls-dir"},
      {{"-catalog", "cat.json", "-listen", ":18000"}, 2, "without -tls-dir"},
      {{"-catalog", "missing.json"}, 1, "ERROR catalog err="},
      {{"-catalog", "empty.json"}, 1, "ERROR catalog err="},
      {{"-catalog", "object.json"}, 1, "ERROR catalog err="},
      {{"-catalog", "sealed-sd.json"}, 1, "pic: sdcpp models cannot be encrypted"},
      {{"-catalog", "scale.json"}, 1, "m: max_replicas is below replicas"},
      {{"-catalog", "cat.json", "-scale-low", "0.8", "-scale-high", "0.8"}, 1,
       "ERROR autoscaling marks err=\"need 0 < -scale-low < -scale-high <= 4\""},
      {{"-catalog", "cat.json", "-scale-high", "4.5"}, 1, "ERROR autoscaling marks"},
      {{"-catalog", "cat.json", "-redundancy", "profiles.json"}, 1,
       "not a profiles file (kind quorvel-pro-profiles, at least one scale)"},
      {{"-catalog", "cat.json", "-fronts", "10.0.0.1"}, 1, "ERROR fronts err="},
      {{"-catalog", "cat.json", "-attest-verifiers", "v1"}, 2, "-attest-verifiers: \"v1\" is not id=hex-ed25519-public-key"},
      {{"-catalog", "cat.json", "-attest-verifiers", "v1=" + std::string(62, 'a')}, 2, "is not id=hex-ed25519-public-key"},
      {{"-catalog", "cat.json", "-attest-verifiers", "v1=" + std::string(64, 'a') + ","}, 2,
       "-attest-verifiers: \"\" is not id=hex-ed25519-public-key"},
      {{"-catalog", "cat.json", "-attest-verifiers", "v1=" + std::string(64, 'a'), "-attest-quorum", "2"}, 2,
       "-attest-quorum is larger than the number of -attest-verifiers"},
      {{"-catalog", "cat.json", "-prices", "prices.json"}, 1, "ERROR prices err="},
      {{"-catalog", "cat.json", "-prices", "price-number.json"}, 1, "expected an object, found an integer"},
      {{"-catalog", "cat.json", "-prices", "price-array.json"}, 1, "expected an object, found an array"},
      {{"-catalog", "cat.json", "-kek-shares", "no-share.txt"}, 1, "ERROR master key err="},
      {{"-catalog", "cat.json", "-state", "state.json"}, 1, "ERROR state err="},
      {{"-catalog", "cat.json", "-tls-dir", "tls"}, 1,
       "ERROR tls err=\"mTLS needs -join-tokens (at least operator=..., to issue one-time tokens)\""},
      {{"-catalog", "cat.json", "-tls-dir", "tls", "-join-tokens", "operator="}, 1, "ERROR tls"},
      {{"-catalog", "nohash.json", "-tls-dir", "tls", "-join-tokens", "operator=T"}, 1,
       "ERROR catalog err=\"model m has no sha256/size; with mTLS every model needs them (run: garnock manifest -in m.gguf)\""},
  };
  for (const tc& t : cases) {
    SCOPED_TRACE(t.args[0] + " " + (t.args.size() > 1 ? t.args.back() : ""));
    Outcome o = run(dir.path(), t.args);
    EXPECT_EQ(o.code, t.code) << o.out;
    EXPECT_NE(o.out.find(t.says), std::string::npos) << o.out;
    // Exit code and message alone would also fit a controller that opened its port and then gave
    // up; the missing line shows that the refusal came first.
    EXPECT_EQ(o.out.find("controller listening"), std::string::npos);
  }
}

TEST(ControllerCommand, StartsOnTheEdgesOfItsInputs) {
  base::fs::TempDir dir;
  write(dir, "cat.json", "[]");
  struct tc {
    Args args;
    std::string says;
  };
  // Values that just pass: 4 is the highest allowed upper mark, a quorum of 1 equals the number of
  // verifiers, and blanks around a verifier entry are dropped. The last case shows that an ignored
  // flag warns and does not stop the start.
  const tc cases[] = {
      {{"-scale-high", "4"}, "models=0 mtls=false"},
      {{"-attest-verifiers", " v1=" + std::string(64, 'a') + " ", "-attest-quorum", "1"}, "controller listening"},
      {{"-check-partner", "0.5"},
       "WARN -check-partner is ignored: partner nodes are checked like volunteers (-check-new, -check-settled)"},
  };
  for (const tc& t : cases) {
    SCOPED_TRACE(t.args[0]);
    Args args = {"-catalog", "cat.json", "-listen", "127.0.0.1:0"};
    args.insert(args.end(), t.args.begin(), t.args.end());
    controller c(dir.path(), args);
    ASSERT_FALSE(c.url("http").empty()) << c.output();
    EXPECT_NE(c.output().find(t.says), std::string::npos) << c.output();
  }

  // A taken address fails the start only once the inputs are all read.
  controller first(dir.path(), {"-catalog", "cat.json", "-listen", "127.0.0.1:0"});
  std::string url = first.url("http");
  ASSERT_FALSE(url.empty());
  Outcome o = run(dir.path(), {"-catalog", "cat.json", "-listen", url.substr(7)});
  EXPECT_EQ(o.code, 1);
  EXPECT_NE(o.out.find("ERROR controller err="), std::string::npos) << o.out;
}

// A catalog member this build does not read is still passed over, but named, one line
// each; and at start every model no node can take is named with its reason.
TEST(ControllerCommand, NamesWhatItIgnoresAndWhatItCannotPlace) {
  base::fs::TempDir dir;
  write(dir, "cat.json", R"([{"name":"tiny","file":"t.gguf","vram_gb":1,"cpu_ok":true,"replicas":1},
    {"name":"two","file":"two.gguf","vram_gib":2,"replicas":0,"replica":2}])");
  controller c(dir.path(), {"-catalog", "cat.json", "-listen", "127.0.0.1:0"});
  ASSERT_FALSE(c.url("http").empty()) << c.output();
  const std::string out = c.output();
  // vram_gb and replica are close to the known vram_gib and replicas, the kind of slip a silent
  // skip would hide. Each expected line ends in a newline, so nothing may follow the text shown.
  for (const char* line : {"WARN catalog: member not known to this build, ignored file=cat.json model=tiny member=vram_gb\n",
                           "WARN catalog: member not known to this build, ignored file=cat.json model=two member=replica\n",
                           "WARN model not placed model=tiny replicas=0 want=1 reason=\"no node is online\"\n"}) {
    EXPECT_NE(out.find(line), std::string::npos) << line << out;
  }
  // Entry "two" sets replicas to 0, and the unread `replica` member does not raise that, so there
  // is nothing to place and nothing to report.
  EXPECT_EQ(out.find("model=two replicas"), std::string::npos) << "a model that wants no replica is not named";
}

std::shared_ptr<base::http::Client> plainClient() {
  return std::make_shared<base::http::Client>(base::http::ClientOptions{.timeout = base::kSecond * 10});
}

// The HTTP status and body of one call, or status -1 with the transport error as body when no HTTP
// answer came.
struct answer {
  int status = 0;
  std::string body;
};

// Sends one request and reads the answer. A negative status means the outcome is unknown: the
// controller may have made the change and been killed before it could say so, which is why the
// kill tests either leave such a request out of their claims or send it again.
answer call(base::http::Client& client, const std::string& method, const std::string& url, std::string body = "") {
  base::http::ClientRequest req;
  req.method = method;
  req.url = url;
  req.body = std::move(body);
  if (!req.body.empty()) req.header.Set("Content-Type", "application/json");
  auto resp = client.Do(base::Background(), std::move(req));
  if (!resp) return {-1, resp.error().message()};
  // Reads at most 1 MiB; a body that fails to read leaves the status with an empty text. The load
  // test below reads its longer account list without this helper.
  auto b = resp->ReadAll(1 << 20);
  return {resp->status(), b ? *b : ""};
}

// The master key is proven on every sealed entry at start: a quorum that rebuilds it lets
// the controller listen; shares of another key stop it before it listens.
TEST(ControllerCommand, ProvesTheMasterKeyOnSealedModels) {
  base::fs::TempDir dir;
  const std::string kek = artifact::NewDEK(), other = artifact::NewDEK();
  // Three shares are made of each key, and two of them rebuild it. Both sets have the same shape,
  // so the key itself is the one difference.
  auto shares = pki::Split(kek, 3, 2);
  auto strangers = pki::Split(other, 3, 2);
  ASSERT_TRUE(shares && strangers);
  for (int i = 0; i < 3; i++) {
    // The files end in a newline, and the list below has a space after the comma: the controller
    // must drop both. Shares 3 and 1 are given, so neither their order nor the missing number 2
    // may matter.
    write(dir, "kek-" + std::to_string(i + 1) + ".txt", (*shares)[size_t(i)] + "\n");
    write(dir, "other-" + std::to_string(i + 1) + ".txt", (*strangers)[size_t(i)] + "\n");
  }
  // The data key is wrapped under `kek` for the model name "m", the name the entry carries. This
  // entry is what the start tries the rebuilt key on.
  const std::string wrapped = base::Base64Encode(*artifact::WrapDEK(kek, artifact::NewDEK(), "m"));
  write(dir, "cat.json",
        R"([{"name":"m","file":"m.smf","vram_gib":4,"cpu_ok":false,"replicas":1,"encrypted":true,"wrapped_dek":")" +
            wrapped + R"("}])");

  controller c(dir.path(), {"-catalog", "cat.json", "-listen", "127.0.0.1:0", "-kek-shares", "kek-3.txt, kek-1.txt"});
  ASSERT_FALSE(c.url("http").empty()) << c.output();
  EXPECT_NE(c.output().find("master key rebuilt from shares shares=2 encrypted_models=1"), std::string::npos)
      << c.output();

  // Two shares of the other key are enough to rebuild a key, just not the one this catalog was
  // sealed with. What tells them apart is trying the result on the wrapped key of model m.
  Outcome o = run(dir.path(), {"-catalog", "cat.json", "-listen", "127.0.0.1:0", "-kek-shares", "other-1.txt,other-2.txt"});
  EXPECT_EQ(o.code, 1);
  EXPECT_NE(o.out.find("ERROR master key err=\"the 2 key shares given do not rebuild the master key (model m): "
                       "wrapped key does not open for model \\\"m\\\"\""),
            std::string::npos)
      << o.out;
  EXPECT_EQ(o.out.find("controller listening"), std::string::npos);
}

TEST(ControllerCommand, ServesMutualTLSWithItsOwnCA) {
  base::fs::TempDir dir;
  write(dir, "cat.json", kHashed);
  // The CA does not exist beforehand: the controller makes it under tls/ at its first start. The
  // blanks around the entries of -join-tokens must not become part of a role or a token.
  controller c(dir.path(), {"-catalog", "cat.json", "-state", "s.json", "-tls-dir", "tls", "-join-tokens",
                            " operator=TOKEN , gateway=GW", "-listen", "127.0.0.1:0"});
  const std::string url = c.url("https");
  ASSERT_FALSE(url.empty()) << c.output();
  EXPECT_NE(c.output().find("INFO controller CA ready ca=tls/ca.pem controller_id="), std::string::npos);
  EXPECT_NE(c.output().find("models=1 mtls=true"), std::string::npos) << c.output();
  auto caPEM = base::fs::ReadFile(dir.Path("tls/ca.pem"));
  ASSERT_TRUE(caPEM);

  // Without a certificate: the TLS handshake passes, the role check does not.
  auto anonymous = pki::BootstrapClient(*caPEM);
  ASSERT_TRUE(anonymous);
  // 401 means that no certificate was shown; the 403 further down means that the certificate is
  // good but its role may not use the route.
  answer a = call(**anonymous, "GET", url + "/v1/replica/status");
  EXPECT_EQ(a.status, 401);
  EXPECT_EQ(a.body, "client certificate required\n");

  auto op = pki::Enroll(base::Background(), url, *caPEM, "operator", base::crypto::Ed25519GenerateKey(), "TOKEN");
  ASSERT_TRUE(op) << op.error().message();
  auto opClient = (*op)->HTTPClient(pki::ExpectRole("controller"));
  a = call(*opClient, "GET", url + "/v1/replica/status");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "{\"role\":\"primary\",\"term\":1,\"last_seq\":0}\n");

  auto gw = pki::Enroll(base::Background(), url, *caPEM, "gateway", base::crypto::Ed25519GenerateKey(), "GW");
  ASSERT_TRUE(gw) << gw.error().message();
  // The two roles are tried on the same route. /v1/state is open to the gateway and closed to the
  // operator, so the roles are not a ranking in which the operator may do whatever the others can.
  a = call(*(*gw)->HTTPClient(pki::ExpectRole("controller")), "GET", url + "/v1/state");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "{}\n");
  a = call(*opClient, "GET", url + "/v1/state");
  EXPECT_EQ(a.status, 403);
  EXPECT_EQ(a.body, "role operator may not call this\n");
}

// An installed client's road through a gateway: an e-mail code, the first key with its
// recovery code, a new code, and the recovery that retires the key. No code is written to
// the log, the state or the journal; the state holds only the last code's hash.
TEST(ControllerCommand, InstallsAndRecoversOverMutualTLS) {
  base::fs::TempDir dir;
  write(dir, "cat.json", "[]");
  const Args args = {"-catalog", "cat.json", "-state",  "s.json", "-tls-dir", "tls", "-join-tokens", "gateway=GW",
                     "-listen",  "127.0.0.1:0"};
  // Both outlive the first block, because the state file is read after it and must match the key
  // that was retired and the last recovery code.
  std::string keyID, code;
  {
    controller c(dir.path(), args);
    const std::string url = c.url("https");
    ASSERT_FALSE(url.empty()) << c.output();
    auto caPEM = base::fs::ReadFile(dir.Path("tls/ca.pem"));
    ASSERT_TRUE(caPEM);
    auto gw = pki::Enroll(base::Background(), url, *caPEM, "gateway", base::crypto::Ed25519GenerateKey(), "GW");
    ASSERT_TRUE(gw) << gw.error().message();
    auto client = (*gw)->HTTPClient(pki::ExpectRole("controller"));

    answer a = call(*client, "POST", url + "/v1/email/code", R"({"email":"pat@example.org"})");
    ASSERT_EQ(a.status, 200) << a.body;
    const std::string emailCode = nlohmann::json::parse(a.body)["code"];
    a = call(*client, "POST", url + "/v1/install",
             R"({"device":")" + std::string(64, 'e') + R"(","email":"pat@example.org","code":")" + emailCode +
                 R"(","name":"laptop"})");
    ASSERT_EQ(a.status, 200) << a.body;
    auto installed = nlohmann::json::parse(a.body);
    EXPECT_EQ(installed["account"], "u1");
    EXPECT_EQ(installed["credits"], 1000);
    keyID = installed["key_id"];

    // Three recovery codes exist in turn: the install's, the one asked for here, and the one the
    // recovery returns. Each replaces the one before, so the first is refused with 401 while the
    // second works.
    a = call(*client, "POST", url + "/v1/tenants/u1/recovery");
    ASSERT_EQ(a.status, 200) << a.body;
    const std::string replaced = nlohmann::json::parse(a.body)["recovery_code"];
    a = call(*client, "POST", url + "/v1/recover",
             nlohmann::json{{"account", "u1"}, {"code", installed["recovery_code"]}}.dump());
    EXPECT_EQ(a.status, 401) << "the install's code was replaced";
    a = call(*client, "POST", url + "/v1/recover", nlohmann::json{{"account", "u1"}, {"code", replaced}}.dump());
    ASSERT_EQ(a.status, 200) << a.body;
    auto recovered = nlohmann::json::parse(a.body);
    EXPECT_EQ(recovered["revoked_keys"], nlohmann::json::array({keyID}));
    code = recovered["recovery_code"];

    // Waits for the log line of the recovery before the output is copied; otherwise the search for
    // codes could run over a log that is not complete yet.
    ASSERT_TRUE(c.await("account recovered")) << c.output();
    std::string written = c.output();
    EXPECT_NE(written.find("account made by install"), std::string::npos);
    for (const char* suffix : {"", ".accounts.jsonl"}) {
      auto f = base::fs::ReadFile(dir.Path(std::string("s.json") + suffix));
      ASSERT_TRUE(f) << suffix;
      written += *f;
    }
    // Searching for a code without its first three characters finds it in full and also when only
    // the rest was written.
    for (const std::string& secret : {installed["recovery_code"].get<std::string>(), replaced, code}) {
      EXPECT_EQ(written.find(secret.substr(3)), std::string::npos) << secret;
    }
  }
  auto saved = base::fs::ReadFile(dir.Path("s.json"));
  ASSERT_TRUE(saved);
  auto state = nlohmann::json::parse(*saved);
  EXPECT_EQ(state["next_uid"], 2);
  EXPECT_EQ(state["emails"]["pat@example.org"], "u1");
  EXPECT_EQ(state["installs"].size(), 1u);
  // The digest is taken over the whole code as the client got it. It fits the third code, so the
  // hash of an earlier one may no longer stand in this place.
  EXPECT_EQ(state["recovery"]["u1"]["hash"], base::HexEncode(base::crypto::SHA256(code)));
  // value() takes a missing `disabled` member as false, that is, as a key still in use, so the
  // member must really be there.
  EXPECT_TRUE(state["api_keys"][keyID].value("disabled", false));
}

// A registered node that is given a model: its assignment names the ledger as the
// operator gave it, trailing "/" characters dropped.
TEST(ControllerCommand, HandsNodesTheLedgerItWasGiven) {
  base::fs::TempDir dir;
  write(dir, "cat.json", kHashed);
  controller c(dir.path(), {"-catalog", "cat.json", "-ledger-url", "https://ledger.example//", "-listen", "127.0.0.1:0"});
  const std::string url = c.url("http");
  ASSERT_FALSE(url.empty()) << c.output();
  const std::string key = base::crypto::Ed25519GenerateKey();
  // One device with 24000 MiB free is ample for the 4 GiB the model asks for, and the model wants
  // one replica, so the single node must be given it.
  auto d = nlohmann::ordered_json::parse(R"({"node":"n1","os":"linux","backends":[{"engine":"cuda","status":"ok",
      "devices":[{"id":"CUDA0","total_mib":24576,"free_mib":24000}],"bench":{"tg_tok_s":50}}]})");
  pki::Envelope env;
  // Registration takes an envelope sealed with the node's key and sent as canonical JSON. The ID
  // the controller answers with names the node in later paths.
  ASSERT_TRUE(pki::seal(key, d, base::SystemClock().Now(), env));
  auto client = plainClient();
  answer a = call(*client, "POST", url + "/v1/nodes", base::json::Canonical(env.ToJSON()));
  ASSERT_EQ(a.status, 200) << a.body;
  const std::string id = nlohmann::json::parse(a.body)["node_id"];
  a = call(*client, "GET", url + "/v1/nodes/" + id + "/assignment");
  ASSERT_EQ(a.status, 200) << a.body;
  auto got = nlohmann::json::parse(a.body);
  EXPECT_EQ(got["model"], "m");
  EXPECT_EQ(got["ledger"], "https://ledger.example");
}

// Without TLS the controller is for the programs of this machine: a page in the user's
// browser can neither send it a blind cross-site request nor read it through a name of its
// own pointed at 127.0.0.1.
TEST(ControllerCommand, PlainControllerRefusesWebPages) {
  base::fs::TempDir dir;
  write(dir, "cat.json", "[]");
  controller c(dir.path(), {"-catalog", "cat.json", "-state", "s.json", "-listen", "127.0.0.1:0"});
  const std::string url = c.url("http");
  ASSERT_FALSE(url.empty()) << c.output();
  const std::string port = url.substr(url.rfind(':') + 1);
  auto client = plainClient();
  // Like call(), but the caller chooses Content-Type, Host and Origin, the headers by which a
  // browser's request can be told apart. An empty string leaves a header unset, so the client's
  // own Host applies and no Origin is added here.
  auto send = [&](const std::string& method, const std::string& path, const std::string& type, std::string body,
                  const std::string& host, const std::string& origin) {
    base::http::ClientRequest req;
    req.method = method;
    req.url = url + path;
    req.body = std::move(body);
    if (!type.empty()) req.header.Set("Content-Type", type);
    if (!host.empty()) req.header.Set("Host", host);
    if (!origin.empty()) req.header.Set("Origin", origin);
    auto resp = client->Do(base::Background(), std::move(req));
    if (!resp) return answer{-1, resp.error().message()};
    auto b = resp->ReadAll(1 << 20);
    return answer{resp->status(), b ? *b : ""};
  };
  const std::string credit = R"({"credits":5,"source":"gift"})";
  const std::string hostRefused = "the controller without TLS answers only at its loopback address\n";

  // text/plain is a type that a browser lets a page post across sites with no preflight, so the
  // request does arrive and the controller itself must refuse it.
  answer a = send("POST", "/v1/accounts/evil/credit", "text/plain", credit, "", "http://evil.com");
  EXPECT_EQ(a.status, 403);
  EXPECT_EQ(a.body, "cross-site request refused\n");
  a = send("POST", "/v1/tokens", "text/plain", R"({"role":"node","ttl":3600000000000})", "attacker.example:" + port,
           "http://attacker.example:" + port);
  EXPECT_EQ(a.status, 403);
  EXPECT_EQ(a.body, hostRefused);
  // A read needs the same Host check, since this request carries no Origin to judge by.
  a = send("GET", "/v1/balances", "", "", "attacker.example:" + port, "");
  EXPECT_EQ(a.status, 403);
  EXPECT_EQ(a.body, hostRefused);
  a = send("GET", "/v1/accounts/evil", "", "", "", "");
  EXPECT_EQ(a.status, 404) << "a refused credit made the account: " << a.body;

  // The programs of this machine are served as before.
  a = send("POST", "/v1/accounts/evil/credit", "application/json", credit, "localhost:" + port, "");
  EXPECT_EQ(a.status, 200) << a.body;
  // 4097 blanks are not a JSON document either, yet the answer is 413: the size is judged before
  // the text is parsed.
  a = send("POST", "/v1/accounts/evil/credit", "application/json", std::string(4097, ' '), "", "");
  EXPECT_EQ(a.status, 413);
  EXPECT_EQ(a.body, "request body too large\n");
}

// `garnock <word> args...` in `dir`.
Outcome garnock(const std::string& dir, const std::string& word, const Args& args) {
  base::proc::Command cmd = command(dir, args);
  cmd.args[0] = word;
  auto r = base::proc::Run(base::Background(), cmd);
  return {r.output, r.status.code};
}

TEST(ControllerCommand, CatalogCommandsChangeTheCatalogAsAnOperator) {
  base::fs::TempDir dir;
  write(dir, "cat.json", kHashed);
  controller c(dir.path(), {"-catalog", "cat.json", "-tls-dir", "tls", "-join-tokens", "operator=TOKEN",
                            "-listen", "127.0.0.1:0"});
  const std::string url = c.url("https");
  ASSERT_FALSE(url.empty()) << c.output();
  // op.key does not exist yet; the command makes it and enrolls it with the token, and later
  // commands find it in the same file. The slash after the URL must not upset the request paths.
  const Args op = {"-controller", url + "/", "-ca", "tls/ca.pem", "-key", "op.key", "-join-token", "TOKEN"};
  // Appends a command's own flags to a copy, so `op` stays the bare set that the usage checks
  // below need.
  auto with = [&](Args more) {
    Args a = op;
    a.insert(a.end(), more.begin(), more.end());
    return a;
  };
  // Left without its closing brace, so the good entry and the one with an extra member share the
  // same text.
  const std::string entry = R"({"name":"n","file":"n.gguf","vram_gib":2,"replicas":1,"sha256":")" +
                            std::string(64, 'c') + R"(","size":10)";
  write(dir, "n.json", entry + "}");
  write(dir, "typo.json", entry + R"(,"replica":2})");
  write(dir, "nameless.json", R"({"file":"x.gguf"})");

  Outcome o = garnock(dir.path(), "catalog-put", with({"-file", "n.json"}));
  EXPECT_EQ(o.code, 0) << o.out;
  EXPECT_EQ(o.out, "catalog entry saved: n\n");
  auto file = nlohmann::json::parse(*base::fs::ReadFile(dir.Path("cat.json")));
  ASSERT_EQ(file.size(), 2u);
  EXPECT_EQ(file[1]["name"], "n");

  // An upload with an unknown member is refused, whereas the same slip in a file read at start is
  // passed over with a warning, as an earlier test shows. The refusal comes from the controller as
  // a 400.
  o = garnock(dir.path(), "catalog-put", with({"-file", "typo.json"}));
  EXPECT_EQ(o.code, 1);
  EXPECT_NE(o.out.find("ERROR catalog-put err=\"400 Bad Request: not a catalog entry: "), std::string::npos) << o.out;
  EXPECT_NE(o.out.find(R"(member \"replica\": unknown key)"), std::string::npos) << o.out;

  // Refused before any call: the operator key is never made.
  o = garnock(dir.path(), "catalog-put", {"-controller", url, "-ca", "tls/ca.pem", "-key", "new.key", "-file",
                                           "nameless.json"});
  EXPECT_EQ(o.code, 1);
  EXPECT_NE(o.out.find("ERROR catalog-put err=\"the entry has no name\""), std::string::npos) << o.out;
  EXPECT_FALSE(base::fs::Exists(dir.Path("new.key")));

  o = garnock(dir.path(), "catalog-delete", with({"-name", "n"}));
  EXPECT_EQ(o.code, 0) << o.out;
  EXPECT_EQ(o.out, "catalog entry removed: n\n");
  EXPECT_EQ(nlohmann::json::parse(*base::fs::ReadFile(dir.Path("cat.json"))).size(), 1u);

  // With the connection flags alone the entry or its name is missing, so both commands print usage
  // and exit 2. rfind("usage:", 0) returning 0 means that the text starts with it.
  for (const char* word : {"catalog-put", "catalog-delete"}) {
    o = garnock(dir.path(), word, op);
    EXPECT_EQ(o.code, 2) << word;
    EXPECT_EQ(o.out.rfind("usage:", 0), 0u) << o.out;
  }
}

TEST(ControllerCommand, AccessCommandsAsAnOperator) {
  base::fs::TempDir dir;
  write(dir, "cat.json", kHashed);
  controller c(dir.path(), {"-catalog", "cat.json", "-tls-dir", "tls", "-join-tokens", "operator=TOKEN",
                            "-listen", "127.0.0.1:0"});
  const std::string url = c.url("https");
  ASSERT_FALSE(url.empty()) << c.output();
  const Args op = {"-controller", url, "-ca", "tls/ca.pem", "-key", "op.key", "-join-token", "TOKEN"};
  auto with = [&](Args more) {
    Args a = op;
    a.insert(a.end(), more.begin(), more.end());
    return a;
  };

  Outcome o = garnock(dir.path(), "token", with({"-role", "node", "-ttl", "10m", "-note", "rack 4"}));
  ASSERT_EQ(o.code, 0) << o.out;
  ASSERT_EQ(o.out.back(), '\n');
  // The output must be a single line, so dropping the last character, the newline, leaves the bare
  // token.
  const std::string token = o.out.substr(0, o.out.size() - 1);
  ASSERT_EQ(token.find('\n'), std::string::npos) << o.out;

  // The printed token admits a node, once.
  auto caPEM = base::fs::ReadFile(dir.Path("tls/ca.pem"));
  ASSERT_TRUE(caPEM);
  const std::string nodeKey = base::crypto::Ed25519GenerateKey();
  auto node = pki::Enroll(base::Background(), url, *caPEM, "node", nodeKey, token);
  ASSERT_TRUE(node) << node.error().message();
  // A new key with the used token must fail: the token is spent by the first enrolment, whoever
  // presents it next.
  EXPECT_FALSE(pki::Enroll(base::Background(), url, *caPEM, "node", base::crypto::Ed25519GenerateKey(), token));

  const std::string id = pki::ID(base::crypto::Ed25519PublicOf(nodeKey));
  const std::string assignment = url + "/v1/nodes/" + id + "/assignment";
  // Any HTTP answer will do. It shows that the node reaches the controller before the revocation,
  // so a broken connection cannot pass for the revocation's effect.
  EXPECT_GT(call(*(*node)->HTTPClient(pki::ExpectRole("controller")), "GET", assignment).status, 0);
  o = garnock(dir.path(), "revoke", with({"-id", id, "-reason", "stolen"}));
  EXPECT_EQ(o.code, 0) << o.out;
  EXPECT_EQ(o.out, "revoked " + id + "\n");
  // The revoked node is told so on a new connection, which is how it learns to stop.
  answer a = call(*(*node)->HTTPClient(pki::ExpectRole("controller")), "GET", assignment);
  EXPECT_EQ(a.status, 403) << a.body;
  EXPECT_EQ(a.body, "identity revoked\n");

  o = garnock(dir.path(), "revoke", with({"-id", "short", "-reason", "x"}));
  EXPECT_EQ(o.code, 1);
  EXPECT_NE(o.out.find("ERROR revoke err=\"400 Bad Request: need a 32-hex-digit identity ID\""), std::string::npos)
      << o.out;
  EXPECT_EQ(garnock(dir.path(), "revoke", op).code, 2);
  EXPECT_EQ(garnock(dir.path(), "token", {"-role", "node"}).code, 2);

  // API keys: the key once on standard output, its ID in the note before it.
  o = garnock(dir.path(), "apikey", with({"-tenant", "acme", "-rpm", "30", "-note", "ci"}));
  ASSERT_EQ(o.code, 0) << o.out;
  const std::string prefix = "key ";
  ASSERT_EQ(o.out.rfind(prefix, 0), 0u) << o.out;
  // Takes the text between "key " and the next space. For "key k7 for tenant" the prefix is 4 long
  // and the next space is at 6, so 2 characters are taken: "k7".
  const std::string keyID = o.out.substr(prefix.size(), o.out.find(' ', prefix.size()) - prefix.size());
  EXPECT_NE(o.out.find(" for tenant acme (shown once; only its hash is stored)\n"), std::string::npos) << o.out;
  o = garnock(dir.path(), "apikey", with({"-disable", keyID}));
  EXPECT_EQ(o.code, 0) << o.out;
  EXPECT_EQ(o.out, "disabled " + keyID + "\n");
  EXPECT_EQ(garnock(dir.path(), "apikey", op).code, 2);

  o = garnock(dir.path(), "limits", with({"-tenant", "acme", "-tpm", "100"}));
  EXPECT_EQ(o.code, 0) << o.out;
  EXPECT_EQ(o.out, "acme: rpm 0, tpm 100, tpd 0 (0: none)\n");
  o = garnock(dir.path(), "limits", op);
  EXPECT_EQ(o.code, 0) << o.out;
  EXPECT_EQ(o.out, "defaults: tpm 0, tpd 0\n  acme                 rpm 0, tpm 100, tpd 0\n");

  // No node has registered, so no machine has memory to show.
  o = garnock(dir.path(), "machines", op);
  EXPECT_EQ(o.code, 0) << o.out;
  EXPECT_EQ(o.out, "");
}

TEST(ControllerCommand, TrustAndAuditCommandsAsAnOperator) {
  base::fs::TempDir dir;
  write(dir, "cat.json", kHashed);
  controller c(dir.path(), {"-catalog", "cat.json", "-tls-dir", "tls", "-join-tokens", "operator=TOKEN",
                            "-listen", "127.0.0.1:0"});
  const std::string url = c.url("https");
  ASSERT_FALSE(url.empty()) << c.output();
  const Args op = {"-controller", url, "-ca", "tls/ca.pem", "-key", "op.key", "-join-token", "TOKEN"};
  auto with = [&](Args more) {
    Args a = op;
    a.insert(a.end(), more.begin(), more.end());
    return a;
  };
  // An ID of the right form that no node has registered: trust can be set before a node first
  // shows up.
  const std::string node(32, 'a');
  Outcome o = garnock(dir.path(), "trust", with({"-id", node, "-level", "partner"}));
  EXPECT_EQ(o.code, 0) << o.out;
  EXPECT_EQ(o.out, "trust of " + node + " is now partner\n");
  o = garnock(dir.path(), "trust", with({"-id", node, "-level", "bogus"}));
  EXPECT_EQ(o.code, 1);
  EXPECT_NE(o.out.find("400 Bad Request: trust must be volunteer, partner or owned"), std::string::npos) << o.out;
  o = garnock(dir.path(), "trust", with({"-id", node, "-level", "owned", "-owner", "nobody"}));
  EXPECT_EQ(o.code, 1);
  EXPECT_NE(o.out.find("no such account for the owner"), std::string::npos) << o.out;

  // With no audits the JSON form prints null and the plain form prints nothing; both exit 0, so an
  // empty list is no error.
  o = garnock(dir.path(), "audits", with({"-json"}));
  EXPECT_EQ(o.code, 0) << o.out;
  EXPECT_EQ(o.out, "null\n");
  o = garnock(dir.path(), "audits", op);
  EXPECT_EQ(o.code, 0) << o.out;
  EXPECT_EQ(o.out, "");
  // The ID is well formed and has its trust set above, but there is no quarantine to confirm,
  // hence 404 and not 400.
  o = garnock(dir.path(), "audits", with({"-confirm", node}));
  EXPECT_EQ(o.code, 1);
  EXPECT_NE(o.out.find("404 Not Found: node is not quarantined"), std::string::npos) << o.out;
  EXPECT_EQ(garnock(dir.path(), "trust", with({"-id", node})).code, 2);
}

TEST(ControllerCommand, CreditsCommandAsAnOperator) {
  base::fs::TempDir dir;
  write(dir, "cat.json", kHashed);
  write(dir, "p.json", R"({"default":{"in_per_m":2}})");
  // An argument that starts with "@" names a file to read the value from. The controller reads its
  // role list that way and the operator's commands their token.
  write(dir, "tokens", "operator=TOKEN");
  write(dir, "optoken", "TOKEN");
  controller c(dir.path(), {"-catalog", "cat.json", "-tls-dir", "tls", "-join-tokens", "@tokens", "-prices",
                            "p.json", "-state", "s.json", "-default-tpd", "1000", "-listen", "127.0.0.1:0"});
  const std::string url = c.url("https");
  ASSERT_FALSE(url.empty()) << c.output();
  const Args op = {"-controller", url, "-ca", "tls/ca.pem", "-key", "op.key", "-join-token", "@optoken"};
  auto credits = [&](Args more) {
    Args a = op;
    a.insert(a.end(), more.begin(), more.end());
    return garnock(dir.path(), "credits", a);
  };

  Outcome o = credits({});
  EXPECT_EQ(o.code, 0) << o.out;
  EXPECT_EQ(o.out, "billing: true\n");
  // A purchase counts under `purchased`; the additions in the loop below name no source and are
  // listed as gifts.
  o = credits({"-tenant", "alice", "-add", "10", "-source", "purchase", "-note", "inv-1"});
  EXPECT_EQ(o.code, 0) << o.out;
  EXPECT_EQ(o.out, "alice: balance 10.00 (gift 0.00, purchased 10.00, earned 0.00, owed 0.00)\n");
  o = credits({"-tenant", "alice"});
  EXPECT_EQ(o.code, 0) << o.out;
  EXPECT_TRUE(std::regex_match(
      o.out, std::regex("alice: balance 10\\.00 \\(gift 0\\.00, purchased 10\\.00, earned 0\\.00, owed 0\\.00\\), "
                        "spent 0\\.00\n  \\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d purchase    10\\.0000  inv-1\n")))
      << o.out;
  // Only the newest twenty entries, oldest first.
  for (int i = 2; i <= 25; ++i) {
    // Entry 1 is the purchase of 10 and these are entries 2 to 25, one credit each. That makes a
    // balance of 10 + 24 = 34, and the newest twenty are n6 to n25.
    ASSERT_EQ(credits({"-tenant", "alice", "-add", "1", "-note", "n" + std::to_string(i)}).code, 0);
  }
  o = credits({"-tenant", "alice"});
  EXPECT_EQ(o.code, 0) << o.out;
  const auto lines = base::Split(o.out, "\n");
  ASSERT_EQ(lines.size(), 22u) << o.out;  // the balance, twenty entries, the empty rest
  EXPECT_TRUE(lines[1].ends_with(" gift         1.0000  n6")) << lines[1];
  EXPECT_TRUE(lines[20].ends_with(" n25")) << lines[20];
  o = credits({});
  EXPECT_EQ(o.out, "billing: true\n  alice                       34.00\n");

  o = credits({"-tenant", "nobody"});
  EXPECT_EQ(o.code, 1);
  EXPECT_NE(o.out.find("ERROR credits err=\"404 Not Found: no such account\""), std::string::npos) << o.out;
  // One over 10^12. The program passes the number on and the controller refuses it, which gives
  // code 1; "abc" is no number and -add without a tenant is incomplete, so those count as wrong
  // usage and give 2.
  o = credits({"-tenant", "alice", "-add", "1000000000001"});
  EXPECT_EQ(o.code, 1);
  EXPECT_NE(o.out.find("400 Bad Request: need a tenant, credits > 0 and source gift or purchase"),
            std::string::npos)
      << o.out;
  EXPECT_EQ(credits({"-tenant", "alice", "-add", "abc"}).code, 2);
  EXPECT_EQ(credits({"-add", "5"}).code, 2);
}

// Standard output alone, for commands whose standard error must stay apart from it.
std::string stdoutOf(const std::string& dir, const std::string& word, const Args& args) {
  // The exit code is dropped; callers look at the text, which for a failed command must be empty.
  base::proc::Command cmd = command(dir, args);
  cmd.args[0] = word;
  cmd.output = base::proc::Output::kStdout;
  return base::proc::Run(base::Background(), cmd).output;
}

// `garnock invite` against a real controller: the code alone on standard output, the
// validity line on standard error, the invite in the state under the code's digest only.
TEST(ControllerCommand, InviteCommandAsAnOperator) {
  base::fs::TempDir dir;
  write(dir, "cat.json", kHashed);
  write(dir, "tokens", "operator=TOKEN");
  write(dir, "op", "TOKEN");
  controller c(dir.path(), {"-catalog", "cat.json", "-tls-dir", "t", "-state", "s.json", "-join-tokens", "@tokens",
                            "-listen", "127.0.0.1:0"});
  const std::string url = c.url("https");
  ASSERT_FALSE(url.empty()) << c.output();
  const Args op = {"-controller", url, "-ca", "t/ca.pem", "-key", "op.key", "-join-token", "@op"};
  auto with = [&](Args more) {
    Args a = op;
    a.insert(a.end(), more.begin(), more.end());
    return a;
  };

  // Standard output is captured alone here, to show that a script can take the code from it with
  // nothing to strip but the newline.
  const std::string out = stdoutOf(dir.path(), "invite", with({"-uses", "2", "-credits", "5", "-note", "demo"}));
  ASSERT_TRUE(std::regex_match(out, std::regex("inv-[0-9a-f]{32}\n"))) << out;
  const std::string code = out.substr(0, out.size() - 1);
  auto state = nlohmann::json::parse(*base::fs::ReadFile(dir.Path("s.json")));
  // The state files the invite under the SHA-256 of the code without its newline. Hashing the
  // printed line as it stands would look up a key that is not there.
  const auto& inv = state["invites"][base::HexEncode(base::crypto::SHA256(code))];
  EXPECT_EQ(inv["uses"], 2);
  EXPECT_EQ(inv["credits"], 5);
  EXPECT_EQ(inv["rpm"], 60);
  EXPECT_EQ(inv["note"], "demo");
  EXPECT_EQ(state.dump().find(code), std::string::npos);

  // With the streams merged the note follows the code. The command needs no flag of its own: uses,
  // credits and lifetime have defaults.
  Outcome o = garnock(dir.path(), "invite", op);
  EXPECT_EQ(o.code, 0) << o.out;
  EXPECT_TRUE(std::regex_match(o.out, std::regex(R"(inv-[0-9a-f]{32}\nvalid until \d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ )"
                                                 R"(; redeem at the gateway: POST /v1/signup )"
                                                 R"(\{"invite_code":…, "account":…\}\n)")))
      << o.out;

  o = garnock(dir.path(), "invite", with({"-uses", "0"}));
  EXPECT_EQ(o.code, 1);
  EXPECT_NE(o.out.find("ERROR invite err=\"400 Bad Request: need uses 1-10000, ttl up to 90 days, credits >= 0\""),
            std::string::npos)
      << o.out;
  // 90 days are 2160 hours, so 2161h is one hour over the limit, and nothing that looks like a
  // code may be printed.
  EXPECT_EQ(stdoutOf(dir.path(), "invite", with({"-ttl", "2161h"})), "");
  EXPECT_EQ(garnock(dir.path(), "invite", {"-uses", "2"}).code, 2) << "-ca is required";
}

// What the operator commands print against the controller's own state, with the secrets
// in files as an operator keeps them.
TEST(ControllerCommand, OperatorCommandsPrintTheControllersState) {
  base::fs::TempDir dir;
  write(dir, "cat.json", kHashed);
  write(dir, "p.json", R"({"default":{"in_per_m":2}})");
  write(dir, "tokens", "operator=TOKEN");
  write(dir, "optoken", "TOKEN");
  controller c(dir.path(), {"-catalog", "cat.json", "-tls-dir", "tls", "-join-tokens", "@tokens", "-prices",
                            "p.json", "-state", "s.json", "-default-tpd", "1000", "-listen", "127.0.0.1:0"});
  const std::string url = c.url("https");
  ASSERT_FALSE(url.empty()) << c.output();
  const Args op = {"-controller", url, "-ca", "tls/ca.pem", "-key", "op.key", "-join-token", "@optoken"};
  auto with = [&](Args more) {
    Args a = op;
    a.insert(a.end(), more.begin(), more.end());
    return a;
  };

  // A key that never enrolled gets nowhere without a token.
  Outcome o = garnock(dir.path(), "machines", {"-controller", url, "-ca", "tls/ca.pem", "-key", "stranger.key"});
  EXPECT_EQ(o.code, 1);
  EXPECT_NE(o.out.find("ERROR machines err=\"enroll: 401 Unauthorized: "), std::string::npos) << o.out;

  // The controller sets the expiry at some moment between these two readings, so it must lie from
  // before + 30 minutes to after + 30 minutes. Program and test read the same machine's clock.
  const base::Time before = base::SystemClock().Now();
  o = garnock(dir.path(), "token", with({"-role", "node", "-ttl", "30m", "-note", "rack 7"}));
  const base::Time after = base::SystemClock().Now();
  ASSERT_EQ(o.code, 0) << o.out;
  EXPECT_TRUE(std::regex_match(o.out, std::regex("jt1\\.[0-9a-f]{48}\n"))) << o.out;
  auto state = nlohmann::json::parse(*base::fs::ReadFile(dir.Path("s.json")));
  bool found = false;
  for (const auto& [hash, t] : state["tokens"].items()) {
    // Entries are filed under the token's hash, so the note is what picks out the one made here;
    // `found` fails the test if the loop does not meet it.
    if (t.value("note", "") != "rack 7") continue;
    found = true;
    // The token was made with no owner, and then the member is left out instead of written empty.
    EXPECT_FALSE(t.contains("owner")) << t;
    auto expires = base::ParseRFC3339(t["expires"].get<std::string>());
    ASSERT_TRUE(expires);
    EXPECT_GE(*expires, before + base::kMinute * 30) << t;
    EXPECT_LE(*expires, after + base::kMinute * 30) << t;
  }
  EXPECT_TRUE(found) << state["tokens"];

  // The key alone on standard output, its note on standard error.
  o = garnock(dir.path(), "apikey", with({"-tenant", "bob", "-class", "public"}));
  ASSERT_EQ(o.code, 0) << o.out;
  EXPECT_TRUE(std::regex_match(o.out, std::regex("key \\S+ for tenant bob \\(shown once; only its hash is stored\\)\n"
                                                 "sk-tam-\\S+\n")))
      << o.out;
  const std::string key = stdoutOf(dir.path(), "apikey", with({"-tenant", "bob", "-class", "public"}));
  EXPECT_EQ(key.rfind("sk-tam-", 0), 0u) << key;
  EXPECT_EQ(std::count(key.begin(), key.end(), '\n'), 1) << key;
  EXPECT_EQ(garnock(dir.path(), "apikey", op).code, 2);

  // The reply shows what applies to bob, where the default of 1000 fills in for the tpd he was not
  // given. The list below shows what is stored for him, where tpd is still 0.
  o = garnock(dir.path(), "limits", with({"-tenant", "bob", "-rpm", "30"}));
  EXPECT_EQ(o.code, 0) << o.out;
  EXPECT_EQ(o.out, "bob: rpm 30, tpm 0, tpd 1000 (0: none)\n");
  o = garnock(dir.path(), "limits", op);
  EXPECT_EQ(o.code, 0) << o.out;
  EXPECT_EQ(o.out, "defaults: tpm 0, tpd 1000\n  bob                  rpm 30, tpm 0, tpd 0\n");
  // All three at 0 drops the override; the line shows what then applies.
  o = garnock(dir.path(), "limits", with({"-tenant", "bob"}));
  EXPECT_EQ(o.out, "bob: rpm 0, tpm 0, tpd 1000 (0: none)\n");
  EXPECT_EQ(garnock(dir.path(), "limits", op).out, "defaults: tpm 0, tpd 1000\n");

  // A node's earnings can go to an account that exists.
  ASSERT_EQ(garnock(dir.path(), "credits", with({"-tenant", "alice", "-add", "1"})).code, 0);
  const std::string node(32, 'b');
  o = garnock(dir.path(), "trust", with({"-id", node, "-level", "partner", "-owner", "alice"}));
  EXPECT_EQ(o.code, 0) << o.out;
  EXPECT_EQ(o.out, "trust of " + node + " is now partner\nits earnings go to account alice\n");

  // A failed command leaves standard output empty.
  EXPECT_EQ(stdoutOf(dir.path(), "credits", with({"-tenant", "nobody"})), "");
  EXPECT_EQ(stdoutOf(dir.path(), "apikey", with({"-tenant", "bob", "-class", "bogus"})), "");

  // An ID holding "/" stays one path segment: it cannot reach the revocation route.
  o = garnock(dir.path(), "audits", with({"-confirm", "../../revoke"}));
  EXPECT_EQ(o.code, 1);
  // A 404 about quarantine shows that the request went to the audit route with the odd ID as its
  // node; had the dots been resolved as a path, another route would have answered.
  EXPECT_NE(o.out.find("ERROR audits err=\"404 Not Found: node is not quarantined\""), std::string::npos) << o.out;
}

// Catalog uploads as fast as the controller answers, until it is killed: the file it
// starts from again parses and holds every entry answered 200.
TEST(ControllerCommand, ASIGKILLLeavesAWholeCatalogFile) {
  base::fs::TempDir dir;
  write(dir, "cat.json", "[]");
  const Args args = {"-catalog", "cat.json", "-listen", "127.0.0.1:0"};
  std::mutex mu;
  std::vector<std::string> saved;
  bool refused = false;
  std::condition_variable enough;
  {
    controller c(dir.path(), args);
    const std::string url = c.url("http");
    ASSERT_FALSE(url.empty()) << c.output();
    std::thread caller([&] {
      auto client = plainClient();
      // The loop has no count: it ends when the controller is gone and a call fails to get an
      // answer.
      for (int i = 0;; i++) {
        const std::string name = "m" + std::to_string(i);
        answer a = call(*client, "PUT", url + "/v1/catalog/" + name,
                        R"({"name":")" + name + R"(","file":"m.gguf","vram_gib":4,"replicas":1,"sha256":")" +
                            std::string(64, 'a') + R"(","size":4096})");
        if (a.status < 0) return;
        std::lock_guard lock(mu);
        // Any other status is a failure, and the waiting thread must be told; it would otherwise
        // wait for thirty saved names that no longer come.
        if (a.status != 200) {
          ADD_FAILURE() << a.status << " " << a.body;
          refused = true;
          enough.notify_all();
          return;
        }
        // Noted only after the 200, so each name in `saved` is one the controller has promised to
        // keep.
        saved.push_back(name);
        enough.notify_all();
      }
    });
    {
      std::unique_lock lock(mu);
      enough.wait(lock, [&] { return refused || saved.size() >= 30; });
    }
    // Kill first, then join: the thread stops once a call fails, so joining it while the
    // controller still answers would not return.
    c.kill();
    caller.join();
  }
  auto text = base::fs::ReadFile(dir.Path("cat.json"));
  ASSERT_TRUE(text);
  // parse throws on a half-written file, so this line is the check that the file is whole.
  auto file = nlohmann::json::parse(*text);
  std::set<std::string> inFile;
  for (const auto& m : file) inFile.insert(m["name"].get<std::string>());
  // Checked in one direction. The file may also hold an entry whose answer was lost in the kill,
  // and that is allowed.
  for (const std::string& name : saved) EXPECT_TRUE(inFile.count(name)) << name;

  controller again(dir.path(), args);
  ASSERT_FALSE(again.url("http").empty()) << again.output();
}

// Registrations and one-time tokens sent as fast as the controller answers, from two
// callers, until the controller is killed; every change answered 200 must be back after
// the restart.
TEST(ControllerCommand, ASIGKILLLosesNoAnsweredChange) {
  base::fs::TempDir dir;
  write(dir, "cat.json", "[]");
  const Args args = {"-catalog", "cat.json", "-state", "s.json", "-listen", "127.0.0.1:0"};
  std::mutex mu;
  std::vector<std::string> nodes, tokens;
  std::condition_variable enough;
  {
    controller c(dir.path(), args);
    const std::string url = c.url("http");
    ASSERT_FALSE(url.empty()) << c.output();
    std::atomic<bool> stop{false};
    auto caller = [&](int who) {
      auto client = plainClient();
      for (int i = 0; !stop; i++) {
        // A new key for each registration gives each one an ID of its own, so a lost one cannot
        // hide behind another.
        const std::string key = base::crypto::Ed25519GenerateKey();
        nlohmann::ordered_json d = {{"node", "n" + std::to_string(who) + "-" + std::to_string(i)}, {"os", "linux"}};
        pki::Envelope env;
        if (!pki::seal(key, d, base::SystemClock().Now(), env)) abort();
        answer a = call(*client, "POST", url + "/v1/nodes", base::json::Canonical(env.ToJSON()));
        // No answer: whether the change was made is unknown, so nothing is claimed for it and the
        // caller ends.
        if (a.status < 0) return;
        if (a.status == 200) {
          auto doc = nlohmann::json::parse(a.body);
          std::lock_guard lock(mu);
          nodes.push_back(doc["node_id"].get<std::string>());
          enough.notify_all();
        }
        a = call(*client, "POST", url + "/v1/tokens", R"({"role":"node","ttl":3600000000000})");
        if (a.status < 0) return;
        if (a.status == 200) {
          auto doc = nlohmann::json::parse(a.body);
          std::lock_guard lock(mu);
          tokens.push_back(doc["token"].get<std::string>());
          enough.notify_all();
        }
      }
    };
    std::thread one(caller, 1), two(caller, 2);
    {
      std::unique_lock lock(mu);
      // Both kinds must reach 40, so that the kill falls on a store with plenty of each to lose.
      enough.wait(lock, [&] { return nodes.size() >= 40 && tokens.size() >= 40; });
    }
    c.kill();  // mid-flight: both callers have requests on their way
    // Set after the kill, so the callers are still sending when it lands; set before it, they
    // could have finished undisturbed.
    stop = true;
    one.join();
    two.join();
  }
  ASSERT_GE(nodes.size(), 40u);

  controller again(dir.path(), args);
  const std::string url = again.url("http");
  ASSERT_FALSE(url.empty()) << again.output();
  answer a = call(*plainClient(), "GET", url + "/v1/state");
  ASSERT_EQ(a.status, 200);
  auto state = nlohmann::json::parse(a.body);
  // The nodes are asked of the new controller, which knows them from nothing but the files the
  // killed one left behind.
  for (const std::string& id : nodes) EXPECT_TRUE(state.contains(id)) << id;

  // One-time tokens are kept only as their hashes.
  auto saved = base::fs::ReadFile(dir.Path("s.json"));
  ASSERT_TRUE(saved);
  auto doc = nlohmann::json::parse(*saved);
  for (const std::string& t : tokens) {
    EXPECT_TRUE(doc["tokens"].contains(base::HexEncode(base::crypto::SHA256(t)))) << t;
  }
}

TEST(ControllerCommand, ChargesUsageOnceAndShowsItInTheHistory) {
  base::fs::TempDir dir;
  write(dir, "catalog.json", "[]");
  write(dir, "p.json", R"({"default":{"in_per_m":2}})");
  // One million input tokens at 2 credits per million cost 2 credits, which the history shows as
  // -2.
  const std::string batch = R"([{"request_id":"r1","tenant":"alice","model":"m","input_tokens":1000000}])";
  {
    controller c(dir.path(), {"-listen", "127.0.0.1:0", "-state", "s.json", "-prices", "p.json"});
    const std::string url = c.url("http");
    ASSERT_FALSE(url.empty()) << c.output();
    auto client = plainClient();
    EXPECT_EQ(call(*client, "POST", url + "/v1/usage", batch).body, "{\"charged\":1}\n");
    // The same request ID again: the batch is accepted but charges nothing, which is what lets a
    // gateway resend when it saw no answer.
    EXPECT_EQ(call(*client, "POST", url + "/v1/usage", batch).body, "{\"charged\":0}\n");
    answer h = call(*client, "GET", url + "/v1/accounts/alice/history");
    ASSERT_EQ(h.status, 200);
    auto entries = nlohmann::json::parse(h.body);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0]["kind"], "usage");
    EXPECT_EQ(entries[0]["credits"], -2);
  }
  controller free(dir.path(), {"-listen", "127.0.0.1:0", "-state", "free.json"});
  const std::string url = free.url("http");
  ASSERT_FALSE(url.empty()) << free.output();
  EXPECT_EQ(call(*plainClient(), "POST", url + "/v1/usage", batch).status, 204) << "without prices, no billing";
}

// The example price list of `controller -h`, pasted into a file, is one the controller takes.
TEST(ControllerCommand, TheHelpsPriceExampleTurnsBillingOn) {
  base::fs::TempDir dir;
  write(dir, "catalog.json", "[]");
  const std::string help = run(dir.path(), {"-h"}).out;
  const size_t at = help.find("Example: {");
  ASSERT_NE(at, std::string::npos) << help;
  // "Example: " is 9 characters, so at + 9 is the opening brace, and the length runs to the next
  // newline: the whole example must stand on one line of the help.
  const std::string example = help.substr(at + 9, help.find('\n', at) - at - 9);
  write(dir, "p.json", example);
  controller c(dir.path(), {"-listen", "127.0.0.1:0", "-state", "s.json", "-prices", "p.json"});
  const std::string url = c.url("http");
  ASSERT_FALSE(url.empty()) << c.output();
  auto balances = nlohmann::json::parse(call(*plainClient(), "GET", url + "/v1/balances").body);
  EXPECT_EQ(balances["billing"], true);
  EXPECT_EQ(balances["prices"], nlohmann::json::parse(example)) << "every key of the example read";
}

// A controller SIGKILLed again and again while a gateway posts batches of new request IDs
// mixed with old ones, resending after each restart every batch it saw no 200 for: in the
// end every account has paid exactly once for each of its distinct requests, and the
// journal names no request twice.
TEST(ControllerCommand, KillsNeverChargeTwiceOrLoseACharge) {
  base::fs::TempDir dir;
  write(dir, "catalog.json", "[]");
  write(dir, "p.json", R"({"default":{"in_per_m":2}})");
  const Args args = {"-listen", "127.0.0.1:0", "-state", "s.json", "-prices", "p.json"};
  // A fixed seed draws tenants, sizes and kill points from one known sequence; where a kill lands
  // within a batch still varies from run to run.
  std::mt19937 rng(29);
  std::map<std::string, std::pair<std::string, double>> sent;  // request ID -> (tenant, cost)
  std::vector<std::string> answeredIDs;
  std::vector<std::string> unanswered;  // whole batches, resent after the restart
  int next = 0, resent = 0;
  auto newBatch = [&] {
    nlohmann::ordered_json b = nlohmann::ordered_json::array();
    for (int i = 0; i < 5; ++i) {
      const std::string id = "r" + std::to_string(next++);
      const std::string tenant = "t" + std::to_string(rng() % 4);
      const int64_t tokens = 1000 * int64_t(1 + rng() % 50);
      // Recorded when the batch is made and not when it is answered, because each batch is resent
      // until it gets a 200 and must then have been paid. 25,000 tokens at 2 credits per million
      // cost 0.05.
      sent[id] = {tenant, double(tokens) * 2 / 1e6};
      b.push_back({{"request_id", id}, {"tenant", tenant}, {"model", "m"}, {"input_tokens", tokens}});
    }
    // Old IDs again, under another tenant and price: never charged again.
    for (int i = 0; i < 2 && !answeredIDs.empty(); ++i) {
      // New requests draw their tenants from t0 to t3, so t9 is outside that range. A repeat that
      // was charged would create an account for it and upset the count of accounts at the end.
      b.push_back({{"request_id", answeredIDs[rng() % answeredIDs.size()]}, {"tenant", "t9"}, {"model", "m"},
                   {"input_tokens", 999}});
    }
    return b.dump();
  };
  auto idsOf = [](const std::string& batch) {
    std::vector<std::string> ids;
    for (const auto& u : nlohmann::json::parse(batch)) ids.push_back(u["request_id"]);
    return ids;
  };
  for (int round = 0; round < 50; ++round) {
    controller c(dir.path(), args);
    const std::string url = c.url("http");
    ASSERT_FALSE(url.empty()) << c.output();
    std::mutex mu;
    std::condition_variable cv;
    int answered = 0;
    // 0 to 3 answers before the kill; with 0 it comes at once, perhaps before the first batch is
    // answered.
    const int killAfter = int(rng() % 4);
    // Batches left open by the last kill go first. The clear() below is needed because a
    // moved-from vector is valid but its content is not specified.
    std::vector<std::string> toSend = std::move(unanswered);
    resent += int(toSend.size());
    unanswered.clear();
    for (int i = 0; i < 6; ++i) toSend.push_back(newBatch());
    std::thread gateway([&] {
      auto client = plainClient();
      for (const std::string& batch : toSend) {
        answer a = call(*client, "POST", url + "/v1/usage", batch);
        // Locked after the call has returned, so the test thread can wake and kill while the next
        // request is under way.
        std::lock_guard lock(mu);
        if (a.status == 200) {
          for (const std::string& id : idsOf(batch)) answeredIDs.push_back(id);
          ++answered;
          cv.notify_all();
        } else {
          // The whole batch goes again, whether or not the controller had charged it before it
          // died. The request IDs are what keeps a resend from charging twice, and the accounts at
          // the end check it.
          unanswered.push_back(batch);
        }
      }
      std::lock_guard lock(mu);
      // 1 << 20 is above any kill threshold. It frees the waiting thread when the batches have all
      // been tried and too few were answered.
      answered = 1 << 20;
      cv.notify_all();
    });
    {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return answered >= killAfter; });
    }
    c.kill();
    gateway.join();
  }
  EXPECT_GT(resent, 50) << "kills must land while batches are on their way";
  // One last run answers everything still open.
  controller c(dir.path(), args);
  const std::string url = c.url("http");
  ASSERT_FALSE(url.empty()) << c.output();
  auto client = plainClient();
  for (const std::string& batch : unanswered) ASSERT_EQ(call(*client, "POST", url + "/v1/usage", batch).status, 200);
  answer a = call(*client, "GET", url + "/v1/accounts");
  ASSERT_EQ(a.status, 200);
  std::map<std::string, double> want;
  for (const auto& [id, tc] : sent) want[tc.first] += tc.second;
  std::map<std::string, double> got;
  for (const auto& row : nlohmann::json::parse(a.body)) got[row["tenant"]] = row["spent"];
  ASSERT_EQ(got.size(), want.size()) << a.body;
  // The costs are decimal fractions added up in different orders, so a tiny difference is allowed;
  // the smallest new request costs 0.002, far above it.
  for (const auto& [tenant, spent] : want) EXPECT_NEAR(got[tenant], spent, 1e-6) << tenant;

  std::set<std::string> seen;
  auto journal = base::fs::ReadFile(dir.Path("s.json.accounts.jsonl"));
  ASSERT_TRUE(journal);
  std::string line;
  // Splits the journal by hand, one JSON document per line. Text after the last newline is not
  // parsed.
  for (char ch : *journal) {
    if (ch != '\n') {
      line += ch;
      continue;
    }
    auto doc = nlohmann::json::parse(line);
    line.clear();
    if (doc["entry"]["kind"] != "usage") continue;
    // insert().second is false when the ID is already in the set, that is, when two usage entries
    // name one request.
    EXPECT_TRUE(seen.insert(doc["entry"]["request"].get<std::string>()).second) << doc.dump();
  }
  EXPECT_GT(seen.size(), 0u);
}

// 32 gateways post batches at once while the controller is SIGKILLed: each batch
// charges a tenant of its own, so after the restart an answered batch shows as exactly its
// cost, an unanswered one as nothing or exactly its cost, and after the unanswered ones
// are resent every tenant has paid exactly once.
TEST(ControllerCommand, AKillDuringConcurrentBatchesKeepsEachAnsweredChargeOnce) {
  base::fs::TempDir dir;
  write(dir, "catalog.json", "[]");
  write(dir, "p.json", R"({"default":{"in_per_m":2}})");
  const Args args = {"-listen", "127.0.0.1:0", "-state", "s.json", "-prices", "p.json"};
  constexpr int kGateways = 32;
  constexpr double kBatchCost = 6;  // three requests of 1M tokens at 2 credits
  // A batch goes by the name of its tenant and is in one of the two sets: `open` from before it is
  // sent, `answered` from its 200 on.
  std::set<std::string> answered, open;
  auto spentOf = [](const std::string& url) {
    std::map<std::string, double> got;
    answer a = call(*plainClient(), "GET", url + "/v1/accounts");
    for (const auto& row : nlohmann::json::parse(a.body)) got[row["tenant"]] = row["spent"];
    return got;
  };
  // Builds the body from the tenant's name alone, so a resend after a restart carries the same
  // three request IDs, for example r0g5b2a, r0g5b2b and r0g5b2c.
  auto bodyOf = [](const std::string& tenant) {
    nlohmann::json b = nlohmann::json::array();
    for (const char* r : {"a", "b", "c"}) {
      b.push_back({{"request_id", tenant + r}, {"tenant", tenant}, {"model", "m"}, {"input_tokens", 1000000}});
    }
    return b.dump();
  };
  for (int round = 0; round < 3; ++round) {
    controller c(dir.path(), args);
    const std::string url = c.url("http");
    ASSERT_FALSE(url.empty()) << c.output();
    if (round > 0) {
      // Looked at before new batches are sent. An answered batch must show 6 exactly; whole
      // numbers such as 2 + 2 + 2 are exact in a double, so no tolerance is needed.
      const auto got = spentOf(url);
      for (const std::string& t : answered) {
        auto it = got.find(t);
        EXPECT_TRUE(it != got.end() && it->second == kBatchCost) << t << " answered, found " << (it == got.end() ? 0 : it->second);
      }
      // Nothing or the full 6 is allowed here. 2 or 4 would mean that a batch was charged in part.
      for (const std::string& t : open) {
        auto it = got.find(t);
        EXPECT_TRUE(it == got.end() || it->second == kBatchCost) << t;
      }
    }
    std::mutex mu;
    std::condition_variable cv;
    int acked = 0;
    std::atomic<bool> stop{false};
    std::vector<std::thread> gws;
    for (int g = 0; g < kGateways; ++g) {
      gws.emplace_back([&, g] {
        auto client = plainClient();
        for (int b = 0; !stop; ++b) {
          // Round, gateway and number together make the name unique over the whole test, so each
          // batch has an account to itself.
          const std::string t = "r" + std::to_string(round) + "g" + std::to_string(g) + "b" + std::to_string(b);
          {
            std::lock_guard lock(mu);
            open.insert(t);
          }
          answer a = call(*client, "POST", url + "/v1/usage", bodyOf(t));
          std::lock_guard lock(mu);
          if (a.status == 200) {
            open.erase(t);
            answered.insert(t);
            ++acked;
            cv.notify_all();
          }
          // No answer ends the gateway. Any other failure leaves the batch open and goes on to the
          // next.
          if (a.status < 0) return;
        }
      });
    }
    {
      std::unique_lock lock(mu);
      // 128 answers, four per gateway on average, so the kill meets a controller that is busy with
      // many gateways.
      cv.wait(lock, [&] { return acked >= 4 * kGateways; });
    }
    c.kill();
    stop = true;
    for (auto& t : gws) t.join();
  }
  controller c(dir.path(), args);
  const std::string url = c.url("http");
  ASSERT_FALSE(url.empty()) << c.output();
  auto client = plainClient();
  for (const std::string& t : open) ASSERT_EQ(call(*client, "POST", url + "/v1/usage", bodyOf(t)).status, 200);
  const auto got = spentOf(url);
  // Each batch has its own account and the two sets do not overlap, so there must be as many
  // accounts as batches.
  EXPECT_EQ(got.size(), answered.size() + open.size());
  for (const auto& set : {answered, open}) {
    for (const std::string& t : set) EXPECT_EQ(got.count(t) ? got.at(t) : 0, kBatchCost) << t;
  }
}

// The same at the load of many busy gateways: 32 of them post 1,000-record batches over a
// ledger of 100,000 accounts while the controller is SIGKILLed, three times. Each batch's
// records charge 1,000 different accounts, so after the unanswered batches are resent
// every account has paid for exactly the records charged to it: an answered batch lost
// would show as too little, one charged twice as too much. A minute's run, so not run by
// default: --gtest_also_run_disabled_tests --gtest_filter='*AtLoad*'.
TEST(ControllerCommand, DISABLED_AKillAtLoadKeepsEachAnsweredChargeOnce) {
  constexpr int kGateways = 32, kRecords = 1000, kAccounts = 100000;
  constexpr double kRecordCost = 2;  // 1M tokens at 2 credits
  base::fs::TempDir dir;
  write(dir, "catalog.json", "[]");
  write(dir, "p.json", R"({"default":{"in_per_m":2}})");
  {
    // The ledger is written as a state file before the first start, which saves making 100,000
    // accounts by calls.
    nlohmann::json accounts = nlohmann::json::object();
    for (int i = 0; i < kAccounts; ++i) {
      const std::string t = "tenant-" + std::to_string(i);
      accounts[t] = {{"tenant", t}, {"purchased", 100}};
    }
    write(dir, "s.json", nlohmann::json{{"accounts", accounts}}.dump());
  }
  const Args args = {"-listen", "127.0.0.1:0", "-state", "s.json", "-prices", "p.json"};
  std::map<std::string, std::vector<std::string>> sent;  // batch -> the accounts it charges
  std::set<std::string> open;
  auto bodyOf = [&](const std::string& name) {
    nlohmann::json b = nlohmann::json::array();
    // std::hash gives the same value for the same name within one run of the program, so the body
    // built again for a resend charges the same accounts.
    const uint64_t start = std::hash<std::string>{}(name);
    std::vector<std::string> tenants;
    for (int i = 0; i < kRecords; ++i) {
      // Distinct accounts within a batch: the stride is prime to their number.
      tenants.push_back("tenant-" + std::to_string((start + uint64_t(i) * 7919) % kAccounts));
      b.push_back({{"request_id", name + "-" + std::to_string(i)}, {"tenant", tenants.back()}, {"model", "m"},
                   {"input_tokens", 1000000}});
    }
    return std::pair(b.dump(), tenants);
  };
  std::mutex mu;
  for (int round = 0; round < 3; ++round) {
    controller c(dir.path(), args);
    const std::string url = c.url("http");
    ASSERT_FALSE(url.empty()) << c.output();
    std::condition_variable cv;
    int acked = 0;
    std::atomic<bool> stop{false};
    std::vector<std::thread> gws;
    for (int g = 0; g < kGateways; ++g) {
      gws.emplace_back([&, g] {
        auto client = plainClient();
        for (int b = 0; !stop; ++b) {
          const std::string name = "r" + std::to_string(round) + "g" + std::to_string(g) + "b" + std::to_string(b);
          auto [body, tenants] = bodyOf(name);
          {
            std::lock_guard lock(mu);
            // `sent` keeps each batch, answered or not: the open ones are resent at the end, so
            // each must be paid by then.
            sent[name] = std::move(tenants);
            open.insert(name);
          }
          answer a = call(*client, "POST", url + "/v1/usage", body);
          std::lock_guard lock(mu);
          if (a.status == 200) {
            open.erase(name);
            ++acked;
            cv.notify_all();
          }
          if (a.status < 0) return;
        }
      });
    }
    {
      std::unique_lock lock(mu);
      // Killed after a few rounds of every gateway: in the middle of batches and syncs.
      cv.wait(lock, [&] { return acked >= (round + 2) * kGateways; });
    }
    c.kill();
    stop = true;
    for (auto& t : gws) t.join();
  }
  controller c(dir.path(), args);
  const std::string url = c.url("http");
  ASSERT_FALSE(url.empty()) << c.output();
  auto client = plainClient();
  for (const std::string& name : open) ASSERT_EQ(call(*client, "POST", url + "/v1/usage", bodyOf(name).first).status, 200);
  std::map<std::string, double> want;
  for (const auto& [name, tenants] : sent) {
    // Different batches can share accounts, so the expected amount is added up: an account found
    // in three batches must have spent 6.
    for (const std::string& t : tenants) want[t] += kRecordCost;
  }
  // The list of 100,000 accounts is larger than call reads.
  base::http::ClientRequest list;
  list.method = "GET";
  list.url = url + "/v1/accounts";
  auto resp = client->Do(base::Background(), std::move(list));
  ASSERT_TRUE(resp) << resp.error().message();
  ASSERT_EQ(resp->status(), 200);
  auto rows = resp->ReadAll(256 << 20);
  ASSERT_TRUE(rows);
  int wrong = 0;
  for (const auto& row : nlohmann::json::parse(*rows)) {
    const std::string t = row["tenant"];
    const double spent = row["spent"];
    const double expected = want.count(t) ? want[t] : 0;
    // Counts each mismatch but prints the first ten, so a broad failure does not flood the output.
    if (spent != expected && ++wrong <= 10) ADD_FAILURE() << t << " spent " << spent << ", charged " << expected;
  }
  EXPECT_EQ(wrong, 0);
  EXPECT_GT(sent.size(), size_t(4 * kGateways));
}

// A terminate folds the change record into the state file before the process ends, so the
// state file alone (what an older controller reads) holds every charge.
TEST(ControllerCommand, ATerminateLeavesEveryChargeInTheStateFile) {
  base::fs::TempDir dir;
  write(dir, "catalog.json", "[]");
  write(dir, "p.json", R"({"default":{"in_per_m":2}})");
  controller c(dir.path(), {"-listen", "127.0.0.1:0", "-state", "s.json", "-prices", "p.json"});
  const std::string url = c.url("http");
  ASSERT_FALSE(url.empty()) << c.output();
  auto client = plainClient();
  // The first batch finds no state file and saves whole; the next two go to the record.
  for (const char* id : {"r1", "r2", "r3"}) {
    const std::string b = std::string(R"([{"request_id":")") + id + R"(","tenant":"alice","model":"m","input_tokens":1000000}])";
    ASSERT_EQ(call(*client, "POST", url + "/v1/usage", b).status, 200);
  }
  // The record must exist before the signal; otherwise its absence at the end would say nothing
  // about folding.
  ASSERT_TRUE(base::fs::Exists(dir.Path("s.json.changes")));
  // SIGTERM lets the controller finish, unlike the kill in the tests above, and wait() must return
  // before the files are read because the folding happens on the way out.
  c.signal(SIGTERM);
  c.wait();
  auto saved = base::fs::ReadFile(dir.Path("s.json"));
  ASSERT_TRUE(saved);
  EXPECT_EQ(nlohmann::json::parse(*saved)["accounts"]["alice"]["spent"], 6);
  EXPECT_FALSE(base::fs::Exists(dir.Path("s.json.changes")));
}

// Appraisers that vouch for any evidence of their kind: the GPU one for a GPU named after
// the blob, the CPU one for one SEV-SNP chip running measurement kGuest.
const std::string kGuest(96, 'c');
struct vouching : attestation::Appraiser {
  std::string kind;
  explicit vouching(std::string k) : kind(std::move(k)) {}
  // Looks at nothing in the evidence but the blob, and that only to name the device: "gpu0" gives
  // "nvgpu:gpu0". An appraiser of another kind than the GPU's gives the CPU answer. So its test
  // shows the path of a token, while the two-verifier test has evidence that is really appraised.
  base::Result<attestation::Appraisal> Appraise(const base::Context&, const attestation::Evidence& e, std::string_view,
                                                base::Time) override {
    if (kind == attestation::kKindNvidiaGPU) return attestation::Appraisal{.GPU = "H100", .Devices = {"nvgpu:" + e.Blob}};
    return attestation::Appraisal{.CPU = "SEV-SNP", .Devices = {"snp:chip"}, .Measurement = kGuest};
  }
  std::string Kind() const override { return kind; }
};

// A TLS controller program that takes tokens signed by `verifiers` (its -attest-verifiers
// value) with `quorum`, and the operator and node enrolled with it.
struct attestingController {
  // The controller is held by pointer because it starts in start() and not with the struct. The
  // clients talk to that process, so it has to live as long as they are used.
  std::unique_ptr<controller> c;
  std::string url, id, caPEM;
  std::shared_ptr<base::http::Client> op, node;

  // Starts the controller and enrolls both roles. A failed ASSERT returns from this function
  // alone, so callers wrap it in ASSERT_NO_FATAL_FAILURE to stop the test as well.
  void start(base::fs::TempDir& dir, const std::string& verifiers, int quorum) {
    write(dir, "cat.json", kHashed);
    c = std::make_unique<controller>(
        dir.path(), Args{"-catalog", "cat.json", "-tls-dir", "tls", "-join-tokens", "operator=TOKEN,node=NODE",
                         "-attest-verifiers", verifiers, "-attest-quorum", std::to_string(quorum), "-listen",
                         "127.0.0.1:0"});
    url = c->url("https");
    ASSERT_FALSE(url.empty()) << c->output();
    auto pem = base::fs::ReadFile(dir.Path("tls/ca.pem"));
    ASSERT_TRUE(pem);
    caPEM = *pem;
    auto o = pki::Enroll(base::Background(), url, caPEM, "operator", base::crypto::Ed25519GenerateKey(), "TOKEN");
    ASSERT_TRUE(o) << o.error().message();
    op = (*o)->HTTPClient(pki::ExpectRole("controller"));
    auto n = pki::Enroll(base::Background(), url, caPEM, "node", base::crypto::Ed25519GenerateKey(), "NODE");
    ASSERT_TRUE(n) << n.error().message();
    node = (*n)->HTTPClient(pki::ExpectRole("controller"));
    id = (*n)->Self.ID;
  }
};

// A node attests through a verifier to the controller program: the operator allows the
// measurement, the node takes a nonce, the verifier signs its claims, the controller
// accepts the token and anyone may read it back.
TEST(ControllerCommand, AcceptsATokenFromItsVerifier) {
  garnock::VerifierService v{.ID = "v1",
                             .Key = base::crypto::Ed25519GenerateKey(),
                             .Appraisers = {std::make_shared<vouching>(attestation::kKindSEVSNP),
                                            std::make_shared<vouching>(attestation::kKindNvidiaGPU)}};
  // This verifier runs inside the test process over plain HTTP. The controller is given its public
  // key and not its address, so the token the node carries over is the link between them.
  base::http::Server verifier(v.Handler());
  ASSERT_TRUE(verifier.Listen("127.0.0.1:0"));

  base::fs::TempDir dir;
  attestingController rig;
  ASSERT_NO_FATAL_FAILURE(rig.start(dir, "v1=" + base::HexEncode(base::crypto::Ed25519PublicOf(v.Key)), 1));
  controller& c = *rig.c;
  const std::string& url = rig.url;
  const std::string& id = rig.id;
  auto opClient = rig.op;
  auto nodeClient = rig.node;

  // The operator allows the measurement before the node attests; kGuest is the value the CPU
  // appraiser reports, so the two must match.
  answer a = call(*opClient, "PUT", url + "/v1/attest/measurements/" + kGuest, R"({"name":"guest-v1"})");
  ASSERT_EQ(a.status, 204) << a.body;
  a = call(*nodeClient, "GET", url + "/v1/nodes/" + id + "/attest/nonce");
  ASSERT_EQ(a.status, 200) << a.body;
  // The nonce comes from the controller and goes into the request to the verifier, which ties the
  // signed claims to this attempt.
  const std::string nonce = nlohmann::json::parse(a.body)["nonce"];

  attestation::AttestRequest req{.NodeID = id,
                                 .Nonce = nonce,
                                 .Evidence = {{.Kind = attestation::kKindNvidiaGPU, .Blob = "gpu0"},
                                              {.Kind = attestation::kKindSEVSNP, .Blob = "report"}}};
  a = call(*plainClient(), "POST", "http://" + verifier.address() + "/v1/attest", base::json::Canonical(req.ToJSON()));
  ASSERT_EQ(a.status, 200) << a.body;
  attestation::AttestResponse signed_;
  ASSERT_TRUE(base::json::Decode(a.body, signed_));
  // The node assembles the token: the claims as the verifier returned them and its signature
  // beside them. Changing the claims here would break the signature.
  const attestation::Token tok{.Claims = signed_.Claims, .Sigs = {signed_.Sig}};

  a = call(*nodeClient, "POST", url + "/v1/nodes/" + id + "/attest", base::json::Canonical(tok.ToJSON()));
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(nlohmann::json::parse(a.body)["ref"], tok.Claims.Ref());
  EXPECT_TRUE(c.await("node attested"));

  auto anonymous = pki::BootstrapClient(rig.caPEM);
  ASSERT_TRUE(anonymous);
  // A client without a certificate is refused on /v1/replica/status, as an earlier test shows;
  // this route is open to it.
  a = call(**anonymous, "GET", url + "/v1/attest/token/" + tok.Claims.Ref());
  ASSERT_EQ(a.status, 200) << a.body;
  attestation::Token back;
  ASSERT_TRUE(base::json::Reader(nlohmann::ordered_json::parse(a.body)).get("token", back));
  // Checks the signature again on the copy read back, with the verifier's public key alone: one
  // signature must still hold.
  EXPECT_EQ(back.Signers({{"v1", std::string(base::crypto::Ed25519PublicOf(v.Key))}}), 1);
  a = call(*opClient, "GET", url + "/v1/attest");
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(nlohmann::json::parse(a.body)["tokens"][0]["valid"], true) << a.body;
  EXPECT_TRUE(verifier.Shutdown(base::kSecond * 5));
}

// The whole road with built programs: two verifiers appraise a node's GPU tokens and SEV-SNP
// report bound to the controller's nonce, the second co-signing the first one's claims, and
// the controller with quorum 2 accepts the token.
TEST(ControllerCommand, AcceptsATokenFromTwoBuiltVerifiers) {
  base::fs::TempDir dir;
  // Supplies the roots and keys that the verifiers are started with and later the evidence itself,
  // so both sides come from the same source.
  tee_evidence::NodeEvidence evidence;
  write(dir, "roots.pem", evidence.RootsPEM());
  write(dir, "keys.json", evidence.KeysJSON());
  std::vector<std::unique_ptr<garnocktest::program>> verifiers;
  std::vector<std::string> flags, urls;
  for (const std::string name : {"v1", "v2"}) {
    // Each verifier has a name, key file and port of its own; the shared roots, keys and issuer
    // let both judge the same evidence.
    verifiers.push_back(std::make_unique<garnocktest::program>(
        dir.path(), Args{"verifier", "-id", name, "-key", name + ".key", "-listen", "127.0.0.1:0", "-snp-roots",
                         "roots.pem", "-nras-keys", "keys.json", "-nras-issuer", evidence.Issuer}));
    // The ready line carries the text to put into -attest-verifiers, so the test takes it from
    // there; the two are joined with a comma below.
    flags.push_back(verifiers.back()->unquotedField("verifier ready", "controller_flag"));
    urls.push_back("http://" + verifiers.back()->field("verifier ready", "listen"));
    ASSERT_FALSE(flags.back().empty()) << verifiers.back()->output();
  }

  attestingController rig;
  ASSERT_NO_FATAL_FAILURE(rig.start(dir, flags[0] + "," + flags[1], 2));
  controller& c = *rig.c;
  const std::string& url = rig.url;
  const std::string& id = rig.id;
  auto opClient = rig.op;
  auto nodeClient = rig.node;

  answer a = call(*opClient, "PUT", url + "/v1/attest/measurements/" + evidence.MeasurementHex(),
                  R"({"name":"guest-v1"})");
  ASSERT_EQ(a.status, 204) << a.body;
  a = call(*nodeClient, "GET", url + "/v1/nodes/" + id + "/attest/nonce");
  ASSERT_EQ(a.status, 200) << a.body;
  const std::string nonce = nlohmann::json::parse(a.body)["nonce"];

  // Made after the nonce is known, because the evidence is bound to it.
  attestation::AttestRequest req{
      .NodeID = id, .Nonce = nonce, .Evidence = evidence.For(nonce, "", base::SystemClock().Now())};
  a = call(*plainClient(), "POST", urls[0] + "/v1/attest", base::json::Canonical(req.ToJSON()));
  ASSERT_EQ(a.status, 200) << a.body;
  attestation::AttestResponse first, second;
  ASSERT_TRUE(base::json::Decode(a.body, first));
  // The second verifier is asked to sign the first one's claims. A token has one set of claims, so
  // signatures over two separate sets could not both count for it.
  req.Proposed = first.Claims;
  a = call(*plainClient(), "POST", urls[1] + "/v1/attest", base::json::Canonical(req.ToJSON()));
  ASSERT_EQ(a.status, 200) << a.body;
  ASSERT_TRUE(base::json::Decode(a.body, second));
  EXPECT_EQ(second.Sig.Verifier, "v2");

  // One signature is short of the quorum; both are enough.
  attestation::Token tok{.Claims = first.Claims, .Sigs = {first.Sig}};
  // The refusal must leave the nonce usable, since the completed token sent next carries the same
  // claims and is accepted.
  a = call(*nodeClient, "POST", url + "/v1/nodes/" + id + "/attest", base::json::Canonical(tok.ToJSON()));
  EXPECT_EQ(a.status, 403) << a.body;
  EXPECT_NE(a.body.find("1 of 2 verifier signatures"), std::string::npos) << a.body;
  tok.Sigs.push_back(second.Sig);
  a = call(*nodeClient, "POST", url + "/v1/nodes/" + id + "/attest", base::json::Canonical(tok.ToJSON()));
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(nlohmann::json::parse(a.body)["class"], "confidential");
  EXPECT_TRUE(c.await("node attested"));
}

}  // namespace

// A gateway's vault on the built controller: one file per account beside the state file,
// owner-only, compare-and-swap on the revision, and the same record after a restart.
TEST(ControllerCommand, KeepsATenantsVaultInItsOwnFile) {
  base::fs::TempDir dir;
  write(dir, "cat.json", "[]");
  const Args args = {"-catalog", "cat.json", "-state", "s.json", "-tls-dir", "tls", "-join-tokens",
                     "operator=OP,gateway=GW", "-listen", "127.0.0.1:0"};
  // Declared outside the block because the identity enrolled with the first controller is used
  // again on the second, which needs the CA under tls/ to be kept over the restart.
  std::shared_ptr<pki::Identity> gw;
  // Sends one request to alice's vault as the gateway. `type`, when not null, receives the
  // answer's Content-Type; on a transport failure it is left as it was. The client is asked for
  // anew on each call, and the URL is a parameter because the port changes with the restart.
  auto vault = [&](const std::string& url, const std::string& method, std::string body, std::string* type) {
    base::http::ClientRequest req;
    req.method = method;
    req.url = url + "/v1/tenants/alice/vault";
    req.body = std::move(body);
    auto resp = gw->HTTPClient(pki::ExpectRole("controller"))->Do(base::Background(), std::move(req));
    if (!resp) return answer{-1, resp.error().message()};
    if (type != nullptr) *type = resp->header().Get("Content-Type");
    auto b = resp->ReadAll(1 << 20);
    return answer{resp->status(), b ? *b : ""};
  };
  std::string first;
  {
    controller c(dir.path(), args);
    const std::string url = c.url("https");
    ASSERT_FALSE(url.empty()) << c.output();
    auto caPEM = base::fs::ReadFile(dir.Path("tls/ca.pem"));
    ASSERT_TRUE(caPEM);
    auto op = pki::Enroll(base::Background(), url, *caPEM, "operator", base::crypto::Ed25519GenerateKey(), "OP");
    auto g = pki::Enroll(base::Background(), url, *caPEM, "gateway", base::crypto::Ed25519GenerateKey(), "GW");
    ASSERT_TRUE(op && g);
    gw = *g;
    answer a = call(*(*op)->HTTPClient(pki::ExpectRole("controller")), "POST", url + "/v1/apikeys",
                    R"({"tenant":"alice","class":"public","rpm":0})");
    ASSERT_EQ(a.status, 200) << a.body;

    // The rev in a PUT is the revision the writer last saw. 0 fits a vault that does not exist
    // yet, and the write makes it 1.
    a = vault(url, "PUT", R"({"rev":0,"blob":"x"})", nullptr);
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, "{\"rev\":1}\n");
    std::string type;
    // rev 0 is now out of date, so the write is refused with 409 and the body is the record as it
    // stands. That gives a gateway the current blob and revision without another read.
    a = vault(url, "PUT", R"({"rev":0,"blob":"y"})", &type);
    EXPECT_EQ(a.status, 409);
    EXPECT_EQ(type, "application/json");
    auto rec = nlohmann::json::parse(a.body);
    EXPECT_EQ(rec["rev"], 1);
    EXPECT_EQ(rec["blob"], "x");
    first = a.body;

    struct stat st;
    ASSERT_EQ(::stat(dir.Path("vault").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat(dir.Path("vault/alice.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    auto saved = base::fs::ReadFile(dir.Path("vault/alice.json"));
    ASSERT_TRUE(saved);
    auto doc = nlohmann::json::parse(*saved);
    EXPECT_EQ(doc["rev"], 1);
    EXPECT_EQ(doc["blob"], "x");
    EXPECT_TRUE(doc.contains("updated"));
  }
  controller again(dir.path(), args);
  const std::string url = again.url("https");
  ASSERT_FALSE(url.empty()) << again.output();
  answer a = vault(url, "GET", "", nullptr);
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, first);
}
