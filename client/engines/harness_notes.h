// Advice notes for small local models that drive a coding agent: when the tool calls of
// the current turn show a loop, a large failed edit, many edits of one file, or edits
// without a run, one short note is appended to the last tool result before the request
// reaches the engine. Everything is decided from the request body; nothing is kept.
//
//   body = client::harnessNoteWith(body, profile.Notes);
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "client/harness/harness_profile.h"

namespace client {

struct toolCall {
  std::string name;
  std::string args;    // the arguments as the model sent them
  std::string result;  // the tool's answer as plain text; empty until it came
  std::string id;
};

// The body with at most one note appended to its last tool message; byte for byte
// unchanged when `TEMBRA_NO_HARNESS` is set, the limits say off, or no note applies.
std::string harnessNoteWith(const std::string& body, noteLimits limits);

// The note for the conversation, or empty; `limits` already hold their defaults.
std::string harnessAdvice(const nlohmann::ordered_json& messages, const noteLimits& limits);

// The tool calls since the last user message, with their results.
std::vector<toolCall> turnCalls(const nlohmann::ordered_json& messages);

bool isEdit(const std::string& tool);
bool isRun(const std::string& tool);
bool failed(const std::string& result);
std::string editPath(const std::string& args);

}  // namespace client
