// The gateway's hive routes for a task owner's pages (the hive assistant and the agent
// store), with the stand-in playing both the dispatcher and the one host it offers. The
// owner seals its task in the page; the stand-in opens it with the host's key, as a host
// would, and answers progress and result sealed to the owner's reply key, so a page that
// seals or opens wrongly fails here as it would against the real service.
//
//   GET  /v1/agents                   the built-in catalog {"categories","agents"}
//   GET  /v1/agents/{id}              one agent; 404 for an unknown ID
//   GET  /hive/v1/agents/stats        {"agents":{id:{"tasks","done"}},"tasks","hosts"}
//   GET  /hive/v1/agents/showcase     {"showcase":[{"agent","title","text"}]}
//   GET  /hive/v1/hosts?tier=T        {"hosts":[HostPublic]}: the stand-in's host
//   GET  /hive/v1/status              {"hosts","free","queued","running"}
//   GET  /hive/v1/quota               {"tasks_today","limit","credits"}
//   POST /hive/v1/tasks               TaskSubmit: the key sealed to the host is opened
//                                     ("key" purpose) and the bundle with its master; 201
//                                     {"id","state":"queued"}, 400 {"error"} when either
//                                     does not open or the ID is not 24 hex digits
//   GET  /hive/v1/tasks/{id}          {"id","state","agent","created","status","result",
//                                     "expired"}: each read moves the task one step,
//                                     queued -> running (a sealed TaskProgress) -> done
//                                     (a sealed TaskResult with "output/result.md"); a
//                                     blocked or held task stays
//   POST /hive/v1/tasks/{id}/decision {"decision":"rerun"|"skip"} for a blocked task, which
//                                     then runs on; 409 when the task waits for none
//   POST /hive/v1/tasks/{id}/cancel   {"id","state":"cancelled"}
//   GET  /hive/v1/briefings           {"briefings":[...]} as set; unread ones only
//   POST /hive/v1/briefings/{id}/read {"ok":true}; the briefing is read from then on
//   GET  /hive/v1/approvals           {"approvals":[...]} as set, unresolved ones only
//   POST /hive/v1/approvals/{id}/resolve {"ok":true}; the body is kept with the approval
//
// Test controls:
//   POST /standin/hive/inbox  {"briefings":[...],"approvals":[...]} replaces the lists
//   POST /standin/hive/task   {"id","state","hold","reason","recommended","files":[TaskFile]}
//                             sets a task's state ("blocked" with its reason and the
//                             recommended decision), holds it there, adds result files;
//                             without "id", for the next task that comes
//   GET  /standin/hive/tasks  {"tasks":[{"id","agent","tier","reply","name","task","system",
//                             "model","max_steps","files","state","decision"}]}: what the
//                             host opened, and the owner's last decision
//   GET  /standin/hive/inbox  the lists with the read marks and the resolutions
//
// A script (POST /standin/script) for a path answers in place of the route.
#pragma once

#include <memory>

#include "base/http/mux.h"

namespace standin::gateway {

class hiveDesk {
 public:
  hiveDesk();
  void Install(base::http::Mux& mux);

  struct State;

 private:
  std::shared_ptr<State> s_;
};

}  // namespace standin::gateway
