// `garnock` as a node's tools: list-gpus, probe, the serve command line and conformance,
// each against stand-ins of the outside programs installed under their real names.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "base/proc.h"
#include "testing/standin/child.h"
#include "testing/test_model/real_llama.h"

#include "garnock_program.h"
#include "testing/standin/closed_port.h"

namespace {

// What one finished program left behind. Whether out includes standard error depends on the mode
// the caller gave to run.
struct Outcome {
  std::string out;
  int code;
};

// Blocks until the program ends, so it suits commands that finish by themselves; a controller that
// has to keep running is started as a garnocktest::program instead. The default mode captures
// standard output alone, and tests that look for error messages must ask for kCombined.
Outcome run(const std::string& path, std::vector<std::string> args, std::vector<std::string> env = {},
            base::proc::Output mode = base::proc::Output::kStdout) {
  base::proc::Command cmd{.path = path, .args = std::move(args), .extraEnv = std::move(env), .output = mode};
  auto r = base::proc::Run(base::Background(), cmd);
  return {r.output, r.status.code};
}

Outcome garnock(std::vector<std::string> args, std::vector<std::string> env = {},
                base::proc::Output mode = base::proc::Output::kStdout) {
  return run(GARNOCK_PATH, std::move(args), std::move(env), mode);
}

// ASSERT needs a function returning void, and a failure returns from link alone: the test is
// marked as failed but its caller carries on.
void link(const std::string& target, const std::string& at) { ASSERT_EQ(::symlink(target.c_str(), at.c_str()), 0) << at; }

// A folder on PATH holding nvidia-smi, and llama.cpp build folders holding llama-cli and
// llama-bench, all stand-ins.
struct machine {
  // dir has to stay the first member, because the initialisers of bin and ref call it and members
  // are initialised in the order they are declared.
  base::fs::TempDir dir;
  std::string bin = dir.Path("bin");
  std::string ref = dir.Path("models/ref.gguf");

