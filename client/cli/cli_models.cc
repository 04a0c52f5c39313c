/*
 * Implements the model commands of the command line, plus the Modelfile parser. cliPull sorts its
 * words into a file list, a named bundle or a single model; the first two meet in cliPullBundle
 * and the last goes to pullModel. Removing and copying work through the local runner, while cliPs,
 * cliShow and cliStop ask the running client over its API and so depend on clientOf finding one.
 * Wrong usage gives 2 and failed work gives 1.
 */
#include "client/cli/cli_models.h"

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <istream>
#include <iterator>
#include <optional>
#include <ostream>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "client/api/presets.h"
#include "client/bundles/bundle_comfy.h"
#include "client/bundles/bundle_list.h"
#include "client/clibase/cli_runner.h"
#include "client/clibase/cli_text.h"
#include "client/clibase/running_client.h"
#include "client/gpu/machine.h"
#include "client/models/human_bytes.h"
#include "client/models/pulled.h"
#include "client/pull/endpoints.h"
#include "client/pull/library.h"
#include "client/pull/pull.h"
#include "client/system/stop_signal.h"

namespace client {
namespace {

// Used by model and bundle pulls alike, in place of the error text, when the stop signal's context
// is done.
constexpr std::string_view kInterrupted = "已中断；再运行同一条命令会接着下载。";

// Model and bundle downloads both take their fetcher from here, so a change to these limits
// affects both.
Fetcher pullFetcher() {
  Fetcher f = NewPullFetcher();
  f.MinRate = 32768;
  f.Window = base::kSecond * 20;
  return f;
}

// The names come from the model and bundle tables, so a new entry there appears in this help by
// itself.
void pullUsage(std::ostream& err) {
  err << "用法：tembra pull <模型>\n推荐的模型：\n";
  for (const auto& [name, e] : libraryModels()) err << "  " << padRight(name, 22) << " " << e.What << "\n";
  for (const auto& [name, b] : bundleDefs()) err << "  " << padRight(name, 22) << " " << b.What << "\n";
  err << "ComfyUI 用的一组文件：把模型页上的文件清单存成文本，tembra pull -f <清单文件>（- 表示从输入读）\n";
  err << "也可以是 Hugging Face 上任何 GGUF 仓库：" << endpointsForPulls().hfShortHost
      << "/<作者>/<仓库>[:<量化>]（默认 Q4_K_M）\n";
}

// The last element of a slash-separated path, as the bundle summary names a file.
std::string lastElement(std::string_view p) {
  // Edge cases: an empty path gives ".", "dir/" gives "dir", and a path of slashes alone gives
  // "/". In the usual case "split/vae/a.safetensors" gives "a.safetensors".
  if (p.empty()) return ".";
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  if (p == "/") return "/";
  auto slash = p.rfind('/');
  return std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
}

// Pull reports progress through `print`, which the callback holds by reference, so the printer has
// to outlive the call. `sig` must live as long too, since its context is what ends the download
// early.
int pullModel(Store& store, const std::string& name, std::ostream& out, std::ostream& err) {
  StopSignal sig;
  Fetcher f = pullFetcher();
  auto runner = cliRunner()(store);
  pullPrinter print(out);
  auto got = Pull(*runner, sig.Context(), f, name, [&print](const std::string& s, int64_t d, int64_t t) { print(s, d, t); });
  // Ends the progress line, which is redrawn with \r and has no newline of its own, before
  // anything else is printed.
  out << "\n";
  out.flush();
  if (!got) {
    // An interrupted pull also comes back as an error, so the context is asked first to tell a
    // stop by the person from a real failure.
    if (sig.Context().Done()) {
      err << kInterrupted << "\n";
    } else {
      err << "出错： " << got.error().message() << "\n";
    }
    return 1;
  }
  // Names the model as Pull returned it, which needn't be spelled the way it was typed.
  out << fmt::format("好了：tembra run {}（不联网也能用）\n", got->Name);
  return 0;
}

std::optional<RunningClient> clientOf(Store& store) { return runningClientOf(store.Dir()); }

// A JSON value the way the details list prints it: text as it is, numbers in their
// shortest form.
std::string plainValue(const nlohmann::json& v) {
  if (v.is_string()) return v.get<std::string>();
  // Integers pass through a double as well, which is exact up to 2^53.
  if (v.is_number()) return base::FormatFloat(v.get<double>());
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  if (v.is_null()) return "<nil>";
  // Arrays and objects are left, printed as compact JSON on one line.
  return v.dump();
}

// Wraps text in double quotes for an error message and puts a backslash before quotes and
// backslashes; other characters stay as they are.
std::string goQuote(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// False means either the end of the input or a line that is too long; only the second sets
// `failed`, so callers must look at it once their loop ends. A trailing \r is dropped first, so
// files with Windows line ends read the same and the \r doesn't count towards the limit.
bool readLine(std::istream& in, std::string& line, std::optional<base::Error>& failed) {
  constexpr size_t kMaxLine = size_t(1) << 20;
  if (!std::getline(in, line)) return false;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (line.size() > kMaxLine) {
    failed = base::Error("有一行太长了（超过 1 MB）");
    return false;
  }
  return true;
}

}  // namespace

// Has two ways of printing. While a known total isn't reached, the same line is redrawn with a
// percentage; otherwise a status is written once, on a new line, when it differs from the last
// one.
void pullPrinter::operator()(const std::string& status, int64_t done, int64_t total) {
  const base::Time now = clock_.Now();
  if (total > 0 && done < total) {
    // Limits redraws of an unchanged status to one per 500 ms. The early return leaves last_
    // alone, so the interval counts from the last report that got through, and a new status is
    // shown at once.
    if (!last_.IsZero() && now - last_ < base::kMillisecond * 500 && status == lastStatus_) return;
    // With done 50 and total 200 this shows 50 * 100 / 200 = 25%. The division can't meet a zero
    // total, as the branch requires total > 0. The trailing blanks cover leftovers of a slightly
    // longer line.
    out_ << fmt::format("\r{}  {:3d}%  {} / {}   ", status, done * 100 / total, humanBytes(done), humanBytes(total));
  } else if (status != lastStatus_) {
    if (!lastStatus_.empty()) out_ << "\n";
    out_ << status;
  }
  out_.flush();
  last_ = now;
  lastStatus_ = status;
}

int cliPull(Store& store, const std::vector<std::string>& args, std::istream& in, std::ostream& out,
            std::ostream& err) {
  bool comfy = false;
  std::vector<std::string> pos;
  for (const auto& a : args) {
    // The flag is taken out wherever it stands, so `--comfy -f list.txt` and `-f list.txt --comfy`
    // leave the same two words.
    if (a == "--comfy" || a == "-comfy") {
      comfy = true;
    } else {
      pos.push_back(a);
    }
  }
  // Must come before the count check, since -f with its file makes two words and would otherwise
  // get the usage text.
  if (pos.size() == 2 && pos[0] == "-f") return cliPullList(store, pos[1], comfy, in, out, err);
  if (pos.size() != 1) {
    pullUsage(err);
    return 2;
  }
  auto bundle = resolveBundle(pos[0], ramTotal());
  if (!bundle) {
    err << bundle.error().message() << "\n";
    return 2;
  }
  // `named` separates a bundle from an ordinary model name. A name that isn't a bundle is no error
  // here; it goes on to pullModel.
  if (bundle->named) return cliPullBundle(store, pos[0], bundle->files, comfy, out, err);
  return pullModel(store, pos[0], out, err);
}

int cliPullList(Store& store, const std::string& path, bool comfy, std::istream& in, std::ostream& out,
                std::ostream& err) {
  std::string text;
  if (path == "-") {
    // Reads the input to its end before parsing, so nothing is downloaded until the whole list is
    // in.
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  } else {
    auto read = base::fs::ReadFile(path);
    if (!read) {
      err << read.error().message() << "\n";
      return 1;
    }
    text = std::move(*read);
  }
  auto files = parseBundleList(text);
  // Filling in the list needs the network and runs only on a list that parsed. Both steps write to
  // `files`, so the one check below reports a failure of either.
  if (files) {
    base::http::Client http(endpointsForPulls().client);
    files = fillBundleList(base::Background(), http, std::move(*files));
  }
  if (!files) {
    err << "出错： " << files.error().message() << "\n";
    return 1;
  }
  // The label is what the closing hint repeats: for list.txt it reads `tembra pull -f list.txt
  // --comfy`.
  return cliPullBundle(store, "-f " + path, *files, comfy, out, err);
}

// Downloads the files below comfy-models in the store's folder and, with `comfy`, registers that
// folder with ComfyUI. `label` only serves the hint at the end. Registration comes last, so a
// failed or interrupted download leaves ComfyUI's settings untouched.
int cliPullBundle(Store& store, const std::string& label, const std::vector<bundleFile>& files, bool comfy,
                  std::ostream& out, std::ostream& err) {
  StopSignal sig;
  const std::string root = base::fs::Join(store.Dir(), "comfy-models");
  int64_t sum = 0;
  for (const auto& f : files) {
    if (!f.Note.empty()) out << f.File << "：" << f.Note << "\n";
    sum += f.Size;
  }
  out << fmt::format("{} 个文件，共 {}，放到 {}\n", files.size(), humanBytes(sum), root);
  out.flush();
  base::http::Client http(endpointsForPulls().client);
  Fetcher f = pullFetcher();
  base::Time last{};
  std::string lastName;
  auto progress = [&](const std::string& name, int64_t done, int64_t total) {
    const base::Time now = base::SystemClock().Now();
    // Waits 500 ms between redraws for one file, but shows a change of file at once, so small
    // files also appear.
    if (name == lastName && !last.IsZero() && now - last < base::kMillisecond * 500) return;
    last = now;
    lastName = name;
    // The total can be 0; dividing by at least 1 avoids a division by zero.
    out << fmt::format("\r{} {:3d}%  {} / {}   ", padRight(name, 48), done * 100 / std::max<int64_t>(total, 1),
                       humanBytes(done), humanBytes(total));
    out.flush();
  };
  auto r = PullBundle(sig.Context(), http, f, root, files, progress);
  out << "\n";
  out.flush();
  if (!r) {
    if (sig.Context().Done()) {
      err << kInterrupted << "\n";
    } else {
      err << "出错： " << r.error().message() << "\n";
    }
    return 1;
  }
  out << "好了，文件都在：\n";
  // Only the last part of the file's path is shown, below its kind: kind "vae" and file
  // "split/a.safetensors" print as models/vae/a.safetensors.
  for (const auto& file : files) out << "  models/" << file.Kind << "/" << lastElement(file.File) << "\n";
  if (comfy) {
    auto [message, failed] = registerComfy(root);
    if (failed) {
      // The downloaded files stay where they are when registration fails, yet the command still
      // ends with 1.
      err << "改 ComfyUI 设置时出错： " << failed->message() << "\n";
      return 1;
    }
    out << message << "\n";
  } else {
    out << fmt::format("要让 ComfyUI 直接用：tembra pull {} --comfy（只加一段模型路径，原文件先备份）\n", label);
  }
  return 0;
}

namespace {

// What a name that rm cannot delete is instead, and where it is removed.
std::string whyNotRemovable(Store& store, LocalRunner& runner, const std::string& name) {
  // Presets are looked at before the runner, so a name that is both a preset and a model gets the
  // preset's explanation.
  PresetStore presets(base::fs::Join(store.Dir(), "presets.json"));
  const auto all = presets.List();
  if (std::any_of(all.begin(), all.end(), [&](const Preset& p) { return p.Name == name; })) {
    return "这是预设，不是模型：预设在客户端账户页“给其他软件用”的预设里删除";
  }
  auto m = runner.Lookup(name);
  if (!m) return "本机没有这个模型（tembra models 列出本机的模型）";
  if (m->Source == "ollama") return fmt::format("这是 Ollama 的模型，由 Ollama 自己管理：用 ollama rm {} 删除", m->Name);
  if (m->Source == "duvra") {
    return fmt::format("这是放在 models 文件夹里的模型文件，不是用 pull 下载的：要删除它，直接删掉这个文件：{}", m->File);
  }
  // Reached when the runner knows the name but its source is neither of the two above; the general
  // text is then all there is to say.
  return std::string(errNotPulled.message());
}

}  // namespace

int cliRm(Store& store, const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  if (args.empty()) {
    err << "用法：tembra rm <模型> ...\n";
    return 2;
  }
  auto runner = cliRunner()(store);
  int code = 0;
  for (const auto& name : args) {
    // A failure doesn't stop the loop: with three names and a bad second one, the first and third
    // are still deleted and the exit code is 1.
    if (auto r = runner->Delete(name); !r) {
      // Only this error gets the longer explanation, since it means the name isn't a pulled model;
      // other errors carry their own reason.
      const bool notPulled = r.error().is(errNotPulled);
      err << name << "：" << (notPulled ? whyNotRemovable(store, *runner, name) : r.error().message()) << "\n";
      code = 1;
    } else {
      out << "已删除 " << name << "\n";
    }
  }
  return code;
}

int cliCp(Store& store, const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  if (args.size() != 2) {
    err << "用法：tembra cp <模型> <新名字>\n";
    return 2;
  }
  auto runner = cliRunner()(store);
  // The existing model comes first and the new name second; the closing message prints them the
  // other way round.
  if (auto r = runner->Copy(args[0], args[1]); !r) {
    err << "出错： " << r.error().message() << "\n";
    return 1;
  }
  out << fmt::format("好了：{} 和 {} 是同一个模型（没有多占磁盘）\n", args[1], args[0]);
  return 0;
}

std::string unloadTime(const std::string& expiresAt, base::Time now) {
  // A time that doesn't parse, an empty one included, is shown as it came.
  auto t = base::ParseRFC3339(expiresAt);
  if (!t) return expiresAt;
  // More than 24 hours ahead is shown as staying loaded, because the clock time printed below
  // carries no date. Exactly 24 hours still prints a time.
  if (*t - now > base::kHour * 24) return "一直加载";
  const std::time_t secs = t->UnixSeconds();
  std::tm local{};
  // Converts to this computer's time zone; the _r form fills our own struct instead of a shared
  // static one.
  localtime_r(&secs, &local);
  return fmt::format("{:02d}:{:02d}:{:02d}", local.tm_hour, local.tm_min, local.tm_sec);
}

int cliPs(Store& store, std::ostream& out, std::ostream& err) {
  auto c = clientOf(store);
  if (!c) {
    // Without a running client nothing can be loaded, so this is an answer and not an error: it
    // goes to `out` with 0. cliShow treats the same state as a failure, because it has nothing to
    // show.
    out << "客户端没在运行，本机没有加载的模型。\n";
    return 0;
  }
  nlohmann::json answer;
  if (auto r = callClient(*c, "GET", "/api/ps", nullptr, &answer); !r) {
    err << "出错： " << r.error().message() << "\n";
    return 1;
  }
  // An answer that isn't an object becomes null here and ends in the "nothing loaded" message
  // below, as does a `models` that isn't an array.
  const nlohmann::json models = answer.is_object() ? answer.value("models", nlohmann::json::array()) : nlohmann::json();
  if (!models.is_array() || models.empty()) {
    out << "没有加载的模型。\n";
    return 0;
  }
  out << padRight("模型", 36) << " " << padLeft("大小", 10) << " " << padLeft("上下文", 8) << "  卸载时间\n";
  // Read once, so that the rows are measured against the same moment.
  const base::Time now = base::SystemClock().Now();
  for (const auto& m : models) {
    if (!m.is_object()) continue;
    // Types are checked before each get, since nlohmann throws on a mismatch; a missing or odd
    // field becomes an empty string or 0 and the row still prints.
    const std::string name = m.contains("name") && m["name"].is_string() ? m["name"].get<std::string>() : "";
    const int64_t size = m.contains("size") && m["size"].is_number() ? m["size"].get<int64_t>() : 0;
    const int64_t ctx = m.contains("context_length") && m["context_length"].is_number() ? m["context_length"].get<int64_t>() : 0;
    const std::string expires = m.contains("expires_at") && m["expires_at"].is_string() ? m["expires_at"].get<std::string>() : "";
    out << padRight(name, 36) << " " << padLeft(humanBytes(size), 10) << " " << fmt::format("{:8d}", ctx) << "  "
        << unloadTime(expires, now) << "\n";
  }
  return 0;
}

int cliShow(Store& store, const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  if (args.size() != 1) {
    err << "用法：tembra show <模型>\n";
    return 2;
  }
  auto c = clientOf(store);
  if (!c) {
    err << "客户端没在运行。先打开Tembra。\n";
    return 1;
  }
  const nlohmann::json body = {{"model", args[0]}};
  nlohmann::json answer;
  if (auto r = callClient(*c, "POST", "/api/show", &body, &answer); !r) {
    err << "出错： " << r.error().message() << "\n";
    return 1;
  }
  // value() throws on anything but an object, so an odd answer is replaced by an empty one and
  // prints just the heading.
  if (!answer.is_object()) answer = nlohmann::json::object();
  out << "  模型\n";
  const auto details = answer.value("details", nlohmann::json::object());
  if (details.is_object()) {
    // Fixes both the choice and the order of the rows; missing, null and empty values are left
    // out.
    for (const char* key : {"family", "parameter_size", "quantization_level", "format"}) {
      if (!details.contains(key)) continue;
      const std::string v = plainValue(details[key]);
      if (!v.empty() && !details[key].is_null()) out << "    " << padRight(key, 22) << " " << v << "\n";
    }
  }
  const auto info = answer.value("model_info", nlohmann::json::object());
  if (info.is_object()) {
    // nlohmann keeps object keys in byte order.
    for (const auto& [key, v] : info.items()) {
      // Keeps what follows the last dot: "llama.context_length" prints as "context_length". A key
      // without a dot is printed whole.
      const auto dot = key.rfind('.');
      out << "    " << padRight(dot == std::string::npos ? key : key.substr(dot + 1), 22) << " " << plainValue(v) << "\n";
    }
  }
  const auto caps = answer.value("capabilities", nlohmann::json::array());
  if (caps.is_array() && !caps.empty()) {
    out << "\n  能力\n";
    for (const auto& cap : caps) out << "    " << plainValue(cap) << "\n";
  }
  return 0;
}

int cliStop(Store& store, const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  if (args.size() != 1) {
    err << "用法：tembra stop <模型>\n";
    return 2;
  }
  auto c = clientOf(store);
  if (!c) {
    out << "客户端没在运行，没有加载的模型。\n";
    return 0;
  }
  // A generate request with no prompt and keep_alive 0 is how the Ollama-style API is asked to
  // unload a model.
  const nlohmann::json body = {{"model", args[0]}, {"keep_alive", 0}};
  nlohmann::json answer;
  if (auto r = callClient(*c, "POST", "/api/generate", &body, &answer); !r) {
    err << "出错： " << r.error().message() << "\n";
    return 1;
  }
  // Only done_reason "unload" confirms it. Any other answer is reported as not being a local
  // model, still with 0, because the call itself went through.
  if (answer.is_object() && answer.contains("done_reason") && answer["done_reason"] == "unload") {
    out << "已卸载 " << args[0] << "\n";
  } else {
    out << args[0] << " 不是本机模型，没有可卸载的\n";
  }
  return 0;
}

// Reads a Modelfile line by line into a Modelfile value or the first error. Instructions may be in
// either case, blank lines and lines starting with # are skipped, and LICENSE is accepted without
// being kept. A repeated FROM or SYSTEM replaces the earlier one. FROM is the only instruction
// that must be there, which is checked at the end.
base::Result<Modelfile> readModelfile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    if (!base::fs::Exists(path)) return base::Error(fmt::format("open {}: no such file or directory", path));
    return base::Error(fmt::format("open {}: cannot be read", path));
  }
  Modelfile mf;
  std::optional<base::Error> failed;
  std::string raw;
  while (readLine(in, raw, failed)) {
    const std::string line(base::TrimSpace(raw));
    if (line.empty() || line.front() == '#') continue;
    const auto space = line.find(' ');
    const std::string instr = line.substr(0, space);
    // When there is no space the whole line is the instruction and the argument is empty;
    // substr(space) would throw on npos, hence the test.
    std::string arg = space == std::string::npos ? "" : std::string(base::TrimSpace(std::string_view(line).substr(space)));
    if (arg.starts_with("\"\"\"")) {
      arg.erase(0, 3);
      std::string next;
      // Gathers lines until one ends in three quotes. An opening and closing on the same line
      // needs no further read: after the erase, """hi""" is hi""" and already ends the block.
      // Lines inside keep their indentation and aren't checked for # or instructions.
      while (arg.size() < 3 || !arg.ends_with("\"\"\"")) {
        if (!readLine(in, next, failed)) break;
        arg += "\n" + next;
      }
      // Leaves at once on an overlong line inside the block, so a cut-off text never becomes the
      // argument.
      if (failed) return *failed;
      if (arg.ends_with("\"\"\"")) arg.resize(arg.size() - 3);
    } else if (arg.size() >= 2 && arg.front() == '"' && arg.back() == '"') {
      arg = arg.substr(1, arg.size() - 2);
    }
    std::string upper = instr;
    // The cast matters: toupper is undefined for negative values, which bytes above 127 can be
    // where char is signed.
    for (char& ch : upper) ch = char(std::toupper(static_cast<unsigned char>(ch)));
    if (upper == "FROM") {
      const std::string hf = endpointsForPulls().hfShortHost + "/";
      // Decides whether FROM is a file beside the Modelfile or a name to leave alone. "./a.gguf"
      // and "sub/a.gguf" are relative; "/data/a.gguf", a bare name without slashes, and a Hugging
      // Face name beginning with the short host are not.
      const bool relative = !arg.starts_with("/") && (arg.starts_with(".") || ((arg.find('/') != std::string::npos ||
                                                                                 arg.find('\\') != std::string::npos) &&
                                                                                !arg.starts_with(hf)));
      if (relative) {
        const auto dir = std::filesystem::path(path).parent_path();
        // Resolves against the Modelfile's folder and not the current one: for models/Modelfile,
        // "./a.gguf" becomes "models/a.gguf".
        arg = (dir / arg).lexically_normal().string();
      }
      mf.From = arg;
    } else if (upper == "SYSTEM") {
      mf.System = arg;
    } else if (upper == "PARAMETER") {
      // Splits "temperature 0.7" into name and value at the first blank or tab. Without either,
      // the value is empty and is left to the number check below.
      const auto sp = arg.find_first_of(" \t");
      std::string name = arg.substr(0, sp);
      for (char& ch : name) ch = char(std::tolower(static_cast<unsigned char>(ch)));
      const std::string value = sp == std::string::npos ? "" : std::string(base::TrimSpace(std::string_view(arg).substr(sp)));
      // An unknown parameter is an error instead of being skipped, so a setting can't be lost
      // unnoticed.
      if (name != "temperature" && name != "top_p" && name != "num_predict") {
        return base::Error(fmt::format("PARAMETER {} 还不支持（支持 temperature、top_p、num_predict）", name));
      }
      auto v = base::ParseFloat(value);
      if (!v) return base::Error(fmt::format("PARAMETER {}：{} 不是数字", name, goQuote(value)));
      mf.Params[name] = *v;
    } else if (upper == "LICENSE") {
    } else if (upper == "TEMPLATE" || upper == "ADAPTER" || upper == "MESSAGE") {
      // These would change the conversation format or the model itself, so they stop the parse,
      // while LICENSE passes without effect.
      return base::Error(fmt::format("{} 不支持：用模型自带的对话模板", upper));
    } else {
      return base::Error(fmt::format("不认识的指令 {}", instr));
    }
  }
  // The loop ends the same way at the end of the file and on an overlong line; this tells them
  // apart, and comes first so that a read error isn't reported as a missing FROM.
  if (failed) return *failed;
  if (mf.From.empty()) return base::Error(fmt::format("{} 里没有 FROM", path));
  return mf;
}

}  // namespace client
