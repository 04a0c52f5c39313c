// The labelled windows: a GTK window holding a WebKit web view, the program's own pages
// under their scheme, the page-to-host bridge, the navigation, new-window and download
// hooks, and the geometry kept between runs.
#include <glob.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "base/json_loose.h"
#include "desktop/app/config.h"
#include "desktop/app/own_pages.h"
#include "desktop/shell/shell.h"
#include "desktop/shell/shell_internal.h"

namespace desktop::shell {

namespace {

struct Window {
  std::string label;
  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;
  WindowHooks hooks;
  std::string geometryFile;
  // Scripts asked for while a page loads run once it has loaded, so they find its elements.
  std::vector<std::string> pendingScripts{};
  // The documents the frames may load: a content rule list that blocks every other one.
  // Each change compiles a list; the newest one asked for is the one put in force, and
  // loads asked for meanwhile wait for it.
  std::vector<std::string> documentSchemes{};
  std::optional<std::string> documentOrigin{};
  unsigned rulesAsked = 0;      // the newest list asked for
  unsigned rulesSettled = 0;    // the newest list compiled, or that failed to
  unsigned rulesInForce = 0;    // the list in force; 0 for none
  WebKitUserContentFilter* filter = nullptr;
  std::vector<std::string> waitingLoads{};
  // Addresses let through to a load that the rules stop, to learn whether the top frame
  // asked for them; the oldest go first.
  std::deque<std::string> heldBack{};
};

void runScriptNow(Window* w, const std::string& script) {
  webkit_web_view_evaluate_javascript(w->view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
}

void onLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto* w = static_cast<Window*>(data);
  if (event != WEBKIT_LOAD_FINISHED) return;
  auto scripts = std::move(w->pendingScripts);
  w->pendingScripts.clear();
  for (const auto& s : scripts) runScriptNow(w, s);
}

// Main thread only.
std::map<std::string, Window*>& windows() {
  static auto* w = new std::map<std::string, Window*>;
  return *w;
}
// Labels, for asking from any thread; never destroyed, since the core's threads may ask
// while the process ends.
std::mutex& labelsMu = *new std::mutex;
std::set<std::string>& labels = *new std::set<std::string>;

Window* find(const std::string& label) {
  auto it = windows().find(label);
  return it == windows().end() ? nullptr : it->second;
}

void serveOwnPage(WebKitURISchemeRequest* request, gpointer) {
  const gchar* path = webkit_uri_scheme_request_get_path(request);
  auto page = ServeOwnPage(path ? path : "/", FreshNonce());
  if (!page) {
    GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, err);
    g_error_free(err);
    return;
  }
  GBytes* bytes = g_bytes_new(page->body.data(), page->body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(page->body.size()));
  webkit_uri_scheme_response_set_content_type(response, page->contentType.c_str());
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Security-Policy", page->policy.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// Web language tags from the system's language names: "zh_CN.UTF-8" gives "zh-CN";
// "C" and "POSIX" give nothing.
std::vector<std::string> webLanguages() {
  std::vector<std::string> out;
  for (const auto& n : LanguageNames()) {
    if (n == "C" || n == "POSIX" || n.find('.') != std::string::npos || n.find('@') != std::string::npos) continue;
    std::string tag = n;
    for (char& c : tag)
      if (c == '_') c = '-';
    out.push_back(tag);
  }
  return out;
}

WebKitWebContext* context() {
  static WebKitWebContext* ctx = [] {
    WebKitWebContext* c = webkit_web_context_get_default();
    webkit_web_context_register_uri_scheme(c, std::string(kOwnScheme).c_str(), serveOwnPage, nullptr, nullptr);
    webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(c),
                                                          std::string(kOwnScheme).c_str());
    auto langs = webLanguages();
    std::vector<const gchar*> ptrs;
    for (const auto& l : langs) ptrs.push_back(l.c_str());
    ptrs.push_back(nullptr);
    if (!langs.empty()) webkit_web_context_set_preferred_languages(c, ptrs.data());
    return c;
  }();
  return ctx;
}

// Whether the machine has a GPU to draw with: a DRM render node. Without one, GL is Mesa's
// software rasteriser, and a web view that paints and composites through it (Skia's GPU
// painting threads, shaders compiled by LLVM) spends about twice the CPU time before its
// first page shows as one that paints on the CPU, to draw no faster.
bool hasRenderNode() {
  glob_t found{};
  bool any = ::glob("/dev/dri/renderD*", GLOB_NOSORT, nullptr, &found) == 0 && found.gl_pathc > 0;
  globfree(&found);
  return any;
}

// Document rules ---------------------------------------------------------------------

// WebKit's rule lists take a small regular expression language without alternation.
std::string ruleLiteral(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (std::string_view(".*+?()[]{}|\\^$").find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

// Blocks every document, in the top frame and in frames, but those of the schemes and the
// origin; every other kind of resource is left alone.
std::string documentRules(const std::vector<std::string>& schemes, const std::optional<std::string>& origin) {
  nlohmann::json rules = nlohmann::json::array();
  rules.push_back({{"trigger", {{"url-filter", ".*"}, {"resource-type", {"document"}}}}, {"action", {{"type", "block"}}}});
  auto allow = [&](const std::string& filter) {
    rules.push_back({{"trigger", {{"url-filter", filter}}}, {"action", {{"type", "ignore-previous-rules"}}}});
  };
  for (const auto& scheme : schemes) allow("^" + ruleLiteral(scheme) + ":");
  if (origin) allow("^" + ruleLiteral(*origin) + "/");
  return rules.dump();
}

WebKitUserContentFilterStore* filterStore() {
  static WebKitUserContentFilterStore* store = [] {
    const gchar* name = g_get_prgname();
    gchar* dir = g_build_filename(g_get_user_cache_dir(), name ? name : "tembramesh", "document-rules", nullptr);
    WebKitUserContentFilterStore* st = webkit_user_content_filter_store_new(dir);
    g_free(dir);
    return st;
  }();
  return store;
}

std::string rulesId(unsigned n) { return "documents-" + std::to_string(n); }

void flushWaitingLoads(Window* w) {
  auto loads = std::move(w->waitingLoads);
  w->waitingLoads.clear();
  for (const auto& url : loads) webkit_web_view_load_uri(w->view, url.c_str());
}

struct RulesJob {
  Window* window;
  unsigned n;
};

void onRulesCompiled(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<RulesJob> job(static_cast<RulesJob*>(data));
  Window* w = job->window;
  GError* err = nullptr;
  WebKitUserContentFilter* filter =
      webkit_user_content_filter_store_save_finish(WEBKIT_USER_CONTENT_FILTER_STORE(source), result, &err);
  // A list no longer in force leaves the store; a failure leaves a file behind, no more.
  auto drop = [](unsigned n) {
    webkit_user_content_filter_store_remove(
        filterStore(), rulesId(n).c_str(), nullptr,
        [](GObject* store, GAsyncResult* res, gpointer) {
          GError* e = nullptr;
          if (!webkit_user_content_filter_store_remove_finish(WEBKIT_USER_CONTENT_FILTER_STORE(store), res, &e)) g_error_free(e);
        },
        nullptr);
  };
  if (job->n != w->rulesAsked) {  // a newer list is on its way
    if (filter) webkit_user_content_filter_unref(filter);
    if (err) g_error_free(err);
    drop(job->n);
    return;
  }
  WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(w->view);
  if (w->filter) {
    webkit_user_content_manager_remove_filter(content, w->filter);
    webkit_user_content_filter_unref(w->filter);
    w->filter = nullptr;
    drop(w->rulesInForce);
  }
  if (filter) {
    webkit_user_content_manager_add_filter(content, filter);
    w->filter = filter;
    w->rulesInForce = job->n;
  } else {
    // Without rules the window's own pages still load, but nothing is let through to learn
    // which frame asked for it.
    std::fprintf(stderr, "[navigation] the window's document rules did not compile: %s; no navigation is handed out\n",
                 err ? err->message : "no reason given");
    if (err) g_error_free(err);
    w->rulesInForce = 0;
  }
  w->rulesSettled = job->n;
  flushWaitingLoads(w);
}

void askRules(Window* w) {
  unsigned n = ++w->rulesAsked;
  std::string json = documentRules(w->documentSchemes, w->documentOrigin);
  GBytes* bytes = g_bytes_new(json.data(), json.size());
  webkit_user_content_filter_store_save(filterStore(), rulesId(n).c_str(), bytes, nullptr, onRulesCompiled,
                                        new RulesJob{w, n});
  g_bytes_unref(bytes);
}

// Whether the newest list asked for is the one in force: only then does a held-back address
// meet rules that stop it.
bool rulesHold(const Window* w) { return w->rulesInForce != 0 && w->rulesInForce == w->rulesAsked; }

gboolean onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer data) {
  auto* w = static_cast<Window*>(data);
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    return FALSE;  // responses: the web view's own choice (show, or download)
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const gchar* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  std::string url = uri ? uri : "";
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    if (!w->hooks.newWindow || w->hooks.newWindow(url)) webkit_policy_decision_use(decision);
    else webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  Load load = w->hooks.navigation ? w->hooks.navigation(url) : Load::kLoad;
  if (load == Load::kIfTopFrame && rulesHold(w)) {
    // Let through to the rules, which stop it in whichever frame asked; only the top
    // frame's failed load is reported (onLoadFailed).
    if (w->heldBack.size() >= 64) w->heldBack.pop_front();
    w->heldBack.push_back(url);
    webkit_policy_decision_use(decision);
  } else if (load == Load::kLoad) {
    webkit_policy_decision_use(decision);
  } else {
    webkit_policy_decision_ignore(decision);
  }
  return TRUE;
}

// Reported of the top frame only.
gboolean onLoadFailed(WebKitWebView*, WebKitLoadEvent, gchar* failingUri, GError*, gpointer data) {
  auto* w = static_cast<Window*>(data);
  std::string url = failingUri ? failingUri : "";
  auto it = std::find(w->heldBack.begin(), w->heldBack.end(), url);
  if (it == w->heldBack.end()) return FALSE;  // the web view's own error page
  w->heldBack.erase(it);
  if (w->hooks.topFrameAsked) w->hooks.topFrameAsked(url);
  return TRUE;  // the page stays as it was
}

// window.open: the web view asks for a new view without a policy decision first.
GtkWidget* onCreate(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
  auto* w = static_cast<Window*>(data);
  const gchar* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (w->hooks.newWindow) w->hooks.newWindow(uri ? uri : "");
  return nullptr;  // the program has one window
}

gboolean onPermission(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
  // Pages show no desktop notifications; the program's own come from the core's lines.
  if (WEBKIT_IS_NOTIFICATION_PERMISSION_REQUEST(request)) {
    webkit_permission_request_deny(request);
    return TRUE;
  }
  return FALSE;
}

gboolean onDelete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* w = static_cast<Window*>(data);
  return w->hooks.closeRequested && w->hooks.closeRequested() ? TRUE : FALSE;
}

// The page-to-host bridge. Its handler lives in a script world of its own, and the one
// script in that world is put into the top frame only: a frame inside the page (the
// core's sandboxed preview, an imported page, another site) has no script in that world
// and so no way to the handler, and, being of another origin, cannot reach the top
// page's document or globals either. The top page's own scripts call
//   window.tembraBridge.postMessage({cmd, ...})   // a promise of the answer
// which the page's world hands over as an event on the top document.
constexpr const char* kBridgeWorld = "tembra-bridge";

// In the bridge's world: takes the top document's calls to the handler and hands back
// each answer. Only texts cross between the worlds.
constexpr const char* kBridgeScript = R"js((() => {
  const host = window.webkit.messageHandlers.tembra;
  const answer = (id, ok, value) => document.dispatchEvent(
      new CustomEvent('tembra-bridge-answer', {detail: JSON.stringify({id, ok, value})}));
  document.addEventListener('tembra-bridge-call', (e) => {
    let call;
    try { call = JSON.parse(e.detail); } catch (_) { return; }
    if (!call || typeof call !== 'object') return;
    let sent;
    try { sent = host.postMessage(call.message); } catch (err) { answer(call.id, false, String(err && err.message || err)); return; }
    Promise.resolve(sent).then((v) => answer(call.id, true, v),
                               (err) => answer(call.id, false, String(err && err.message || err)));
  });
})();)js";

