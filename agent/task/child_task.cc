/*
 * Turns the records of helper tasks into JSON and back, each toJSON paired with a ReadJSON that
 * asks for the same keys. Records that hold others call their toJSON, so a grant or a file has its
 * layout in one place. ordered_json keeps keys in the order they are assigned, so moving a line in
 * a toJSON changes the bytes written.
 */
#include "agent/task/child_task.h"

#include <nlohmann/json.hpp>

namespace agent {

using nlohmann::ordered_json;

// Chunks 0 and 2 with a ttl_sec of 60 give {"name":"a","chunks":[0,2],"ttl_sec":60}; no chunks and
// a ttl_sec of 0 give just {"name":"a"}.
ordered_json GrantDelegation::toJSON() const {
  ordered_json o;
  o["name"] = name;
  if (!chunks.empty()) o["chunks"] = chunks;
  if (ttl_sec) o["ttl_sec"] = ttl_sec;
  return o;
}

void GrantDelegation::ReadJSON(const base::json::Reader& r) {
  r.get("name", name);
  r.get("chunks", chunks);
  r.get("ttl_sec", ttl_sec);
}

ordered_json ChildTask::toJSON() const {
  ordered_json o;
  o["call"] = Call;
  o["name"] = Name;
  o["task"] = Task;
  if (!Files.empty()) o["files"] = Files;
  if (!Grants.empty()) {
    ordered_json a = ordered_json::array();
    for (const auto& g : Grants) a.push_back(g.toJSON());
    o["grants"] = std::move(a);
  }
  if (MaxTokens) o["max_tokens"] = MaxTokens;
  o["id"] = ID;
  o["master"] = Master;
  // Reply holds raw bytes, which need not be valid UTF-8 as a JSON string must be, so it goes out
  // encoded and has to come back through getBytes. Master is hex text already.
  o["reply"] = base::json::Bytes(Reply);
  return o;
}

void ChildTask::ReadJSON(const base::json::Reader& r) {
  r.get("call", Call);
  r.get("name", Name);
  r.get("task", Task);
  r.get("files", Files);
  r.get("grants", Grants);
  r.get("max_tokens", MaxTokens);
  r.get("id", ID);
  r.get("master", Master);
  r.getBytes("reply", Reply);
}

ordered_json TaskFile::toJSON() const {
  ordered_json o;
  o["name"] = Name;
  o["data"] = base::json::Bytes(Data);
  return o;
}

void TaskFile::ReadJSON(const base::json::Reader& r) {
  r.get("name", Name);
  r.getBytes("data", Data);
}

ordered_json TaskResult::toJSON() const {
  ordered_json o;
  o["state"] = State;
  if (!Text.empty()) o["text"] = Text;
  if (!Files.empty()) {
    ordered_json a = ordered_json::array();
    for (const auto& f : Files) a.push_back(f.toJSON());
    o["files"] = std::move(a);
  }
  if (!Error.empty()) o["error"] = Error;
  // Steps and tokens are written even when 0, unlike the model seconds below.
  o["steps"] = Steps;
  o["tokens"] = Tokens;
  if (ModelSeconds) o["model_seconds"] = ModelSeconds;
  if (!Notices.empty()) {
    ordered_json a = ordered_json::array();
    for (const auto& n : Notices) a.push_back(n.toJSON());
    o["notices"] = std::move(a);
  }
  if (!Remembered.empty()) o["remembered"] = Remembered;
  return o;
}

void TaskResult::ReadJSON(const base::json::Reader& r) {
  r.get("state", State);
  r.get("text", Text);
  r.get("files", Files);
  r.get("error", Error);
  r.get("steps", Steps);
  r.get("tokens", Tokens);
  r.get("model_seconds", ModelSeconds);
  r.get("notices", Notices);
  r.get("remembered", Remembered);
}

}  // namespace agent
