#include "client/cli/cli_models.h"

#include <dirent.h>

#include <csignal>
#include <ctime>
#include <thread>
#include <tuple>

#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/crypto/hash.h"
#include "base/encoding.h"
#include "base/fs.h"
#include "base/proc.h"
#include "base/strconv.h"
#include "client/bundles/bundle_comfy.h"
#include "client/cli/cli.h"
#include "client/cli/cli_run.h"
#include "client/clibase/cli_runner.h"
#include "client/clibase/cli_text.h"
#include "client/models/human_bytes.h"
#include "client/models/pulled.h"
#include "client/pull/endpoints.h"
#include "client/pull/library.h"
#include "client/test_support/gateway_test_support.h"
#include "client/test_support/hub_rig.h"

namespace client {
namespace {

using nlohmann::json;

// What one command left behind. The two streams are kept apart so that a test can tell a result on
// standard output from a complaint on standard error.
struct Said {
  int code;
  std::string out, err;
};

// A data folder of its own, with the command line's runner replaced while the test runs.
struct DataFolder {
  // The runner is saved here, before the test installs its own with models() or realEngine();
  // assigning cliRunner() ahead of this constructor would make the destructor restore the
  // replacement.
  DataFolder() { saved = cliRunner(); }
  ~DataFolder() { cliRunner() = saved; }
  Said run(std::vector<std::string> args, const std::string& input = "") {
    // Puts the program name and the data folder in front, so a test writes just the part a user
    // types after them: {"rm", "x"} becomes core, -data, <tmp>/data, rm, x.
    args.insert(args.begin(), {"/opt/tembramesh-core", "-data", tmp.Path("data")});
    std::istringstream in(input);
    std::ostringstream out, err;
    int code = runCommand(args, in, out, err);
    return {code, out.str(), err.str()};
  }
  // Runners that see exactly these models, and start the built llama-server.
  void models(std::vector<LocalModel> ms) {
    // The list is captured by value in both lambdas, because the runner is made and scanned after
    // models() has returned and its parameter is gone.
    cliRunner() = [ms](Store& s) {
      auto r = std::make_unique<LocalRunner>();
      r->Dir = s.Dir();
      r->Scan = [ms] { return ms; };
      return r;
    };
  }
  // Opens the same folder that run() passes as -data, so settings written through this store are
  // what the next command reads.
  std::unique_ptr<Store> store() { return std::move(*OpenStore(tmp.Path("data"), "https://gateway.tembra.net")); }

  base::fs::TempDir tmp;
  cliRunnerFunc saved;
};

// Pulls go to the hub stand-in, with room on every disk, until the test ends; the
// endpoints come back even when an assertion ends the test early.
struct HubPulls {
  // Both old values are copied in the initializer list, before the body overwrites the hooks.
  explicit HubPulls(const testing::Hub& hub) : saved(endpointsForPulls()), savedFree(diskFreeAt()) {
    endpointsForPulls().hfBases = {hub.url, hub.url};
    endpointsForPulls().client = testing::TrustingHubs({&hub});
    // 100 GiB free for whatever path is asked about. The cast comes before the shift because 100
    // << 30 does not fit a 32-bit int.
    diskFreeAt() = [](const std::string&) { return int64_t(100) << 30; };
  }
  ~HubPulls() {
    endpointsForPulls() = saved;
    diskFreeAt() = savedFree;
  }
  // A copy would put the old endpoints back when it is destroyed, while the first object is still
  // in use.
  HubPulls(const HubPulls&) = delete;
  HubPulls& operator=(const HubPulls&) = delete;