// In the top page's own world: the function its scripts call.
constexpr const char* kBridgeFacade = R"js((() => {
  let next = 0;
  const waiting = new Map();
  document.addEventListener('tembra-bridge-answer', (e) => {
    let a;
    try { a = JSON.parse(e.detail); } catch (_) { return; }
    const w = a && waiting.get(a.id);
    if (!w) return;
    waiting.delete(a.id);
    if (a.ok) w.resolve(a.value); else w.reject(new Error(a.value));
  });
  const postMessage = (message) => new Promise((resolve, reject) => {
    const id = ++next;
    waiting.set(id, {resolve, reject});
    document.dispatchEvent(new CustomEvent('tembra-bridge-call', {detail: JSON.stringify({id, message})}));
  });
  Object.defineProperty(window, 'tembraBridge', {value: Object.freeze({postMessage})});
})();)js";

void addTopFrameScript(WebKitUserContentManager* content, const char* source, const char* world) {
  WebKitUserScript* script =
      world ? webkit_user_script_new_for_world(source, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world, nullptr, nullptr)
            : webkit_user_script_new(source, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                     WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
}

// A call that came over the bridge answers a promise; the permission set decides before
// anything runs.
gboolean onScriptMessage(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
  auto* w = static_cast<Window*>(data);
  const gchar* pageUri = webkit_web_view_get_uri(w->view);
  std::string cmd;
  if (jsc_value_is_object(value)) {
    JSCValue* c = jsc_value_object_get_property(value, "cmd");
    if (jsc_value_is_string(c)) {
      gchar* s = jsc_value_to_string(c);
      cmd = s;
      g_free(s);
    }
    g_object_unref(c);
  }
  if (!AdmitCommand(cmd, w->label, pageUri ? pageUri : "")) {
    webkit_script_message_reply_return_error_message(reply, ("command " + cmd + " not allowed").c_str());
    return TRUE;
  }
  JSCContext* js = jsc_value_get_context(value);
  if (cmd == kCmdNotificationPermitted) {
    JSCValue* no = jsc_value_new_boolean(js, FALSE);
    webkit_script_message_reply_return_value(reply, no);
    g_object_unref(no);
    return TRUE;
  }
  // The open command.
  std::string url;
  JSCValue* u = jsc_value_object_get_property(value, "url");
  if (jsc_value_is_string(u)) {
    gchar* s = jsc_value_to_string(u);
    url = s;
    g_free(s);
  }
  g_object_unref(u);
  if (!OpenerScopeAllows(url)) {
    webkit_script_message_reply_return_error_message(reply, ("not allowed to open url " + url).c_str());
    return TRUE;
  }
  if (auto ok = OpenUri(url); !ok) {
    webkit_script_message_reply_return_error_message(reply, ok.error().message().c_str());
    return TRUE;
  }
  JSCValue* undef = jsc_value_new_undefined(js);
  webkit_script_message_reply_return_value(reply, undef);
  g_object_unref(undef);
  return TRUE;
}

// Downloads ------------------------------------------------------------------------------

struct DownloadState {
  Window* window;
  bool failed = false;
};

gboolean onDecideDestination(WebKitDownload* download, gchar* suggested, gpointer data) {
  auto* st = static_cast<DownloadState*>(data);
  if (!st->window->hooks.downloadStart) return FALSE;
  auto dest = st->window->hooks.downloadStart(suggested ? suggested : "");
  if (!dest) {
    webkit_download_cancel(download);
    return TRUE;
  }
  if (dest->empty()) return FALSE;
  gchar* uri = g_filename_to_uri(dest->c_str(), nullptr, nullptr);
  if (!uri) {
    webkit_download_cancel(download);
    return TRUE;
  }
  webkit_download_set_destination(download, uri);
  g_free(uri);
  return TRUE;
}

void onDownloadFailed(WebKitDownload*, GError*, gpointer data) { static_cast<DownloadState*>(data)->failed = true; }

void onDownloadFinished(WebKitDownload* download, gpointer data) {
  auto* st = static_cast<DownloadState*>(data);
  std::string path;
  if (const gchar* dest = webkit_download_get_destination(download)) {
    if (gchar* p = g_filename_from_uri(dest, nullptr, nullptr)) {
      path = p;
      g_free(p);
    }
  }
  if (st->window->hooks.downloadDone) st->window->hooks.downloadDone(!st->failed, path);
}

void onDownloadStarted(WebKitWebContext*, WebKitDownload* download, gpointer) {
  WebKitWebView* view = webkit_download_get_web_view(download);
  Window* w = nullptr;
  for (auto& [_, win] : windows())
    if (win->view == view) w = win;
  if (!w) return;
  auto* st = new DownloadState{w};
  g_signal_connect(download, "decide-destination", G_CALLBACK(onDecideDestination), st);
  g_signal_connect(download, "failed", G_CALLBACK(onDownloadFailed), st);
  g_signal_connect_data(download, "finished", G_CALLBACK(onDownloadFinished), st,
                        [](gpointer d, GClosure*) { delete static_cast<DownloadState*>(d); }, G_CONNECT_DEFAULT);
}

// Geometry ---------------------------------------------------------------------------------

void restoreGeometry(Window& w, const WindowSpec& want) {
  gtk_window_set_default_size(w.window, want.width, want.height);
  gtk_window_set_position(w.window, GTK_WIN_POS_CENTER);
  if (w.geometryFile.empty()) return;
  auto text = base::fs::ReadFile(w.geometryFile);
  if (!text) return;
  auto j = base::json::ParseLoose(*text);
  if (!j.is_object()) return;
  auto num = [&](const char* k) -> std::optional<int> {
    auto it = j.find(k);
    if (it == j.end() || !it->is_number_integer()) return std::nullopt;
    return it->get<int>();
  };
  auto flag = [&](const char* k) {
    auto it = j.find(k);
    return it != j.end() && it->is_boolean() && it->get<bool>();
  };
  auto width = num("width"), height = num("height"), x = num("x"), y = num("y");
  if (width && height && *width > 0 && *height > 0) gtk_window_set_default_size(w.window, *width, *height);
  if (x && y) {
    gtk_window_set_position(w.window, GTK_WIN_POS_NONE);
    gtk_window_move(w.window, *x, *y);
  }
  if (j.contains("decorations") && j["decorations"].is_boolean()) gtk_window_set_decorated(w.window, j["decorations"].get<bool>());
  if (flag("maximized")) gtk_window_maximize(w.window);
  if (flag("fullscreen")) gtk_window_fullscreen(w.window);
}

void saveGeometry(const Window& w) {
  if (w.geometryFile.empty()) return;
  int width = 0, height = 0, x = 0, y = 0;
  gtk_window_get_size(w.window, &width, &height);
  gtk_window_get_position(w.window, &x, &y);
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w.window));
  GdkWindowState state = gdk ? gdk_window_get_state(gdk) : GdkWindowState(0);
  nlohmann::ordered_json j;
  j["width"] = width;
  j["height"] = height;
  j["x"] = x;
  j["y"] = y;
  j["maximized"] = (state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
  j["fullscreen"] = (state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
  j["decorations"] = gtk_window_get_decorated(w.window) != FALSE;
  std::string dir = w.geometryFile.substr(0, w.geometryFile.rfind('/'));
  (void)base::fs::MkdirAll(dir);
  (void)base::fs::WriteAtomic(w.geometryFile, j.dump() + "\n");
}

}  // namespace

