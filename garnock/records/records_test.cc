/*
 * Pins the exact JSON bytes of the node records and checks that they survive a round trip. Each
 * test fills a record, compares its canonical text with a literal, and for the larger records
 * decodes that literal and compares the result with the original. Key order, omitted keys and
 * number formats are therefore all part of what is tested, and a reordered Put call fails here.
 * Further cases cover null and wrongly typed input.
 */
#include "garnock/records/records.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json.h"

namespace garnock {
namespace {

// Gives the text the tests compare. It works for any type with a ToJSON, and the member order set
// there is kept.
template <typename T>
std::string wire(const T& v) {
  return base::json::Canonical(v.ToJSON());
}

// Decodes the bytes and writes them again: a record that keeps all it reads gives the same.
template <typename T>
T roundTrip(const std::string& bytes) {
  // Starts from a default record, so a member that ReadJSON forgets stays at its default and goes
  // missing from the second writing.
  T back;
  auto r = base::json::Decode(bytes, back);
  // EXPECT and not ASSERT, because GoogleTest's fatal assertions return without a value and so
  // cannot be used in a function that returns T.
  EXPECT_TRUE(r) << r.error().message();
  EXPECT_EQ(wire(back), bytes);
  return back;
}

// Leaves some members unset on purpose, such as Country and Tunnel, so the literal shows both the
// written and the omitted keys.
TEST(NodeRecords, DescriptorBytes) {
  Descriptor d;
  d.Node = "gpu-box";
  d.OS = "linux";
  d.Arch = "amd64";
  // 1781000000 s is 2026-06-09T10:13:20Z, and the 250000000 ns become .25, with the trailing zeros
  // dropped.
  d.Probed = base::Time::Unix(1'781'000'000, 250'000'000);
  d.RefModel = "ref.gguf";
  BackendStatus ok{.Engine = "cuda",
                   .Status = "ok",
                   .Devices = {{.ID = "CUDA0", .Backend = "CUDA", .Name = "RTX 4090", .TotalMB = 24564, .FreeMB = 23000,
                                .TotalGB = 23.98828125}},
                   .Bench = BenchResult{.Backend = "CUDA", .PromptTokS = 5000.5, .GenerateTokS = 120}};
  BackendStatus fail{.Engine = "vulkan", .Status = "fail", .Reason = "no benchmark result"};
  d.Backends = {ok, fail};
  d.Machine = "0123456789abcdef";
  d.Class = "nv-ada";
  // The same card memory in bytes: 24564 MiB times 1048576 is 25757220864.
  d.Facts = {fit::HWFacts{.Vendor = "nvidia", .Name = "RTX 4090", .CC = "8.9", .TotalB = 25757220864}};
  // PromptS stays 0, so "prompt_tok_s" must not appear in the expected text.
  d.Roles = {RoleCert{.Role = "chat", .State = "ok", .Runtime = "llama.cpp", .Backend = "CUDA", .TokS = 120,
                      .At = d.Probed}};
  d.Host = HostFacts{.CPUThreads = 16, .MemTotalMiB = 65536, .Isolation = {"wasm"}};
  d.OwnModels = {OwnModel{.Name = "mine", .File = "mine.gguf", .SHA256 = std::string(64, 'a'), .Size = 10}};
  const std::string want =
      R"({"node":"gpu-box","os":"linux","arch":"amd64","probed":"2026-06-09T10:13:20.25Z",)"
      R"("reference_model":"ref.gguf","backends":[)"
      R"({"engine":"cuda","status":"ok","devices":[{"id":"CUDA0","backend":"CUDA","name":"RTX 4090",)"
      R"("total_mib":24564,"free_mib":23000,"total_gib":23.98828125}],)"
      R"("bench":{"backend":"CUDA","pp_tok_s":5000.5,"tg_tok_s":120}},)"
      R"({"engine":"vulkan","status":"fail","reason":"no benchmark result"}],)"
      R"("machine":"0123456789abcdef","class":"nv-ada",)"
      R"("facts":[{"vendor":"nvidia","name":"RTX 4090","cc":"8.9","total_b":25757220864}],)"
      R"("roles":[{"role":"chat","state":"ok","runtime":"llama.cpp","backend":"CUDA","tok_s":120,)"
      R"("at":"2026-06-09T10:13:20.25Z"}],)"
      R"("host":{"cpu_threads":16,"mem_total_mib":65536,"isolation":["wasm"]},)"
      R"("own_models":[{"name":"mine","file":"mine.gguf","sha256":")" +
      std::string(64, 'a') + R"(","size":10}]})";
  // The first check covers writing only; the second decodes the literal and compares member by
  // member, which also catches a value read into the wrong member.
  EXPECT_EQ(wire(d), want);
  EXPECT_EQ(roundTrip<Descriptor>(want), d);

  // An empty report writes its six keys, and an empty host still its thread count.
  EXPECT_EQ(wire(Descriptor{}),
            R"({"node":"","os":"","arch":"","probed":"0001-01-01T00:00:00Z","reference_model":"","backends":[]})");
  EXPECT_EQ(wire(HostFacts{}), R"({"cpu_threads":0})");
}