  const pullEndpoints saved;
  const std::function<int64_t(const std::string&)> savedFree;
};

// Runners over the data folder that start the built llama-server.
cliRunnerFunc realEngine() {
  // OllamaDir points at a folder the tests do not create, so models of an Ollama installed on the
  // test machine cannot slip into the lists. LLAMA_BIN must be a string literal, since the path is
  // joined at compile time.
  return [](Store& s) {
    auto r = std::make_unique<LocalRunner>();
    r->Dir = s.Dir();
    r->OllamaDir = s.Dir() + "/no-ollama";
    r->Server = [](const base::Context&) -> base::Result<std::string> { return std::string(LLAMA_BIN "/llama-server"); };
    return r;
  };
}

// Whether a process runs whose command line names `needle`.
bool processNames(const std::string& needle) {
  // Walks the Linux /proc tree. When it cannot be opened the loop does not run and the answer is
  // false, the same as when nothing matches.
  DIR* d = ::opendir("/proc");
  bool found = false;
  while (dirent* e = d ? ::readdir(d) : nullptr) {
    // Process folders are named by their number; other entries such as "self" or "meminfo" are
    // skipped.
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    auto cmd = base::fs::ReadFile(std::string("/proc/") + e->d_name + "/cmdline");
    // The arguments in cmdline are separated by NUL bytes, which std::string::find passes over, so
    // a needle within one argument is found wherever it stands. A process that ends before the
    // read gives an error and is skipped.
    if (cmd && cmd->find(needle) != std::string::npos) found = true;
  }
  if (d) ::closedir(d);
  return found;
}

// Each row is one Modelfile and either the values read from it or the exact error. Rows with an
// error leave the expected values unchecked, as there is no result to compare.
TEST(ModelCommands, ModelfileLines) {
  base::fs::TempDir tmp;
  struct Case {
    std::string text;
    std::string from, system, error;
    std::map<std::string, double> params = {};
  };
  // The Modelfile sits one folder down, so that "./m.gguf" resolving to sub/m.gguf shows the path
  // is taken from the Modelfile's folder and not from the working directory or the folder above.
  const std::string mf = tmp.Path("sub/Modelfile");
  ASSERT_TRUE(base::fs::MkdirAll(tmp.Path("sub")));
  for (const Case& c : std::vector<Case>{
           {"FROM ./m.gguf\n", tmp.Path("sub/m.gguf"), "", ""},
           {"FROM models/m.gguf\n", tmp.Path("sub/models/m.gguf"), "", ""},
           {"FROM qwen3:8b\n", "qwen3:8b", "", ""},
           {"FROM /abs/m.gguf\n", "/abs/m.gguf", "", ""},
           {"FROM hf.co/o/r:Q4_K_M\n", "hf.co/o/r:Q4_K_M", "", ""},
           {"# note\n\n  from a\nFROM b\n", "b", "", ""},
           {"SYSTEM be brief\n", "", "", mf + " 里没有 FROM"},
           {"FROM m\nSYSTEM \"\"\"\nHello\n\"\"\"\n", "m", "\nHello\n", ""},
           {"FROM m\nSYSTEM \"\"\"one line\"\"\"\n", "m", "one line", ""},
           {"FROM m\nSYSTEM \"quoted\"\n", "m", "quoted", ""},
           {"FROM m\nSYSTEM \"\"\"never closed\n  kept as read", "m", "never closed\n  kept as read", ""},
           {"FROM m\nPARAMETER temperature 0.7\nPARAMETER num_predict 64\n", "m", "", "",
            {{"temperature", 0.7}, {"num_predict", 64}}},
           {"FROM m\nPARAMETER temperature 0.1\nPARAMETER temperature 0.2\n", "m", "", "", {{"temperature", 0.2}}},
           {"FROM m\nPARAMETER num_ctx 8192\n", "", "",
            "PARAMETER num_ctx 还不支持（支持 temperature、top_p、num_predict）"},
           {"FROM m\nparameter TOP_P x\n", "", "", "PARAMETER top_p：\"x\" 不是数字"},
           {"FROM m\nLICENSE MIT\n", "m", "", ""},
           {"FROM m\ntemplate {{ .Prompt }}\n", "", "", "TEMPLATE 不支持：用模型自带的对话模板"},
           {"FROM m\nWeird x\n", "", "", "不认识的指令 Weird"},
           {"FROM m\n" + std::string((1 << 20) + 1, 'x') + "\n", "", "", "有一行太长了（超过 1 MB）"},
       }) {
    ASSERT_TRUE(base::fs::WriteAtomic(mf, c.text));
    auto got = readModelfile(mf);
    // Failure messages show the first 60 bytes; the last row holds a line of 1,048,577 characters,
    // one more than 1 << 20, and would flood the output.
    const std::string shown = c.text.substr(0, 60);
    if (!c.error.empty()) {
      ASSERT_FALSE(got) << shown;
      EXPECT_EQ(got.error().message(), c.error) << shown;
      continue;
    }
    ASSERT_TRUE(got) << shown << ": " << got.error().message();
    EXPECT_EQ(got->From, c.from) << shown;
    EXPECT_EQ(got->System, c.system) << shown;
    EXPECT_EQ(got->Params, c.params) << shown;
  }
  EXPECT_FALSE(readModelfile(tmp.Path("none")));
}

// The fake clock moves just when the test advances it, so the 500 ms limit is tested without
// waiting.
TEST(ModelCommands, PullProgressLine) {
  base::FakeClock clock;
  std::ostringstream out;
  pullPrinter print(out, clock);
  print("pulling manifest", 0, 0);
  print("pulling manifest", 0, 0);
  EXPECT_EQ(out.str(), "pulling manifest") << "a plain status prints once";
  // 512 << 10 is 524,288 and 2 << 20 is 2,097,152, which gives 25%. No time has passed since the
  // last print: the changed status alone lets this one through.
  print("pulling abc", 512 << 10, 2 << 20);
  EXPECT_EQ(out.str(), "pulling manifest\rpulling abc   25%  512 KB / 2 MB   ") << "a new status prints at once";
  clock.Advance(base::kMillisecond * 100);
  print("pulling abc", 1 << 20, 2 << 20);
  EXPECT_EQ(out.str(), "pulling manifest\rpulling abc   25%  512 KB / 2 MB   ") << "the same status within 500 ms";
  // Still only 100 ms after the last print, but the status went from abc to def. The 50% of
  // "pulling abc" before it was dropped, not held back for later.
  print("pulling def", 1 << 20, 2 << 20);
  EXPECT_TRUE(out.str().ends_with("\rpulling def   50%  1 MB / 2 MB   ")) << out.str();
  clock.Advance(base::kMillisecond * 500);
  // 3 << 19 is 1,572,864, or 75% of 2,097,152. The clock stands exactly 500 ms after the last
  // print, so the limit itself is already enough.
  print("pulling def", 3 << 19, 2 << 20);
  EXPECT_TRUE(out.str().ends_with("\rpulling def   75%  " + humanBytes(3 << 19) + " / 2 MB   ")) << out.str();
  // The counted line was redrawn in place with a carriage return, so a plain status has to start
  // with a newline or it would overwrite the last count.
  print("verifying sha256 digest", 0, 0);
  EXPECT_TRUE(out.str().ends_with("   \nverifying sha256 digest")) << "a plain status after counts starts a line";
}

TEST(ModelCommands, TextColumnsAndBytes) {
  // Widths count characters, not bytes or screen columns: "模型" is two characters in six bytes, so
  // a width of 6 adds four spaces. Text already wider than asked comes back whole.
  EXPECT_EQ(padRight("模型", 6), "模型    ");
  EXPECT_EQ(padLeft("大小", 4), "  大小");
  EXPECT_EQ(padRight("toolong", 3), "toolong");
  EXPECT_EQ(firstRunes("一二三", 2), "一二");
  // Values are cut, not rounded: 1,048,575 is one byte short of 1 MB and 1023.999 KB shows as 1023
  // KB. Gigabytes carry one decimal.
  EXPECT_EQ(humanBytes(1'048'575), "1023 KB");
  EXPECT_EQ(humanBytes(1'048'576), "1 MB");
  EXPECT_EQ(humanBytes(1'073'741'824), "1.0 GB");
  const base::Time now = base::Time::Unix(1'700'000'000);
  const base::Time soon = now + base::kMinute * 5;
  // The expected text is made with localtime_r, as unloadTime answers in local time, so the check
  // holds in whatever time zone the test runs.
  const std::time_t secs = soon.UnixSeconds();
  std::tm local{};
  localtime_r(&secs, &local);
  char hms[16];
  std::strftime(hms, sizeof hms, "%H:%M:%S", &local);
  EXPECT_EQ(unloadTime(soon.RFC3339(), now), hms);
  EXPECT_NE(unloadTime((now + base::kHour * 24).RFC3339(), now), "一直加载") << "24 hours is still a time of day";
  EXPECT_EQ(unloadTime((now + base::kHour * 24 * 365).RFC3339(), now), "一直加载");
  EXPECT_EQ(unloadTime("soon", now), "soon");
}

TEST(ModelCommands, PullUsageAndRefusals) {
  DataFolder f;
  f.models({});
  // No name, two names, and the flag without a name: each is wrong use, with code 2 and the usage
  // text on standard error alone.
  for (const auto& args : std::vector<std::vector<std::string>>{{"pull"}, {"pull", "a", "b"}, {"pull", "--comfy"}}) {
    Said r = f.run(args);
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.out, "");
    ASSERT_TRUE(r.err.starts_with("用法：tembra pull <模型>\n推荐的模型：\n")) << r.err;
    std::string rows;
    // The expected rows are built from the same tables the command lists, so a new model or bundle
    // does not break the test. What is fixed is the layout and the order, library models before
    // bundles.
    for (const auto& [name, e] : libraryModels()) rows += "  " + padRight(name, 22) + " " + e.What + "\n";
    for (const auto& [name, b] : bundleDefs()) rows += "  " + padRight(name, 22) + " " + b.What + "\n";
    EXPECT_NE(r.err.find("推荐的模型：\n" + rows + "ComfyUI 用的一组文件："), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("  minimax-h3 "), std::string::npos);
    EXPECT_TRUE(r.err.ends_with("也可以是 Hugging Face 上任何 GGUF 仓库：hf.co/<作者>/<仓库>[:<量化>]（默认 Q4_K_M）\n"));
  }
  Said lib = f.run({"pull", "qwen3:8b", "--comfy"});
  EXPECT_EQ(lib.code, 1);
  EXPECT_TRUE(lib.err.starts_with("出错： ")) << lib.err;
  EXPECT_NE(lib.err.find("sha256"), std::string::npos) << "a library row without its digest is refused: " << lib.err;
  EXPECT_FALSE(base::fs::Exists(f.tmp.Path("data/comfy-models"))) << "the flag does not make it a bundle";

  // An unknown label of a known bundle counts as wrong use, code 2, while a pull that cannot be
  // carried out gives 1.
  Said bundle = f.run({"pull", "minimax-h3:NOSUCH"});
  EXPECT_EQ(bundle.code, 2);
  EXPECT_EQ(bundle.out, "");
  EXPECT_FALSE(bundle.err.empty());
  EXPECT_EQ(bundle.err.find("出错"), std::string::npos) << "the error alone: " << bundle.err;

  Said list = f.run({"pull", "-f", "-"}, "");
  EXPECT_EQ(list.code, 1);
  EXPECT_TRUE(list.err.starts_with("出错： ")) << "an empty list read from standard input: " << list.err;
  // A list file that cannot be read also gives 1, but its message comes without the prefix that
  // the empty list above gets.
  Said missing = f.run({"pull", "-f", f.tmp.Path("none.txt")});
  EXPECT_EQ(missing.code, 1);
  EXPECT_EQ(missing.err.find("出错"), std::string::npos) << missing.err;
}

// A Hugging Face pull from the hub stand-in, then the model is listed, copied, removed
// and asked on the built llama-server.
TEST(ModelCommands, PullListCopyRunRemove) {
  DataFolder f;
  // Replaces the runner after DataFolder has saved the old one. Destruction runs backwards from
  // here: the endpoints are restored, then the hub goes, and the folder with the hub's files goes
  // last.
  cliRunner() = realEngine();
  auto hub = testing::StartHub(f.tmp);
  HubPulls pulls(hub);
  // A short trained context, so an answer without a token limit ends soon.
  const std::string model = f.tmp.Path("short.gguf");
  auto made = base::proc::Run(base::Background(), {.path = TEST_MODEL_MAKER, .args = {"-ctx", "64", model}});
  ASSERT_EQ(made.status.code, 0) << made.output;
  testing::Steer(hub, "hf", {{"repo", "Owner/Tiny-GGUF"}, {"files", {{{"path", "tiny-Q8_0.gguf"}, {"file", model}}}}});

  // The name carries no quantization. The repository holds just a Q8_0 file, so that one is taken
  // in place of the default Q4_K_M, and the stored name is in lower case with the tag added.
  Said pull = f.run({"pull", "hf.co/Owner/Tiny-GGUF"});
  ASSERT_EQ(pull.code, 0) << pull.out << pull.err;
  EXPECT_NE(pull.out.find("pulling manifest"), std::string::npos) << pull.out;
  EXPECT_NE(pull.out.find("%  "), std::string::npos) << "a progress line: " << pull.out;
  const std::string name = "hf.co/owner/tiny-gguf:q8_0";
  EXPECT_TRUE(pull.out.ends_with("\n好了：tembra run " + name + "（不联网也能用）\n")) << pull.out;

  Said models = f.run({"models"});
  EXPECT_EQ(models.code, 0) << models.err;
  EXPECT_EQ(models.out, name + "\n");
  EXPECT_EQ(models.err, "") << "not signed in: no warning while local models are there";

  Said cp = f.run({"cp", name, "tiny"});
  EXPECT_EQ(cp.code, 0) << cp.err;
  EXPECT_EQ(cp.out, "好了：tiny 和 " + name + " 是同一个模型（没有多占磁盘）\n");
  EXPECT_EQ(f.run({"cp", "tiny"}).code, 2);

  // "local/" picks the model on this computer. The question comes from the arguments, so the piped
  // text is not used.
  Said ran = f.run({"run", "local/tiny", "hi"}, "ignored input");
  EXPECT_EQ(ran.code, 0) << ran.err;
  EXPECT_TRUE(ran.out.size() > 1 && ran.out.ends_with("\n")) << ran.out;
  // The engine's command line would name the model file under the data folder. The test process
  // does not match itself, because its -data argument was passed in memory and is not in its
  // cmdline.
  EXPECT_FALSE(processNames(f.tmp.Path("data"))) << "no engine is left running";

  // A name that fails does not stop the rest: "nosuch" is reported and "tiny" is still deleted,
  // yet the exit code is 1. The single line on standard error shows that the success is not
  // reported there.
  Said rm = f.run({"rm", "nosuch", "tiny"});
  EXPECT_EQ(rm.code, 1);
  EXPECT_EQ(rm.out, "已删除 tiny\n");
  EXPECT_TRUE(rm.err.starts_with("nosuch：")) << rm.err;
  EXPECT_EQ(std::count(rm.err.begin(), rm.err.end(), '\n'), 1) << rm.err;
  Said rm0 = f.run({"rm"});
  EXPECT_EQ(rm0.code, 2);
  EXPECT_EQ(rm0.err, "用法：tembra rm <模型> ...\n");
}

// What rm says about names it may not delete: each is removed somewhere else.
TEST(ModelCommands, RemoveSaysWhatTheNameIsInstead) {
  DataFolder f;
  const std::string placed = f.tmp.Path("data") + "/models/mine.gguf";
  f.models({{.Name = "mine", .File = placed, .Source = "duvra"},
            {.Name = "qwen3:8b", .File = "/o/blobs/sha256-1", .Source = "ollama"}});
  // No command has run yet, so the data folder has to be made before presets.json can be written
  // into it.
  ASSERT_TRUE(base::fs::MkdirAll(f.tmp.Path("data"), 0700));
  ASSERT_TRUE(base::fs::WriteAtomic(f.tmp.Path("data") + "/presets.json",
                                    R"([{"name":"coder","base":"qwen3:8b"}])"));
  struct Case {
    std::string name, says;
  };
  for (const Case& c : std::vector<Case>{
           {"nosuch", "本机没有这个模型（tembra models 列出本机的模型）"},
           {"mine", "这是放在 models 文件夹里的模型文件，不是用 pull 下载的：要删除它，直接删掉这个文件：" + placed},
           {"qwen3:8b", "这是 Ollama 的模型，由 Ollama 自己管理：用 ollama rm qwen3:8b 删除"},
           {"coder", "这是预设，不是模型：预设在客户端账户页“给其他软件用”的预设里删除"},
       }) {
    Said rm = f.run({"rm", c.name});
    EXPECT_EQ(rm.code, 1) << c.name;
    EXPECT_EQ(rm.out, "") << c.name;
    EXPECT_EQ(rm.err, c.name + "：" + c.says + "\n");
  }
}

// Covers each command while no client runs and nobody is signed in. Wrong use is found before the
// client is looked for: "show" without a name gives 2, with a name 1. "ps" and "stop" count as
// done, since with no client nothing can be loaded.
TEST(ModelCommands, WithoutARunningClient) {
  DataFolder f;
  f.models({});
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out, err;
  };
  // The upper-case ending must still be taken as a model file; if it were not, "create" would
  // answer with its usage and code 2 instead of asking for the client.
  ASSERT_TRUE(base::fs::WriteAtomic(f.tmp.Path("x.GGUF"), "GGUF"));
  for (const Case& c : std::vector<Case>{
           {{"ps"}, 0, "客户端没在运行，本机没有加载的模型。\n", ""},
           {{"ps", "ignored"}, 0, "客户端没在运行，本机没有加载的模型。\n", ""},
           {{"show", "m"}, 1, "", "客户端没在运行。先打开Tembra。\n"},
           {{"show"}, 2, "", "用法：tembra show <模型>\n"},
           {{"stop", "m"}, 0, "客户端没在运行，没有加载的模型。\n", ""},
           {{"stop", "a", "b"}, 2, "", "用法：tembra stop <模型>\n"},
           {{"create", "m", f.tmp.Path("x.GGUF")}, 1, "", "客户端没在运行。先打开Tembra。\n"},
           {{"create", "m", "-f", f.tmp.Path("none")}, 1, "", ""},
           {{"create", "m"}, 2, "", "用法：tembra create <名字> -f Modelfile，或 tembra create <名字> <文件.gguf>\n"},
           {{"models"}, 1, "", "还没有登录。先打开Tembra注册或登录，再来用命令行\n"},
           {{"list"}, 1, "", "还没有登录。先打开Tembra注册或登录，再来用命令行\n"},
           {{"run", "x", "hi"}, 1, "", "还没有登录。先打开Tembra注册或登录，再来用命令行\n"},
       }) {
    Said r = f.run(c.args);
    EXPECT_EQ(r.code, c.code) << c.args[0] << " " << r.err;
    EXPECT_EQ(r.out, c.out) << c.args[0];
    // An empty expected text means standard error is not compared, which the row with the
    // unreadable Modelfile needs: its message is checked by its beginning after the loop.
    if (!c.err.empty()) {
      EXPECT_EQ(r.err, c.err) << c.args[0];
    }
  }
  Said bad = f.run({"create", "m", "-f", f.tmp.Path("none")});
  EXPECT_TRUE(bad.err.starts_with("出错： ")) << "a Modelfile that cannot be read: " << bad.err;
}

TEST(ModelCommands, Presets) {
  DataFolder f;
  EXPECT_EQ(f.run({"presets"}).out, "还没有预设。在客户端的账户页“我的预设”里新建，然后 tembra run <预设名> 就能用。\n");
  PresetStore presets(f.tmp.Path("data/presets.json"));
  // Ten characters four times over, exactly the 40 that the listing shows. With "x" added it is 41
  // and gets cut to 40 plus "…"; exactly 40 stays as it is.
  const std::string forty = "一二三四五六七八九十一二三四五六七八九十一二三四五六七八九十一二三四五六七八九十";
  ASSERT_TRUE(presets.Set({.Name = "b", .Base = "qwen3:8b", .System = forty + "x"}));
  // The spaces at the ends are trimmed and the line break becomes one space, because each preset
  // takes one line of tab-separated columns. The presets are stored as b, a, c and listed by name.
  ASSERT_TRUE(presets.Set({.Name = "a", .Base = "m", .System = "  line one\nline two  "}));
  ASSERT_TRUE(presets.Set({.Name = "c", .Base = "m", .System = forty}));
  Said r = f.run({"presets"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "a\t基于 m\tline one line two\nb\t基于 qwen3:8b\t" + forty + "…\nc\t基于 m\t" + forty + "\n");
}

// "models" and "run" against the gateway stand-in, signed in.
struct SignedIn : DataFolder {
  // Uses EXPECT because the ASSERT macros return from the function, which a constructor does not
  // allow.
  SignedIn() {
    auto g = testing::StartPlainGateway();
    EXPECT_TRUE(g) << (g ? "" : g.error().message());
    if (g) gateway = std::move(*g);
    auto s = store();
    EXPECT_TRUE(s->SetKey("sk-test"));
    // The trailing slash is there on purpose: chats() compares the whole path, so joining it into
    // "//v1/..." would make the requests go uncounted.
    EXPECT_TRUE(s->Update([this](Config& c) { c.Gateway = gateway.url + "/"; }));
  }
  // The bodies of all chat requests so far, in order of arrival. The gateway's record is not
  // cleared between commands, so a test's second command is found at index 1.
  std::vector<json> chats() {
    std::vector<json> got;
    for (const auto& r : testing::Requests(gateway)) {
      if (r["path"] == "/v1/chat/completions") got.push_back(json::parse(r["body"].get<std::string>()));
    }
    return got;
  }
  testing::Gateway gateway;
};

TEST(ModelCommands, ModelsNamesEveryKind) {
  SignedIn f;
  f.models({{.Name = "stand-in-model", .File = "/x.gguf"}, {.Name = "mine", .File = "/y.gguf"}});
  PresetStore presets(f.tmp.Path("data/presets.json"));
  ASSERT_TRUE(presets.Set({.Name = "coder", .Base = "stand-in-model"}));
  Said r = f.run({"models"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "coder\nlocal/stand-in-model\nmine\nstand-in-model\n");

  f.gateway.child = {};  // the gateway is gone
  Said down = f.run({"list"});
  // With the platform out of reach the local names are still printed and the code stays 0; the
  // reason goes to standard error. The prefix is gone too, as no platform name is left to clash
  // with.
  EXPECT_EQ(down.code, 0);
  EXPECT_TRUE(down.err.starts_with("平台的模型暂时拿不到： ")) << down.err;
  EXPECT_EQ(down.out, "coder\nmine\nstand-in-model\n");
}

// An answer as an OpenAI stream, with a line that is no event and one without choices.
const std::string kStreamed =
    "data: {\"choices\":[{\"delta\":{\"content\":\"Hel\"}}]}\n\n: keep-alive\n"
    "data: {\"choices\":[]}\n\ndata: {\"choices\":[{\"delta\":{\"content\":\"lo\"}}]}\n\ndata: [DONE]\n\n"
    "data: {\"choices\":[{\"delta\":{\"content\":\"after the end\"}}]}\n\n";

TEST(ModelCommands, RunOnTheNetwork) {
  SignedIn f;
  f.models({});
  testing::Script(f.gateway, {{"path", "/v1/chat/completions"}, {"status", 200}, {"body", kStreamed}, {"count", 1}});
  Said one = f.run({"run", "stand-in-model", "hi", "there"}, "from the pipe");
  EXPECT_EQ(one.code, 0) << one.err;
  // "Hel" and "lo" are joined and a newline is added. The keep-alive line and the event with empty
  // choices add nothing, and the text after [DONE] is not read.
  EXPECT_EQ(one.out, "Hello\n");
  auto sent = f.chats();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["messages"], json::parse(R"([{"role":"user","content":"hi there"}])")) << "the arguments win";
  EXPECT_EQ(sent[0]["stream"], true);

  PresetStore presets(f.tmp.Path("data/presets.json"));
  ASSERT_TRUE(presets.Set({.Name = "coder", .Base = "stand-in-model", .System = "be brief"}));
  // Without a question in the arguments the piped text becomes the question, trimmed at both ends.
  // The preset's name is replaced by its base model and its system text goes first.
  Said piped = f.run({"run", "coder"}, "  question from the pipe \n");
  EXPECT_EQ(piped.code, 0) << piped.err;
  sent = f.chats();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1]["model"], "stand-in-model");
  EXPECT_EQ(sent[1]["messages"],
            json::parse(R"([{"role":"system","content":"be brief"},{"role":"user","content":"question from the pipe"}])"));
}

// Makes the commands take the string stream for a terminal, so that its lines are read as chat
// turns and not as one piped question. The old check comes back when it is destroyed.
struct Console {
  Console() : saved(cliInputIsConsole()) {
    cliInputIsConsole() = [](std::istream&) { return true; };
  }
  ~Console() { cliInputIsConsole() = saved; }
  std::function<bool(std::istream&)> saved;
};

TEST(ModelCommands, TerminalChatKeepsItsHistory) {
  SignedIn f;
  f.models({});
  // Runs before Console is in place: with no question and empty input the chat opens, meets the
  // end of input at the first prompt and ends with code 0, sending no request.
  Said empty = f.run({"run", "stand-in-model"}, "");
  EXPECT_EQ(empty.code, 0);
  EXPECT_EQ(empty.out, "");
  EXPECT_EQ(empty.err, "和 stand-in-model 聊天。输入 /bye 退出，/clear 清空上下文，Ctrl+C 打断当前回答。\n>>> \n");

  // The second question fails at the gateway: it is dropped and the chat goes on.
  Console console;
  testing::Script(f.gateway, {{"path", "/v1/chat/completions"}, {"status", 500}, {"body", R"({"error":{"message":"busy"}})"}, {"count", 1}});
  // "lost" uses up the scripted 500, the blank line sends nothing, and /bye leaves the last line
  // unread. That makes four requests: lost, first, second, third.
  Said chat = f.run({"run", "stand-in-model"}, "lost\nfirst\n\nsecond\n/clear\nthird\n/bye\nnot read\n");
  EXPECT_EQ(chat.code, 0) << chat.err;
  EXPECT_NE(chat.err.find("出错： busy\n"), std::string::npos) << chat.err;
  EXPECT_NE(chat.err.find("已清空。\n"), std::string::npos) << chat.err;
  auto sent = f.chats();
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[1]["messages"].size(), 1u) << "the failed question is not kept";
  // The question "first", its answer and "second": a completed turn is sent along with the next
  // question.
  ASSERT_EQ(sent[2]["messages"].size(), 3u) << sent[2].dump();
  EXPECT_EQ(sent[2]["messages"][0]["content"], "first");
  EXPECT_EQ(sent[2]["messages"][1]["role"], "assistant");
  EXPECT_EQ(sent[3]["messages"], json::parse(R"([{"role":"user","content":"third"}])")) << "after /clear";
}

}  // namespace
}  // namespace client