void internal::SaveGeometries() {
  for (auto& [_, w] : windows()) saveGeometry(*w);
}

base::Result<void> CreateWindow(const WindowSpec& want, WindowHooks hooks) {
  if (find(want.label)) return base::Error("a window labelled " + want.label + " exists");
  WebKitWebContext* ctx = context();
  static bool downloadsHooked = false;
  if (!downloadsHooked) {
    g_signal_connect(ctx, "download-started", G_CALLBACK(onDownloadStarted), nullptr);
    downloadsHooked = true;
  }
  auto* w = new Window{want.label, nullptr, nullptr, std::move(hooks), want.geometryFile};
  w->documentSchemes = want.documentSchemes;
  w->window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  gtk_window_set_title(w->window, want.title.c_str());
  GdkGeometry hints{};
  hints.min_width = want.minWidth;
  hints.min_height = want.minHeight;
  gtk_window_set_geometry_hints(w->window, nullptr, &hints, GDK_HINT_MIN_SIZE);
  restoreGeometry(*w, want);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  g_signal_connect(content, "script-message-with-reply-received::tembra", G_CALLBACK(onScriptMessage), w);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "tembra", kBridgeWorld);
  addTopFrameScript(content, kBridgeScript, kBridgeWorld);
  addTopFrameScript(content, kBridgeFacade, nullptr);
  w->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", ctx, "user-content-manager", content, nullptr));
  g_object_unref(content);
  WebKitSettings* settings = webkit_web_view_get_settings(w->view);
  // A page's script may open a window (its address then goes to the browser) without a click.
  webkit_settings_set_javascript_can_open_windows_automatically(settings, TRUE);
  static const bool gpu = hasRenderNode();
  if (!gpu) webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  g_signal_connect(w->view, "decide-policy", G_CALLBACK(onDecidePolicy), w);
  g_signal_connect(w->view, "permission-request", G_CALLBACK(onPermission), w);
  g_signal_connect(w->view, "create", G_CALLBACK(onCreate), w);
  g_signal_connect(w->view, "load-changed", G_CALLBACK(onLoadChanged), w);
  g_signal_connect(w->view, "load-failed", G_CALLBACK(onLoadFailed), w);
  g_signal_connect(w->window, "delete-event", G_CALLBACK(onDelete), w);
  gtk_container_add(GTK_CONTAINER(w->window), GTK_WIDGET(w->view));
  gtk_widget_show(GTK_WIDGET(w->view));
  gtk_widget_realize(GTK_WIDGET(w->window));
  // The first page waits for the rules too.
  w->waitingLoads.push_back(want.url);
  askRules(w);
  windows()[want.label] = w;
  std::lock_guard lock(labelsMu);
  labels.insert(want.label);
  return {};
}

