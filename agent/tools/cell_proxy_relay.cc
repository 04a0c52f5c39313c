// Relaying a chat answer to the cell, and holding back one that writes a command as text
// so that the model can be asked again before the cell sees it.
#include <nlohmann/json.hpp>

#include "agent/tools/cell_proxy.h"
#include "base/json_loose.h"
#include "base/strconv.h"
#include "base/strings.h"

namespace agent {

namespace {

// Bounds the copy of an unstreamed answer that is kept for parsing. The size is tested before a
// line is added, so the last line may pass it; what the cell receives is not cut.
constexpr size_t kKeptBody = 32 << 20;

constexpr std::string_view kMarkers[] = {
    "<bash", "\"bash\">", "</bash>", "<shell>", "</shell>", "<sh>", "</sh>", "<terminal>", "<command>", "<execute",
    "\xef\xbd\x9c" "DSML" "\xef\xbd\x9c", "<invoke", "<function_call", "<tool_call",
};

constexpr std::string_view kNudge =
    "Your last reply wrote a command as text. Do not write commands or tags as text: call one of the tools you were "
    "given to run it.";

// An empty "tool_calls" array does not count as a call.
bool hasToolCalls(const nlohmann::json& v) {
  return v.is_object() && v.contains("tool_calls") && v["tool_calls"].is_array() && !v["tool_calls"].empty();
}

std::string contentOf(const nlohmann::json& v) {
  if (v.is_object() && v.contains("content") && v["content"].is_string()) return v["content"].get<std::string>();
  return "";
}

// The text of the choices' `part` ("delta" or "message") and whether one has tool calls.
sseDeltaOf choices(std::string_view bytes, const char* part) {
  sseDeltaOf out;
  auto doc = base::json::ParseLoose(bytes);
  if (!doc.is_object() || !doc.contains("choices") || !doc["choices"].is_array()) return out;
  for (const auto& c : doc["choices"]) {
    if (!c.is_object() || !c.contains(part)) continue;
    out.text += contentOf(c[part]);
    out.toolCall = out.toolCall || hasToolCalls(c[part]);
  }
  return out;
}

// The rest of a "data:" line, trimmed; nothing for any other line.
std::optional<std::string_view> dataOf(std::string_view line) {
  // Trimming also drops the line end that relayChat leaves on each line.
  line = base::TrimSpace(line);
  if (!line.starts_with("data:")) return std::nullopt;
  return base::TrimSpace(line.substr(5));
}

}  // namespace

bool looksTextTool(std::string_view text) {
  std::string squeezed;
  squeezed.reserve(text.size());
  // Every white space, not only ASCII's: a model may pad a marker with a non-breaking or an
  // ideographic space.
  while (!text.empty()) {
    const base::DecodedRune r = base::DecodeRune(text);
    // The original bytes are copied, not a re-encoded rune, so a broken byte stays and still
    // separates its neighbours.
    if (!base::IsUnicodeSpace(r.rune)) squeezed.append(text.substr(0, size_t(r.size)));
    text.remove_prefix(size_t(r.size));
  }
  for (std::string_view m : kMarkers) {
    if (squeezed.find(m) != std::string::npos) return true;
  }
  return false;
}

sseDeltaOf sseDelta(std::string_view line) {
  auto data = dataOf(line);
  if (!data) return {};
  return choices(*data, "delta");
}

std::string withNudge(const nlohmann::ordered_json& request, const std::string& rewritten) {
  auto it = request.find("messages");
  if (it == request.end() || !it->is_array()) return rewritten;
  // The nudge goes into a copy, leaving the caller's request as it was.
  nlohmann::ordered_json copy = request;
  copy["messages"].push_back({{"role", "user"}, {"content", kNudge}});
  try {
    return copy.dump();
  } catch (const std::exception&) {
    return rewritten;
  }
}

void proxyRun::countSSE(std::string_view line) {
  auto data = dataOf(line);
  // The text search spares parsing the many chunks without usage; countUsage still checks the
  // structure.
  if (data && data->find("\"usage\"") != std::string_view::npos) countUsage(*data);
}

void proxyRun::relayOut::write(std::string_view bytes, bool flush) {
  if (bytes.empty()) return;
  if (!sent) {
    for (const char* name : {"Content-Type", "Cache-Control"}) {
      if (std::string v = header.Get(name); !v.empty()) w.header().Set(name, v);
    }
    w.WriteHeader(status);
    sent = true;
  }
  (void)w.Write(bytes);
  if (flush) (void)w.Flush();
}

// Reads the answer line by line and either passes it on or holds it. A held answer is released
// once it proves harmless, or returned with retry set, in which case nothing has been written to
// the cell.
proxyRun::relayed proxyRun::relayChat(relayOut& out, base::http::ClientResponse& resp, bool stream, bool allowRetry) {
  bool through = !allowRetry || resp.status() != 200;
  std::string held, kept, gathered, pending;
  bool toolCall = false;
  auto line = [&](std::string_view l) {
    if (stream) {
      // Counted before the choice to hold, so the tokens of a discarded answer are counted too.
      countSSE(l);
    } else if (kept.size() < kKeptBody) {
      kept.append(l);
    }
    if (through) return out.write(l, stream);
    held.append(l);
    if (!stream) return;
    sseDeltaOf d = sseDelta(l);
    gathered += d.text;
    std::string_view seen = base::TrimSpace(gathered);
    // A tool call or a first visible character other than "<" settles it: "Hello" releases the
    // stream for good, while "<" or blanks keep it held. A marker later in a released stream is
    // passed on.
    if (d.toolCall || (!seen.empty() && seen[0] != '<')) {
      through = true;
      out.write(held, true);
      held.clear();
    }
  };
  char buf[64 << 10];
  for (;;) {
    // A read error is treated like the end, and what has arrived is still handled.
    auto n = resp.Read(buf, sizeof buf);
    if (!n || *n == 0) break;
    pending.append(buf, *n);
    size_t at = 0;
    for (size_t nl; (nl = pending.find('\n', at)) != std::string::npos; at = nl + 1) {
      line(std::string_view(pending).substr(at, nl + 1 - at));
    }
    // Keeps an unfinished line for the next read: after "data: a\ndat", "dat" stays.
    pending.erase(0, at);
  }
  if (!pending.empty()) line(pending);
  if (!stream) countUsage(kept);
  if (through) return {};

  // An unstreamed answer is judged by its whole text, so a marker after ordinary words also asks
  // for a retry.
  if (!stream) {
    sseDeltaOf whole = choices(kept, "message");
    gathered = std::move(whole.text);
    toolCall = whole.toolCall;
  }
  if (!toolCall && looksTextTool(gathered)) return {.retry = true, .held = std::move(held)};
  out.write(held, stream);
  return {};
}

}  // namespace agent
