/*
 * Reads a chat request, rebuilds the tool calls of the current turn and, when they match a known
 * pattern, adds one line of advice after the newest tool output. harnessNoteWith is the entry: it
 * parses the body, checks its shape, gets the text from harnessAdvice and encodes the changed
 * body. harnessAdvice works on the list from turnCalls and tests its patterns in a fixed order, so
 * the first match decides. A call that ends without a note hands back the string it was given, not
 * a re-encoded copy.
 */
#include "client/engines/harness_notes.h"

#include <algorithm>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/json_loose.h"
#include "client/engines/chat_body.h"

namespace client {
namespace {

using ojson = nlohmann::ordered_json;

constexpr const char* kMark = "[Tembra note] ";

bool contains(const std::string& s, std::initializer_list<const char*> parts) {
  return std::any_of(parts.begin(), parts.end(), [&](const char* p) { return s.find(p) != std::string::npos; });
}

// A missing key and a value that is not a string both give "", so callers can compare the result
// without checking first.
std::string textOf(const ojson& o, const char* key) {
  auto it = o.find(key);
  return it != o.end() && it->is_string() ? it->get<std::string>() : "";
}

// Loop and SameFile need at least 2. A Loop of 1 would match after any single call, since the last
// call always equals itself; 1 becomes 3, while 2 stays.
noteLimits withDefaults(noteLimits l) {
  if (l.Loop < 2) l.Loop = 3;
  if (l.EditBytes <= 0) l.EditBytes = 6000;
  if (l.SameFile < 2) l.SameFile = 5;
  return l;
}

}  // namespace

bool isEdit(const std::string& tool) { return contains(lowerASCII(tool), {"edit", "write", "patch", "replace"}); }

// "run" must be the whole name: as a part it would also match names such as "truncate" or "prune".
bool isRun(const std::string& tool) {
  const std::string t = lowerASCII(tool);
  return t == "bash" || t == "run" || t == "powershell" || contains(t, {"shell", "exec", "command"});
}

bool failed(const std::string& result) {
  return contains(lowerASCII(result), {"error", "failed", "not found", "no match"});
}

std::string editPath(const std::string& args) {
  auto j = base::json::ParseLooseOrdered(args);
  if (!j.is_object()) return "";
  for (const char* k : {"filePath", "file_path", "path", "file"}) {
    auto it = j.find(k);
    if (it != j.end() && it->is_string()) return it->get<std::string>();
  }
  return "";
}

std::vector<toolCall> turnCalls(const ojson& messages) {
  // Ends one past the last user message. Without a user message it stays 0 and the whole list
  // counts; with the user message last there are no calls.
  size_t start = 0;
  for (size_t i = 0; i < messages.size(); ++i) {
    if (textOf(messages[i], "role") == "user") start = i + 1;
  }
  std::vector<toolCall> calls;
  for (size_t i = start; i < messages.size(); ++i) {
    const ojson& m = messages[i];
    const std::string role = textOf(m, "role");
    if (role == "assistant") {
      auto tc = m.find("tool_calls");
      if (tc == m.end() || !tc->is_array()) continue;
      for (const auto& c : *tc) {
        if (!c.is_object()) continue;
        toolCall call;
        // A call without a function object is still kept, with empty name and arguments, so a
        // result can find it by id.
        if (auto f = c.find("function"); f != c.end() && f->is_object()) {
          call.name = textOf(*f, "name");
          call.args = textOf(*f, "arguments");
        }
        call.id = textOf(c, "id");
        calls.push_back(std::move(call));
      }
    } else if (role == "tool") {
      const std::string id = textOf(m, "tool_call_id");
      // Empty ids never match, or a result without an id would go to the first call without one.
      auto it = std::find_if(calls.begin(), calls.end(), [&](const toolCall& c) { return !c.id.empty() && c.id == id; });
      if (it == calls.end()) {
        // With no call yet there is no last element to step back to, so the result is dropped.
        if (calls.empty()) continue;
        it = calls.end() - 1;
      }
      auto content = m.find("content");
      it->result = content == m.end() ? "" : msgText(*content);
    }
  }
  return calls;
}

std::string harnessAdvice(const ojson& messages, const noteLimits& l) {
  const auto calls = turnCalls(messages);
  if (calls.empty()) return "";
  const toolCall& last = calls.back();
  const auto n = int64_t(calls.size());
  if (n >= l.Loop) {
    bool same = true;
    // Compares the Loop - 1 calls before the last with the last one: with 5 calls and a Loop of 3,
    // indexes 2 and 3 against 4.
    for (int64_t i = n - l.Loop; i < n - 1; ++i) {
      if (calls[size_t(i)].name != last.name || calls[size_t(i)].args != last.args) same = false;
    }
    if (same) {
      return "You have made the same " + last.name + " call " + std::to_string(l.Loop) +
             " times in a row and it is not getting you further. "
             "Stop repeating it: read the latest output again and try a different approach.";
    }
  }
  const bool edit = isEdit(last.name);
  if (edit && int64_t(last.args.size()) > l.EditBytes && failed(last.result)) {
    return "That edit was large and it failed. Make smaller edits instead: change one place at a time, "
           "with the old text a few unique lines copied exactly from the file.";
  }
  if (edit) {
    const std::string path = editPath(last.args);
    if (!path.empty()) {
      const auto count = std::count_if(calls.begin(), calls.end(),
                                       [&](const toolCall& c) { return isEdit(c.name) && editPath(c.args) == path; });
      // Equality, not "at least", keeps this note to the one edit that reaches the limit. The
      // edits counted need not follow each other.
      if (count == l.SameFile) {
        return "You have now edited " + path + " " + std::to_string(count) +
               " times. Read the whole file again and check that your approach is right before you change it further.";
      }
    }
  }
  if (!l.NoRunNote && edit && !isRun(last.name)) {
    return "Files have changed since you last ran anything. Before you give your final answer, "
           "run the code or its tests and check the output.";
  }
  return "";
}

std::string harnessNoteWith(const std::string& body, noteLimits limits) {
  // A variable that is set but empty counts as not set.
  if (const char* off = std::getenv("TEMBRA_NO_HARNESS"); (off != nullptr && *off != '\0') || limits.Off) return body;
  ojson b = base::json::ParseLooseOrdered(body);
  if (!b.is_object() || !hasTools(b)) return body;
  auto m = b.find("messages");
  if (m == b.end() || !m->is_array() || m->empty() ||
      !std::all_of(m->begin(), m->end(), [](const ojson& x) { return x.is_object(); })) {
    return body;
  }
  ojson& lastMsg = m->back();
  // A note is only added right after a tool has answered; a list ending in a user or assistant
  // message stays as it is.
  if (textOf(lastMsg, "role") != "tool") return body;
  const std::string note = harnessAdvice(*m, withDefaults(limits));
  if (note.empty()) return body;
  auto content = lastMsg.find("content");
  if (content == lastMsg.end()) return body;
  // Text gets the note after a blank line, a list of parts gets one more text part, and other
  // kinds of content, such as null, leave the body unchanged.
  if (content->is_string()) {
    *content = content->get<std::string>() + "\n\n" + kMark + note;
  } else if (content->is_array()) {
    content->push_back(ojson{{"type", "text"}, {"text", std::string(kMark) + note}});
  } else {
    return body;
  }
  return encodeHarnessBody(b).value_or(body);
}

}  // namespace client
