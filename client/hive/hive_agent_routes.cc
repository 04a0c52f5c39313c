// The agent routes of the hive pages: listing, starting, one agent's status and the
// person's decisions, the panel, the task and team templates and the estimate.
#include <nlohmann/json.hpp>

#include "base/http/mux.h"
#include "base/log.h"
#include "client/agents/hive_agent.h"
#include "client/agents/hive_error.h"
#include "client/api/reply.h"
#include "client/hive/hive_files.h"
#include "client/hive/hive_route_body.h"
#include "client/hive/hive_routes.h"
#include "client/hive/hive_status.h"
#include "client/vm/rootfs_setup.h"

namespace client {
namespace {

using base::http::Request;
using base::http::ResponseWriter;
using nlohmann::ordered_json;

// The start body: every key may be left out; what the person may not choose from the pages
// (no isolation at all) stays off.
bool hiveStartBody(ResponseWriter& w, Request& r, HiveStart& out) {
  nlohmann::json body;
  if (!readJSON(w, r, body)) return false;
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
  out.Unsafe = false;
  return in.ok(w);
}

void answerStatus(ResponseWriter& w, int status, const base::Result<HiveStatus>& st) {
  if (!st) return hiveAPIError(w, st.error());
  writeJSON(w, status, st->ToJSON());
}

void answerResumed(ResponseWriter& w, const HiveResumed& resumed) {
  if (resumed.err) return hiveAPIError(w, *resumed.err);
  writeJSON(w, 200, resumed.status.ToJSON());
}

void hiveList(Store& store, ResponseWriter& w, Request& r) {
  auto all = HiveList(r.context(), store);
  if (!all) return hiveAPIError(w, all.error());
  ordered_json list = ordered_json::array();
  for (const HiveStatus& s : *all) list.push_back(s.ToJSON());
  writeJSON(w, 200, ordered_json{{"agents", std::move(list)}});
}

void hiveStart(Store& store, ResponseWriter& w, Request& r) {
  HiveStart req;
  if (!hiveStartBody(w, r, req)) return;
  HiveStarted started = HiveStartRun(store, req);
  if (started.err) {
    // The first Bot on this computer installs the sandbox's root, as the command line's
    // first run does, and is made once it is there; the answer is the set-up the page
    // follows. Every other check has passed by the time the root is asked for.
    if (auto h = AsHiveError(*started.err); h && h->Code == "no_rootfs") {
      const std::string name = req.Name.empty() ? req.Task : req.Name;
      auto made = [&store, req] {  // the client's store lives as long as the process
        HiveStarted later = HiveStartRun(store, req);
        if (later.err) base::log::Warn("a Bot that waited for the sandbox's root did not start", {{"err", *later.err}});
      };
      writeJSON(w, 202, ordered_json{{"setup", HiveRootfsSetupStart(store.Dir(), name, made).ToJSON()}});
      return;
    }
    return hiveAPIError(w, *started.err);
  }
  answerStatus(w, 202, HiveGet(r.context(), store, started.agent.ID));
}

void hiveGet(Store& store, ResponseWriter& w, Request& r) {
  answerStatus(w, 200, HiveGet(r.context(), store, r.PathValue("id")));
}

void hiveResolve(Store& store, ResponseWriter& w, Request& r) {
  nlohmann::json body;
  if (!readJSON(w, r, body)) return;
  std::string decision;
  hiveBody in(body);
  in.text("decision", decision);
  if (!in.ok(w)) return;
  const std::string id = r.PathValue("id");
  if (auto ok = HiveResolve(r.context(), store, id, decision); !ok) return hiveAPIError(w, ok.error());
  answerResumed(w, HiveResume(r.context(), store, id));
}

void hiveResume(Store& store, ResponseWriter& w, Request& r) {
  answerResumed(w, HiveResume(r.context(), store, r.PathValue("id")));
}

void hiveStop(Store& store, ResponseWriter& w, Request& r) {
  const std::string id = r.PathValue("id");
  if (auto ok = HiveStop(r.context(), store, id); !ok) return hiveAPIError(w, ok.error());
  answerStatus(w, 200, HiveGet(r.context(), store, id));
}

void hivePanel(Store& store, ResponseWriter& w, Request& r) {
  auto panel = HivePanelFor(r.context(), store, r.PathValue("id"), r.query().Get("expand") == "hosts");
  if (!panel) return hiveAPIError(w, panel.error());
  writeJSON(w, 200, panel->ToJSON());
}

void hiveTemplates(Store&, ResponseWriter& w, Request&) {
  ordered_json names = ordered_json::array();
  for (const auto& [name, text] : hiveTaskTemplates()) names.push_back(name);  // the map keeps byte order
  writeJSON(w, 200, ordered_json{{"templates", std::move(names)}});
}

void handleBotTeamTemplates(Store&, ResponseWriter& w, Request&) {
  writeJSON(w, 200, ordered_json{{"templates", hiveTeamTemplates()}});
}

void hiveEstimate(Store&, ResponseWriter& w, Request& r) {
  HiveStart req;
  if (!hiveStartBody(w, r, req)) return;
  auto est = HiveEstimateFor(req);
  if (!est) return hiveAPIError(w, est.error());
  writeJSON(w, 200, est->ToJSON());
}

}  // namespace

void registerHiveAgentRoutes(const HiveRoutes& h, base::http::Mux& mux) {
  Store& s = h.store;
  handleHive(mux, "GET /api/hive/agents", s, hiveList);
  handleHive(mux, "POST /api/hive/agents", s, hiveStart);
  handleHive(mux, "GET /api/hive/agents/{id}", s, hiveGet);
  handleHive(mux, "POST /api/hive/agents/{id}/resolve", s, hiveResolve);
  handleHive(mux, "POST /api/hive/agents/{id}/resume", s, hiveResume);
  handleHive(mux, "POST /api/hive/agents/{id}/stop", s, hiveStop);
  handleHive(mux, "GET /api/hive/agents/{id}/panel", s, hivePanel);
  handleHive(mux, "GET /api/hive/templates", s, hiveTemplates);
  handleHive(mux, "GET /api/hive/team-templates", s, handleBotTeamTemplates);
  handleHive(mux, "POST /api/hive/estimate", s, hiveEstimate);
  registerHiveVMRoutes(h, mux);
}

}  // namespace client
