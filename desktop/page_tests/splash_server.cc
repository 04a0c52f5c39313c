// Serves the program's own pages exactly as its window does (the embedded page, its policy
// with the script hash and a fresh nonce) over HTTP, so the splash page can be tested in
// Chromium. "/error-script?message=…" answers the script the core supervisor runs on the
// splash for a start failure. Prints its port as the first line.
#include "base/http/handler.h"
#include "base/http/request.h"
#include "desktop/app/core_lines.h"
#include "desktop/app/own_pages.h"
#include "testing/standin/serve.h"

int main() {
  auto handler = [](base::http::ResponseWriter& w, base::http::Request& r) {
    if (r.path() == "/error-script") {
      w.header().Set("Content-Type", "text/plain; charset=utf-8");
      w.WriteHeader(200);
      (void)w.Write(desktop::SplashErrorScript(r.query().Get("message")));
      return;
    }
    auto page = desktop::ServeOwnPage(r.path(), desktop::FreshNonce());
    if (!page) {
      w.WriteHeader(404);
      return;
    }
    w.header().Set("Content-Type", page->contentType);
    w.header().Set("Content-Security-Policy", page->policy);
    w.WriteHeader(200);
    (void)w.Write(page->body);
  };
  return standin::ServeUntilKilled("splash_server", handler, {}, 0);
}
