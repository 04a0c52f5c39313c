/*
 * Answers questions about a chat request body and reshapes its messages, parsing the text anew on
 * each call and keeping no state. The loose parser's result is checked for being an object first;
 * if it is not, the model is empty, the context size rests on the byte count alone, and the body
 * comes back unchanged. For the reshaping, isSystem sorts the messages and msgText flattens their
 * contents, and the document is written out again only when something has to move.
 */
#include "client/engines/chat_body.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/json_loose.h"

namespace client {
namespace {

using nlohmann::ordered_json;

// Serves both as the default answer length and as its upper limit.
constexpr int64_t kAnswerMax = 8192;
constexpr int64_t kCtxMax = 1 << 20;

bool isSystem(const ordered_json& message) {
  auto role = message.find("role");
  return role != message.end() && role->is_string() &&
         (*role == "system" || *role == "developer");
}

}  // namespace

std::string modelOf(std::string_view body) {
  auto j = base::json::ParseLooseOrdered(body);
  if (!j.is_object()) return "";
  auto m = j.find("model");
  return m != j.end() && m->is_string() ? m->get<std::string>() : "";
}

int ctxForBody(std::string_view body) {
  int64_t maxTokens = 0, maxCompletion = 0;
  size_t tools = 0;
  auto j = base::json::ParseLooseOrdered(body);
  if (j.is_object()) {
    // Like a strict decoder: one member of the wrong type and the body counts as unread.
    bool ok = true;
    // An absent or null member leaves the value at 0, which means unset. A fraction such as 1000.0
    // is not an integer and spoils the whole body.
    auto integer = [&](const char* key, int64_t& out) {
      auto it = j.find(key);
      if (it == j.end() || it->is_null()) return;
      if (!it->is_number_integer()) ok = false;
      else out = it->get<int64_t>();
    };
    integer("max_tokens", maxTokens);
    integer("max_completion_tokens", maxCompletion);
    if (auto it = j.find("tools"); it != j.end() && !it->is_null()) {
      if (it->is_array()) tools = it->size();
      else ok = false;
    }
    if (!ok) maxTokens = maxCompletion = 0, tools = 0;
  }
  int64_t m = std::max(maxTokens, maxCompletion);
  if (m < 1 || m > kAnswerMax) m = kAnswerMax;
  // 30000 bytes with a limit of 1000 give (10000 + 1000) * 5 / 4 = 13750, so 8192 doubles once to
  // 16384.
  const int64_t estimate = (int64_t(body.size()) / 3 + m) * 5 / 4;
  int64_t ctx = tools >= 3 ? 65536 : 8192;
  while (ctx < estimate && ctx < kCtxMax) ctx *= 2;
  return int(std::min(ctx, kCtxMax));
}

std::string msgText(const ordered_json& content) {
  if (content.is_string()) return content.get<std::string>();
  if (!content.is_array()) return "";
  std::string out;
  // A flag rather than a test for empty output, so the parts "" and "b" give "\nb".
  bool first = true;
  for (const auto& part : content) {
    if (!part.is_object()) continue;
    auto text = part.find("text");
    if (text == part.end() || !text->is_string()) continue;
    if (!first) out += "\n";
    out += text->get<std::string>();
    first = false;
  }
  return out;
}

std::string systemFirst(const std::string& body) {
  auto doc = base::json::ParseLooseOrdered(body);
  if (!doc.is_object()) return body;
  auto messages = doc.find("messages");
  if (messages == doc.end() || !messages->is_array()) return body;
  for (const auto& m : *messages) {
    if (!m.is_object()) return body;
  }
  std::vector<std::string> texts;
  ordered_json kept = ordered_json::array();
  bool rewrite = false;
  for (size_t i = 0; i < messages->size(); ++i) {
    const ordered_json& m = (*messages)[i];
    if (!isSystem(m)) {
      kept.push_back(m);
      continue;
    }
    // A lone system message in first place needs no change; a second one does, even directly
    // behind it.
    if (i != 0 || m["role"] == "developer") rewrite = true;
    auto content = m.find("content");
    std::string text = content == m.end() ? "" : msgText(*content);
    if (!text.empty()) texts.push_back(std::move(text));
  }
  // Returning the input itself keeps its spacing and number spellings, which writing the document
  // anew could alter.
  if (!rewrite) return body;
  ordered_json out = ordered_json::array();
  if (!texts.empty()) {
    std::string joined;
    for (size_t i = 0; i < texts.size(); ++i) joined += (i == 0 ? "" : "\n\n") + texts[i];
    out.push_back({{"role", "system"}, {"content", joined}});
  }
  for (auto& m : kept) out.push_back(std::move(m));
  *messages = std::move(out);
  return base::json::Canonical(doc);
}

}  // namespace client
