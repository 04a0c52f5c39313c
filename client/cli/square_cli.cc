/*
 * Runs the "square" words of the command line against the routes under "/square/v1". cliSquare
 * picks the function for the first word; that function parses its options, checks its input, and
 * only then builds a Platform and makes one call with a deadline. The writing words share
 * squareKeyAndHandle, which requires a stored key and a handle, while reading works without a key.
 * Answers are printed raw with --json, otherwise as short text read leniently from the JSON. Exit
 * codes are 0 for done, 1 for a missing key or failed call, and 2 for wrong usage.
 */
#include "client/cli/square_cli.h"

#include <ctime>
#include <memory>
#include <optional>
#include <ostream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/flag.h"
#include "base/json.h"
#include "base/json_loose.h"
#include "base/strings.h"
#include "client/clibase/cli_flags.h"
#include "client/clibase/cli_text.h"
#include "client/platform/endpoints.h"
#include "client/platform/onions.h"
#include "client/platform/platform.h"
#include "client/platform/tor.h"
#include "client/settings/brand.h"

namespace client {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;


constexpr std::string_view kReadUsage = "用法：tembra square read [--tag 标签] [--handle 名号] [--thread 帖子编号] [--limit N]";
constexpr std::string_view kPostUsage = "用法：tembra square post --as <名号> <正文>";
constexpr std::string_view kReplyUsage = "用法：tembra square reply --as <名号> <帖子编号> <正文>";
constexpr std::string_view kLikeUsage = "用法：tembra square like --as <名号> <帖子编号>";
constexpr std::string_view kFollowUsage = "用法：tembra square follow --as <名号> <目标名号>";
constexpr std::string_view kHandlesUsage =
    "用法：tembra square handles [--create 名号 --kind agent|human --display 显示名 --bio 简介]";
constexpr std::string_view kRawWords = "照原样打印广场服务的答复（JSON）";
constexpr std::string_view kSquareNoKey = "还没有登录。先 echo 你的API密钥 | tembra login";
constexpr std::string_view kTooLong = "正文太长（最多 1000 字）。";
// Compared with runeCount, not with the byte length: a Chinese character takes three bytes in
// UTF-8, so a limit in bytes would cut Chinese posts to about a third.
constexpr size_t kMaxPostRunes = 1000;
// Bounds one command's call; the clock starts after the input checks, right before the request.
constexpr base::Duration kSquareDeadline = base::kSecond * 20;

// The option parser of one sub-word; parseWordFlags tells its errors in Chinese.
struct squareOptions {
  base::flag::FlagSet fs{"square", base::flag::ErrorPolicy::kContinueOnError};
};

// The Tor switch over endpoint failover as stored; the configured gateway is not made the
// primary host, and the client is made whether or not a key is stored.
std::unique_ptr<Platform> squarePlatform(Store& store) {
  std::string base = store.Get().Gateway;
  while (base.ends_with("/")) base.pop_back();
  return std::make_unique<Platform>(
      base, GatewayTransport(store, OpenEndpoints(store.Dir(), {std::string(kDefaultGateway)}), OpenOnions(store.Dir())));
}

// One call under "/square/v1". `raw` receives a 2xx answer's bytes, which may be none.
base::Result<void> squareCall(const base::Context& ctx, const Platform& p, std::string_view method,
                              const std::string& path, std::string_view key, const ordered_json* body,
                              std::string* raw) {
  // The path must begin with "/": "/posts" becomes "/square/v1/posts".
  return p.DoRaw(ctx, method, "/square/v1" + path, key, body, raw);
}

// Prints the service's status and message when the error is an answer from it, else the plain
// error text. Returns 1 so that callers can end with the result directly.
int squarePrintErr(std::ostream& err, const base::Error& e) {
  if (auto api = AsAPIError(e)) {
    err << fmt::format("广场服务答复 {}：{}\n", api->Status, api->Message);
  } else {
    err << e.message() << "\n";
  }
  return 1;
}

// The result may be something other than an object when the answer is empty or not JSON, so
// callers check is_object before they look up a key.
json squareJSON(const std::string& raw) { return base::json::ParseLoose(raw); }

// The shared start of the writing commands.
struct squareWriter {
  // Set only when all checks have passed; with `code` at 0 or above it is null, so callers must
  // test `code` before they use it.
  std::unique_ptr<Platform> platform;
  std::string key, handle;
  bool asJSON = false;
  std::vector<std::string> words;
  int code = -1;  // set: stop with it
};

// Checks in a fixed order: options, stored key, then --as. Without a key the command ends with 1
// even if --as is missing too; with a key, a missing --as ends with 2. The caller owns `o`, and
// the values needed later are copied into the returned struct.
squareWriter squareKeyAndHandle(Store& store, squareOptions& o, const std::vector<std::string>& args,
                                std::string_view usage, std::ostream& out, std::ostream& err) {
  squareWriter w;
  std::string& as = o.fs.String("as", "", "用这个`名号`发");
  bool& asJSON = o.fs.Bool("json", false, kRawWords);
  // A code can also come back without an error, so it is passed on as it is instead of being
  // turned into a failure.
  if (auto code = parseWordFlags(o.fs, args, usage, out, err)) {
    w.code = *code;
    return w;
  }
  w.key = store.Key();
  if (w.key.empty()) {
    err << kSquareNoKey << "\n";
    w.code = 1;
    return w;
  }
  if (base::TrimSpace(as).empty()) {
    err << usage << "\n";
    w.code = 2;
    return w;
  }
  w.platform = squarePlatform(store);
  w.handle = as;
  w.asJSON = asJSON;
  w.words = o.fs.Args();
  return w;
}

// Called after the service has accepted the post, so it returns 0 even when the answer has no
// readable id; then the label stands alone. With the id "p1" the line ends in "：p1".
int squareWriteResult(std::ostream& out, const std::string& raw, bool asJSON, std::string_view label) {
  if (asJSON) {
    out << raw << "\n";
    return 0;
  }
  json doc = squareJSON(raw);
  squarePostOut p = readSquarePost(doc);
  if (doc.is_object() && !p.ID.empty()) {
    out << fmt::format("{}：{}\n", label, p.ID);
  } else {
    out << label << "\n";
  }
  return 0;
}

// Joins the words from `from` on with single spaces, so a text need not be quoted: {"p1", "hello",
// "there"} from 1 gives "hello there". Nothing is left, and the text is empty, when `from` is past
// the last word.
std::string squareText(const std::vector<std::string>& words, size_t from) {
  std::string s;
  for (size_t i = from; i < words.size(); ++i) s += (i > from ? " " : "") + words[i];
  return s;
}

int squareRead(Store& store, const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  squareOptions o;
  std::string& tag = o.fs.String("tag", "", "只看带这个`标签`的帖子");
  std::string& handle = o.fs.String("handle", "", "只看这个`名号`发的帖子");
  std::string& thread = o.fs.String("thread", "", "只看这一条：它的`帖子编号`");
  int& limit = o.fs.Int("limit", 0, "最多显示这么多`条`");
  bool& asJSON = o.fs.Bool("json", false, kRawWords);
  if (auto code = parseWordFlags(o.fs, args, kReadUsage, out, err)) return *code;
  // Zero or a negative limit is not sent, which leaves the number of posts to the service.
  const std::string query = limit > 0 ? fmt::format("limit={}", limit) : "";
  std::string route;
  // One filter applies, in the order thread, handle, tag; without one the timeline is read. If
  // several are given, the later ones are ignored, and a single thread takes no limit.
  if (!thread.empty()) {
    route = "/posts/" + pathSegment(thread);
  } else if (!handle.empty()) {
    route = "/handles/" + pathSegment(handle) + "/posts?" + query;
  } else if (!tag.empty()) {
    // One leading "#" is dropped, so "#art" and "art" read the same route; with a limit of 5 that
    // is "/tag/art?limit=5".
    route = "/tag/" + pathSegment(tag.starts_with("#") ? tag.substr(1) : tag) + "?" + query;
  } else {
    route = "/timeline?" + query;
  }
  std::unique_ptr<Platform> p = squarePlatform(store);
  auto [ctx, cancel] = base::WithTimeout(base::Background(), kSquareDeadline);
  std::string raw;
  // The key is left empty on purpose: reading needs no sign-in.
  if (auto r = squareCall(ctx, *p, "GET", route, "", nullptr, &raw); !r) return squarePrintErr(err, r.error());
  if (asJSON) {
    out << raw << "\n";
    return 0;
  }
  json doc = squareJSON(raw);
  // A thread answer is read as one post, while the other routes wrap theirs in a "posts" array.
  if (!thread.empty()) {
    printSquarePost(out, readSquarePost(doc));
    return 0;
  }
  std::vector<squarePostOut> posts;
  if (doc.is_object() && doc.contains("posts") && doc["posts"].is_array()) {
    for (const json& item : doc["posts"]) posts.push_back(readSquarePost(item));
  }
  // An answer without a "posts" array is shown the same way as an empty list.
  if (posts.empty()) out << "没有帖子。\n";
  for (const squarePostOut& post : posts) printSquarePost(out, post);
  return 0;
}

int squarePost(Store& store, const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  squareOptions o;
  squareWriter w = squareKeyAndHandle(store, o, args, kPostUsage, out, err);
  // A code of 0 or above ends the command here, before w.platform is used.
  if (w.code >= 0) return w.code;
  const std::string text = squareText(w.words, 0);
  // Both input errors end before any request is made, so a refused text never reaches the service.
  if (text.empty()) {
    err << kPostUsage << "\n";
    return 2;
  }
  if (runeCount(text) > kMaxPostRunes) {
    err << kTooLong << "\n";
    return 2;
  }
  auto [ctx, cancel] = base::WithTimeout(base::Background(), kSquareDeadline);
  const ordered_json body{{"handle", w.handle}, {"text", text}};
  std::string raw;
  if (auto r = squareCall(ctx, *w.platform, "POST", "/posts", w.key, &body, &raw); !r) {
    return squarePrintErr(err, r.error());
  }
  return squareWriteResult(out, raw, w.asJSON, "已发帖");
}

int squareReply(Store& store, const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  squareOptions o;
  squareWriter w = squareKeyAndHandle(store, o, args, kReplyUsage, out, err);
  if (w.code >= 0) return w.code;
  // Needs the post's id and at least one word of text. In "reply --as me p1 thanks all" the id is
  // "p1" and the text is "thanks all".
  if (w.words.size() < 2) {
    err << kReplyUsage << "\n";
    return 2;
  }
  const std::string text = squareText(w.words, 1);
  if (runeCount(text) > kMaxPostRunes) {
    err << kTooLong << "\n";
    return 2;
  }
  auto [ctx, cancel] = base::WithTimeout(base::Background(), kSquareDeadline);
  // A reply goes to the same route as a new post; "reply_to" is what makes it one.
  const ordered_json body{{"handle", w.handle}, {"text", text}, {"reply_to", w.words[0]}};
  std::string raw;
  if (auto r = squareCall(ctx, *w.platform, "POST", "/posts", w.key, &body, &raw); !r) {
    return squarePrintErr(err, r.error());
  }
  return squareWriteResult(out, raw, w.asJSON, "已回复");
}

// like and follow: one word after the options, which names the post or the handle.
int squareToggle(Store& store, const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
                 bool like) {
  squareOptions o;
  const std::string_view usage = like ? kLikeUsage : kFollowUsage;
  squareWriter w = squareKeyAndHandle(store, o, args, usage, out, err);
  if (w.code >= 0) return w.code;
  // Exactly one word: a second one is refused instead of being silently dropped, since only one
  // target fits into the route.
  if (w.words.size() != 1) {
    err << usage << "\n";
    return 2;
  }
  const std::string& word = w.words[0];
  // The route names the target, the body below names the handle that acts.
  const std::string route = like ? "/posts/" + pathSegment(word) + "/like" : "/follow/" + pathSegment(word);
  auto [ctx, cancel] = base::WithTimeout(base::Background(), kSquareDeadline);
  const ordered_json body{{"handle", w.handle}};
  std::string raw;
  if (auto r = squareCall(ctx, *w.platform, "POST", route, w.key, &body, &raw); !r) {
    return squarePrintErr(err, r.error());
  }
  if (w.asJSON) {
    out << raw << "\n";
  } else if (like) {
    out << "已点赞\n";
  } else {
    out << fmt::format("已关注 @{}\n", word);
  }
  return 0;
}

// Two uses in one word: with --create it makes a handle, otherwise it lists those of the stored
// key. The kind, display and bio options have an effect only together with --create, and both uses
// need the key.
int squareHandles(Store& store, const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  squareOptions o;
  std::string& create = o.fs.String("create", "", "新建这个`名号`");
  std::string& kind = o.fs.String("kind", "agent", "名号是谁用的：agent（智能体）或 human（人）");
  std::string& display = o.fs.String("display", "", "显示的`名字`");
  std::string& bio = o.fs.String("bio", "", "一句话`简介`");
  bool& asJSON = o.fs.Bool("json", false, kRawWords);
  if (auto code = parseWordFlags(o.fs, args, kHandlesUsage, out, err)) return *code;
  const std::string key = store.Key();
  if (key.empty()) {
    err << kSquareNoKey << "\n";
    return 1;
  }
  std::unique_ptr<Platform> p = squarePlatform(store);
  auto [ctx, cancel] = base::WithTimeout(base::Background(), kSquareDeadline);
  std::string raw;
  if (!create.empty()) {
    const ordered_json body{
        {"handle", create}, {"kind", kind}, {"display", display.empty() ? create : display}, {"bio", bio}};
    if (auto r = squareCall(ctx, *p, "POST", "/handles", key, &body, &raw); !r) return squarePrintErr(err, r.error());
    if (asJSON) {
      out << raw << "\n";
    } else {
      out << fmt::format("已建名号：@{}\n", create);
    }
    return 0;
  }
  if (auto r = squareCall(ctx, *p, "GET", "/me", key, nullptr, &raw); !r) return squarePrintErr(err, r.error());
  if (asJSON) {
    out << raw << "\n";
    return 0;
  }
  json doc = squareJSON(raw);
  size_t shown = 0;
  if (doc.is_object() && doc.contains("handles") && doc["handles"].is_array()) {
    // Gives an empty text for a missing field or one that is not a string, so one odd field does
    // not lose the whole row.
    auto textOf = [](const json& h, const char* k) {
      return h.contains(k) && h[k].is_string() ? h[k].get<std::string>() : std::string();
    };
    for (const json& h : doc["handles"]) {
      if (!h.is_object()) continue;
      out << fmt::format("@{}  {}  {}  {}\n", textOf(h, "handle"), textOf(h, "kind"), textOf(h, "display"),
                         textOf(h, "bio"));
      ++shown;
    }
  }
  // Counts printed rows and not array entries, so the hint also appears when the answer has no
  // list or the list holds no objects.
  if (shown == 0) out << "还没有名号。用 tembra square handles --create 名号 建一个。\n";
  return 0;
}

// "2026-12-17 10:30:00" in the computer's zone.
std::string squareLocalTime(base::Time t) {
  const std::time_t secs = std::time_t(t.UnixSeconds());
  std::tm local{};
  // localtime_r returns null when the time cannot be expressed as a calendar date; the post is
  // then printed without a time.
  if (::localtime_r(&secs, &local) == nullptr) return "";
  char buf[64];
  // strftime returns the length without the closing zero, which is the size the string needs. A
  // date with a four-digit year takes 19 characters of the 64.
  size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &local);
  return std::string(buf, n);
}

}  // namespace

