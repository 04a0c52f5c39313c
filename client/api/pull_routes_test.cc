// The pull, blob and import routes: the progress stream and its throttle, failures before
// and after the stream starts, uploads checked against their digest, and the npm `ollama`
// client pulling from the model hosts' stand-in and chatting with the real engine.
#include <dirent.h>
#include <sys/socket.h>
#include <sys/statvfs.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/crypto/hash.h"
#include "base/encoding.h"
#include "base/fs.h"
#include "base/http/handler.h"
#include "base/http/server.h"
#include "base/http/testing_helpers.h"
#include "base/strings.h"
#include "client/api/api_rig_test.h"
#include "client/api/ollama_routes.h"
#include "client/models/pulled.h"
#include "client/pull/endpoints.h"
#include "client/test_support/hub_rig.h"
#include "testing/standin/closed_port.h"
#include "testing/test_model/real_llama.h"

namespace client {
namespace {

using nlohmann::json;
using testing::apiRig;
using testing::runPeer;

std::string hexOf(const std::string& bytes) { return base::HexEncode(base::crypto::SHA256(bytes)); }

// Splits a progress stream into its JSON lines and skips empty ones, such as the piece after the
// last newline. Parsing doesn't throw: a broken line becomes a discarded value, which equals
// nothing, so the test fails at its comparison.
std::vector<json> linesOf(const std::string& body) {
  std::vector<json> out;
  for (std::string_view line : base::Split(body, "\n")) {
    if (!line.empty()) out.push_back(json::parse(line, nullptr, false));
  }
  return out;
}

std::string upperHex(const std::string& bytes) {
  std::string hex = hexOf(bytes);
  // The cast keeps toupper's argument in the range it is defined for, whatever the sign of char.
  for (char& c : hex) c = char(std::toupper((unsigned char)c));
  return hex;
}

// Counts the entries whose name doesn't start with a dot, which leaves out "." and "..". A folder
// that doesn't exist counts as 0, so a check for 0 holds whether or not the route has made the
// folder.
size_t filesIn(const std::string& dir) {
  size_t n = 0;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
    ::closedir(d);
  }
  return n;
}

// The hub stand-in as every model host, pulls trusting its authority, and the generated
// model published as Owner/Tiny-GGUF; the endpoints come back afterwards.
class hubHosts {
 public:
  // saved_ is filled in the initializer list, before the body changes the endpoints; they are one
  // object shared by the whole process, so a later test would otherwise pull from a hub that is
  // gone.
  explicit hubHosts(const base::fs::TempDir& tmp) : hub(testing::StartHub(tmp)), saved_(endpointsForPulls()) {
    pullEndpoints& e = endpointsForPulls();
    // Both Hugging Face slots get the same hub, so a second try at the other base meets the same
    // files and faults.
    e.hfBases = {hub.url, hub.url};
    e.ollamaRegistryBase = hub.url;
    e.ollamaSiteBase = hub.url;
    e.client = testing::TrustingHubs({&hub});
    publish("Owner/Tiny-GGUF", "tiny-Q8_0.gguf", TEST_MODEL);
  }
  ~hubHosts() { endpointsForPulls() = saved_; }
  void publish(const std::string& repo, const std::string& path, const std::string& file) {
    testing::Steer(hub, "hf", {{"repo", repo}, {"files", {{{"path", path}, {"file", file}}}}});
  }

  testing::Hub hub;
  // The bytes of the published file, for working out digests and sizes to expect.
  const std::string model = base::fs::ReadFile(TEST_MODEL).value_or("");

