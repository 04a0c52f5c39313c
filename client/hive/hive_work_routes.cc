// The routes of an agent's work beside its own run: the person's messages and takeover
// command, moving it between the person's computers, and its workspace files.
#include <algorithm>

#include <nlohmann/json.hpp>

#include "base/http/mux.h"
#include "client/agents/hive_error.h"
#include "client/api/reply.h"
#include "client/hive/hive_files.h"
#include "client/hive/hive_messages.h"
#include "client/hive/hive_route_body.h"
#include "client/hive/hive_routes.h"
#include "client/hive/hive_sync.h"
#include "client/hive/hive_takeover.h"
#include "client/hive/lan_discovery.h"

namespace client {
namespace {

using base::http::Request;
using base::http::ResponseWriter;
using nlohmann::ordered_json;

// An upload may hold one byte past the import's limit, so the import can tell a file of
// exactly 32 MiB from a larger one; the rest is never read.
constexpr int64_t kUploadRead = kHiveFileLimit + 1;
// A file written from the agent's page.
constexpr int64_t kPutLimit = int64_t(4) << 20;

// The request body as the import reads it, cut after `limit` bytes.
class cutBody : public base::http::BodyReader {
 public:
  // Keeps a reference to the request, so this reader must not outlive the handler's call.
  cutBody(Request& r, int64_t limit) : r_(r), left_(limit) {}
  // Once the budget is spent it returns 0, which the import sees as the ordinary end of the body
  // and not as an error. With a limit of 10 and reads of 8, the calls ask the request for 8, then
  // for 2, then for nothing. A failed read leaves the budget as it was.
  base::Result<size_t> Read(char* buf, size_t n) override {
    if (left_ <= 0) return size_t(0);
    auto got = r_.Read(buf, size_t(std::min<int64_t>(int64_t(n), left_)));
    if (got) left_ -= int64_t(*got);
    return got;
  }