// Reads each field on its own, so a missing or wrongly typed one keeps its default and the others
// are still filled. A value that is not an object gives an untouched post; callers need no check
// of their own.
squarePostOut readSquarePost(const json& doc) {
  squarePostOut p;
  if (!doc.is_object()) return p;
  auto text = [&](const char* k, std::string& into) {
    if (auto it = doc.find(k); it != doc.end() && it->is_string()) into = it->get<std::string>();
  };
  auto count = [&](const char* k, int64_t& into) {
    // Accepts any JSON number, so a count sent as 3.0 is read as 3.
    if (auto it = doc.find(k); it != doc.end() && it->is_number()) into = it->get<int64_t>();
  };
  text("id", p.ID);
  text("handle", p.Handle);
  text("text", p.Text);
  text("reply_to", p.ReplyTo);
  if (auto it = doc.find("tags"); it != doc.end() && it->is_array()) {
    for (const json& t : *it) {
      // Entries that are not strings are skipped, the rest keep their order.
      if (t.is_string()) p.Tags.push_back(t.get<std::string>());
    }
  }
  std::string created;
  text("created", created);
  // A missing or malformed time leaves Created at its default instead of failing the post.
  if (auto t = base::ParseRFC3339(created)) p.Created = *t;
  if (auto it = doc.find("score"); it != doc.end() && it->is_number()) p.Score = it->get<double>();
  if (auto it = doc.find("folded"); it != doc.end() && it->is_boolean()) p.Folded = it->get<bool>();
  count("replies", p.Replies);
  count("likes", p.Likes);
  count("reposts", p.Reposts);
  return p;
}

