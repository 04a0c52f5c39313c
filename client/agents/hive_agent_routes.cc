// The agent routes of the hive pages: listing, starting, one agent's status and the
// person's decisions, the panel, the task templates and the estimate.
#include <nlohmann/json.hpp>

#include "base/http/mux.h"
#include "client/agents/hive_agent.h"
#include "client/agents/hive_error.h"
#include "client/agents/hive_files.h"
#include "client/agents/hive_route_body.h"
#include "client/agents/hive_routes.h"
#include "client/agents/hive_status.h"
#include "client/api/reply.h"

namespace client {
namespace {

using base::http::Request;
using base::http::ResponseWriter;
using nlohmann::ordered_json;

// The start body: every key may be left out; what the person may not choose from the pages
// (no isolation at all) stays off.
bool readStartBody(ResponseWriter& w, Request& r, HiveStart& out) {
  nlohmann::json body;
  if (!readJSON(w, r, body)) return false;
  // No outcome is looked at key by key; the one verdict is in.ok(w) at the end. When this returns
  // false, out may be partly filled and the callers return without writing, leaving the reply to
  // readJSON or in.ok.
  hiveBody in(body);
  in.text("name", out.Name);
  in.text("task", out.Task);
  in.text("template", out.Template);
  in.text("from_market", out.FromMarket);
  in.text("model_mode", out.ModelMode);
  in.integer("wake_minutes", out.WakeMinutes);
  in.integer("max_steps", out.MaxSteps);
  in.integer("max_tokens", out.MaxTokens);
  in.number("max_credits", out.MaxCredits);
  // Assigned rather than left to the default, so a prefilled HiveStart cannot carry true through.
  out.Unsafe = false;
  return in.ok(w);
}

// The status passed in counts only for a success. A failed result goes to hiveAPIError, which
// picks the status from the error's code.
void answerStatus(ResponseWriter& w, int status, const base::Result<HiveStatus>& st) {
  if (!st) return hiveAPIError(w, st.error());
  writeJSON(w, status, st->ToJSON());
}

}  // namespace

// The handlers hold the Store by reference, so it must outlive the serving of this mux.
void registerHiveAgentRoutes(const HiveRoutes& h, base::http::Mux& mux) {
  Store& store = h.store;
  mux.Handle("GET /api/hive/agents", [&store](ResponseWriter& w, Request& r) {
    auto all = HiveList(r.context(), store);
    if (!all) return hiveAPIError(w, all.error());
    // Made as an array up front so that having no agents answers "agents":[] and not null.
    ordered_json list = ordered_json::array();
    for (const HiveStatus& s : *all) list.push_back(s.ToJSON());
    writeJSON(w, 200, ordered_json{{"agents", std::move(list)}});
  });
  mux.Handle("POST /api/hive/agents", [&store](ResponseWriter& w, Request& r) {
    HiveStart req;
    if (!readStartBody(w, r, req)) return;
    HiveStarted started = HiveStartRun(store, req);
    if (started.err) return hiveAPIError(w, *started.err);
    // 202 because the executor is a process of its own that goes on after this reply. The status
    // is read back through HiveGet and may still show an unfinished run.
    answerStatus(w, 202, HiveGet(r.context(), store, started.agent.ID));
  });
  mux.Handle("GET /api/hive/agents/{id}", [&store](ResponseWriter& w, Request& r) {
    answerStatus(w, 200, HiveGet(r.context(), store, r.PathValue("id")));
  });
  mux.Handle("POST /api/hive/agents/{id}/resolve", [&store](ResponseWriter& w, Request& r) {
    nlohmann::json body;
    if (!readJSON(w, r, body)) return;
    std::string decision;
    hiveBody in(body);
    in.text("decision", decision);
    if (!in.ok(w)) return;
    const std::string id = r.PathValue("id");
    // The decision goes in before the resume, and a refused one returns here, so nothing is
    // started on it.
    if (auto ok = HiveResolve(r.context(), store, id, decision); !ok) return hiveAPIError(w, ok.error());
    HiveResumed resumed = HiveResume(r.context(), store, id);
    if (resumed.err) return hiveAPIError(w, *resumed.err);
    writeJSON(w, 200, resumed.status.ToJSON());
  });
  mux.Handle("POST /api/hive/agents/{id}/resume", [&store](ResponseWriter& w, Request& r) {
    HiveResumed resumed = HiveResume(r.context(), store, r.PathValue("id"));
    if (resumed.err) return hiveAPIError(w, *resumed.err);
    writeJSON(w, 200, resumed.status.ToJSON());
  });
  mux.Handle("POST /api/hive/agents/{id}/stop", [&store](ResponseWriter& w, Request& r) {
    const std::string id = r.PathValue("id");
    if (auto ok = HiveStop(r.context(), store, id); !ok) return hiveAPIError(w, ok.error());
    // Read after HiveStop has returned, by which time this machine's executor has ended, so the
    // reply shows the agent as the stop left it.
    answerStatus(w, 200, HiveGet(r.context(), store, id));
  });
  mux.Handle("GET /api/hive/agents/{id}/panel", [&store](ResponseWriter& w, Request& r) {
    // Only the exact value hosts turns the flag on; expand=1 or expand=Hosts counts as off.
    auto panel = HivePanelFor(r.context(), store, r.PathValue("id"), r.query().Get("expand") == "hosts");
    if (!panel) return hiveAPIError(w, panel.error());
    writeJSON(w, 200, panel->ToJSON());
  });
  mux.Handle("GET /api/hive/templates", [](ResponseWriter& w, Request&) {
    ordered_json names = ordered_json::array();
    // Only the names go out. A start sends one back as "template", and its text is filled in on
    // this side.
    for (const auto& [name, text] : hiveTaskTemplates()) names.push_back(name);  // the map keeps byte order
    writeJSON(w, 200, ordered_json{{"templates", std::move(names)}});
  });
  mux.Handle("GET /api/hive/team-templates", [](ResponseWriter& w, Request&) {
    writeJSON(w, 200, ordered_json{{"templates", hiveTeamTemplates()}});
  });
  mux.Handle("POST /api/hive/estimate", [](ResponseWriter& w, Request& r) {
    HiveStart req;
    // The same reader as for a start, so one body gives both calls the same HiveStart.
    if (!readStartBody(w, r, req)) return;
    auto est = HiveEstimateFor(req);
    if (!est) return hiveAPIError(w, est.error());
    writeJSON(w, 200, est->ToJSON());
  });
  registerHiveVMRoutes(h, mux);
}

}  // namespace client