  // Checks here are EXPECT because the ASSERT macros return from the function, which a constructor
  // does not allow. A machine that failed to set up is therefore still handed to the test.
  machine() {
    EXPECT_TRUE(base::fs::MkdirAll(bin));
    EXPECT_TRUE(base::fs::MkdirAll(dir.Path("models")));
    EXPECT_TRUE(base::fs::WriteAtomic(ref, "GGUF", 0644));
    link(NVIDIA_SMI_STANDIN, base::fs::Join(bin, "nvidia-smi"));
  }
  std::string path() const { return "PATH=" + bin + ":/usr/bin:/bin"; }
  // A llama.cpp build playing `standin` (JSON, empty for a CPU build).
  std::string build(const std::string& name, const std::string& standin) {
    std::string folder = dir.Path(name);
    EXPECT_TRUE(base::fs::MkdirAll(folder));
    link(LLAMA_TOOLS_STANDIN, base::fs::Join(folder, "llama-cli"));
    link(LLAMA_TOOLS_STANDIN, base::fs::Join(folder, "llama-bench"));
    if (!standin.empty()) {
      EXPECT_TRUE(base::fs::WriteAtomic(base::fs::Join(folder, "standin.json"), standin, 0644));
    }
    return folder;
  }
  // The arguments recorded in the build's own folder, one to a line. A missing file gives the
  // empty string, so a benchmark that did not run fails the comparison instead of crashing the
  // test.
  std::string benchArgs(const std::string& name) {
    auto text = base::fs::ReadFile(base::fs::Join(dir.Path(name), "llama-bench.args"));
    return text ? *text : "";
  }
};

// The device list and bench_backend both say CUDA, which is what makes this build pass as
// verified. ProbeFailuresStayInTheirBackends leaves bench_backend out and gets a failed backend.
constexpr const char* kCUDA = R"({"devices":[{"backend":"CUDA","index":0,"name":"NVIDIA GeForce RTX 4090",)"
                              R"("total_mib":24564,"free_mib":23000}],"bench_backend":"CUDA","gpu_info":"RTX 4090",)"
                              R"("pp":2000.5,"tg":120.25})";

// A node on an RTX 4090 registers the roles its described engines add (image, which the
// card's class allows; not chat, which its benchmark certified) and the engines
// themselves; then, asked to attest without a GPU command, it stops.
TEST(GarnockNode, RegistersDescribedRolesAndNeedsAGPUCommandToAttest) {
  machine m;
  const std::string cuda = m.build("cuda", kCUDA);
  ASSERT_TRUE(base::fs::WriteAtomic(m.dir.Path("cat.json"), "[]", 0644));
  ASSERT_TRUE(base::fs::WriteAtomic(
      m.dir.Path("engines.json"),
      R"({"engines":[{"id":"imagine","version":"1","roles":["chat","image"],"exe":"engine","args":["-port","{port}"],)"
      R"("determinism":"seeded"}]})",
      0644));
  // The state file is named relative to m.dir, the folder the controller is started in, and is
  // read back below to see what the node registered.
  garnocktest::program ctl(m.dir.path(), {"controller", "-catalog", "cat.json", "-state", "s.json", "-listen",
                                          "127.0.0.1:0"});
  const std::string addr = ctl.field("controller listening", "addr");
  ASSERT_FALSE(addr.empty()) << ctl.output();

  // The missing -attest-gpu-cmd is what makes this call return, since serve would otherwise keep
  // running. The error comes after registration, so one run shows both the registered description
  // and the refusal.
  Outcome o = garnock({"serve", "-engine", "gpu=" + cuda, "-ref-model", m.ref, "-controller", "http://" + addr, "-key",
                       m.dir.Path("node.key"), "-port", "0", "-engine-specs", m.dir.Path("engines.json"),
                       "-attest-verifiers", "http://127.0.0.1:1", "-attest-e2e"},
                      {m.path()}, base::proc::Output::kCombined);
  EXPECT_EQ(o.code, 1) << o.out;
  EXPECT_NE(o.out.find("ERROR serve err=\"-attest-verifiers needs -attest-gpu-cmd\""), std::string::npos) << o.out;
  const size_t at = o.out.find("INFO registered node_id=");
  ASSERT_NE(at, std::string::npos) << o.out;
  // "INFO registered node_id=" is 24 characters long, so the id starts 24 after the match; 32
  // characters are taken. A change to the log line's wording or to the length of the id must be
  // followed here.
  const std::string id = o.out.substr(at + 24, 32);

  auto saved = base::fs::ReadFile(m.dir.Path("s.json"));
  ASSERT_TRUE(saved);
  const nlohmann::json desc = nlohmann::json::parse(*saved)["nodes"][id];
  EXPECT_EQ(desc["class"], "nvidia-ada") << desc.dump();
  std::vector<std::string> roles;
  for (const auto& r : desc["roles"]) roles.push_back(r["role"].get<std::string>() + ":" + r["runtime"].get<std::string>());
  // engines.json offers chat as well as image for imagine, yet chat appears once, under llama.cpp.
  // Comparing the whole list shows that nothing was added twice, and it also fixes index 2 as the
  // image role for the checks that follow.
  EXPECT_EQ(roles, (std::vector<std::string>{"chat:llama.cpp", "embedding:llama.cpp", "image:imagine"})) << desc.dump();
  EXPECT_EQ(desc["roles"][2]["state"], "derived");
  EXPECT_EQ(desc["roles"][2]["backend"], "described");
  // An ASSERT, because the next lines index element 0 and must not run on an empty list.
  ASSERT_EQ(desc["engines"].size(), 1u) << desc.dump();
  EXPECT_EQ(desc["engines"][0]["id"], "imagine");
  EXPECT_EQ(desc["engines"][0]["determinism"], "seeded");
}

TEST(GarnockNode, ListGPUsPrintsTheDevicesValueOfEachCardAndInstance) {
  machine m;
  Outcome o = garnock({"list-gpus"}, {m.path()});
  EXPECT_EQ(o.code, 0);
  // The whole output is compared, spacing included. The card with MIG on has no -devices value of
  // its own; the values stand on its two instances, and those are what an agent is started with.
  EXPECT_EQ(o.out,
            "GPU 0  NVIDIA GeForce RTX 4090  -devices 0\n"
            "GPU 1  NVIDIA A100-SXM4-80GB  (MIG on: 2 instances; one agent per instance)\n"
            "  MIG 3g.40gb       40 GB  -devices MIG-aaaa0000-1111-2222-3333-444455556666\n"
            "  MIG 3g.40gb       40 GB  -devices MIG-bbbb0000-1111-2222-3333-444455556666\n");

  ASSERT_TRUE(base::fs::WriteAtomic(m.dir.Path("broken.json"), R"({"fail": true})", 0644));
  Outcome broken = garnock({"list-gpus"}, {m.path(), "NVIDIA_SMI_STANDIN=" + m.dir.Path("broken.json")},
                           base::proc::Output::kCombined);
  EXPECT_EQ(broken.code, 1);
  EXPECT_EQ(broken.out, "nvidia-smi -L: exit status 9\n");

  // PATH names only the models folder, which holds no nvidia-smi. The rest of the message is left
  // open and just its prefix is checked.
  Outcome missing = garnock({"list-gpus"}, {"PATH=" + m.dir.Path("models")}, base::proc::Output::kCombined);
  EXPECT_EQ(missing.code, 1);
  EXPECT_TRUE(missing.out.starts_with("nvidia-smi -L: ")) << missing.out;
}

// Returns a reference into d, so d must outlive its use; a temporary passed in lasts until the end
// of the full expression.
const nlohmann::json& backend(const nlohmann::json& d, const std::string& engine) {
  for (const auto& b : d["backends"]) {
    if (b["engine"] == engine) return b;
  }
  // Static, because a reference to it is returned. Looking up a key in this constant null value
  // throws in nlohmann::json, so a backend absent from the report fails the test with an
  // exception.
  static const nlohmann::json none;
  return none;
}

TEST(GarnockNode, ProbeDescribesEachBackendWithClassAndRoles) {
  machine m;
  std::string cuda = m.build("cuda", kCUDA);
  std::string cpu = m.build("cpu", "");
  // With the CPU listed first, the first device reported is expected to be Comfy1 and not Comfy0:
  // the id keeps the engine's numbering instead of counting from the devices left over.
  auto comfy = standin::Start(COMFY_STANDIN, {"-cpu-first"});
  ASSERT_TRUE(comfy) << comfy.error().message();
  const standin::ClosedPort gone;
  // TEMBRA_CORES=3,6 fixes the processor counts so that the results do not depend on the host: the
  // 3 returns as "-t 3" in the benchmark arguments and the 6 as cpu_threads. The picture engine is
  // given third, to show that the report moves it to the end.
  Outcome o = garnock({"probe", "-engine", "cuda=" + cuda, "-engine", "cpu=" + cpu, "-engine", "pic=sdcpp:" + m.dir.Path("sd"),
                       "-engine", "comfy=" + comfy->url, "-engine", "gone=" + gone.url(), "-ref-model", m.ref,
                       "-name", "n1"},
                      {m.path(), "TEMBRA_CORES=3,6"});
  ASSERT_EQ(o.code, 0) << o.out;
  auto d = nlohmann::json::parse(o.out);
  EXPECT_EQ(d["node"], "n1");
  EXPECT_EQ(d["os"], "linux");
  EXPECT_EQ(d["reference_model"], "ref.gguf");
  // The value differs between machines, so just its length is checked.
  EXPECT_EQ(d["machine"].get<std::string>().size(), 16u);
  EXPECT_EQ(d["class"], "nvidia-ada");
  ASSERT_EQ(d["facts"].size(), 2u);  // the two cards nvidia-smi lists
  EXPECT_EQ(d["facts"][0]["cc"], "8.9");

  EXPECT_EQ(backend(d, "cuda")["status"], "ok");
  EXPECT_EQ(backend(d, "cuda")["devices"][0]["id"], "CUDA0");
  EXPECT_EQ(backend(d, "cpu")["status"], "ok");
  // The complete argument list of a CPU benchmark: no layers on a GPU (-ngl 0) and 3 threads, from
  // TEMBRA_CORES. The CUDA build is checked for -ngl 99 instead. Changing any benchmark flag
  // changes what the measured rates mean, so it should show up here.
  EXPECT_EQ(m.benchArgs("cpu"), "-m\n" + m.ref + "\n-ngl\n0\n-p\n512\n-n\n128\n-r\n2\n-o\njson\n-t\n3\n--poll\n0\n")
      << "the machine's rates on its physical cores, waiting passively";
  EXPECT_NE(m.benchArgs("cuda").find("-ngl\n99\n"), std::string::npos);
  EXPECT_EQ(backend(d, "comfy")["status"], "ok");
  EXPECT_EQ(backend(d, "comfy")["devices"][0]["id"], "Comfy1");
  EXPECT_EQ(backend(d, "comfy")["files"].size(), 3u);
  // A dead engine is an entry with status fail and a reason. The probe still exits 0 and describes
  // the other backends.
  EXPECT_EQ(backend(d, "gone")["status"], "fail");
  EXPECT_TRUE(backend(d, "gone")["reason"].get<std::string>().starts_with("comfyui: ")) << backend(d, "gone");
  // The picture engine comes last and runs on the verified CUDA build's devices.
  const auto& last = d["backends"].back();
  EXPECT_EQ(last["engine"], "pic");
  EXPECT_EQ(last["kind"], "sdcpp");
  EXPECT_EQ(last["status"], "ok");
  // The sdcpp folder was never created, so the devices cannot come from the picture engine itself;
  // they equal those of the CUDA build.
  EXPECT_EQ(last["devices"], backend(d, "cuda")["devices"]);

  std::vector<std::string> roles;
  for (const auto& r : d["roles"]) roles.push_back(r["role"].get<std::string>() + ":" + r["state"].get<std::string>());
  // chat alone is "ok", having a benchmark behind it; the others are "derived". The order is part
  // of the check.
  EXPECT_EQ(roles, (std::vector<std::string>{"image:derived", "video:derived", "chat:ok", "embedding:derived"}));
  EXPECT_EQ(d["host"]["cpu_threads"], 6) << "the logical processors";
  EXPECT_GT(d["host"]["disk_free_gib"].get<double>(), 0);
}

TEST(GarnockNode, ProbeFailuresStayInTheirBackends) {
  machine m;
  // It lists a CUDA device but names no bench_backend, and the benchmark then reports CPU. Such a
  // build has to fail, because its rates would be taken for those of the card.
  std::string fallback = m.build("cuda", R"({"devices":[{"backend":"CUDA","index":0,"name":"RTX","total_mib":1,"free_mib":1}]})");
  std::string broken = m.build("vulkan", R"({"fail":"list-devices"})");
  std::string none = m.build("rocm", "");
  Outcome o = garnock({"probe", "-engine", "cuda=" + fallback, "-engine", "vulkan=" + broken, "-engine", "rocm=" + none,
                       "-engine", "pic=sdcpp:" + m.dir.Path("sd"), "-ref-model", m.ref},
                      {m.path()});
  ASSERT_EQ(o.code, 0) << o.out;
  auto d = nlohmann::json::parse(o.out);
  EXPECT_EQ(backend(d, "cuda")["reason"], "benchmark ran on \"CPU\", not on the enumerated device(s): silent fallback");
  EXPECT_EQ(backend(d, "vulkan")["reason"], "list-devices: exit status 1");
  EXPECT_EQ(backend(d, "rocm")["reason"], "engine enumerated no accelerator device");
  EXPECT_EQ(backend(d, "pic")["status"], "fail");
  // The picture engine borrows a verified GPU build's devices. All three candidates failed above,
  // so it fails as a consequence, with a reason of its own.
  EXPECT_EQ(backend(d, "pic")["reason"], "no verified GPU backend on this machine to run it on");
  EXPECT_FALSE(d.contains("roles"));
  // nvidia-smi still lists its cards here, so the class follows from the backends that passed and
  // not from the hardware present.
  EXPECT_EQ(d["class"], "cpu");

  // A missing reference model fails the benchmark, not the probe.
  Outcome noRef = garnock({"probe", "-engine", "cpu=" + m.build("cpu", ""), "-ref-model", m.dir.Path("absent.gguf")},
                          {m.path()});
  ASSERT_EQ(noRef.code, 0);
  EXPECT_EQ(backend(nlohmann::json::parse(noRef.out), "cpu")["reason"], "benchmark failed: exit status 1");
}

TEST(GarnockNode, CommandLinesThatCannotBeUsedExit2) {
  machine m;
  // has is a piece of the combined output, so a case can pin the part that matters and leave out
  // the rest of a longer message.
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string has;
  };
  base::fs::TempDir d;
  // The upper-case id is what makes this file invalid; the last conformance case below spells out
  // the rule it breaks.
  ASSERT_TRUE(base::fs::WriteAtomic(d.Path("bad.json"), R"({"engines":[{"id":"X"}]})", 0644));
  // One byte short of the 64 of an ed25519 private key, which is its seed followed by the public
  // key.
  ASSERT_TRUE(base::fs::WriteAtomic(d.Path("short.key"), std::string(63, 'k'), 0600));
  // Among the serve cases, 2 marks a command line refused at once and 1 an error met while
  // starting up. Many use sd=sdcpp:/x because it gets past the usage check without a -ref-model,
  // which cuda=/x does not. For "0,64" the message quotes just the 64, and " , " shows that a seed
  // list of blanks counts as having no front.
  const Case cases[] = {
      {{"probe"}, 2, "usage:\n"},
      {{"probe", "-engine", "cuda=/x"}, 2, "usage:\n"},
      {{"serve"}, 2, "usage:\n"},
      {{"serve", "-port", "1"}, 2, "usage:\n"},
      {{"serve", "-engine", "cuda=/x"}, 2, "usage:\n"},
      {{"serve", "-engine", "sd=sdcpp:/x", "-devices", "0,64"}, 2,
       "-devices: \"64\" is not a device number (use e.g. 0,1,3)\n"},
      {{"serve", "-engine", "sd=sdcpp:/x", "-engine-specs", d.Path("bad.json")}, 2, "ERROR engine-specs err="},
      {{"serve", "-engine", "sd=sdcpp:/x", "-controller", "auto"}, 2,
       "path selection (-controller auto, -fronts-seed) needs -ca\n"},
      {{"serve", "-engine", "sd=sdcpp:/x", "-fronts-seed", "a:1"}, 2,
       "path selection (-controller auto, -fronts-seed) needs -ca\n"},
      {{"serve", "-engine", "sd=sdcpp:/x", "-controller", "auto", "-fronts-seed", " , ", "-ca", "ca.pem"}, 2,
       "needs at least one front"},
      {{"serve", "-engine", "sd=sdcpp:/x", "-share-vram-gib", "1.5", "-model-bench=false", "-relay", "auto"}, 1,
       "ERROR serve err=\"-relay needs mTLS (-ca)\""},
      {{"serve", "-engine", "sd=sdcpp:/x", "-ca", "ca.pem", "-fronts-seed", "a:1"}, 1,
       "err=\"open ca.pem: no such file or directory\""},
      {{"serve", "-engine", "sd=sdcpp:/x", "-attest-verifiers", "https://v"}, 1,
       "err=\"-attest-verifiers needs -attest-gpu-cmd\""},
      {{"serve", "-engine", "sd=sdcpp:/x", "-key", d.Path("n.key"), "-own-models", d.Path("none.json")}, 1,
       "err=\"-own-models: open " + d.Path("none.json") + ": no such file or directory\""},
      {{"serve", "-engine", "sd=sdcpp:/x", "-key", d.Path("n.key"), "-own-only"}, 1,
       "ERROR serve err=\"-own-only needs -own-models with at least one model\""},
      {{"serve", "-engine", "sd=sdcpp:/x", "-key", d.Path("short.key")}, 1, "short.key: not an ed25519 private key"},
      {{"simulate"}, 2, "simulate: need -trace <file> (or -gen to make one)\n"},
      {{"verifier"}, 1, "verifier: -id is required\n"},
      {{"api-share"}, 1, "-api-key-file: open : no such file or directory\n"},
      {{"api-fingerprint"}, 1, "api-fingerprint: -upstream, -key-file, -model and -family are needed\n"},
      {{"conformance"}, 2, "conformance: need -specs FILE (valid), -id of an engine in it, and -engine-dir\n"},
      {{"conformance", "-specs", d.Path("bad.json"), "-id", "X", "-engine-dir", "/x"}, 2,
       "conformance: need -specs FILE (valid), -id of an engine in it, and -engine-dir engine specs: engine id \"X\": "
       "lower-case letters, digits, . _ - only\n"},
  };
  for (const Case& c : cases) {
    Outcome o = garnock(c.args, {m.path()}, base::proc::Output::kCombined);
    // Names the case in a failure message, as all cases share the same two checks. The size test
    // is for cases such as {"probe"}, which have no second argument.
    SCOPED_TRACE(c.args[0] + " " + (c.args.size() > 1 ? c.args[1] : ""));
    EXPECT_EQ(o.code, c.code) << o.out;
    EXPECT_NE(o.out.find(c.has), std::string::npos) << o.out;
  }
}