bool HasWindow(const std::string& label) {
  std::lock_guard lock(labelsMu);
  return labels.count(label) > 0;
}

void ShowWindow(const std::string& label) {
  Post([label] {
    if (Window* w = find(label)) gtk_widget_show(GTK_WIDGET(w->window));
  });
}

void PresentWindow(const std::string& label) {
  Post([label] {
    Window* w = find(label);
    if (!w) return;
    gtk_window_deiconify(w->window);
    gtk_widget_show(GTK_WIDGET(w->window));
    gtk_window_present(w->window);
  });
}

bool WindowVisible(const std::string& label) {
  auto ask = [label] {
    Window* w = find(label);
    return w != nullptr && gtk_widget_get_visible(GTK_WIDGET(w->window));
  };
  if (g_main_context_is_owner(g_main_context_default())) return ask();
  auto answer = std::make_shared<std::promise<bool>>();
  auto future = answer->get_future();
  Post([ask, answer] { answer->set_value(ask()); });
  // A main loop that does not answer in time counts as a failed query.
  if (future.wait_for(std::chrono::seconds(5)) != std::future_status::ready) return false;
  return future.get();
}

void HideWindow(const std::string& label) {
  Post([label] {
    if (Window* w = find(label)) gtk_widget_hide(GTK_WIDGET(w->window));
  });
}

void SetDocumentOrigin(const std::string& label, const std::string& origin) {
  Post([label, origin] {
    Window* w = find(label);
    if (!w || w->documentOrigin == origin) return;
    w->documentOrigin = origin;
    askRules(w);
  });
}

void Navigate(const std::string& label, const std::string& url) {
  Post([label, url] {
    Window* w = find(label);
    if (!w) return;
    if (w->rulesSettled != w->rulesAsked) w->waitingLoads.push_back(url);
    else webkit_web_view_load_uri(w->view, url.c_str());
  });
}

void RunScript(const std::string& label, const std::string& script) {
  Post([label, script] {
    Window* w = find(label);
    if (!w) return;
    // A page still waiting for its rules is a page still to load.
    if (webkit_web_view_is_loading(w->view) || !w->waitingLoads.empty()) w->pendingScripts.push_back(script);
    else runScriptNow(w, script);
  });
}

}  // namespace desktop::shell