 private:
  pullEndpoints saved_;
};

TEST(PullLines, OneFilesProgressIsWrittenAtMostTwiceASecond) {
  base::http::ResponseRecorder w;
  // Time moves only by Advance, so the throttle is tested without waiting and with exact gaps.
  base::FakeClock clock;
  pullLines lines(w, clock);
  lines.report("pulling manifest", 0, 0);
  lines.report("pulling 0123456789ab", 0, 1000);
  // These come 100, 200 and 300 ms after the line with 0 completed, too soon for another, so none
  // of the three is written.
  for (int64_t done : {100, 101, 102}) {  // 10 %, 10.1 %, 10.2 % within half a second
    clock.Advance(base::kMillisecond * 100);
    lines.report("pulling 0123456789ab", done, 1000);
  }
  clock.Advance(base::kMillisecond * 200);
  // Now 500 ms have passed since the last written line, and progress goes out again.
  lines.report("pulling 0123456789ab", 500, 1000);
  // The clock hasn't moved since the line before; this one is written because done equals total.
  lines.report("pulling 0123456789ab", 1000, 1000);  // a file's end always goes out
  // Only a "pulling" status gets a digest, cut from its own text; this one has the two counts
  // alone, and a total of 0 below leaves out the counts as well.
  lines.report("verifying sha256 digest", 1000, 1000);
  lines.report("writing manifest", 0, 0);
  lines.fail("boom");
  EXPECT_EQ(linesOf(w.body()),
            (std::vector<json>{
                {{"status", "pulling manifest"}},
                {{"status", "pulling 0123456789ab"}, {"digest", "sha256:0123456789ab"}, {"total", 1000}, {"completed", 0}},
                {{"status", "pulling 0123456789ab"}, {"digest", "sha256:0123456789ab"}, {"total", 1000}, {"completed", 500}},
                {{"status", "pulling 0123456789ab"}, {"digest", "sha256:0123456789ab"}, {"total", 1000}, {"completed", 1000}},
                {{"status", "verifying sha256 digest"}, {"total", 1000}, {"completed", 1000}},
                {{"status", "writing manifest"}},
                {{"error", "boom"}}}));
  // Nine reports and one failure make ten calls, less the three held back by the throttle.
  EXPECT_EQ(w.flushes(), 7) << "every line is flushed as it is written";
}

TEST(PullRoutes, BadRequestsRecordNothing) {
  apiRig rig(LLAMA_STANDIN);
  hubHosts hosts(rig.tmp);
  // An unreadable body is answered with an object under "error", whereas the later refusals put a
  // plain string there.
  const json unreadable{{"error", {{"message", "unreadable request"}}}};
  // The second body is well-formed JSON, but its name of 70 << 10 = 71680 letters makes it too
  // long to be read.
  for (const std::string& body : {std::string("{not json"), json{{"model", std::string(70 << 10, 'a')}}.dump()}) {
    auto r = rig.call("POST", "/api/pull", body);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.json(), unreadable) << r.body;
  }
  auto none = rig.post("/api/pull", json::object());
  EXPECT_EQ(none.status, 400);
  EXPECT_EQ(none.json(), (json{{"error", "model is required"}}));

  const std::string unknown = "不认识的模型名 \"no-such-model\"：";
  // Without a "stream" member the answer is a stream. Its status 200 is out before the name is
  // looked at, so the refusal can only come as a line.
  auto streamed = rig.post("/api/pull", {{"model", "no-such-model"}});
  EXPECT_EQ(streamed.status, 200);
  EXPECT_EQ(streamed.header.Get("Content-Type"), "application/x-ndjson");
  const auto lines = linesOf(streamed.body);
  ASSERT_EQ(lines.size(), 2u) << streamed.body;
  EXPECT_EQ(lines[0], (json{{"status", "pulling manifest"}}));
  ASSERT_TRUE(lines[1].contains("error")) << streamed.body;
  EXPECT_TRUE(lines[1]["error"].get<std::string>().starts_with(unknown)) << streamed.body;

  // Uses "name" where the request above uses "model"; both are accepted. Without a stream nothing
  // has been sent yet, so the failure can still set the status.
  auto whole = rig.post("/api/pull", {{"name", "no-such-model"}, {"stream", false}});
  EXPECT_EQ(whole.status, 400) << "the name is the asker's to mend";
  EXPECT_EQ(whole.json()["error"], lines[1]["error"]);
  // Names the hosts have nothing under.
  for (const std::string name : {"hf.co/Owner/No-Such-GGUF", "hf.co/Owner/Tiny-GGUF:Q2_K", "ollama.com/library/none:1b"}) {
    // The cases are a repository that isn't there, a tag that no published file has and a registry
    // model that isn't there.
    auto r = rig.post("/api/pull", {{"model", name}, {"stream", false}});
    EXPECT_EQ(r.status, 400) << name << ": " << r.body;
  }
  // Not one of the requests above may leave a record, not even an empty one.
  EXPECT_FALSE(base::fs::Exists(rig.data() + "/local-models/pulled.json"));
}