namespace client {
namespace {

TEST(ModelCommands, InterruptEndsTheTerminalChat) {
  SignedIn f;
  f.models({});
  Console console;
  // "hold" keeps the answer open, so the command cannot finish by itself before the signal
  // arrives.
  testing::Script(f.gateway, {{"path", "/v1/chat/completions"}, {"action", "stream"}, {"hold", true}, {"count", 1}});
  std::optional<Said> got;
  // The command runs on its own thread while this one waits for the request to reach the gateway.
  // An earlier signal could arrive before the command handles SIGINT, and its default action would
  // end the whole test process.
  std::thread chat([&] { got = f.run({"run", "stand-in-model"}, "tell me\nnot asked\n"); });
  // The answer has begun: the interrupt lands inside it.
  while (f.chats().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ::kill(::getpid(), SIGINT);
  chat.join();
  ASSERT_TRUE(got);
  // 130 is 128 plus 2, the number of SIGINT, as shells report it.
  EXPECT_EQ(got->code, 130) << got->err;
  EXPECT_NE(got->err.find("出错： "), std::string::npos) << got->err;
  EXPECT_EQ(f.chats().size(), 1u) << "the chat ended";
}

}  // namespace
}  // namespace client

namespace client {
namespace {

// A bundle of two small files from the hub stand-in, into "comfy-models" of the data folder.
TEST(ModelCommands, PullBundle) {
  DataFolder f;
  f.models({});
  auto hub = testing::StartHub(f.tmp);
  HubPulls pulls(hub);
  // A full copy of the table, put back right after the command and before its result is asserted,
  // so a failed assertion does not leave the test bundle behind.
  const auto savedDefs = bundleDefs();
  json listed = json::array();
  std::vector<bundleFile> files;
  for (const auto& [path, kind, bytes] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"split_files/diffusion_models/video-Q4.gguf", "diffusion_models", std::string(3000, 'v')},
           {"vae/wan.safetensors", "vae", std::string(1000, 'a')}}) {
    const std::string local = f.tmp.Path(kind + ".src");
    ASSERT_TRUE(base::fs::WriteAtomic(local, bytes, 0644));
    listed.push_back({{"path", path}, {"file", local}});
    // Digest and size come from the same bytes the hub serves, so the download agrees with what
    // the bundle declares.
    files.push_back({.Repo = "Owner/Video", .File = path, .Kind = kind,
                     .SHA256 = base::HexEncode(base::crypto::SHA256(bytes)), .Size = int64_t(bytes.size())});
  }
  files[1].Note = "the mirror has no other";
  testing::Steer(hub, "hf", {{"repo", "Owner/Video"}, {"files", listed}});
  // A tier with MinRAM 0 fits whatever memory the machine has, so its file is chosen everywhere.
  // The second file is in Base, and both are expected in the download.
  bundleDefs()["tiny-video"] = {.What = "a test bundle", .Tiers = {{.MinRAM = 0, .Files = {files[0]}}}, .Base = {files[1]}};

