// search_pages_standin [-ca-out FILE] [-pages DIR]
//
// Bing's "/search?...&q=" and DuckDuckGo's "/html/?q=" over HTTPS on 127.0.0.1 under a
// certificate made at start (its authority's PEM written to -ca-out); prints the port on
// its first line. Bing answers pages/bing.html, DuckDuckGo pages/duck.html, unless a word
// of the query names a behaviour for that engine ("bing:" or "duck:", or "all:" for both):
//   429 202 403 500   that status (with the empty page)
//   empty             a page without hits
//   blocked           a page without hits saying "unusual traffic"
//   redirect          a 302 to "/landing/<engine>", which serves the usual page
//   huge              the usual page padded past 2 MiB, with one more hit after the pad
//   held              no answer until the request ends
// A request without the browser's User-Agent, Accept and Accept-Language gets 400.
#include <thread>

#include <fmt/format.h>

#include "base/flag.h"
#include "base/fs.h"
#include "base/http/mux.h"
#include "base/http/server.h"
#include "base/strings.h"
#include "testing/standin/authority.h"
#include "testing/standin/serve.h"

namespace {

std::string behaviour(const std::string& q, const std::string& engine) {
  for (auto word : base::Split(q, " ")) {
    for (const std::string& who : {engine, std::string("all")}) {
      if (word.starts_with(who + ":")) return std::string(word.substr(who.size() + 1));
    }
  }
  return "";
}

}  // namespace

int main(int argc, char** argv) {
  base::flag::FlagSet fs("search_pages_standin", base::flag::ErrorPolicy::kExitOnError);
  auto& caOut = fs.String("ca-out", "", "`file` that receives the certificate authority (PEM)");
  auto& dir = fs.String("pages", PAGES_DIR, "folder of the fixture pages");
  (void)fs.Parse(std::vector<std::string>(argv + 1, argv + argc));

  auto page = [d = std::string(dir)](const std::string& name) { return base::fs::ReadFile(d + "/" + name).value_or(""); };
  const std::string bing = page("bing.html"), duck = page("duck.html"), empty = page("empty.html"),
                    blocked = page("blocked.html");

  auto serve = [=](std::string engine, const std::string& usual) {
    return [=](base::http::ResponseWriter& w, base::http::Request& r) {
      if (r.header().Get("User-Agent").find("Mozilla/5.0") != 0 ||
          r.header().Get("Accept") != "text/html,application/xhtml+xml" ||
          r.header().Get("Accept-Language") != "zh-CN,zh;q=0.9,en;q=0.6") {
        return base::http::WriteError(w, "missing browser headers", 400);
      }
      std::string how = r.path().starts_with("/landing/") ? "" : behaviour(r.query().Get("q"), engine);
      w.header().Set("Content-Type", "text/html; charset=utf-8");
      if (how == "429" || how == "202" || how == "403" || how == "500") {
        w.WriteHeader(std::stoi(how));
        (void)w.Write(empty);
      } else if (how == "empty") {
        (void)w.Write(empty);
      } else if (how == "blocked") {
        (void)w.Write(blocked);
      } else if (how == "redirect") {
        w.header().Set("Location", "/landing/" + engine);
        w.WriteHeader(302);
      } else if (how == "huge") {
        std::string late = engine == "bing"
                               ? R"(<li class="b_algo"><h2><a href="https://late.example/">Late</a></h2></li>)"
                               : R"(<div class="result__body"><a class="result__a" href="https://late.example/">Late</a></div></div>)";
        (void)w.Write(usual + "<!--" + std::string(2 << 20, 'x') + "-->" + late);
      } else {
        if (how == "held") return r.context().Wait();
        (void)w.Write(usual);
      }
    };
  };
  base::http::Mux mux;
  mux.Handle("GET /search", serve("bing", bing));
  mux.Handle("GET /landing/bing", serve("bing", bing));
  mux.Handle("GET /html/", serve("duck", duck));
  mux.Handle("GET /landing/duck", serve("duck", duck));

  auto auth = standin::NewAuthority("search pages");
  if (!auth) {
    std::fprintf(stderr, "search_pages_standin: %s\n", auth.error().message().c_str());
    return 1;
  }
  if (!caOut.empty()) {
    if (auto ok = base::fs::WriteAtomic(caOut, auth->caPEM, 0644); !ok) {
      std::fprintf(stderr, "search_pages_standin: %s\n", ok.error().message().c_str());
      return 1;
    }
  }
  return standin::ServeUntilKilled("search_pages_standin", mux, {.tls = auth->tls}, 0);
}