TEST(PullRoutes, AFailureAfterTheStartIsTheStreamsLastLine) {
  apiRig rig(LLAMA_STANDIN);
  hubHosts hosts(rig.tmp);
  // The file is named after the normalized model name: Owner/Tiny-GGUF in lower case, with the tag
  // q8_0 taken from tiny-Q8_0.gguf.
  const std::string part = pulledFile(rig.data(), "hf.co/owner/tiny-gguf:q8_0", ".gguf") + ".part";
  // Asks for a break at six tenths of the file, 600 bytes of 1000 for example, and for one time
  // only, so that the second pull can finish.
  testing::Steer(hosts.hub, "fault", {{"cutAfter", int64_t(hosts.model.size() * 6 / 10)}, {"times", 1}});
  auto cut = rig.post("/api/pull", {{"model", "hf.co/Owner/Tiny-GGUF"}});
  EXPECT_EQ(cut.status, 200);
  auto lines = linesOf(cut.body);
  // At least the manifest line, one progress line and the error.
  ASSERT_GE(lines.size(), 3u) << cut.body;
  EXPECT_EQ(lines[1]["status"], "pulling " + hexOf(hosts.model).substr(0, 12)) << cut.body;
  // The last line holds "error" and nothing else, no status beside it.
  EXPECT_EQ(lines.back().size(), 1u) << cut.body;
  EXPECT_TRUE(lines.back().contains("error")) << cut.body;
  ASSERT_TRUE(base::fs::Exists(part)) << "the part stays for the next pull";
  // Measured before the second pull, which continues this file and takes it away from under the
  // name.
  const int64_t kept = int64_t(base::fs::ReadFile(part)->size());

  auto again = rig.post("/api/pull", {{"model", "hf.co/Owner/Tiny-GGUF"}});
  lines = linesOf(again.body);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), (json{{"status", "success"}})) << again.body;
  // The range starts at the first byte not yet held: with 600 bytes kept it is "bytes=600-". A
  // pull that began again from zero would end in success too, and only this check would show it.
  EXPECT_EQ(testing::LastRange(hosts.hub, "/Owner/Tiny-GGUF/resolve/main/tiny-Q8_0.gguf"), "bytes=" + std::to_string(kept) + "-");

  // The host serves other bytes than its listing names.
  const std::string changed = rig.tmp.Path("changed.gguf");
  ASSERT_TRUE(base::fs::WriteAtomic(changed, hosts.model, 0644));
  // Published before the file is overwritten below; the other way round, listing and content would
  // agree and the pull would succeed.
  hosts.publish("Owner/Changed-GGUF", "c-Q4_K_M.gguf", changed);
  std::string bytes = hosts.model;
  // Flipping one bit keeps the length, so a size check can't notice the change and the digest has
  // to.
  bytes[bytes.size() / 2] ^= 1;
  ASSERT_TRUE(base::fs::WriteAtomic(changed, bytes, 0644));
  auto bad = rig.post("/api/pull", {{"model", "hf.co/Owner/Changed-GGUF"}, {"stream", false}});
  // 502 and not 400: the request was fine and the host's answer wasn't.
  EXPECT_EQ(bad.status, 502);
  EXPECT_NE(bad.json()["error"].get<std::string>().find("和它的校验值（sha256）对不上，不是要的文件"), std::string::npos)
      << bad.body;
  // The one entry is the resumed pull from above; the file with the wrong digest wasn't recorded.
  EXPECT_EQ(loadPulled(rig.data()).size(), 1u);
}

// Hosts that cannot be reached are said so in plain words, with the host the person knows,
// never in the transport's text and never as a model that is not there.
TEST(PullRoutes, AHostThatCannotBeReachedIsSaidPlainly) {
  apiRig rig(LLAMA_STANDIN);
  hubHosts hosts(rig.tmp);
  const standin::ClosedPort closed;
  const std::string dead = "https://" + closed.addr();
  // Names under .invalid are reserved never to resolve, so this host fails at the name lookup,
  // while the closed port of the registry fails at the connection. That gives two different causes
  // to put into words. The destructor of hosts restores the endpoints.
  endpointsForPulls().hfBases = {"https://huggingface.invalid", "https://hf-mirror.invalid"};
  endpointsForPulls().ollamaRegistryBase = dead;

  struct row {
    std::string model, want;
  };
  for (const row& r : std::vector<row>{
           {"hf.co/Owner/Tiny-GGUF", "连不上 Hugging Face：这台电脑没有联网，或者网络拦住了它"},
           {"ollama.com/library/tiny:q8", "连不上 Ollama 的模型库：它没有接受连接，可能暂时停了，或者网络拦住了它"},
       }) {
    for (bool stream : {false, true}) {
      auto got = rig.post("/api/pull", {{"model", r.model}, {"stream", stream}});
      // The same sentence is expected in both modes: in the stream's last line, or as the "error"
      // of the single answer.
      const std::string said = stream ? linesOf(got.body).back().value("error", "") : got.json().value("error", "");
      EXPECT_EQ(said, r.want) << r.model << ": " << got.body;
      EXPECT_EQ(got.status, stream ? 200 : 502) << got.body;
      // The first three are traces of the transport's own text, the last is the wording for a
      // model that doesn't exist, which would send the person looking for a typing mistake.
      for (const char* raw : {"Could not resolve", "Failed to connect", "\"https://", "找不到"}) {
        EXPECT_EQ(got.body.find(raw), std::string::npos) << raw << " in " << got.body;
      }
    }
  }
  EXPECT_TRUE(loadPulled(rig.data()).empty());
}

