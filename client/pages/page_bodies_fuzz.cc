// libFuzzer target for the page routes that read JSON, from a request body or from a file
// of the data folder: the app install, the spaces' records, state and bot sync, the work
// import, the projects and the pages' error reports. Whatever the bytes, each route
// answers with a status of its own (a JSON object when it says JSON), and so do the routes
// that next read what it stored: a state written and then synced, a record or a state
// file put in place and then listed, fetched and synced.
//
// The routes run on the fuzzer's thread, whose 8 MiB stack (the usual limit) is what a
// server thread has under AddressSanitizer.
//
// Input: a byte that picks the route, then the body (or the file's bytes).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/fs.h"
#include "base/http/handler.h"
#include "base/http/mux.h"
#include "base/http/request.h"
#include "client/pages/routes.h"
#include "client/pages/server.h"
#include "client/platform/failover.h"
#include "client/platform/platform.h"
#include "client/settings/store.h"
#include "client/sharing/contrib.h"

extern "C" const char* __ubsan_default_options() { return "halt_on_error=1:print_stacktrace=1"; }

namespace {

// Nothing listens on port 1, so the routes that ask the gateway are refused at once.
constexpr std::string_view kGateway = "http://127.0.0.1:1";
constexpr std::string_view kSpace = R"({"id":"spc-fuzz","name":"f","icon":"x","schedule":"always"})";
constexpr std::string_view kProject = R"({"id":"prj-fuzz","name":"p","created_at":"","updated_at":""})";

struct pages {
  std::string dir;
  std::unique_ptr<client::Store> store;
  std::unique_ptr<client::Server> server;
  base::http::Mux mux;
};

pages& thePages() {
  static pages* p = [] {
    auto* made = new pages;
    // In memory where there is such a folder: the routes flush every file they write.
    std::string tmpl = std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : "/tmp";
    tmpl += "/page_bodies_fuzz.XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr) std::abort();
    made->dir = tmpl;
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(thePages().dir, ec);
    });
    auto store = client::OpenStore(made->dir, kGateway);
    if (!store) std::abort();
    made->store = std::move(*store);
    auto platform = std::make_shared<client::Platform>(kGateway, client::DefaultTransport());
    std::shared_ptr<client::Manager> manager = client::NewManager(*made->store, nullptr, made->dir, "garnock");
    manager->Detect = [] { return std::vector<client::GPU>{}; };
    made->server = client::NewServer(*made->store, platform, manager, "1.2.3");
    client::Server& s = *made->server;
    client::registerTAppRoutes(s, made->mux);
    client::registerSpaceRoutes(s, made->mux);
    client::registerSpaceFillRoutes(s, made->mux);
    client::registerProjectRoutes(s, made->mux);
    client::registerClientErrorRoute(s, made->mux);
    return made;
  }();
  return *p;
}

// The data folder as each input starts from it: one space and one project, no apps.
void reset(pages& p) {
  std::error_code ec;
  for (const char* sub : {"spaces", "projects", "apps"}) std::filesystem::remove_all(p.dir + "/" + sub, ec);
  if (!base::fs::MkdirAll(p.dir + "/spaces/spc-fuzz", 0700) || !base::fs::MkdirAll(p.dir + "/projects", 0700) ||
      !base::fs::WriteAtomic(p.dir + "/spaces/spc-fuzz/space.json", kSpace) ||
      !base::fs::WriteAtomic(p.dir + "/projects/prj-fuzz.json", kProject)) {
    std::abort();
  }
}

void serve(pages& p, const char* method, const char* target, std::string body = "") {
  base::http::RequestParts parts;
  parts.method = method;
  parts.target = target;
  parts.contentLength = int64_t(body.size());
  parts.body = base::http::StringBody(std::move(body));
  auto r = base::http::Request::New(std::move(parts));
  if (!r) std::abort();
  base::http::ResponseRecorder w(r->get());
  p.mux.ServeHTTP(w, **r);
  if (w.status() < 200 || w.status() > 599) std::abort();
  if (w.sentHeader().Get("Content-Type").starts_with("application/json") && !w.body().starts_with("{")) std::abort();
}

void putFile(pages& p, const std::string& path, std::string_view bytes) {
  if (!base::fs::WriteAtomic(p.dir + "/" + path, bytes)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  pages& p = thePages();
  reset(p);
  const std::string body(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 12) {
    case 0: serve(p, "POST", "/api/apps/install", body); break;
    case 1: serve(p, "POST", "/api/spaces", body); break;
    case 2: serve(p, "PUT", "/api/spaces/spc-fuzz", body); break;
    case 3:
      serve(p, "PUT", "/api/spaces/spc-fuzz/state", body);
      serve(p, "POST", "/api/spaces/spc-fuzz/sync-bot");
      break;
    case 4: serve(p, "POST", "/api/spaces/spc-fuzz/sync-bot", body); break;
    case 5:
      putFile(p, "spaces/spc-fuzz/state.json", body);
      serve(p, "POST", "/api/spaces/spc-fuzz/sync-bot", R"({"briefings":[{"id":"b","title":"t"}]})");
      break;
    case 6:
      putFile(p, "spaces/spc-fuzz/space.json", body);
      serve(p, "GET", "/api/spaces");
      serve(p, "GET", "/api/spaces/spc-fuzz");
      serve(p, "POST", "/api/spaces/spc-fuzz/sync-bot");
      break;
    case 7: serve(p, "POST", "/api/spaces/import-work", body); break;
    case 8: serve(p, "POST", "/api/projects", body); break;
    case 9: serve(p, "PUT", "/api/projects/prj-fuzz", body); break;
    case 10:
      putFile(p, "projects/prj-fuzz.json", body);
      serve(p, "GET", "/api/projects");
      serve(p, "PUT", "/api/projects/prj-fuzz", R"({"name":"n"})");
      break;
    default: serve(p, "POST", "/api/client-error", body);
  }
  return 0;
}
