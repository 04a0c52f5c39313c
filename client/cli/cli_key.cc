/*
 * Turns one `tembra key` command line into one request to the gateway. cliKey settles which key
 * signs the request and matches the subcommand, and keyClient wraps address, key and transport in
 * a function that the branches call. What comes back is a keyAnswer, which keyFailed reads first,
 * so a branch prints its result only after a 2xx status. The exit code is 0 for success, 1 for a
 * missing key or a failed call, and 2 for a wrong command line.
 */
#include "client/cli/cli_key.h"

#include <cstdlib>
#include <functional>
#include <optional>
#include <ostream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/json.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "client/clibase/cli_text.h"
#include "client/fetch/unreachable.h"
#include "client/models/local_model.h"
#include "client/platform/onions.h"
#include "client/platform/platform.h"
#include "client/platform/tor.h"
#include "client/settings/brand.h"

namespace client {
namespace {

// Bounds a call twice: as the request's own timeout and as the deadline of the context handed to
// the transport.
constexpr base::Duration kKeyCallTimeout = base::kSecond * 20;
// 1 << 20 is 1048576 bytes, the most that ReadUpTo is asked to take of an answer.
constexpr int64_t kKeyAnswerLimit = int64_t(1) << 20;

// Holds one of two outcomes: `error` set with status 0 and an empty body, or no error and the
// status and body of a real answer. A refusal such as 404 is the second kind, so callers must look
// at both fields, as keyFailed does.
struct keyAnswer {
  int status = 0;  // 0: the request never got an answer
  std::string body;
  std::optional<base::Error> error;
};

using keyCaller = std::function<keyAnswer(const std::string& method, const std::string& path,
                                          const nlohmann::ordered_json* body)>;

// The returned function holds copies of the address, key and transport, because it is used after
// this function's locals are gone. The gateway setting is read once here; a later change to the
// store doesn't reach a caller already built.
keyCaller keyClient(Store& store, const std::string& key) {
  std::string base = store.Get().Gateway;
  while (base.ends_with("/")) base.pop_back();
  if (base.empty()) base = std::string(kDefaultGateway);
  // The Tor switch alone: no failover, and straight out while Tor is off.
  base::http::RoundTripFunc transport = GatewayTransport(store, nullptr, OpenOnions(store.Dir()));
  return [base, key, transport](const std::string& method, const std::string& path,
                                const nlohmann::ordered_json* body) {
    keyAnswer a;
    // The key goes where every other gateway call may send it, and nowhere else.
    if (auto ok = checkGatewayAddress(base); !ok) {
      // A refused address is reported like a failed call. The return comes before the
      // Authorization header is built, so the order of these steps matters.
      a.error = ok.error();
      return a;
    }
    base::http::ClientRequest req;
    req.method = method;
    req.url = base + path;
    req.timeout = kKeyCallTimeout;
    req.header.Set("Authorization", "Bearer " + key);
    // GET, DELETE and the bodiless POST pass nullptr and so send no Content-Type.
    if (body != nullptr) {
      req.body = body->dump();
      req.header.Set("Content-Type", "application/json");
    }
    auto [ctx, cancel] = base::WithTimeout(base::Background(), kKeyCallTimeout);
    auto resp = transport(ctx, std::move(req));
    if (!resp) {
      // platformUnreachable supplies a wording for the causes it knows; for others the transport's
      // own error is kept.
      a.error = platformUnreachable(resp.error()).value_or(resp.error());
      return a;
    }
    if (auto read = resp->ReadUpTo(a.body, size_t(kKeyAnswerLimit)); !read) {
      a.error = read.error();
      // Drops what was read before the failure, so half an answer can't be printed as a whole one.
      // The status is still 0 here, since it is set only after a complete read.
      a.body.clear();
      return a;
    }
    a.status = resp->status();
    return a;
  };
}

// What the platform said about a refusal: its error message when the body is its JSON error,
// else the body's text, else nothing.
std::string platformSaid(std::string_view body) {
  // `text` is a view into `body`; the returns copy it into a string, so the result doesn't depend
  // on the answer staying alive.
  const std::string_view text = base::TrimSpace(body);
  // {"error":{"message":"no such key"}} and {"error":"no such key"} both give "no such key". JSON
  // without either form falls through and is shown whole, as plain text is.
  if (auto v = base::json::Parse(text); v && v->is_object()) {
    const auto e = v->find("error");
    if (e != v->end() && e->is_object()) {
      const auto m = e->find("message");
      if (m != e->end() && m->is_string()) return m->get<std::string>();
    }
    if (e != v->end() && e->is_string()) return e->get<std::string>();
  }
  return std::string(text);
}

// Prints a failed call and answers 1; 0 when the call succeeded.
int keyFailed(const keyAnswer& a, std::string_view what, std::ostream& err) {
  if (!a.error && a.status >= 200 && a.status <= 299) return 0;
  if (a.error) {
    err << fmt::format("没能{}：{}\n", what, a.error->message());
    return 1;
  }
  const std::string said = platformSaid(a.body);
  err << fmt::format("没能{}：平台拒绝了（状态码 {}）{}\n", what, a.status, said.empty() ? "" : "：" + said);
  return 1;
}

}  // namespace

int cliKey(Store& store, const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  std::string key(base::TrimSpace(store.Key()));
  // The variable is consulted only when the stored key is blank. Both are trimmed, because a
  // trailing newline would otherwise land in the Authorization header.
  if (key.empty()) {
    const char* env = std::getenv("TEMBRA_API_KEY");
    key = std::string(base::TrimSpace(env != nullptr ? env : ""));
  }
  // Checked before the words, so without a key even an empty command line gets the login hint and
  // 1, not the usage and 2.
  if (key.empty()) {
    err << "还没有 API 密钥：先登录（tembra 你的邮箱），或者设置环境变量 TEMBRA_API_KEY\n";
    return 1;
  }
  if (args.empty()) {
    err << "用法：tembra key <list|create|rename|revoke|revoke-others>\n";
    return 2;
  }
  // " Rename " becomes "rename". Only the subcommand is normalised; ids and notes go on as typed.
  const std::string sub = lowerASCII(std::string(base::TrimSpace(args[0])));
  const std::vector<std::string> rest(args.begin() + 1, args.end());
  const keyCaller call = keyClient(store, key);
  // An id is one path segment, whatever it holds.
  auto keyPath = [](const std::string& id) { return "/v1/keys/" + pathSegment(id); };

  if (sub == "list") {
    keyAnswer a = call("GET", "/v1/keys", nullptr);
    if (keyFailed(a, "列出密钥", err)) return 1;
    out << a.body << "\n";
    return 0;
  }
  if (sub == "create") {
    std::string label = "cli-generated";
    // The last --note wins, and ++i steps over its value so that the value isn't read as a flag.
    // The bound i + 1 guarantees a word after the flag; a --note in last place leaves the label as
    // it was.
    for (size_t i = 0; i + 1 < rest.size(); ++i) {
      if (rest[i] == "--note") label = rest[++i];
    }
    const nlohmann::ordered_json body{{"note", label}};
    keyAnswer a = call("POST", "/v1/keys", &body);
    if (keyFailed(a, "创建密钥", err)) return 1;
    out << a.body << "\n";
    return 0;
  }
  if (sub == "rename") {
    // Words are taken by position: id, --note, text. Anything after the third is ignored.
    if (rest.size() < 3 || rest[1] != "--note") {
      err << "用法：tembra key rename <id> --note <备注>\n";
      return 2;
    }
    const nlohmann::ordered_json body{{"note", rest[2]}};
    keyAnswer a = call("POST", keyPath(rest[0]) + "/note", &body);
    if (keyFailed(a, "改密钥备注", err)) return 1;
    out << a.body << "\n";
    return 0;
  }
  if (sub == "revoke") {
    if (rest.empty()) {
      err << "用法：tembra key revoke <id>\n";
      return 2;
    }
    // Takes the first id only. The answer's body isn't printed on success; the id typed by the
    // person is.
    keyAnswer a = call("DELETE", keyPath(rest[0]), nullptr);
    if (keyFailed(a, "吊销密钥", err)) return 1;
    out << fmt::format("已吊销密钥 {}\n", rest[0]);
    return 0;
  }
  if (sub == "revoke-others") {
    keyAnswer a = call("POST", "/v1/keys/revoke-others", nullptr);
    if (keyFailed(a, "吊销其他密钥", err)) return 1;
    out << "其他密钥都已吊销，只留下这一把\n";
    return 0;
  }
  err << fmt::format("未知子命令：{}（可用 list、create、rename、revoke、revoke-others）\n", sub);
  return 2;
}

}  // namespace client
