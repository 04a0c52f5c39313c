/*
 * Walks the journal entries once in order, letting later ones overwrite what earlier ones gave,
 * and remembers intents by call ID so that a tool result can be matched with its command.
 */
#include "agent/tools/activity.h"

#include <map>

#include "agent/task/journal_records.h"
#include "agent/task/text.h"
#include "base/strings.h"

namespace agent {

Activity LastActivity(const std::vector<Entry>& entries) {
  Activity a;
  std::map<std::string, std::string> commands;  // by call ID, from the intents
  for (const auto& e : entries) {
    if (e.Kind == "intent") {
      intentBody b;
      if (base::json::Decode(e.Body.bytes(), b)) commands[b.call_id] = b.command;
    } else if (e.Kind == "tool") {
      toolBody b;
      // A body that does not decode is skipped, leaving the previous result in place.
      if (!base::json::Decode(e.Body.bytes(), b)) continue;
      auto c = commands.find(b.call_id);
      a.command = c == commands.end() ? "" : cutRunes(c->second, 200);
      a.output = cutRunes(b.result.Output, 200);
      a.exitCode = b.result.ExitCode;
      a.found = true;
    } else if (e.Kind == "model") {
      modelBody b;
      if (!base::json::Decode(e.Body.bytes(), b)) continue;
      auto text = base::TrimSpace(b.message.content);
      if (!text.empty()) a.model = std::string(text);
    }
  }
  // Cut only now, since just the last text is kept.
  a.model = cutRunes(a.model, 200);
  return a;
}

}  // namespace agent