// Runs `garnock args...` in a network namespace of its own: the loopback up and one more
// interface with the address 10.77.0.1, so the loopback check has an address to try that
// nothing outside the test can answer on.
std::optional<Outcome> isolated(std::vector<std::string> args, base::proc::Output mode = base::proc::Output::kStdout) {
  // Tried once per test program and remembered, as whether the host allows it will not change
  // between calls. unshare -r maps the user to root inside the new namespace, so no real root
  // rights are needed. The trial also sets the loopback up, which shows that ip works there.
  static const bool possible = run("/usr/bin/unshare", {"-rn", "/usr/sbin/ip", "link", "set", "lo", "up"}).code == 0;
  if (!possible) return std::nullopt;
  // The steps are joined by &&, so garnock does not start on a half-made network. If a dummy
  // interface cannot be made, one end of a veth pair takes its place, and its peer t1 is brought
  // up too, as a veth end has no link while the other is down. The "sh" after the script becomes
  // $0, which leaves the program path and its arguments as "$@".
  std::vector<std::string> all = {
      "-rn", "/bin/sh", "-c",
      "ip link set lo up && { ip link add t0 type dummy 2>/dev/null || "
      "{ ip link add t0 type veth peer name t1 && ip link set t1 up; }; } && "
      "ip addr add 10.77.0.1/24 dev t0 && ip link set t0 up && exec \"$@\"",
      "sh", GARNOCK_PATH};
  all.insert(all.end(), args.begin(), args.end());
  // The sbin folders are on PATH because the script calls ip by its bare name.
  return run("/usr/bin/unshare", all, {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"}, mode);
}

// Member order matters here as well: specs and engine are built from dir. The program is linked
// under the name "engine", so the descriptions given to this struct must use that as their exe.
struct engineFolder {
  base::fs::TempDir dir;
  std::string specs = dir.Path("engines.json");
  std::string engine = dir.Path("engine");
  engineFolder(const std::string& program, const std::string& engines) {
    EXPECT_TRUE(base::fs::MkdirAll(engine));
    link(program, base::fs::Join(engine, "engine"));
    EXPECT_TRUE(base::fs::WriteAtomic(specs, engines, 0644));
  }
};

TEST(GarnockNode, ConformanceOfTheStandInEnginePasses) {
  engineFolder f(ENGINE_STANDIN, R"({"engines":[{"id":"fake","version":"1","roles":["chat","embedding","asr","image"],)"
                                 R"("exe":"engine","args":["-port","{port}"],"determinism":"exact"}]})");
  ASSERT_TRUE(base::fs::WriteAtomic(f.dir.Path("hello.wav"), std::string("RIFF\x24\x7d\0\0WAVEfmt ", 16) +
                                    std::string("\x10\0\0\0\x01\0\x01\0\x80\x3e\0\0\0\x7d\0\0\x02\0\x10\0", 20) +
                                    std::string("data\0\x7d\0\0", 8) + std::string(32000, '\0'), 0644));
  // The expected words are given in another case than the reply "heard 1.00 seconds of audio", so
  // a pass shows that they are split at the comma and compared without regard to case.
  auto o = isolated({"conformance", "-specs", f.specs, "-id", "fake", "-engine-dir", f.engine, "-model", "m",
                     "-audio", f.dir.Path("hello.wav"), "-expect", "Seconds, AUDIO"});
  if (!o) GTEST_SKIP() << "no network namespace can be made here (unshare -rn)";
  EXPECT_EQ(o->code, 0) << o->out;
  EXPECT_EQ(o->out.find("FAIL"), std::string::npos) << o->out;
  // The padding between name and detail is part of each text. The description sets no max_parallel
  // and the limit shown is 1 with 3 requests sent; the real llama-server further down has 4 and
  // gets 6, so both runs go two over the limit.
  for (const char* line : {"PASS  loopback only              no answer on 10.77.0.1\n",
                           "PASS  repeatable                 two identical requests gave the same answer\n",
                           "PASS  concurrency                3 at once, limit 1\n",
                           "PASS  transcription accuracy     \"heard 1.00 seconds of audio\"\n",
                           "PASS  recovers after a kill      back under the supervisor\n",
                           "not checked here: that the engine never reaches out to the network by itself; its memory "
                           "and VRAM peaks\n"}) {
    EXPECT_NE(o->out.find(line), std::string::npos) << line << o->out;
  }
  EXPECT_NE(o->out.find("PASS  image                      a PNG of "), std::string::npos) << o->out;

  // Run without -model, -audio and -expect. No skip is needed, since the first call has already
  // shown that a namespace can be made.
  auto asJSON = isolated({"conformance", "-json", "-specs", f.specs, "-id", "fake", "-engine-dir", f.engine});
  ASSERT_TRUE(asJSON);
  EXPECT_EQ(asJSON->code, 0) << asJSON->out;
  auto report = nlohmann::json::parse(asJSON->out);
  std::vector<std::string> names;
  for (const auto& c : report) names.push_back(c["name"]);
  // The order is fixed and the later checks index into it: 4 is "stream" and 11 is "transcription
  // accuracy".
  EXPECT_EQ(names, (std::vector<std::string>{"description", "start", "loopback only", "answer", "stream",
                                             "client leaves mid-answer", "concurrency", "repeatable", "embedding",
                                             "embedding repeatable", "transcription interface",
                                             "transcription accuracy", "image", "recovers after a kill"}));
  EXPECT_FALSE(report[4].contains("detail"));  // a stream passes without a note
  // Without -audio there is nothing to transcribe. The check keeps its place in the report but
  // takes no time.
  EXPECT_EQ(report[11]["took_ns"], 0);
  // The closing note belongs to the text form; after the JSON it would break parsing.
  EXPECT_EQ(asJSON->out.find("not checked here"), std::string::npos);
}

TEST(GarnockNode, ConformanceFailuresAreReportedAndExit1) {
  engineFolder wide(ENGINE_STANDIN, R"({"engines":[{"id":"wide","version":"1","roles":["tts","video"],)"
                                    R"("exe":"engine","args":["-listen-all","-port","{port}"]}]})");
  auto o = isolated({"conformance", "-specs", wide.specs, "-id", "wide", "-engine-dir", wide.engine});
  if (!o) GTEST_SKIP() << "no network namespace can be made here (unshare -rn)";
  EXPECT_EQ(o->code, 1);
  EXPECT_NE(o->out.find("FAIL  loopback only              answers on 10.77.0.1: it listens beyond 127.0.0.1\n"),
            std::string::npos)
      << o->out;
  EXPECT_NE(o->out.find("SKIP  video "), std::string::npos) << o->out;
  // A failed check does not end the run: later ones still execute, and the exit code sums them up.
  EXPECT_NE(o->out.find("PASS  recovers after a kill"), std::string::npos) << o->out;

  engineFolder failing(ENGINE_STANDIN, R"({"engines":[{"id":"sad","version":"1","roles":["chat"],)"
                                       R"("exe":"engine","args":["-port","{port}","-status","500"]}]})");
  o = isolated({"conformance", "-specs", failing.specs, "-id", "sad", "-engine-dir", failing.engine});
  ASSERT_TRUE(o);
  EXPECT_EQ(o->code, 1);
  EXPECT_NE(o->out.find("FAIL  answer                     HTTP 500: {\"error\":"), std::string::npos) << o->out;
  // Coming back after the kill is not enough. The restarted engine must also answer, and this one
  // replies 500 as before.
  EXPECT_NE(o->out.find("FAIL  recovers after a kill      it came back but does not answer: HTTP 500: "),
            std::string::npos)
      << o->out;

  // args is a piece of JSON text that is pasted into the description's args array, so it carries
  // its own quotes and commas.
  struct Case {
    std::string args;
    std::vector<std::string> lines;
  };
  // With no chunks both forms of answer are empty. Breaking off after one chunk leaves the plain
  // answer whole, at 20 characters, and spoils just the stream, so the two checks are seen to
  // judge separately.
  for (const Case& c : std::vector<Case>{
           {R"("-chunks","0")",
            {"FAIL  answer                     the answer is empty\n",
             "FAIL  stream                     the answer came in 1 piece, not as a stream\n"}},
           {R"("-break-after","1")",
            {"PASS  answer                     20 characters\n",
             "FAIL  stream                     the stream ended without [DONE]\n",
             "PASS  client leaves mid-answer   the next request was served\n"}},
       }) {
    // For the first case the array becomes ["-port","{port}","-chunks","0"].
    engineFolder e(ENGINE_STANDIN, R"({"engines":[{"id":"odd","version":"1","roles":["chat"],"exe":"engine",)"
                                   R"("args":["-port","{port}",)" + c.args + "]}]}");
    o = isolated({"conformance", "-specs", e.specs, "-id", "odd", "-engine-dir", e.engine});
    ASSERT_TRUE(o);
    EXPECT_EQ(o->code, 1);
    for (const std::string& line : c.lines) EXPECT_NE(o->out.find(line), std::string::npos) << line << o->out;
  }

  // /bin/true exits at once without printing anything, which is why nothing follows "the engine
  // kept exiting: ". The checks that need a running engine are then skipped and not failed.
  engineFolder quitter("/bin/true", R"({"engines":[{"id":"quit","version":"1","roles":["chat"],)"
                                    R"("exe":"engine","args":["{port}"]}]})");
  o = isolated({"conformance", "-specs", quitter.specs, "-id", "quit", "-engine-dir", quitter.engine});
  ASSERT_TRUE(o);
  EXPECT_EQ(o->code, 1);
  EXPECT_NE(o->out.find("FAIL  start                      the engine kept exiting: \n"), std::string::npos) << o->out;
  EXPECT_NE(o->out.find("SKIP  recovers after a kill      the engine did not start\n"), std::string::npos) << o->out;
}

// The real llama.cpp programs, for what their stand-ins cannot show: the listing of a CPU
// build, llama-bench's own JSON, and a llama-server that passes conformance as described.
TEST(GarnockNode, ProbeOfTheRealCPUBuildBenchesWithoutDevices) {
  testmodel::QuietThreads();
  const std::string cli = testmodel::LlamaProgram("llama-cli");
  ASSERT_FALSE(cli.empty());
  // Pins the text of the real listing, whose "(none)" line must not be read as a device; the probe
  // below is checked for exactly that.
  Outcome listing = run(cli, {"--list-devices"}, {}, base::proc::Output::kCombined);
  EXPECT_EQ(listing.code, 0);
  EXPECT_NE(listing.out.find("Available devices:\n  (none)\n"), std::string::npos) << listing.out;

  Outcome o = garnock({"probe", "-engine", "cpu=" + testmodel::LlamaBin(), "-ref-model", testmodel::TestModel()});
  ASSERT_EQ(o.code, 0) << o.out;
  auto d = nlohmann::json::parse(o.out);
  EXPECT_EQ(d["class"], "cpu");
  const auto& cpu = backend(d, "cpu");
  EXPECT_EQ(cpu["status"], "ok") << cpu;
  EXPECT_FALSE(cpu.contains("devices")) << "\"  (none)\" is no device";
  EXPECT_EQ(cpu["bench"]["backend"], "CPU");
  // Speed depends on the host, so any positive rate will do.
  EXPECT_GT(cpu["bench"]["pp_tok_s"].get<double>(), 0);
  EXPECT_GT(cpu["bench"]["tg_tok_s"].get<double>(), 0);
}

TEST(GarnockNode, ConformanceOfTheRealLlamaServerPasses) {
  testmodel::QuietThreads();
  ASSERT_FALSE(testmodel::LlamaProgram("llama-server").empty());
  base::fs::TempDir dir;
  // Greedy decoding (the checks ask for temperature 0) on the CPU gives the same tokens
  // for the same prompt, so the description may claim exact.
  const std::string specs = dir.Path("engines.json");
  // The placeholders are filled in by garnock: {model} from -model, and {parallel} has to agree
  // with max_parallel, as the concurrency check below expects a limit of 4.
  ASSERT_TRUE(base::fs::WriteAtomic(
      specs,
      R"({"engines":[{"id":"llama","version":"b1-de3ff81","roles":["chat"],"exe":"llama-server",)"
      R"("args":["-m","{model}","--host","127.0.0.1","--port","{port}","-c","{ctx}","--parallel","{parallel}"],)"
      R"("max_parallel":4,"determinism":"exact"}]})",
      0644));
  auto o = isolated({"conformance", "-specs", specs, "-id", "llama", "-engine-dir", testmodel::LlamaBin(), "-model",
                     testmodel::TestModel()});
  if (!o) GTEST_SKIP() << "no network namespace can be made here (unshare -rn)";
  EXPECT_EQ(o->code, 0) << o->out;
  EXPECT_EQ(o->out.find("FAIL"), std::string::npos) << o->out;
  // The stream line ends right after its padding, because a passing stream has no detail; the JSON
  // report leaves the field out for the same reason.
  for (const char* line : {"PASS  loopback only              no answer on 10.77.0.1\n",
                           "PASS  stream                     \n", "PASS  concurrency                6 at once, limit 4\n",
                           "PASS  repeatable                 two identical requests gave the same answer\n",
                           "PASS  recovers after a kill      back under the supervisor\n"}) {
    EXPECT_NE(o->out.find(line), std::string::npos) << line << o->out;
  }
}

}  // namespace

namespace {

TEST(GarnockSimulate, MakesAndReplaysATrace) {
  base::fs::TempDir d;
  const std::string t = d.Path("t.jsonl");
  Outcome gen = garnock({"simulate", "-gen", "diurnal", "-o", t, "-hours", "2"});
  ASSERT_EQ(gen.code, 0) << gen.out;
  auto first = base::fs::ReadFile(t);
  ASSERT_TRUE(first);
  // The trace has one request per line, so counting newlines gives the number that both the
  // generator and the replay must print.
  const size_t n = size_t(std::count(first->begin(), first->end(), '\n'));
  EXPECT_EQ(gen.out, std::to_string(n) + " requests over 2 hours written to " + t + "\n");
  // Writes to the same path again. The second run has to replace the file, not append to it, or
  // the comparison with the first bytes fails.
  ASSERT_EQ(garnock({"simulate", "-gen", "diurnal", "-o", t, "-hours", "2"}).code, 0);
  EXPECT_EQ(*base::fs::ReadFile(t), *first) << "the same seed writes the same bytes";

  Outcome table = garnock({"simulate", "-trace", t});
  ASSERT_EQ(table.code, 0) << table.out;
  EXPECT_EQ(table.out.rfind("sim-model: " + std::to_string(n) + " requests over ", 0), 0u) << table.out;
  EXPECT_NE(table.out.find("; 4 slots per replica, up to 3 replicas, a new one takes 1m0s\n"), std::string::npos);
  EXPECT_NE(table.out.find("\n  policy          rejected wait p50 wait p95 wait p99   slow replica-h   extra-h   util  changes\n"),
            std::string::npos)
      << table.out;
  // Each search starts at the previous match, so the policies must appear in this order. Once a
  // name is missing, at is npos and the names after it fail too.
  size_t at = 0;
  for (const char* name : {"fixed-floor", "fixed-max", "default", "eager", "lazy"}) {
    at = table.out.find(std::string("\n  ") + name + " ", at);
    EXPECT_NE(at, std::string::npos) << name;
  }
  EXPECT_EQ(garnock({"simulate", "-trace", t}).out, table.out) << "replays print the same bytes";

  Outcome js = garnock({"simulate", "-trace", t, "-json"});
  ASSERT_EQ(js.code, 0);
  // The JSON form is a single line, so a script can read it as one record.
  EXPECT_EQ(std::count(js.out.begin(), js.out.end(), '\n'), 1);
  EXPECT_EQ(js.out.rfind("{\"sim-model\":[{\"Name\":\"fixed-floor\",\"Requests\":", 0), 0u) << js.out;

  // In turn: neither a trace nor -gen, a floor of 4 above a max of 3, a model the trace does not
  // contain, and -gen without an output file. The default mode captures standard output alone, so
  // the empty string shows that a failed run gives a reader of that stream nothing to mistake for
  // results.
  for (std::vector<std::string> bad : {std::vector<std::string>{"simulate"},
                                       {"simulate", "-trace", t, "-floor", "4", "-max", "3"},
                                       {"simulate", "-trace", t, "-model", "other"},
                                       {"simulate", "-gen", "steady"}}) {
    Outcome o = garnock(bad);
    EXPECT_EQ(o.code, 2) << bad.back();
    EXPECT_EQ(o.out, "") << "nothing on standard output: " << bad.back();
  }
  // The same bad command as in the loop, this time with standard error included to see the
  // message.
  Outcome missing = garnock({"simulate", "-trace", t, "-model", "other"}, {}, base::proc::Output::kCombined);
  EXPECT_EQ(missing.out, "simulate: the trace has no requests for model \"other\"\n");
}

// A policies file is read strictly: a misspelt key is an error that names it, and a policy
// that leaves out "max" (so never runs a replica) is replayed with a warning.
TEST(GarnockSimulate, PoliciesFileIsReadStrictly) {
  base::fs::TempDir d;
  const std::string t = d.Path("t.jsonl");
  ASSERT_EQ(garnock({"simulate", "-gen", "steady", "-o", t, "-hours", "1"}).code, 0);
  // Every call overwrites the same p.json, so its name in the error message is known beforehand.
  // Standard error is included, as errors and warnings are expected there.
  auto policies = [&](const std::string& json) {
    const std::string p = d.Path("p.json");
    EXPECT_TRUE(base::fs::WriteAtomic(p, json, 0644));
    return garnock({"simulate", "-trace", t, "-policies", p}, {}, base::proc::Output::kCombined);
  };
  // The error gives the path to the key: [0] is the first policy in the array.
  Outcome typo = policies(R"([{"name":"office","floor":1,"max":2,"hihg":0.7}])");
  EXPECT_EQ(typo.code, 2) << typo.out;
  EXPECT_EQ(typo.out, "simulate: " + d.Path("p.json") + ": json: member \"[0].hihg\": unknown key\n");
  // Strictness reaches into nested lists as well, and the path grows with them: first policy,
  // first warm entry, then the key.
  Outcome nested = policies(R"([{"name":"office","max":2,"warm":[{"from":"8:00","to":"9:00","replica":1}]}])");
  EXPECT_EQ(nested.code, 2) << nested.out;
  EXPECT_NE(nested.out.find("\"[0].warm[0].replica\": unknown key"), std::string::npos) << nested.out;

  Outcome noMax = policies(R"([{"name":"office","floor":0}])");
  EXPECT_EQ(noMax.code, 0) << noMax.out;
  // The output must begin with the warning, yet the exit code is 0 and the policy still gets its
  // row in the table.
  EXPECT_EQ(noMax.out.rfind("simulate: warning: policy \"office\" has max 0", 0), 0u) << noMax.out;
  EXPECT_NE(noMax.out.find("\n  office "), std::string::npos) << noMax.out;
  // The counterpart with max present, showing that the warning comes from the missing key and not
  // from reading a policies file.
  Outcome fine = policies(R"([{"name":"office","floor":1,"max":2}])");
  EXPECT_EQ(fine.code, 0) << fine.out;
  EXPECT_EQ(fine.out.find("warning"), std::string::npos) << fine.out;
}

}  // namespace