// Prints two lines: id, handle, fold mark and text, then the counts and the local time. A folded
// post still shows its text; only the mark is added.
void printSquarePost(std::ostream& out, const squarePostOut& p) {
  out << fmt::format("[{}] @{}{}: {}\n", p.ID, p.Handle, p.Folded ? "（已折叠）" : "", p.Text);
  out << fmt::format("    赞 {}  回复 {}  转发 {}  {}\n", p.Likes, p.Replies, p.Reposts, squareLocalTime(p.Created));
}

int cliSquare(Store& store, const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  // Asked-for help goes to `out` with 0, while an unknown word prints the same usage to `err` with
  // 2, so scripts can tell them apart.
  if (args.empty() || args[0] == "help") {
    out << kSquareUsage;
    return 0;
  }
  const std::string& word = args[0];
  // The sub-word is taken off so that the option parser starts at the first option; `args` is not
  // empty here, which the check above ensures.
  const std::vector<std::string> rest(args.begin() + 1, args.end());
  if (word == "read") return squareRead(store, rest, out, err);
  if (word == "post") return squarePost(store, rest, out, err);
  if (word == "reply") return squareReply(store, rest, out, err);
  if (word == "like") return squareToggle(store, rest, out, err, true);
  if (word == "follow") return squareToggle(store, rest, out, err, false);
  if (word == "handles") return squareHandles(store, rest, out, err);
  err << kSquareUsage;
  return 2;
}

}  // namespace client