  Said r = f.run({"pull", "tiny-video"});
  bundleDefs() = savedDefs;
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  const std::string root = f.tmp.Path("data/comfy-models");
  // Notes are printed before the count. 3000 + 1000 bytes is 3.9 KB, cut to "3 KB".
  EXPECT_TRUE(r.out.starts_with("vae/wan.safetensors：the mirror has no other\n2 个文件，共 3 KB，放到 " + root + "\n"))
      << r.out;
  // Files land under models/<Kind>/ by their bare name: the "split_files/diffusion_models/" part
  // of the repository path is not kept.
  EXPECT_TRUE(r.out.ends_with("\n好了，文件都在：\n  models/diffusion_models/video-Q4.gguf\n  models/vae/wan.safetensors\n"
                              "要让 ComfyUI 直接用：tembra pull tiny-video --comfy（只加一段模型路径，原文件先备份）\n"))
      << r.out;
  EXPECT_EQ(base::fs::ReadFile(root + "/models/vae/wan.safetensors").value_or(""), std::string(1000, 'a'));
}

}  // namespace
}  // namespace client

namespace client {
namespace {

// An interrupt during a paced download keeps what arrived; the same command again asks
// the host for the rest only.
TEST(ModelCommands, AnInterruptedPullResumesFromWhatArrived) {
  DataFolder f;
  cliRunner() = realEngine();
  auto hub = testing::StartHub(f.tmp);
  HubPulls pulls(hub);
  const std::string model = *base::fs::ReadFile(TEST_MODEL);
  testing::Steer(hub, "hf", {{"repo", "Owner/Tiny-GGUF"}, {"files", {{{"path", "tiny-Q8_0.gguf"}, {"file", TEST_MODEL}}}}});
  // A twentieth of the file per second leaves ample time to interrupt the download midway.
  testing::Steer(hub, "fault", {{"rate", int64_t(model.size() / 20)}});  // about twenty seconds

  // Where the unfinished download grows. The test waits for its first bytes before it sends the
  // signal, as an empty file would leave nothing to resume.
  const std::string part = pulledFile(f.tmp.Path("data"), "hf.co/owner/tiny-gguf:q8_0", ".gguf") + ".part";
  std::optional<Said> got;
  std::thread pull([&] { got = f.run({"pull", "hf.co/Owner/Tiny-GGUF"}); });
  while (base::fs::ReadFile(part).value_or("").empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ::kill(::getpid(), SIGINT);
  pull.join();
  ASSERT_TRUE(got);
  // An interrupted pull gives 1, unlike the terminal chat with its 130. Its output ends with a
  // newline so that the message does not run into the progress line.
  EXPECT_EQ(got->code, 1) << got->out << got->err;
  EXPECT_TRUE(got->out.ends_with("\n")) << got->out;
  EXPECT_EQ(got->err, "已中断；再运行同一条命令会接着下载。\n");
  const int64_t kept = int64_t(base::fs::ReadFile(part).value_or("").size());
  ASSERT_GT(kept, 0);

  testing::Steer(hub, "fault", {{"rate", 0}});
  Said again = f.run({"pull", "hf.co/Owner/Tiny-GGUF"});
  ASSERT_EQ(again.code, 0) << again.out << again.err;
  // Range offsets count from 0, so the first missing byte has the number of bytes kept: with 1000
  // on disk the request is "bytes=1000-".
  EXPECT_EQ(testing::LastRange(hub, "/Owner/Tiny-GGUF/resolve/main/tiny-Q8_0.gguf"), "bytes=" + std::to_string(kept) + "-");
}

// A file list read from standard input becomes a bundle; with --comfy the ComfyUI
// installation found is told where it is, in place of the hint.
TEST(ModelCommands, PullAListFromStandardInputIntoComfyUI) {
  DataFolder f;
  f.models({});
  auto hub = testing::StartHub(f.tmp);
  HubPulls pulls(hub);
  const auto savedUser = comfyUserDir();
  const auto savedDesktop = comfyDesktopDir();
  const std::string user = f.tmp.Path("config/ComfyUI");
  ASSERT_TRUE(base::fs::MkdirAll(user));
  // A config with a section of its own, to show below that adding the model path leaves what was
  // there untouched.
  ASSERT_TRUE(base::fs::WriteAtomic(user + "/extra_models_config.yaml", "comfyui:\n    base_path: /opt/comfy\n", 0644));
  comfyUserDir() = [user] { return user; };
  comfyDesktopDir() = [&f] { return f.tmp.Path("config/none"); };
  ASSERT_TRUE(base::fs::WriteAtomic(f.tmp.Path("lora.src"), std::string(2000, 'l'), 0644));
  testing::Steer(hub, "hf", {{"repo", "Owner/Loras"}, {"files", {{{"path", "style_lora.safetensors"}, {"file", f.tmp.Path("lora.src")}}}}});

  // The list names the repository on one line and a file of it on the next, without a folder; the
  // file is still expected under models/loras. The hint repeats the source as typed, "-f -".
  Said plain = f.run({"pull", "-f", "-"}, "Owner/Loras\nstyle_lora.safetensors\n");
  ASSERT_EQ(plain.code, 0) << plain.out << plain.err;
  EXPECT_TRUE(plain.out.ends_with("好了，文件都在：\n  models/loras/style_lora.safetensors\n"
                                  "要让 ComfyUI 直接用：tembra pull -f - --comfy（只加一段模型路径，原文件先备份）\n"))
      << plain.out;
  const std::string root = f.tmp.Path("data/comfy-models");
  EXPECT_EQ(base::fs::ReadFile(root + "/models/loras/style_lora.safetensors").value_or(""), std::string(2000, 'l'));

  // The same list again, now with the flag: the hint gives way to the path of the config that was
  // changed.
  Said comfy = f.run({"pull", "-f", "-", "--comfy"}, "Owner/Loras\nstyle_lora.safetensors\n");
  comfyUserDir() = savedUser;
  comfyDesktopDir() = savedDesktop;
  ASSERT_EQ(comfy.code, 0) << comfy.out << comfy.err;
  EXPECT_EQ(comfy.out.find("要让 ComfyUI 直接用"), std::string::npos) << comfy.out;
  EXPECT_NE(comfy.out.find(user + "/extra_models_config.yaml"), std::string::npos) << comfy.out;
  const std::string config = base::fs::ReadFile(user + "/extra_models_config.yaml").value_or("");
  // The old text must still stand at the start, with the new section after it. Its base_path is
  // the quoted comfy-models folder, the one that holds "models".
  EXPECT_TRUE(config.starts_with("comfyui:\n    base_path: /opt/comfy\n")) << config;
  EXPECT_NE(config.find("tembra_models:\n    base_path: " + base::Quote(root) + "\n"), std::string::npos) << config;
}

}  // namespace
}  // namespace client
