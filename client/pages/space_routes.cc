// The spaces' and projects' routes: records, pages and state documents in the data folder,
// the bot sync that fills a space's list from an agent's briefings, and the work import.
#include <algorithm>
#include <filesystem>
#include <optional>
#include <set>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "base/http/url.h"
#include "base/json.h"
#include "base/json_loose.h"
#include "base/strings.h"
#include "client/pages/routes.h"
#include "client/settings/brand.h"
#include "client/settings/write_file.h"
#include "client/spaces/spaces.h"

namespace client {
namespace spaceroutes {
namespace {

using base::http::Request;
using base::http::ResponseWriter;
using nlohmann::json;
using nlohmann::ordered_json;
namespace fs = std::filesystem;

// Keeps spaces and projects as files under the store's folder and serves them over HTTP. A space
// is a folder holding space.json, app.html and, once something was saved, state.json; a project is
// one JSON file. Handlers given an id in the route resolve it to a path first, since spaceDir and
// projectPath refuse a bad one, and then read, change and rewrite whole files. A space's state
// arrives by PUT or through the bot sync, which merges briefings into its item list under the same
// size limit. No record is cached between requests, so the files are the shared state.
constexpr int64_t kSpaceBodyLimit = 520 * 1024;
constexpr int64_t kBriefingsLimit = 512 * 1024;

// Answers {"error": text}. It returns void so that a handler can refuse and leave in one
// statement, as in "return fail(...)".
void fail(ResponseWriter& w, int status, std::string_view text) { writeJSON(w, status, ordered_json{{"error", text}}); }

std::string trim(std::string_view s) { return std::string(base::TrimSpace(s)); }

// The body of a create or update: one JSON object from at most 520 KiB, refused the way
// the usual body reader refuses one.
bool readLargeObject(ResponseWriter& w, Request& r, json& out) {
  // The limit leaves 8 KiB of room around a 512 KB page for the other members and the JSON itself.
  // Quotes and line breaks in the page are escaped and take two bytes each, so they draw on that
  // room as well.
  auto body = readBodyOrFail(w, r, kSpaceBodyLimit);
  if (!body) return false;
  out = base::json::ParseLooseFirst(*body);
  if (out.is_discarded() || !out.is_object()) {
    writeErr(w, 400, kUnreadableRequest);
    return false;
  }
  return true;
}

// Two spaces a level, for the files and for measuring them: statePut sizes a state with the same
// layout syncBot later writes, so the two must not drift apart.
std::string indented(const ordered_json& v) { return base::json::Indented(v, "  "); }

// The record, page and state writes of these routes all come through here, so a file is replaced
// as a whole and only its owner can read or write it (0600).
base::Result<void> writeFile(const std::string& path, std::string_view data) { return writeFileAtomic(path, data, 0600); }

// The record of a space folder: nothing when the file cannot be read; what could be read
// of it otherwise.
std::optional<Space> readSpace(const std::string& dir, bool* parsed = nullptr) {
  auto text = base::fs::ReadFile(dir + "/space.json");
  if (!text) return std::nullopt;
  json j = base::json::ParseLoose(*text);
  // A file that is readable but not a JSON object still yields a Space, built from whatever From
  // finds in it. Callers that must not act on such a record pass `parsed` and check it, as
  // spacesList and syncBot do.
  if (parsed) *parsed = !j.is_discarded() && j.is_object();
  return Space::From(j);
}

// A missing or malformed time becomes the default Time instead of an error, so one bad record
// cannot break a sort; two such records tie and are ordered by id.
base::Time stamp(const std::string& t) { return base::ParseRFC3339(t).value_or(base::Time()); }

// Removes `path` and what is inside; a path already gone is no failure.
base::Result<void> removeTree(const std::string& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
  // The error_code overload reports a failure instead of throwing, and the handler turns it into a
  // 500.
  if (ec && ec != std::errc::no_such_file_or_directory) return base::Error(ec.message());
  return base::Ok();
}

// Drops the fraction of a second: 12:00:00.7 is written as 12:00:00.
std::string wholeSeconds(base::Time t) { return t.Truncate(base::kSecond).RFC3339(); }

void spacesList(Server& s, ResponseWriter& w) {
  std::vector<Space> out;
  std::error_code ec;
  const base::Time now = s.Now();
  // With no spaces folder yet, the iterator sets ec and the loop never runs, so a fresh data
  // folder answers an empty list. An error while advancing ends the loop with what was read so
  // far.
  for (fs::directory_iterator it(s.store.Dir() + "/spaces", ec), end; !ec && it != end; it.increment(ec)) {
    // A separate code, because an error stored in ec would end the whole loop; here it only skips
    // this entry.
    std::error_code dirEc;
    if (!it->is_directory(dirEc)) continue;
    bool parsed = false;
    auto sp = readSpace(it->path().string(), &parsed);
    if (!sp || !parsed || sp->ID.empty()) continue;
    // The stored flag dates from the day the record was last written, so it is worked out again
    // for today on every read.
    sp->ActiveToday = spaceActiveOn(sp->Schedule, now);
    out.push_back(std::move(*sp));
  }
  // Pinned spaces first, then the latest change, then the id, which makes the order the same on
  // every call. Times are compared parsed, not as text: "00:00:00.5Z" is later than "00:00:00Z",
  // yet sorts before it as a string because '.' precedes 'Z'.
  std::sort(out.begin(), out.end(), [](const Space& a, const Space& b) {
    if (a.Pinned != b.Pinned) return a.Pinned;
    base::Time ta = stamp(a.UpdatedAt), tb = stamp(b.UpdatedAt);
    if (ta != tb) return ta > tb;
    return a.ID < b.ID;
  });
  ordered_json list = ordered_json::array();
  for (const auto& sp : out) list.push_back(sp.ToJSON());
  writeJSON(w, 200, ordered_json{{"spaces", list}});
}

void spaceCreate(Server& s, ResponseWriter& w, Request& r) {
  json body;
  if (!readLargeObject(w, r, body)) return;
  std::string name, icon, prompt, tmpl, schedule, linked, html;
  bool pinned = false;
  int64_t refresh = 0;
  // A member of the wrong type refuses the whole request here, before an id is made or a folder
  // created.
  if (!textMember(body, "name", name) || !textMember(body, "icon", icon) || !textMember(body, "prompt", prompt) ||
      !textMember(body, "template", tmpl) || !textMember(body, "schedule", schedule) ||
      !textMember(body, "linked_bot_id", linked) || !textMember(body, "html", html) ||
      !boolMember(body, "pinned", pinned) || !intMember(body, "refresh_minutes", refresh)) {
    writeErr(w, 400, kUnreadableRequest);
    return;
  }
  Space sp;
  sp.Name = trim(name).empty() ? "我的空间" : trim(name);
  // The match is exact: "Weekday" is not "weekday" and gives "always".
  sp.Schedule = schedule == "weekday" || schedule == "weekend" ? schedule : "always";
  sp.Icon = icon.empty() ? "✦" : icon;
  sp.ID = newRecordID("spc-");
  auto dir = spaceDir(s.store.Dir(), sp.ID);
  if (!dir) return fail(w, 500, dir.error().message());
  // Trimming only decides whether a page was given. A blank one is replaced by the template's
  // default page, while "  x" is stored with its spaces.
  std::string page = trim(html).empty() ? defaultSpaceHTML(tmpl, sp.Name) : html;
  // Measured after the choice, so a default page is held to the limit too, and before MkdirAll, so
  // a refused page leaves no folder behind.
  if (page.size() > kSpacePageLimit) return fail(w, 413, "空间页面超过了 512 KB 的上限");
  // One reading of the clock serves the schedule and both times, so created_at equals updated_at
  // on a new space.
  const base::Time now = s.Now();
  sp.Prompt = trim(prompt);
  sp.Template = tmpl;
  sp.Pinned = pinned;
  sp.RefreshMinutes = refresh;
  sp.LinkedBotID = linked;
  sp.ActiveToday = spaceActiveOn(sp.Schedule, now);
  sp.CreatedAt = sp.UpdatedAt = now.RFC3339();
  if (auto ok = base::fs::MkdirAll(*dir, 0700); !ok) return fail(w, 500, ok.error().message());
  if (auto ok = writeFile(*dir + "/space.json", indented(sp.ToJSON())); !ok) return fail(w, 500, ok.error().message());
  if (auto ok = writeFile(*dir + "/app.html", page); !ok) return fail(w, 500, ok.error().message());
  writeJSON(w, 200, ordered_json{{"space", sp.ToJSON()}, {"html", page}});
}

void spaceGet(Server& s, ResponseWriter& w, Request& r) {
  auto dir = spaceDir(s.store.Dir(), r.PathValue("id"));
  if (!dir) return fail(w, 400, dir.error().message());
  auto sp = readSpace(*dir);
  if (!sp) return fail(w, 404, "没有这个空间（可能已经删掉了）");
  sp->ActiveToday = spaceActiveOn(sp->Schedule, s.Now());
  // A space whose page file is missing or unreadable still opens, with an empty page.
  std::string page = base::fs::ReadFile(*dir + "/app.html").value_or("");
  writeJSON(w, 200, ordered_json{{"space", sp->ToJSON()}, {"html", page}});
}

void spaceUpdate(Server& s, ResponseWriter& w, Request& r) {
  auto dir = spaceDir(s.store.Dir(), r.PathValue("id"));
  if (!dir) return fail(w, 400, dir.error().message());
  auto sp = readSpace(*dir);
  if (!sp) return fail(w, 404, "没有这个空间（可能已经删掉了）");
  json body;
  if (!readLargeObject(w, r, body)) return;
  std::string name, schedule, linked, html;
  // The starting values stand for "not given": pinned keeps its stored value, and -1 is a refresh
  // time that the check below ignores.
  bool pinned = sp->Pinned;
  int64_t refresh = -1;
  // Presence is tested apart from the text because "" is a real value for these two: it clears the
  // linked agent or empties the page. An absent or null member leaves the stored one alone.
  const bool hasLinked = body.contains("linked_bot_id") && !body["linked_bot_id"].is_null();
  const bool hasHTML = body.contains("html") && !body["html"].is_null();
  if (!textMember(body, "name", name) || !textMember(body, "schedule", schedule) ||
      !textMember(body, "linked_bot_id", linked) || !textMember(body, "html", html) ||
      !boolMember(body, "pinned", pinned) || !intMember(body, "refresh_minutes", refresh)) {
    writeErr(w, 400, kUnreadableRequest);
    return;
  }
  if (!trim(name).empty()) sp->Name = trim(name);
  sp->Pinned = pinned;
  // Unlike in spaceCreate, an unknown schedule changes nothing: "monthly" sent to a "weekday"
  // space leaves it "weekday".
  if (schedule == "always" || schedule == "weekday" || schedule == "weekend") sp->Schedule = schedule;
  // Zero is a value that can be set; a negative number keeps the old one.
  if (refresh >= 0) sp->RefreshMinutes = refresh;
  if (hasLinked) sp->LinkedBotID = trim(linked);
  if (hasHTML) {
    if (html.size() > kSpacePageLimit) return fail(w, 413, "空间页面超过了 512 KB 的上限");
    // The page goes before the record, so when it cannot be written the name, schedule and other
    // members on disk stay as they were.
    if (auto ok = writeFile(*dir + "/app.html", html); !ok) return fail(w, 500, ok.error().message());
  }
  const base::Time now = s.Now();
  sp->UpdatedAt = now.RFC3339();
  sp->ActiveToday = spaceActiveOn(sp->Schedule, now);
  if (auto ok = writeFile(*dir + "/space.json", indented(sp->ToJSON())); !ok) return fail(w, 500, ok.error().message());
  writeJSON(w, 200, ordered_json{{"space", sp->ToJSON()}});
}

void spaceDelete(Server& s, ResponseWriter& w, Request& r) {
  auto dir = spaceDir(s.store.Dir(), r.PathValue("id"));
  if (!dir) return fail(w, 400, dir.error().message());
  // The removal is recursive, so it may only be given a path that spaceDir has accepted. Deleting
  // a space that is not there answers ok as well.
  if (auto ok = removeTree(*dir); !ok) return fail(w, 500, ok.error().message());
  writeJSON(w, 200, ordered_json{{"ok", true}});
}

void stateGet(Server& s, ResponseWriter& w, Request& r) {
  auto dir = spaceDir(s.store.Dir(), r.PathValue("id"));
  if (!dir) return fail(w, 400, dir.error().message());
  const std::string path = *dir + "/state.json";
  std::string doc = R"({"state":{}})";
  std::error_code ec;
  // When the check itself fails, the read is tried all the same; otherwise an unreachable state
  // would look like an empty one, and the page could save over it.
  if (fs::exists(path, ec) || ec) {
    auto text = base::fs::ReadFile(path);
    if (!text) return fail(w, 404, "这个空间还没有保存过状态");
    // The stored bytes are sent without parsing, which is why a state that syncBot refuses to read
    // can still be fetched.
    doc = std::move(*text);
  }
  w.header().Set("Content-Type", "application/json");
  w.WriteHeader(200);
  (void)w.Write(doc);
}

void statePut(Server& s, ResponseWriter& w, Request& r) {
  auto dir = spaceDir(s.store.Dir(), r.PathValue("id"));
  if (!dir) return fail(w, 400, dir.error().message());
  // Without a record there is no space, even if its folder exists; a state is not saved into a
  // bare folder.
  if (!base::fs::Exists(*dir + "/space.json")) return fail(w, 404, "没有这个空间（可能已经删掉了）");
  // This bounds the bytes as sent. The indented size is checked separately below, since either one
  // can exceed the limit while the other fits.
  auto body = r.ReadBody(int64_t(kSpaceStateLimit));
  if (!body) return fail(w, 413, "空间状态超过了 256 KB 的上限");
  ordered_json j = base::json::ParseLooseOrdered(*body);
  if (j.is_discarded() || !j.is_object()) return fail(w, 400, "空间状态要是一个 JSON 对象");
  // The bot sync writes the state back indented, and nesting costs indentation on every
  // line: a state that fits only compact would be stored and then refused by every sync.
  if (indented(j).size() > kSpaceStateLimit) return fail(w, 413, "空间状态超过了 256 KB 的上限");
  // The body is stored as it came, spacing included; the parsed copy served only the checks.
  if (auto ok = writeFile(*dir + "/state.json", *body); !ok) return fail(w, 500, ok.error().message());
  writeJSON(w, 200, ordered_json{{"ok", true}});
}

// The agent's briefings from the gateway; nothing on any failure. The key goes only to
// an https gateway or one on this computer.
json fetchBriefings(Server& s, Request& r, const std::string& key) {
  // Trailing slashes are dropped so that exactly one stands between the gateway's address and the
  // path.
  std::string gw = s.store.Get().Gateway;
  while (!gw.empty() && gw.back() == '/') gw.pop_back();
  if (gw.empty() || !checkGatewayAddress(gw)) return json::array();
  // The sync's caller waits for this answer, so a silent gateway holds it up for about 8 seconds
  // at most.
  base::http::Client client({.timeout = base::kSecond * 8});
  base::http::ClientRequest req;
  req.url = gw + "/hive/v1/briefings";
  req.header.Set("Authorization", "Bearer " + key);
  auto resp = client.Do(r.context(), req);
  if (!resp || resp->status() != 200) return json::array();
  std::string text;
  if (!resp->ReadUpTo(text, kBriefingsLimit)) return json::array();
  json doc = base::json::ParseLoose(text);
  if (!doc.is_object()) return json::array();
  // An empty "briefings" list falls through to "items": {"briefings": [], "items": [x]} gives [x].
  if (auto it = doc.find("briefings"); it != doc.end() && it->is_array() && !it->empty()) return *it;
  if (auto it = doc.find("items"); it != doc.end() && it->is_array()) return *it;
  return json::array();
}

// A member that is not a string counts as empty, so a briefing whose id is the number 7 is handled
// as one without an id.
std::string textOf(const json& o, const char* key) {
  auto it = o.find(key);
  return it != o.end() && it->is_string() ? it->get<std::string>() : "";
}

void syncBot(Server& s, ResponseWriter& w, Request& r) {
  auto dir = spaceDir(s.store.Dir(), r.PathValue("id"));
  if (!dir) return fail(w, 400, dir.error().message());
  bool parsed = false;
  auto sp = readSpace(*dir, &parsed);
  if (!sp) return fail(w, 404, "没有这个空间（可能已经删掉了）");
  if (!parsed) return fail(w, 500, "空间的记录文件 space.json 坏了");

  // A missing, oversized or unreadable body counts as an empty object, so a bare POST is enough to
  // sync from the gateway.
  json body = json::object();
  if (auto text = r.ReadBody(int64_t(kSpaceStateLimit))) {
    json j = base::json::ParseLoose(*text);
    if (j.is_object()) body = std::move(j);
  }
  std::string filter = trim(textOf(body, "bot_id"));
  // The body's agent wins over the linked one. If neither is set the filter stays empty, and
  // briefings of every agent are taken.
  if (filter.empty()) filter = trim(sp->LinkedBotID);
  json briefings = body.contains("briefings") && body["briefings"].is_array() ? body["briefings"] : json::array();
  // The gateway is asked only when the body brought no briefings and a key is stored. When that
  // fails too, the sync goes on with an empty list and still records its time.
  if (briefings.empty()) {
    if (std::string key = s.store.Key(); !key.empty()) briefings = fetchBriefings(s, r, key);
  }

  const std::string path = *dir + "/state.json";
  // The ordered type keeps the members in the order the page saved them when the file is written
  // back.
  ordered_json doc = ordered_json::object();
  std::error_code ec;
  if (fs::exists(path, ec) || ec) {
    auto text = base::fs::ReadFile(path);
    if (!text) return fail(w, 500, text.error().message());
    // A state stored before its writes were bounded may nest past what any reader takes; it
    // is refused, not replaced, so the page can still fetch what is in it.
    if (!base::json::NestedWithin(*text, base::json::kLooseDepth)) {
      return fail(w, 500, fmt::format("空间的状态文件 state.json 坏了：嵌套超过了 {} 层", base::json::kLooseDepth));
    }
    ordered_json j = base::json::ParseLooseOrdered(*text);
    if (j.is_object()) doc = std::move(j);
  }
  // Only "items" and "last_bot_sync" are replaced further down; other members of the state, and
  // those beside it, are carried over. A document or member of the wrong shape starts out empty.
  ordered_json state = doc.contains("state") && doc["state"].is_object() ? doc["state"] : ordered_json::object();
  ordered_json items = state.contains("items") && state["items"].is_array() ? state["items"] : ordered_json::array();
  // Ids already in the list, from earlier syncs, so that a briefing is not added twice.
  std::set<std::string> known;
  for (const auto& it : items) {
    if (it.is_object() && it.contains("bot_briefing_id") && it["bot_briefing_id"].is_string() &&
        !it["bot_briefing_id"].get<std::string>().empty()) {
      known.insert(it["bot_briefing_id"].get<std::string>());
    }
  }
  const std::string at = wholeSeconds(s.Now());
  ordered_json added = ordered_json::array();
  for (const auto& b : briefings) {
    if (!b.is_object()) continue;
    const std::string id = textOf(b, "id"), bot = textOf(b, "bot_id");
    // With the filter "bot-1", a briefing of "bot-1" and one that names no agent pass, and one of
    // "bot-2" does not. "any" lets all of them pass.
    if (!(filter.empty() || filter == "any" || bot.empty() || bot == filter)) continue;
    if (!id.empty() && known.contains(id)) continue;
    const std::string title = trim(textOf(b, "title")), summary = trim(textOf(b, "summary"));
    // The dash appears only between two texts; with one of them empty, the sum is simply the
    // other.
    std::string text = !title.empty() && !summary.empty() ? title + " — " + summary : title + summary;
    if (text.empty()) continue;
    // Each new item goes to the front, so briefings a, b end up as b, a, ahead of the items from
    // before.
    added.insert(added.begin(), ordered_json{{"text", "[Bot] " + text}, {"done", false}, {"bot_briefing_id", id},
                                             {"bot_id", bot}, {"synced_at", at}});
    // Also catches an id repeated within this batch, where the first one wins. Briefings without
    // an id cannot be recognised and are added on every sync.
    if (!id.empty()) known.insert(id);
  }
  for (auto& it : items) added.push_back(std::move(it));
  // Moving the elements out leaves `items` at its old length, so the difference is the number of
  // new entries: 3 added to 2 old ones gives 5 - 2 = 3.
  const int64_t count = int64_t(added.size()) - int64_t(items.size());
  state["items"] = std::move(added);
  state["last_bot_sync"] = at;
  doc["state"] = state;
  std::string text = indented(doc);
  // Checked before the write, so a sync that would outgrow the limit leaves the stored state
  // untouched.
  if (text.size() > kSpaceStateLimit) return fail(w, 413, "同步来的空间状态超过了 256 KB 的上限");
  if (auto ok = writeFile(path, text); !ok) return fail(w, 500, ok.error().message());
  writeJSON(w, 200, ordered_json{{"ok", true}, {"synced", count}, {"state", state}});
}

void importWork(Server& s, ResponseWriter& w, Request& r) {
  auto raw = r.ReadBody(kSpaceBodyLimit);
  // A body that could not be read becomes a discarded value, which fails the object check below
  // and gets the same 400 as malformed JSON.
  json body = raw ? base::json::ParseLoose(*raw) : json(json::value_t::discarded);
  std::string workID, name, html;
  if (!body.is_object() || !textMember(body, "work_id", workID) || !textMember(body, "name", name) ||
      !textMember(body, "html", html)) {
    return fail(w, 400, kUnreadableRequest);
  }
  const std::string work = trim(workID);
  if (work.empty()) return fail(w, 400, "缺少作品编号（work_id）");
  // The id is checked before anything is fetched or written.
  std::string id = "spc-" + work;
  // Maps a work's name to the space id alphabet: "My_Work.v2" becomes "spc-my-work-v2". Other
  // characters, such as "/", stay and are left for spaceDir to refuse.
  for (char& c : id) {
    if (c == '_' || c == '.') c = '-';
    else if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  }
  // The prefix takes 4 of the 40 characters, so the first 36 of the work's id count.
  if (id.size() > 40) id.resize(40);
  // The result is kept rather than checked at once; both ways to a page test it, the fetching one
  // before it goes to the network.
  auto dir = spaceDir(s.store.Dir(), id);
  std::string page = trim(html);
  if (page.empty()) {
    std::string gw = s.store.Get().Gateway;
    while (!gw.empty() && gw.back() == '/') gw.pop_back();
    if (gw.empty()) gw = kDefaultGateway;
    // The address uses the work's id as given, not the lowered and cut space id. This request
    // carries no key.
    const std::string url = gw + "/works/" + base::http::PathEscape(work) + ".html";
    if (auto u = base::http::ParseURL(url); !u) return fail(w, 400, u.error().message());
    if (!dir) return fail(w, 400, dir.error().message());
    base::http::Client client({.timeout = base::kSecond * 10});
    base::http::ClientRequest req;
    req.url = url;
    auto resp = client.Do(r.context(), req);
    if (!resp || resp->status() != 200) return fail(w, 502, "没能取回这个作品的页面");
    std::string fetched;
    // Reading one byte past the limit tells a page of exactly the limit, which is accepted, from a
    // longer one.
    if (!resp->ReadUpTo(fetched, kSpacePageLimit + 1)) return fail(w, 502, "没能取回这个作品的页面");
    if (fetched.size() > kSpacePageLimit) return fail(w, 413, "作品页面超过了 512 KB 的上限");
    page = std::move(fetched);
  } else if (page.size() > kSpacePageLimit) {
    return fail(w, 413, "页面超过了 512 KB 的上限");
  }
  if (!dir) return fail(w, 400, dir.error().message());
  // An import replaces only an earlier import of the same work, never a space of the user's.
  if (auto old = readSpace(*dir); old && old->Template != "works-clone") {
    return fail(w, 409, "已经有一个同样编号的空间了");
  } else if (!old && base::fs::Exists(*dir + "/space.json")) {
    return fail(w, 409, "已经有一个同样编号的空间了");
  }
  Space sp;
  sp.ID = id;
  sp.Name = trim(name).empty() ? "Works · " + work : trim(name);
  sp.Icon = "✨";
  sp.Template = "works-clone";
  sp.ActiveToday = true;
  sp.CreatedAt = sp.UpdatedAt = s.Now().RFC3339();
  if (auto ok = base::fs::MkdirAll(*dir, 0700); !ok) return fail(w, 500, ok.error().message());
  // Only the record and page are rewritten, so a repeated import keeps the space's state.json but
  // starts with a new created_at.
  if (auto ok = writeFile(*dir + "/space.json", indented(sp.ToJSON())); !ok) return fail(w, 500, ok.error().message());
  if (auto ok = writeFile(*dir + "/app.html", page); !ok) return fail(w, 500, ok.error().message());
  writeJSON(w, 201, ordered_json{{"ok", true}, {"space", sp.ToJSON()}});
}

// Projects.

ordered_json readProject(const std::string& path, bool* ok) {
  auto text = base::fs::ReadFile(path);
  *ok = bool(text);
  // `ok` tells only whether the file could be read; content that is not an object comes back as an
  // empty object with ok set.
  if (!text) return ordered_json::object();
  ordered_json j = base::json::ParseLooseOrdered(*text);
  return j.is_object() ? j : ordered_json::object();
}

// The record in its key order, the empty optional members left out.
ordered_json projectRecord(const ordered_json& p) {
  ordered_json o;
  // A member that is missing or not a string reads as "". The four required members are therefore
  // strings in each record, and projectsList can sort on them without checking.
  auto str = [&](const char* k) { return p.contains(k) && p[k].is_string() ? p[k].get<std::string>() : std::string(); };
  o["id"] = str("id");
  o["name"] = str("name");
  for (const char* k : {"instructions", "notes"}) {
    if (!str(k).empty()) o[k] = str(k);
  }
  for (const char* k : {"linked_space_ids", "linked_bot_ids", "routines"}) {
    // The linked ids are not set by the routes here, but are carried over so that an update does
    // not lose them. Members not named in this function are dropped at the next save.
    if (p.contains(k) && p[k].is_array() && !p[k].empty()) o[k] = p[k];
  }
  o["created_at"] = str("created_at");
  o["updated_at"] = str("updated_at");
  return o;
}

bool readProjectBody(ResponseWriter& w, Request& r, json& body) {
  if (!readJSON(w, r, body)) return false;
  // Only the types matter here; the value is thrown away, and each caller reads the members again.
  std::string t;
  bool ok = body.is_object() && textMember(body, "name", t) && textMember(body, "instructions", t) &&
            textMember(body, "notes", t) && (!body.contains("routines") || body["routines"].is_null() || body["routines"].is_array());
  if (!ok) writeErr(w, 400, kUnreadableRequest);
  return ok;
}

void projectsList(Server& s, ResponseWriter& w) {
  std::vector<ordered_json> out;
  std::error_code ec;
  for (fs::directory_iterator it(s.store.Dir() + "/projects", ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code dirEc;
    // A folder may also be named like "old.json", so the type is checked along with the ending.
    if (it->is_directory(dirEc) || !it->path().filename().string().ends_with(".json")) continue;
    auto text = base::fs::ReadFile(it->path().string());
    if (!text) continue;
    ordered_json j = base::json::ParseLooseOrdered(*text);
    if (!j.is_object() || !j.contains("id") || !j["id"].is_string() || j["id"].get<std::string>().empty()) continue;
    out.push_back(projectRecord(j));
  }
  std::sort(out.begin(), out.end(), [](const ordered_json& a, const ordered_json& b) {
    base::Time ta = stamp(a["updated_at"].get<std::string>()), tb = stamp(b["updated_at"].get<std::string>());
    if (ta != tb) return ta > tb;
    return a["id"].get<std::string>() < b["id"].get<std::string>();
  });
  writeJSON(w, 200, ordered_json{{"projects", out}});
}

void projectCreate(Server& s, ResponseWriter& w, Request& r) {
  json body;
  if (!readProjectBody(w, r, body)) return;
  std::string name, instructions, notes;
  (void)textMember(body, "name", name);
  (void)textMember(body, "instructions", instructions);
  (void)textMember(body, "notes", notes);
  ordered_json p;
  p["id"] = newRecordID("prj-");
  p["name"] = trim(name).empty() ? "新项目" : trim(name);
  p["instructions"] = trim(instructions);
  p["notes"] = trim(notes);
  // A null here passed the body check but sets nothing, just like an absent member.
  if (body.contains("routines") && body["routines"].is_array()) p["routines"] = ordered_json(body["routines"]);
  p["created_at"] = p["updated_at"] = s.Now().RFC3339();
  // The same trimmed-down record is stored and answered, so the page sees exactly what a later
  // list will show.
  const ordered_json rec = projectRecord(p);
  auto path = projectPath(s.store.Dir(), rec["id"].get<std::string>());
  if (!path) return fail(w, 500, path.error().message());
  if (auto ok = base::fs::MkdirAll(s.store.Dir() + "/projects", 0700); !ok) return fail(w, 500, ok.error().message());
  if (auto ok = writeFile(*path, indented(rec)); !ok) return fail(w, 500, ok.error().message());
  writeJSON(w, 200, ordered_json{{"project", rec}});
}

void projectUpdate(Server& s, ResponseWriter& w, Request& r) {
  auto path = projectPath(s.store.Dir(), r.PathValue("id"));
  if (!path) return fail(w, 400, path.error().message());
  bool found = false;
  ordered_json p = readProject(*path, &found);
  if (!found) return fail(w, 404, "没有这个项目（可能已经删掉了）");
  json body;
  if (!readProjectBody(w, r, body)) return;
  std::string name;
  (void)textMember(body, "name", name);
  // A blank name keeps the old one.
  if (!trim(name).empty()) p["name"] = trim(name);
  for (const char* k : {"instructions", "notes"}) {
    // An empty text is taken over, and projectRecord then leaves the member out; that is how notes
    // or instructions are cleared. An empty "routines" list works the same way.
    if (body.contains(k) && body[k].is_string()) p[k] = trim(body[k].get<std::string>());
  }
  if (body.contains("routines") && body["routines"].is_array()) p["routines"] = ordered_json(body["routines"]);
  p["updated_at"] = s.Now().RFC3339();
  const ordered_json rec = projectRecord(p);
  if (auto ok = writeFile(*path, indented(rec)); !ok) return fail(w, 500, ok.error().message());
  writeJSON(w, 200, ordered_json{{"project", rec}});
}

void projectDelete(Server& s, ResponseWriter& w, Request& r) {
  auto path = projectPath(s.store.Dir(), r.PathValue("id"));
  if (!path) return fail(w, 400, path.error().message());
  std::error_code ec;
  fs::remove(*path, ec);
  // A project already gone answers ok, as a deleted space does.
  if (ec && ec != std::errc::no_such_file_or_directory) return fail(w, 500, ec.message());
  writeJSON(w, 200, ordered_json{{"ok", true}});
}

}  // namespace
}  // namespace spaceroutes

using namespace spaceroutes;

// The handlers hold the server by reference, so it has to outlive the mux they are registered on.
void registerSpaceRoutes(Server& s, base::http::Mux& mux) {
  mux.Handle("GET /api/spaces", [&s](ResponseWriter& w, Request&) { spacesList(s, w); });
  mux.Handle("POST /api/spaces", [&s](ResponseWriter& w, Request& r) { spaceCreate(s, w, r); });
  mux.Handle("GET /api/spaces/{id}", [&s](ResponseWriter& w, Request& r) { spaceGet(s, w, r); });
  mux.Handle("PUT /api/spaces/{id}", [&s](ResponseWriter& w, Request& r) { spaceUpdate(s, w, r); });
  mux.Handle("DELETE /api/spaces/{id}", [&s](ResponseWriter& w, Request& r) { spaceDelete(s, w, r); });
  mux.Handle("GET /api/spaces/{id}/state", [&s](ResponseWriter& w, Request& r) { stateGet(s, w, r); });
  mux.Handle("PUT /api/spaces/{id}/state", [&s](ResponseWriter& w, Request& r) { statePut(s, w, r); });
}

void registerSpaceFillRoutes(Server& s, base::http::Mux& mux) {
  mux.Handle("POST /api/spaces/import-work", [&s](ResponseWriter& w, Request& r) { importWork(s, w, r); });
  mux.Handle("POST /api/spaces/{id}/sync-bot", [&s](ResponseWriter& w, Request& r) { syncBot(s, w, r); });
}

void registerProjectRoutes(Server& s, base::http::Mux& mux) {
  mux.Handle("GET /api/projects", [&s](ResponseWriter& w, Request&) { projectsList(s, w); });
  mux.Handle("POST /api/projects", [&s](ResponseWriter& w, Request& r) { projectCreate(s, w, r); });
  mux.Handle("PUT /api/projects/{id}", [&s](ResponseWriter& w, Request& r) { projectUpdate(s, w, r); });
  mux.Handle("DELETE /api/projects/{id}", [&s](ResponseWriter& w, Request& r) { projectDelete(s, w, r); });
}

}  // namespace client
