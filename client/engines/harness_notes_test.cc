/*
 * Checks the notes through harnessNoteWith, as a caller would use it. Small builders make the
 * messages, body wraps them into a request with tools, and noteOf runs that request and cuts out
 * the advice. The first test takes the patterns to their limits and just past them; the second
 * covers where the note lands and what keeps the body unchanged.
 */
#include "client/engines/harness_notes.h"

#include <cstdlib>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace client {
namespace {

using json = nlohmann::ordered_json;

json user(const std::string& text) {
  json o = json::object();
  o["role"] = "user";
  o["content"] = text;
  return o;
}
// Pushes the items one by one so that the result is an array whatever they hold; nlohmann's brace
// initialization turns a list of pairs that start with a string into an object.
json list(std::vector<json> items) {
  json a = json::array();
  for (auto& i : items) a.push_back(std::move(i));
  return a;
}

json call(const std::string& id, const std::string& name, const std::string& args) {
  json f = json::object();
  f["name"] = name;
  f["arguments"] = args;
  json c = json::object();
  c["id"] = id;
  c["function"] = f;
  json m = json::object();
  m["role"] = "assistant";
  m["tool_calls"] = list({c});
  return m;
}
json result(const std::string& id, json content) { return {{"role", "tool"}, {"tool_call_id", id}, {"content", content}}; }

std::string body(const json& messages) { return json{{"tools", json::array({1})}, {"messages", messages}}.dump(); }

// The note appended to the last tool message, or empty.
std::string noteOf(const json& messages, noteLimits l = {}) {
  const std::string in = body(messages);
  const std::string out = harnessNoteWith(in, l);
  if (out == in) return "";
  const json doc = json::parse(out);
  if (!doc.contains("messages") || !doc["messages"].is_array()) return "bad body: " + out;
  const json& content = doc["messages"].back()["content"];
  std::string text = content.is_string() ? content.get<std::string>() : content.back()["text"].get<std::string>();
  const auto at = text.find("[Tembra note] ");
  // 14 is the length of the mark with its closing space. The "?" above makes a changed body
  // without a mark fail the comparison.
  return at == std::string::npos ? "?" : text.substr(at + 14);
}

const char* kRunNote =
    "Files have changed since you last ran anything. Before you give your final answer, run the code or its tests and check the output.";

TEST(HarnessNotes, TheFourKinds) {
  json loop = list({user("go")});
  for (int i = 0; i < 3; ++i) {
    loop.push_back(call("c" + std::to_string(i), "bash", R"({"cmd":"ls"})"));
    loop.push_back(result("c" + std::to_string(i), "out"));
  }
  EXPECT_EQ(noteOf(loop),
            "You have made the same bash call 3 times in a row and it is not getting you further. Stop repeating it: "
            "read the latest output again and try a different approach.");
  // The new user message goes in after index 2, the first result, which leaves two calls in the
  // turn: one fewer than the loop limit of 3.
  json two = json::array();
  for (size_t i = 0; i < loop.size(); ++i) {
    two.push_back(loop[i]);
    if (i == 2) two.push_back(user("again"));
  }
  EXPECT_EQ(noteOf(two), "") << "only calls after the last user message count";

  // Pads the arguments to exactly `bytes`, with 2 held back for the closing quote and brace: for
  // 6001, 20 bytes of prefix, 5979 of filler and 2 at the end.
  auto edit = [](size_t bytes, const std::string& answer) {
    std::string args = R"({"path":"a.cc","x":")";
    args += std::string(bytes - args.size() - 2, 'x') + "\"}";
    return list({user("go"), call("e", "edit_file", args), result("e", answer)});
  };
  const std::string large =
      "That edit was large and it failed. Make smaller edits instead: change one place at a time, with the old text a few "
      "unique lines copied exactly from the file.";
  EXPECT_EQ(noteOf(edit(6001, "ERROR: no such text")), large);
  EXPECT_EQ(noteOf(edit(6000, "ERROR: no such text")), kRunNote) << "not larger than 6000";

  // The number `n` differs in each edit, so the arguments never repeat and the loop note cannot
  // hide the same-file note.
  json same = list({user("go"), call("b", "bash", "{}"), result("b", "ok")});
  for (int i = 1; i <= 6; ++i) {
    same.push_back(call("e" + std::to_string(i), "Edit", R"({"file_path":"/a.cc","n":)" + std::to_string(i) + "}"));
    same.push_back(result("e" + std::to_string(i), list({json{{"type", "text"}, {"text", "ok"}}})));
    if (i == 5) {
      EXPECT_EQ(noteOf(same), "You have now edited /a.cc 5 times. Read the whole file again and check that your approach "
                              "is right before you change it further.");
    }
  }
  EXPECT_EQ(noteOf(same), kRunNote) << "the sixth edit gets no same-file note";
  EXPECT_EQ(noteOf(same, {.NoRunNote = true}), "");
}

TEST(HarnessNotes, WhereTheNoteGoesAndWhenNot) {
  // There is no user message here, so the turn starts at the first message.
  json m = list({call("x", "write", R"({"path":"a"})"), result("other", "written")});
  const std::string out = harnessNoteWith(body(m), {});
  EXPECT_EQ(json::parse(out)["messages"].back()["content"], std::string("written\n\n[Tembra note] ") + kRunNote)
      << "an unmatched id takes the latest call";
  // body writes "tools" first, so finding "messages" right behind the opening brace shows that the
  // request was encoded anew.
  EXPECT_EQ(out.find("\"messages\""), 1u) << "members in order of their names";
  json endsWithAssistant = m;
  endsWithAssistant.push_back({{"role", "assistant"}, {"content", "done"}});
  EXPECT_EQ(noteOf(endsWithAssistant), "");
  const std::string noTools = json{{"messages", m}}.dump();
  EXPECT_EQ(harnessNoteWith(noTools, {}), noTools);
  EXPECT_EQ(noteOf(m, {.Off = true}), "");
  ::setenv("TEMBRA_NO_HARNESS", "1", 1);
  // The variable is read on each call, so setting it works at once. It has to be unset afterwards,
  // or it would silence the notes for later tests in this process.
  EXPECT_EQ(noteOf(m), "");
  ::unsetenv("TEMBRA_NO_HARNESS");
}

}  // namespace
}  // namespace client