TEST(PullRoutes, BlobsAreCheckedAndImported) {
  apiRig rig(LLAMA_STANDIN);
  const std::string model = *base::fs::ReadFile(TEST_MODEL);
  const std::string digest = "sha256:" + hexOf(model);
  const std::string blobs = rig.data() + "/local-models/blobs";

  auto unknown = rig.call("HEAD", "/api/blobs/" + digest);
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body, "");

  // The path names the digest of other bytes than those sent; the answer gives both, the real one
  // first.
  auto wrong = rig.call("POST", "/api/blobs/sha256:" + hexOf("other"), model);
  EXPECT_EQ(wrong.status, 400);
  EXPECT_EQ(wrong.json(), (json{{"error", "the file's sha256 is " + hexOf(model) + ", not sha256:" + hexOf("other")}}));
  // The refused upload leaves no file behind, under its claimed digest or as a partial one.
  EXPECT_EQ(filesIn(blobs), 0u);
  // The digits are right and only their case is wrong, so this is refused for its form, before any
  // comparison with the body.
  auto upper = rig.call("POST", "/api/blobs/sha256:" + upperHex(model), model);
  EXPECT_EQ(upper.status, 400);
  EXPECT_EQ(upper.json(), (json{{"error", "digest must be sha256:<64 hex>"}}));

  // Sent chunked, in pieces, the way a large upload arrives.
  base::http::ClientRequest req;
  req.method = "POST";
  req.url = rig.url + "/api/blobs/" + digest;
  size_t at = 0;
  // Hands out at most 7000 bytes a call and 0 at the end: a model of 15000 bytes would go as 7000,
  // 7000, 1000, 0. at is captured by reference and carries the position from call to call.
  req.bodyReader = [&](char* buf, size_t n) -> base::Result<size_t> {
    const size_t k = std::min({n, size_t(7000), model.size() - at});
    std::copy_n(model.data() + at, k, buf);
    at += k;
    return k;
  };
  auto put = rig.client.Do(base::Background(), req);
  ASSERT_TRUE(put) << put.error().message();
  EXPECT_EQ(put->status(), 201);
  EXPECT_EQ(put->ReadAll(1 << 10).value_or("?"), "");
  EXPECT_EQ(rig.call("HEAD", "/api/blobs/" + digest).status, 200);
  // On disk the colon of the digest becomes a hyphen.
  EXPECT_EQ(*base::fs::ReadFile(blobs + "/sha256-" + hexOf(model)), model);

  const std::string zip = "PK\x03\x04" + std::string(4000, 0);
  // The upload is accepted, as a blob only has to match its digest; whether it is a model is asked
  // when it is created from.
  EXPECT_EQ(rig.call("POST", "/api/blobs/sha256:" + hexOf(zip), zip).status, 201);
  auto notGGUF = rig.post("/api/create", {{"model", "z"}, {"files", {{"z.gguf", "sha256:" + hexOf(zip)}}}});
  EXPECT_EQ(notGGUF.status, 400);
  EXPECT_EQ(notGGUF.json(), (json{{"error", "不是能用的 GGUF 文件：not a GGUF file"}}));

  auto made = rig.post("/api/create", {{"model", "Local/My-Model"}, {"files", {{"m.gguf", digest}}}});
  EXPECT_EQ(made.status, 200) << made.body;
  EXPECT_EQ(made.json(), (json{{"status", "success"}}));
  const auto entries = loadPulled(rig.data());
  ASSERT_EQ(entries.size(), 1u);
  // The name is stored without its "Local/" and in lower case.
  EXPECT_EQ(entries[0].Name, "my-model");
  EXPECT_EQ(entries[0].From, "create");

  // With local models off.
  Router bare(*rig.store, nullptr, nullptr);
  base::http::Mux off = ollamaMux(bare, *rig.presets, "0.4.31");
  for (const char* method : {"HEAD", "POST"}) {
    auto r = base::http::NewRequest(method, "/api/blobs/" + digest, model);
    base::http::ResponseRecorder w(r.get());
    off.ServeHTTP(w, *r);
    // HEAD says the blob isn't there, as for any unknown digest; POST has to refuse the upload and
    // gives the reason.
    EXPECT_EQ(w.status(), method == std::string("HEAD") ? 404 : 503) << method;
    if (method == std::string("POST")) {
      EXPECT_EQ(json::parse(w.body()), (json{{"error", "local models are off"}}));
    }
  }
}