TEST(NodeRecords, AssignmentBytes) {
  Assignment head;
  head.Model = "big";
  head.File = "big.gguf";
  head.URL = "https://models.example/big.gguf";
  head.Mirrors = {"https://mirror.example/big.gguf"};
  head.Engine = "cuda";
  head.GPU = true;
  head.Cards = {"0", "1"};
  // Byte strings travel as base64: "{}" becomes "e30=", and three 0xff bytes are 24 one bits, four
  // groups of value 63, hence "////" in the standard alphabet. Bytes like these are not valid
  // UTF-8 and could not be a plain JSON string.
  head.Manifest = artifact::Signed{.Body = "{}", .Signature = std::string(3, '\xff')};
  head.Role = "head";
  head.Workers = {"w1"};
  // The 0 epoch is deliberate: the expected text must still contain "epoch":0.
  head.RPC = {RPCPeer{.NodeID = "w1", .Addr = "10.0.0.2:50052", .Epoch = 0}};
  head.TensorSplit = {24000, 12000};
  head.Kind = "comfyui";
  // The space after "3": is the point of this value. Parsing the workflow and writing it again
  // would lose it and fail the byte comparison.
  head.Workflow = *base::json::Raw::From(R"({"3": {"class_type":"KSampler"}})");
  head.Aux = {AuxFile{.Role = "vae", .File = "vae.safetensors", .SHA256 = std::string(64, 'b'), .Size = 5}};
  head.SD = SDParams{.Steps = 20, .Mode = "video"};
  head.Ctx = 8192;
  head.EngineArgs = {"-b", "512"};
  // Set but left at its defaults, to show that it is written as "video":{} and not omitted.
  head.Video = VideoDefaults{};
  const std::string want =
      R"({"model":"big","file":"big.gguf","url":"https://models.example/big.gguf",)"
      R"("mirrors":["https://mirror.example/big.gguf"],"engine":"cuda","gpu":true,"cards":["0","1"],)"
      R"("manifest":{"body":"e30=","signature":"////"},"role":"head","workers":["w1"],)"
      R"("rpc":[{"node_id":"w1","addr":"10.0.0.2:50052","epoch":0}],"tensor_split":[24000,12000],)"
      R"("kind":"comfyui","workflow":{"3": {"class_type":"KSampler"}},)"
      R"("aux":[{"role":"vae","file":"vae.safetensors","sha256":")" +
      std::string(64, 'b') +
      R"(","size":5}],"sd":{"steps":20,"mode":"video"},"ctx":8192,"engine_args":["-b","512"],"video":{}})";
  EXPECT_EQ(wire(head), want);
  EXPECT_EQ(roundTrip<Assignment>(want), head);

  // A pipeline worker's record carries only its few keys.
  Assignment worker{.Model = "big", .Engine = "cuda", .GPU = true, .Role = "rpc", .Head = "h1", .RPCCache = true};
  EXPECT_EQ(wire(worker),
            R"({"model":"big","file":"","engine":"cuda","gpu":true,"role":"rpc","head":"h1","rpc_cache":true})");
  // A null workflow reads as none.
  Assignment nul;
  // Has to succeed before the next line means anything, since a failed decode could also leave the
  // workflow empty.
  ASSERT_TRUE(base::json::Decode(R"({"model":"m","workflow":null})", nul));
  EXPECT_TRUE(nul.Workflow.empty());
}

TEST(NodeRecords, InstanceAndSmallBodies) {
  Instance in{.Model = "m", .Endpoint = "https://n:18101", .Engine = "cuda", .GPU = false,
              .Bench = ModelBench{.PrefillTokS = 900.5, .DecodeTokS = 40}};
  const std::string want =
      R"({"model":"m","endpoint":"https://n:18101","engine":"cuda","gpu":false,)"
      R"("bench":{"prefill_tok_s":900.5,"decode_tok_s":40}})";
  EXPECT_EQ(wire(in), want);
  EXPECT_EQ(roundTrip<Instance>(want), in);
  // The epoch has 19 digits, far above 2^53, so it would lose its last digits if it passed through
  // a double. ModelBench{1, 2, 4} fills prefill, decode and slots in declaration order.
  Instance worker{.Model = "m", .Endpoint = "10.0.0.2:50052", .Engine = "cuda", .GPU = true, .Relay = "r:1",
                  .Role = "rpc", .Epoch = 1781000000123456789, .Bench = ModelBench{1, 2, 4}, .Search = true};
  // The input is the record's own text, so this checks that a second writing repeats the first.
  roundTrip<Instance>(wire(worker));
  EXPECT_EQ(wire(FailureReport{.Model = "m", .Reason = "engine crash-looping"}),
            R"({"model":"m","reason":"engine crash-looping"})");
  EXPECT_EQ(wire(RegisterAnswer{.NodeID = "abc"}), R"({"node_id":"abc"})");
}

TEST(NodeRecords, WrongTypesAreRefused) {
  Descriptor d;
  auto r = base::json::Decode(R"({"node":"x","backends":[{"engine":3}]})", d);
  // Fatal, because the next line reads the error, which exists only when decoding failed.
  ASSERT_FALSE(r);
  // The path must name both the list index and the key, so that a sender can find the bad value.
  EXPECT_THAT(r.error().message(), ::testing::HasSubstr("backends[0].engine"));
}

}  // namespace
}  // namespace garnock
