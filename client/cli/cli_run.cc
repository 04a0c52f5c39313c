/*
 * Lists models, chats with one, prints presets and imports a model from the command line. A chat
 * picks its route once, in cliSender: the running client of the store's folder, else the local
 * engine, else the platform. That route becomes a callable which chatOnce uses without knowing
 * where it leads. chatOnce reads the event stream, echoes the pieces as they come and returns the
 * whole text, which cliRun adds to the history of a console chat. Importing has no such fallback:
 * it needs a running client, and a model file on disk is uploaded first so that the create request
 * can name its digest.
 */
#include "client/cli/cli_run.h"

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <istream>
#include <ostream>

#include <fmt/format.h>

#include "base/crypto/hash.h"
#include "base/encoding.h"
#include "base/fs.h"
#include "base/http/handler.h"
#include "base/json_loose.h"
#include "base/strings.h"
#include "client/api/router.h"
#include "client/cli/cli_models.h"
#include "client/clibase/cli_runner.h"
#include "client/clibase/cli_text.h"
#include "client/clibase/running_client.h"
#include "client/fetch/unreachable.h"
#include "client/settings/brand.h"
#include "client/system/stop_signal.h"

namespace client {
namespace {

// Bounds the unfinished line chatOnce may hold back between reads: 8 << 20 is 8388608 bytes. The
// error text there says 8 MB, so change both together.
constexpr size_t kStreamLine = size_t(8) << 20;
// 4 MiB: a piped question is read up to this size, and a longer console line ends the chat.
constexpr size_t kInputLimit = size_t(4) << 20;

std::string presetsPath(Store& store) { return base::fs::Join(store.Dir(), "presets.json"); }

// The text of one streamed event, when it carries a piece of the answer.
std::optional<std::string> eventPiece(std::string_view line, bool& done) {
  // Lines are split at '\n' alone, so this trim also takes the '\r' off a CRLF stream.
  line = base::TrimSpace(line);
  if (!line.starts_with("data:")) return std::nullopt;
  // The blank after the colon is optional in an event stream, hence the second trim. A line `data:
  // {"choices":[{"delta":{"content":"Hi"}}]}` comes out as "Hi".
  line = base::TrimSpace(line.substr(5));
  // The end mark is not a JSON object, so it is tested before parsing. Setting `done` stops both
  // loops in chatOnce.
  if (line == "[DONE]") {
    done = true;
    return std::nullopt;
  }
  auto doc = base::json::ParseLoose(line);
  if (!doc.is_object() || !doc.contains("choices") || !doc["choices"].is_array() || doc["choices"].empty()) {
    return std::nullopt;
  }
  // `first` and `delta` are const, and nlohmann's operator[] on a const object must not be given a
  // missing key. That is why a contains() test stands before each lookup.
  const auto& first = doc["choices"][0];
  if (!first.is_object() || !first.contains("delta") || !first["delta"].is_object()) return std::nullopt;
  const auto& delta = first["delta"];
  // A delta without string content, such as one that carries just a role, is skipped. An empty
  // string still counts as a piece and adds nothing.
  if (!delta.contains("content") || !delta["content"].is_string()) return std::nullopt;
  return delta["content"].get<std::string>();
}

}  // namespace

// Returns a reference to one static function, so an assignment through it holds for the whole
// process. The address test is needed because isatty(0) speaks for descriptor 0 alone: a string
// stream must not pass for a console because the terminal happens to be one.
std::function<bool(std::istream&)>& cliInputIsConsole() {
  static std::function<bool(std::istream&)> f = [](std::istream& in) { return &in == &std::cin && ::isatty(0) == 1; };
  return f;
}

// Decides whether `name` means the local copy; an empty result means it does not. The library is
// asked first, so a name it lacks costs no network call.
cliLocal cliLocalModel(Store& store, LocalRunner& runner, const std::string& name) {
  auto found = runner.Lookup(name);
  if (!found) return {};
  // The prefix settles the choice, so the platform is not asked and its five seconds are not
  // risked.
  if (name.starts_with("local/")) return {true, *found};
  auto [ctx, cancel] = base::WithTimeout(base::Background(), base::kSecond * 5);
  auto ids = platformIDs(ctx, store);
  cancel();
  // When the platform's list can't be had, `ids` is empty and the local copy wins, so a local
  // model can still be used offline.
  if (ids && ids->contains(name)) return {};
  return {true, *found};
}

// Chooses the route for all later requests of this sender; a client that starts or stops
// afterwards does not change it. On the local route the sender keeps a reference to `runner`,
// which must therefore outlive it.
base::Result<chatSender> cliSender(Store& store, LocalRunner& runner, const std::string& name) {
  // Beside the running client of this folder, its own route answers: a local model is then
  // served by the engine the client has loaded (or loads once for both), never by a second
  // llama-server on the same model, and the client picks local or network as for any tool.
  if (auto c = runningClientOf(store.Dir())) {
    // An answer takes as long as the engine needs (a first load included): no time limit
    // but the chat's own context, unlike the short calls the running client is found with.
    auto http = std::make_shared<base::http::Client>();
    // std::function needs a copyable callable, so the HTTP client sits in a shared_ptr, and turns
    // sent through this sender share it. Both captures are by value because the lambda outlives
    // this scope.
    return chatSender([c = *c, http](const base::Context& ctx, const std::string& body) -> base::Result<LocalAnswer> {
      base::http::ClientRequest req;
      req.method = "POST";
      req.url = c.base + "/v1/chat/completions";
      req.header.Set("X-Tamsel", "1");
      req.header.Set("Cookie", c.cookie);
      req.header.Set("Content-Type", "application/json");
      req.body = body;
      auto resp = http->Do(ctx, std::move(req));
      if (!resp) return plainly(resp.error(), kRunningClientWords, true);
      // Status and header are taken before the response is moved into the body. A status such as
      // 404 is no error at this level; chatOnce judges it.
      const int status = resp->status();
      base::http::Header header = resp->header();
      return LocalAnswer(status, std::move(header), clientBody(std::move(*resp)));
    });
  }
  if (auto l = cliLocalModel(store, runner, name); l.local) {
    return chatSender([&runner, model = l.model](const base::Context& ctx, const std::string& body) {
      return runner.Do(ctx, "/v1/chat/completions", body, model);
    });
  }
  // Neither a running client nor a local copy: the platform answers. Its error is returned here,
  // so cliRun stops before it reads a question.
  auto g = cliPlatform(store);
  if (!g) return g.error();
  return chatSender([g = *g](const base::Context& ctx, const std::string& body) -> base::Result<LocalAnswer> {
    base::http::ClientRequest req;
    req.method = "POST";
    req.url = g.base + "/v1/chat/completions";
    req.header.Set("Authorization", "Bearer " + g.key);
    req.header.Set("Content-Type", "application/json");
    req.body = body;
    auto resp = g.transport(ctx, std::move(req));
    // platformUnreachable may have no wording for this error; the original one is then passed on.
    if (!resp) return platformUnreachable(resp.error()).value_or(resp.error());
    const int status = resp->status();
    base::http::Header header = resp->header();
    return LocalAnswer(status, std::move(header), clientBody(std::move(*resp)));
  });
}

base::Result<std::string> chatOnce(const base::Context& ctx, const chatSender& send, const std::string& model,
                                   const nlohmann::json& messages, PresetStore* presets, std::ostream& out) {
  nlohmann::json request = {{"model", model}, {"messages", messages}, {"stream", true}};
  // Must come before dump(), or what the presets change would not be in the bytes sent.
  if (presets) presets->Apply(request);
  auto answer = send(ctx, request.dump());
  if (!answer) return answer.error();
  // Anything but 200 carries an error body, not an event stream. It becomes the error message and
  // nothing is written to `out`.
  if (answer->status() != 200) {
    std::string message = platformError(*answer);
    answer->Close();
    return base::Error(message);
  }
  // `text` is the whole answer so far. `pending` holds bytes not yet closed by a newline, because
  // a read can end in the middle of a line or of a UTF-8 character.
  std::string text, pending;
  bool done = false;
  char buf[16384];
  auto take = [&](std::string_view line) {
    if (auto piece = eventPiece(line, done)) {
      text += *piece;
      out << *piece;
      out.flush();
    }
  };
  while (!done) {
    auto n = answer->Read(buf, sizeof buf);
    if (!n) {
      answer->Close();
      // A cancelled context makes the read fail too, so the context's error is given first and the
      // caller sees the cancel as the cause.
      if (ctx.Done()) return *ctx.Err();
      return n.error();
    }
    // Zero bytes is the end of the stream, accepted even when no end mark came.
    if (*n == 0) break;
    pending.append(buf, *n);
    size_t start = 0;
    // With pending "data: A\ndata: B\nda", newlines are found at 7 and 15, `start` moves to 8 and
    // then 16, and the erase below leaves "da" for the next read. The views point into `pending`,
    // so it must not be changed inside this loop. Lines after the end mark are not looked at.
    for (size_t nl; !done && (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      take(std::string_view(pending).substr(start, nl - start));
    }
    pending.erase(0, start);
    if (pending.size() > kStreamLine) {
      answer->Close();
      return base::Error("回答里有一行超过了 8 MB，读不下去了");
    }
  }
  // A stream may close without a newline after its last line; that line still counts.
  if (!done && !pending.empty()) take(pending);
  answer->Close();
  // A cancel can also look like a normal end of the stream. This check keeps a cut answer from
  // being returned as a whole one.
  if (ctx.Done()) return *ctx.Err();
  return text;
}

// Prints the platform's, the local and the preset names as one sorted list. Names go to `out` and
// remarks to `err`, so the list can be piped.
int cliModels(Store& store, std::ostream& out, std::ostream& err) {
  auto [ctx, cancel] = base::WithTimeout(base::Background(), base::kSecond * 10);
  auto ids = platformIDs(ctx, store);
  cancel();
  const bool signedIn = !store.Key().empty();
  std::set<std::string> network;
  if (ids) {
    // A failed platform query is reported only with a key set; in either case the local models are
    // still listed.
    network = std::move(*ids);
  } else if (signedIn) {
    err << "平台的模型暂时拿不到： " << ids.error().message() << "\n";
  }
  auto runner = cliRunner()(store);
  const auto locals = runner->Models();
  if (!signedIn && locals.empty()) {
    err << kNotSignedIn << "\n";
    return 1;
  }
  std::vector<std::string> names(network.begin(), network.end());
  // A local model whose ID the network also offers is listed with the prefix, matching
  // cliLocalModel's choice: "qwen3:8b" on both sides gives "qwen3:8b" and "local/qwen3:8b".
  for (const auto& m : locals) names.push_back(network.contains(m.Name) ? "local/" + m.Name : m.Name);
  PresetStore presets(presetsPath(store));
  for (const auto& p : presets.List()) names.push_back(p.Name);
  std::sort(names.begin(), names.end());
  for (const auto& n : names) out << n << "\n";
  if (names.empty()) err << "现在没有可用的模型。\n";
  return 0;
}

// The first word is the model and the rest is the question. Without a question it reads piped
// input, and failing that it chats line by line. Returns 0 when done, 1 on failure and 130 when
// stopped during a chat turn.
int cliRun(Store& store, const std::vector<std::string>& args, std::istream& in, std::ostream& out,
           std::ostream& err) {
  const std::string model = args.empty() ? "auto" : args[0];
  auto runner = cliRunner()(store);
  // Stops the runner on every return path. It is declared after `runner` and before `sender`, so
  // the sender is gone and the runner still alive when Stop is called.
  struct stopAtEnd {
    LocalRunner& r;
    ~stopAtEnd() { r.Stop(); }
  } stopper{*runner};
  auto sender = cliSender(store, *runner, model);
  if (!sender) {
    err << sender.error().message() << "\n";
    return 1;
  }
  PresetStore presets(presetsPath(store));
  StopSignal sig;
  std::string question;
  // Joins the words with single blanks: {"auto", "why", "so"} gives "why so".
  for (size_t i = 1; i < args.size(); ++i) question += (i > 1 ? " " : "") + args[i];
  question = std::string(base::TrimSpace(question));
  if (question.empty() && !cliInputIsConsole()(in)) {
    std::string data(kInputLimit, '\0');
    in.read(data.data(), std::streamsize(data.size()));
    data.resize(size_t(in.gcount()));
    question = std::string(base::TrimSpace(data));
    // Input shorter than the limit leaves the eof and fail bits set. If it was all blanks, the
    // chat below starts, getline meets the end and the command returns 0.
    in.clear();
  }
  if (!question.empty()) {
    const nlohmann::json messages = nlohmann::json::array({{{"role", "user"}, {"content", question}}});
    auto answer = chatOnce(sig.Context(), *sender, model, messages, &presets, out);
    // Printed on failure as well, since part of the answer may already stand on the line.
    out << "\n";
    out.flush();
    if (!answer) {
      err << "出错： " << answer.error().message() << "\n";
      return 1;
    }
    return 0;
  }
  // Greeting and prompts go to `err`, so a redirected `out` holds the answers alone.
  err << fmt::format("和 {} 聊天。输入 /bye 退出，/clear 清空上下文，Ctrl+C 打断当前回答。\n", model);
  nlohmann::json history = nlohmann::json::array();
  std::string line;
  for (;;) {
    err << ">>> ";
    err.flush();
    if (!std::getline(in, line) || line.size() > kInputLimit) {
      err << "\n";
      return 0;
    }
    const std::string said(base::TrimSpace(line));
    if (said.empty()) continue;
    if (said == "/bye" || said == "/exit" || said == "/quit") return 0;
    if (said == "/clear") {
      err << "已清空。\n";
      history = nlohmann::json::array();
      continue;
    }
    history.push_back({{"role", "user"}, {"content", said}});
    // The turn's context is a child of the stop signal's, so a stop reaches the answer being
    // streamed. endTurn releases it before the next turn makes its own.
    auto [turn, endTurn] = base::WithCancel(sig.Context());
    auto answer = chatOnce(turn, *sender, model, history, &presets, out);
    endTurn();
    out << "\n";
    out.flush();
    if (!answer) {
      err << "出错： " << answer.error().message() << "\n";
      // Takes the unanswered question back out, so that history keeps pairs of user and assistant:
      // two entries grow to three and return to two. The partial answer was never added.
      history.erase(history.end() - 1);
      // 130 is the shell's 128 plus SIGINT's 2. Once this context is done no further turn could
      // run, as each one derives from it.
      if (sig.Context().Done()) return 130;
      continue;
    }
    history.push_back({{"role", "assistant"}, {"content", *answer}});
  }
}

int cliPresets(Store& store, std::ostream& out) {
  PresetStore presets(presetsPath(store));
  const auto all = presets.List();
  if (all.empty()) {
    out << "还没有预设。在客户端的账户页“我的预设”里新建，然后 tembra run <预设名> 就能用。\n";
    return 0;
  }
  for (const auto& p : all) {
    std::string system(base::TrimSpace(p.System));
    // One preset per line: newlines in its system text become blanks.
    std::replace(system.begin(), system.end(), '\n', ' ');
    // Counted in runes, not bytes, so a Chinese character is not cut apart. A text of 41 runes
    // shows 40 and the ellipsis.
    if (runeCount(system) > 40) system = firstRunes(system, 40) + "…";
    out << p.Name << "\t基于 " << p.Base << "\t" << system << "\n";
  }
  return 0;
}

// Returns 2 for wrong usage, 1 for a failure and 0 when the model is created.
int cliCreate(Store& store, const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  std::vector<std::string> a = args;
  // The flag is dropped, since the extension alone decides how the file is read: {"my", "-f",
  // "Modelfile"} becomes {"my", "Modelfile"}.
  if (a.size() == 3 && a[1] == "-f") a = {a[0], a[2]};
  if (a.size() != 2) {
    err << "用法：tembra create <名字> -f Modelfile，或 tembra create <名字> <文件.gguf>\n";
    return 2;
  }
  const std::string& name = a[0];
  const std::string& file = a[1];
  const auto sep = file.find_last_of("/\\");
  const auto dot = file.rfind('.');
  // A dot before the last separator belongs to a folder. In "v1.5/Modelfile" the dot is at 2 and
  // the separator at 4, so there is no extension.
  std::string ext = dot == std::string::npos || (sep != std::string::npos && dot < sep) ? "" : file.substr(dot);
  // The cast matters because tolower is undefined for negative values, which a plain char can
  // hold.
  for (char& c : ext) c = char(std::tolower(static_cast<unsigned char>(c)));
  Modelfile mf;
  if (ext == ".gguf") {
    mf.From = file;
  } else {
    auto read = readModelfile(file);
    if (!read) {
      err << "出错： " << read.error().message() << "\n";
      return 1;
    }
    mf = std::move(*read);
  }
  auto c = runningClientOf(store.Dir());
  if (!c) {
    err << "客户端没在运行。先打开Tembra。\n";
    return 1;
  }
  nlohmann::ordered_json body = {{"model", name}};
  if (!mf.System.empty()) body["system"] = mf.System;
  if (!mf.Params.empty()) {
    nlohmann::ordered_json params = nlohmann::ordered_json::object();
    for (const auto& [k, v] : mf.Params) params[k] = v;
    body["parameters"] = params;
  }
  std::error_code ec;
  // The error_code form does not throw. A source that is no regular file, such as a model name,
  // gives false and is sent as "from".
  if (std::filesystem::is_regular_file(mf.From, ec)) {
    auto digest = uploadBlob(*c, mf.From, out);
    if (!digest) {
      err << "出错： " << digest.error().message() << "\n";
      return 1;
    }
    // The upload must have succeeded by now, as the client is given just the digest and the bare
    // file name, not the path.
    body["files"] = {{std::filesystem::path(mf.From).filename().string(), *digest}};
  } else {
    body["from"] = mf.From;
  }
  if (auto r = callClient(*c, "POST", "/api/create", body, nullptr); !r) {
    err << "出错： " << r.error().message() << "\n";
    return 1;
  }
  out << "已创建 " << name << "\n";
  return 0;
}

// Hashes the file, asks the client for that digest and posts the bytes only when the answer is no.
base::Result<std::string> uploadBlob(const RunningClient& c, const std::string& path, std::ostream& out) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return base::Error(fmt::format("open {}: cannot be read", path));
  out << "正在计算 sha256 ……\n";
  out.flush();
  base::crypto::SHA256Stream hash;
  std::vector<char> buf(size_t(1) << 20);
  int64_t size = 0;
  // The last read is short and sets the fail bit, yet its bytes count, hence the gcount test. A
  // file of 2.5 MiB gives 1, 1 and 0.5 MiB, then 0 ends the loop.
  while (file.read(buf.data(), std::streamsize(buf.size())) || file.gcount() > 0) {
    hash.Write(std::string_view(buf.data(), size_t(file.gcount())));
    size += file.gcount();
  }
  if (file.bad()) return base::Error(fmt::format("read {}: failed", path));
  const std::string digest = "sha256:" + base::HexEncode(hash.Sum());
  // Any failure of this question, not just "absent", leads on to the upload, which then reports
  // its own error.
  if (callClient(c, "HEAD", "/api/blobs/" + digest, nullptr, nullptr)) return digest;
  // Hashing ended with eof and fail set, and seekg does nothing while fail is set.
  file.clear();
  file.seekg(0);
  out << "正在复制到Tembra的模型目录 ……\n";
  out.flush();
  base::http::Client http{base::http::ClientOptions{}};
  base::http::ClientRequest req;
  req.method = "POST";
  req.url = c.base + "/api/blobs/" + digest;
  req.header.Set("X-Tamsel", "1");
  if (!c.cookie.empty()) req.header.Set("Cookie", c.cookie);
  req.header.Set("Content-Type", "application/octet-stream");
  // Counted while hashing. The body is produced in pieces, so its length has to be stated up
  // front.
  req.contentLength = size;
  // `file` is held by reference, which works because Do runs before this function returns. At the
  // end of the file gcount is 0.
  req.bodyReader = [&file, path](char* to, size_t n) -> base::Result<size_t> {
    file.read(to, std::streamsize(n));
    if (file.bad()) return base::Error(fmt::format("read {}: failed", path));
    return size_t(file.gcount());
  };
  auto resp = http.Do(base::Background(), std::move(req));
  if (!resp) return plainly(resp.error(), kRunningClientWords, true);
  if (resp->status() < 200 || resp->status() > 299) {
    std::string text;
    (void)resp->ReadUpTo(text, 4096);
    return base::Error(fmt::format("{} {}: {}", resp->status(), base::http::StatusText(resp->status()),
                                   base::TrimSpace(text)));
  }
  (void)resp->ReadAll(1 << 20);
  return digest;
}

}  // namespace client