// A declared length beyond the disk's free space is refused before the body is read: the
// disk is never filled on the way to a failure. The body sent is small; the answer comes
// although the declared rest never does.
TEST(PullRoutes, ABlobBeyondTheFreeSpaceIsRefusedBeforeItsBody) {
  apiRig rig(LLAMA_STANDIN);
  struct statvfs st {};
  ASSERT_EQ(::statvfs(rig.data().c_str(), &st), 0);
  // f_bavail counts free blocks open to ordinary users, in units of f_frsize. The extra 1 GiB
  // keeps the length out of reach even if some space is freed while the test runs.
  const int64_t declared = int64_t(st.f_bavail) * int64_t(st.f_frsize) + (int64_t(1) << 30);
  // Above 1 TiB the length itself would be refused, and the test would see that rule instead of
  // the one on free space.
  if (declared > (int64_t(1) << 40)) GTEST_SKIP() << "more free space than the largest blob allowed";

  base::http::testing::RawConn c(rig.http->port());
  ASSERT_TRUE(c.ok());
  // Written on a raw socket, since an HTTP client would insist on sending as much as it declares.
  // Only 100000 bytes of the body follow.
  c.Send("POST /api/blobs/sha256:" + hexOf("never sent") + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
         std::to_string(declared) + "\r\n\r\n" + std::string(100000, 'x'));
  ::shutdown(c.fd(), SHUT_WR);
  const std::string answer = c.ReadAll();
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 507 Insufficient Storage\r\n")) << answer.substr(0, 300);
  EXPECT_NE(answer.find("\r\n\r\n{\"error\":\"not enough free disk space for the blob\"}"), std::string::npos) << answer;
  EXPECT_EQ(filesIn(rig.data() + "/local-models/blobs"), 0u);
}

// Drops repeats that stand next to each other, so many progress lines count as one step: a, b, b,
// c gives a, b, c. A status that comes back later is kept, which would show steps out of order.
std::vector<std::string> statusWords(const json& lines) {
  std::vector<std::string> words;
  for (const json& l : lines) {
    const std::string s = l.value("status", "");
    if (words.empty() || words.back() != s) words.push_back(s);
  }
  return words;
}

