/*
 * Appends messages to an agent's file as JSON lines and reads them back. Sending and listing both
 * check the ID and that the agent exists before they open the file; sending turns a message into a
 * line with ToJSON, and listing fills messages through ReadJSON. The file is the only state the
 * two share, and nothing is cached, so each listing reads it from the start.
 */
#include "client/hive/hive_messages.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <nlohmann/json.hpp>

#include "base/errno_text.h"
#include "base/fs.h"
#include "base/fs_root.h"
#include "base/strings.h"
#include "client/agents/hive_agent.h"
#include "client/agents/hive_error.h"

namespace client {
namespace {

// The ID is checked before it becomes part of a path. A folder without agent.json does not count
// as an agent.
base::Result<void> agentExists(Store& store, std::string_view id) {
  if (auto ok = validID(id); !ok) return ok;
  if (!base::fs::Exists(base::fs::Join(hiveAgentDir(store.Dir(), id), "agent.json"))) {
    return hiveError("not_found", "没有这个智能体。");
  }
  return base::Ok();
}

}  // namespace

nlohmann::ordered_json HiveBotMessage::ToJSON() const { return {{"role", Role}, {"text", Text}, {"at", At}}; }

void HiveBotMessage::ReadJSON(const base::json::Reader& r) {
  r.get("role", Role);
  r.get("text", Text);
  r.get("at", At);
}

std::string hiveMessagesPath(const std::string& dataDir, std::string_view id) {
  return base::fs::Join(hiveAgentDir(dataDir, id), "messages.jsonl");
}

base::Result<std::vector<HiveBotMessage>> HiveMessages(Store& store, std::string_view id) {
  if (auto ok = agentExists(store, id); !ok) return ok.error();
  const std::string path = hiveMessagesPath(store.Dir(), id);
  std::vector<HiveBotMessage> out;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // The agent is known to exist by now, so a missing file just means that no message was sent
    // yet.
    if (errno == ENOENT) return out;
    return base::Errorf("open {}: {}", path, base::ErrnoText(errno));
  }
  base::fs::File f(fd);
  auto take = [&](std::string_view line) {
    HiveBotMessage m;
    if (base::json::Decode(line, m) && !m.Text.empty()) out.push_back(std::move(m));
  };
  std::string line;
  line.reserve(64 << 10);
  std::string buf(64 << 10, '\0');
  for (;;) {
    auto n = f.ReadFull(buf.data(), buf.size());
    if (!n) return n.error();
    std::string_view chunk(buf.data(), *n);
    while (!chunk.empty()) {
      const size_t nl = chunk.find('\n');
      // A line may span several chunks, so its pieces gather here until a newline is found;
      // without one, the whole rest of the chunk is taken.
      line.append(chunk.substr(0, nl));
      if (line.size() > kHiveMessageLineMax) return out;  // a line too long ends the list
      if (nl == std::string_view::npos) break;
      take(line);
      line.clear();
      chunk.remove_prefix(nl + 1);
    }
    // A read that does not fill the buffer is the last one. A file of exactly 65536 bytes
    // therefore takes a second read, which brings nothing.
    if (*n < buf.size()) break;
  }
  // The last line counts even without a newline at its end.
  if (!line.empty()) take(line);
  return out;
}

base::Result<HiveBotMessage> HiveSendMessage(Store& store, std::string_view id, std::string_view text) {
  // The order decides which error is given: an empty text for an unknown agent answers no_task,
  // not not_found.
  if (auto ok = validID(id); !ok) return ok.error();
  const std::string_view t = base::TrimSpace(text);
  if (t.empty()) return hiveError("no_task", "消息不能为空。");
  if (auto ok = agentExists(store, id); !ok) return ok.error();
  HiveBotMessage m{.Role = "owner", .Text = std::string(t), .At = base::SystemClock().Now()};
  // JSON escapes line breaks inside the text, so a message of several lines still fills one line
  // of the file.
  const std::string line = base::json::Canonical(m.ToJSON()) + "\n";
  const std::string path = hiveMessagesPath(store.Dir(), id);
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return base::Errorf("open {}: {}", path, base::ErrnoText(errno));
  base::fs::File f(fd);
  // One write call, so two senders' records never interleave.
  const ssize_t w = ::write(f.fd(), line.data(), line.size());
  if (w < 0) return base::Errorf("write {}: {}", path, base::ErrnoText(errno));
  if (size_t(w) != line.size()) return base::Errorf("write {}: short write", path);
  // Closed by hand so that a failure is reported; release keeps the File from closing the
  // descriptor again.
  if (::close(f.release()) != 0) return base::Errorf("close {}: {}", path, base::ErrnoText(errno));
  return m;
}

}  // namespace client