 private:
  Request& r_;
  int64_t left_;
};

// Reads at most `limit` bytes of the body.
base::Result<std::string> readAtMost(Request& r, int64_t limit) {
  // A body of exactly `limit` bytes and a longer one give the same result here. A caller that must
  // tell them apart passes one byte more than it accepts, as hiveFilePut does.
  std::string out;
  char buf[64 << 10];
  while (int64_t(out.size()) < limit) {
    // The last read shrinks to what is still wanted, so `out` never grows past `limit`.
    auto n = r.Read(buf, size_t(std::min<int64_t>(sizeof buf, limit - int64_t(out.size()))));
    // A failure part way drops what was gathered, so a broken upload is not taken for a short
    // file.
    if (!n) return n.error();
    if (*n == 0) break;
    out.append(buf, *n);
  }
  return out;
}

// The shared shape of the sync and bring-here routes, which differ only in `op`. It is called
// before this function returns, so the callers' lambdas can capture the store and the request by
// reference.
void syncRoute(ResponseWriter& w, Request& r,
               const std::function<base::Result<BotSyncReport>(const std::string&, const std::string&)>& op) {
  nlohmann::json body;
  if (!readJSON(w, r, body)) return;
  HiveSyncTarget target;
  hiveBody in(body);
  in.text("folder", target.Folder);
  in.text("peer_url", target.PeerURL);
  // A false result means the refusal is already written, so the handler must return without
  // writing a second answer.
  if (!in.ok(w)) return;
  auto report = op(target.Folder, target.PeerURL);
  if (!report) return hiveAPIError(w, report.error());
  writeJSON(w, 200, report->ToJSON());
}

// One text member of a JSON body, or false with 400 answered.
bool textBody(ResponseWriter& w, Request& r, const char* key, std::string& out) {
  // Callers just return on false, since the answer has gone out by then. `out` is to be used only
  // after true.
  nlohmann::json body;
  if (!readJSON(w, r, body)) return false;
  hiveBody in(body);
  in.text(key, out);
  return in.ok(w);
}

void hiveMessagesGet(Store& store, ResponseWriter& w, Request& r) {
  auto all = HiveMessages(store, r.PathValue("id"));
  if (!all) return hiveAPIError(w, all.error());
  // Made an array from the start, because a default JSON value would print as null. An agent
  // without messages answers {"messages":[]}.
  ordered_json list = ordered_json::array();
  for (const HiveBotMessage& m : *all) list.push_back(m.ToJSON());
  writeJSON(w, 200, ordered_json{{"messages", std::move(list)}});
}

void hiveMessagesPost(Store& store, ResponseWriter& w, Request& r) {
  std::string text;
  if (!textBody(w, r, "text", text)) return;
  auto m = HiveSendMessage(store, r.PathValue("id"), text);
  if (!m) return hiveAPIError(w, m.error());
  writeJSON(w, 201, m->ToJSON());
}

void hiveTakeoverExec(Store& store, ResponseWriter& w, Request& r) {
  std::string command;
  if (!textBody(w, r, "command", command)) return;
  // Runs within the request: the answer waits for the command's result, and the request's context
  // goes along with the call.
  auto res = HiveTakeoverExec(r.context(), store, r.PathValue("id"), command);
  if (!res) return hiveAPIError(w, res.error());
  writeJSON(w, 200, res->ToJSON());
}

// The peers seen lately; none without a discovery (signed out at the start, or Tor on).
void hiveSyncPeersGet(LANDiscovery* lan, ResponseWriter& w) {
  ordered_json list = ordered_json::array();
  if (lan) {
    // The time comes from the discovery's own clock, the one Run stamps arriving beacons with, so
    // ages are measured on a single clock. Asking for the peers also drops the expired ones.
    for (const LANPeer& p : lan->Peers(lan->clock->Now())) list.push_back(p.ToJSON());
  }
  writeJSON(w, 200, ordered_json{{"peers", std::move(list)}});
}

void hiveSyncGet(Store& store, ResponseWriter& w, Request& r) {
  auto report = HiveSyncStatus(store, r.PathValue("id"));
  if (!report) return hiveAPIError(w, report.error());
  writeJSON(w, 200, report->ToJSON());
}

void hiveSyncPost(Store& store, ResponseWriter& w, Request& r) {
  syncRoute(w, r, [&](const std::string& folder, const std::string& peer) {
    return HiveSyncBot(r.context(), store, r.PathValue("id"), folder, peer);
  });
}

void hiveBringHerePost(Store& store, ResponseWriter& w, Request& r) {
  // Takes the same body as hiveSyncPost, but hands the folder and peer to HiveBringBotHere.
  syncRoute(w, r, [&](const std::string& folder, const std::string& peer) {
    return HiveBringBotHere(r.context(), store, r.PathValue("id"), folder, peer);
  });
}

void hiveFiles(Store& store, ResponseWriter& w, Request& r) {
  auto files = HiveFiles(r.context(), store, r.PathValue("id"));
  if (!files) return hiveAPIError(w, files.error());
  ordered_json list = ordered_json::array();
  for (const HiveFile& f : *files) list.push_back(f.ToJSON());
  writeJSON(w, 200, ordered_json{{"files", std::move(list)}});
}

void hiveFileAdd(Store& store, ResponseWriter& w, Request& r) {
  // The body is the raw file, which is why its name travels in the query. The import gets the true
  // limit while this reader lets one byte more through.
  cutBody body(r, kUploadRead);
  auto ok = HiveImport(r.context(), store, r.PathValue("id"), r.query().Get("name"), body, kHiveFileLimit);
  if (!ok) return hiveAPIError(w, ok.error());
  writeJSON(w, 201, ordered_json{{"ok", true}});
}

void hiveFileGet(Store& store, ResponseWriter& w, Request& r) {
  auto bytes = HiveReadFile(r.context(), store, r.PathValue("id"), r.PathValue("path"));
  if (!bytes) return hiveAPIError(w, bytes.error());
  // Generic bytes sent as an attachment make a browser save the file rather than show it, so an
  // HTML file from the workspace does not run as a page of this server. The headers have to be set
  // before WriteHeader sends them.
  w.header().Set("Content-Type", "application/octet-stream");
  w.header().Set("Content-Disposition", "attachment");
  w.header().Set("Content-Length", std::to_string(bytes->size()));
  w.WriteHeader(200);
  (void)w.Write(*bytes);
}

void hiveFilePut(Store& store, ResponseWriter& w, Request& r) {
  // The size is settled before the ID or the path is looked at.
  auto data = readAtMost(r, kPutLimit + 1);
  if (!data) return hiveAPIError(w, data.error());
  // The limit is 4194304 bytes. A body of that size passes; a longer one was cut at 4194305 by the
  // read above and is refused here, before anything is written to the workspace.
  if (int64_t(data->size()) > kPutLimit) {
    return writeJSON(w, 413,
                     ordered_json{{"error",
                                   {{"code", "too_large"},
                                    {"message", "文件超过 4 MB 限制。"},
                                    {"message_en", "File exceeds 4 MiB limit."}}}});
  }
  auto ok = HiveWriteWorkspaceFile(r.context(), store, r.PathValue("id"), r.PathValue("path"), *data);
  if (!ok) return hiveAPIError(w, ok.error());
  writeJSON(w, 200, ordered_json{{"ok", true}});
}

}  // namespace

void registerHiveWorkRoutes(const HiveRoutes& h, base::http::Mux& mux) {
  Store& s = h.store;
  handleHive(mux, "GET /api/hive/agents/{id}/messages", s, hiveMessagesGet);
  handleHive(mux, "POST /api/hive/agents/{id}/messages", s, hiveMessagesPost);
  handleHive(mux, "POST /api/hive/agents/{id}/exec", s, hiveTakeoverExec);
  // `peers` is called on each request, not once at registration, so the route follows whatever
  // discovery it returns at that moment. The temporary shared pointer lives until the call ends,
  // which keeps the raw pointer valid inside hiveSyncPeersGet.
  mux.Handle("GET /api/hive/sync/peers",
             [peers = h.peers](ResponseWriter& w, Request&) { hiveSyncPeersGet(peers().get(), w); });
  handleHive(mux, "GET /api/hive/agents/{id}/sync", s, hiveSyncGet);
  handleHive(mux, "POST /api/hive/agents/{id}/sync", s, hiveSyncPost);
  handleHive(mux, "POST /api/hive/agents/{id}/bring-here", s, hiveBringHerePost);
  handleHive(mux, "GET /api/hive/agents/{id}/files", s, hiveFiles);
  handleHive(mux, "POST /api/hive/agents/{id}/files", s, hiveFileAdd);
  handleHive(mux, "GET /api/hive/agents/{id}/files/{path...}", s, hiveFileGet);
  handleHive(mux, "PUT /api/hive/agents/{id}/files/{path...}", s, hiveFilePut);
}

}  // namespace client