TEST(PullRoutesRealLlama, TheOllamaClientPullsListsAndChats) {
  ASSERT_TRUE(base::fs::Exists(std::string(PEERS_DIR) + "/node_modules/ollama"))
      << "run scripts/install-test-peers " << PEERS_DIR << "/..";
  testmodel::QuietThreads();
  const std::string server = testmodel::LlamaProgram("llama-server");
  ASSERT_FALSE(server.empty());
  apiRig rig(server);
  hubHosts hosts(rig.tmp);
  const std::string hex = hexOf(hosts.model);
  // The twin has the same bytes as the tiny model under another repository and tag, so it is a
  // pull of its own although the digest is the same.
  hosts.publish("Owner/Twin-GGUF", "twin-Q4_K_M.gguf", TEST_MODEL);
  testing::Steer(hosts.hub, "ollama", {{"repo", "library/tiny"},
                                       {"tag", "1b"},
                                       {"layers", {{{"mediaType", "application/vnd.ollama.image.model"}, {"file", TEST_MODEL}}}}});
  // About two seconds a file, so that progress shows and the twin pulls overlap.
  testing::Steer(hosts.hub, "fault", {{"rate", int64_t(hosts.model.size() / 2)}});
  // Uploaded ahead of the peer, which is given this digest and the name to create from it.
  ASSERT_EQ(rig.call("POST", "/api/blobs/sha256:" + hex, hosts.model).status, 201);

  const json out = runPeer("ollama_pull_peer.mjs", {{"host", rig.url},
                                                    {"key", "local-token"},
                                                    {"hf", "hf.co/Owner/Tiny-GGUF"},
                                                    {"name", "hf.co/owner/tiny-gguf:q8_0"},
                                                    {"registry", "ollama.com/library/tiny:1b"},
                                                    {"twin", "hf.co/Owner/Twin-GGUF"},
                                                    {"digest", "sha256:" + hex},
                                                    {"created", "Local/My-Model"}});
  ASSERT_TRUE(out["pull"].is_array()) << out.dump();
  const std::string pulling = "pulling " + hex.substr(0, 12);
  EXPECT_EQ(statusWords(out["pull"]), (std::vector<std::string>{"pulling manifest", pulling, "verifying sha256 digest",
                                                                 "writing manifest", "success"}))
      << out["pull"].dump();
  std::vector<int64_t> completed;
  for (const json& l : out["pull"]) {
    // The lines of the other steps have no digest to check and would break the series of counts.
    if (l["status"] != pulling) continue;
    EXPECT_EQ(l["digest"], "sha256:" + hex.substr(0, 12));
    EXPECT_EQ(l["total"], int64_t(hosts.model.size()));
    completed.push_back(l["completed"]);
  }
  // One line alone would pass the sorted check without showing progress; two are needed for the
  // growth tested below.
  ASSERT_GE(completed.size(), 2u) << out["pull"].dump();
  EXPECT_TRUE(std::is_sorted(completed.begin(), completed.end()));
  EXPECT_LT(completed.front(), completed.back()) << "completed grows";

  EXPECT_TRUE(out["list"].is_array() && out["list"].size() >= 1) << out.dump();
  // The list gives the digest as bare hex, without the "sha256:" that the progress lines carry.
  EXPECT_EQ(out["list"][0], (json{{"name", "hf.co/owner/tiny-gguf:q8_0"}, {"size", int64_t(hosts.model.size())}, {"digest", hex}}))
      << out.dump();
  EXPECT_EQ(out["chat"], (json{{"done", true}, {"content", "string"}})) << out.dump();

  EXPECT_EQ(out["registry"], "success") << out.dump();
  const auto registry = pulledModels(rig.data());
  EXPECT_TRUE(std::any_of(registry.begin(), registry.end(), [](const LocalModel& m) {
    return m.Name == "ollama.com/library/tiny:1b";
  }));

  const std::string waiting = "另一个下载正在进行，等它完成";
  ASSERT_TRUE(out["twin"]["second"].is_array()) << out.dump();
  std::vector<std::string> first = out["twin"]["first"], second = out["twin"]["second"];
  // The pull that came first never waits; the second says so exactly once, then ends in success as
  // well.
  EXPECT_EQ(std::count(first.begin(), first.end(), waiting), 0) << out.dump();
  EXPECT_EQ(std::count(second.begin(), second.end(), waiting), 1) << out.dump();
  EXPECT_EQ(first.back(), "success");
  EXPECT_EQ(second.back(), "success");

  EXPECT_EQ(out["create"], "success") << out.dump();
  std::vector<std::string> after = out["after"];
  // Three pulled names and the created one, all in their normalized form.
  for (const char* name : {"hf.co/owner/tiny-gguf:q8_0", "ollama.com/library/tiny:1b", "hf.co/owner/twin-gguf:q4_k_m",
                           "my-model"}) {
    EXPECT_NE(std::find(after.begin(), after.end(), name), after.end()) << name << " in " << out["after"].dump();
  }
  size_t hubDownloads = 0;
  const json seen = testing::Steer(hosts.hub, "requests");
  ASSERT_TRUE(seen.contains("requests")) << seen.dump();
  // Counts requests for file contents, /resolve/ on the Hugging Face side and /blobs/ on the
  // registry's, and leaves out listings and manifests. Three are expected: tiny, the registry's
  // tiny and the twin once.
  for (const json& q : seen["requests"]) {
    const std::string p = q["path"];
    hubDownloads += p.find("/resolve/") != std::string::npos || p.find("/blobs/") != std::string::npos;
  }
  EXPECT_EQ(hubDownloads, 3u) << "the twin's second pull found the file complete";
}

}  // namespace
}  // namespace client
