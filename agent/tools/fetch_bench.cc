// The fetch tool on a 2 MiB HTML page over HTTPS (read, decode, page to text, first part)
// beside curl fetching the same page to /dev/null (a process per request, as a shell would
// run it), and the page-to-text patterns on 2 MiB of unclosed "<script" tags, which stay
// linear under RE2.
//   build/agent/tools/fetch_bench
#include <benchmark/benchmark.h>

#include <string>

#include <nlohmann/json.hpp>

#include "agent/tools/fetch.h"
#include "base/fs.h"
#include "base/proc.h"
#include "testing/fileserver/fileserver.h"

namespace {

// Limits the repeated part only; page() adds its head and closing tags on top of it.
constexpr size_t kPage = 2 << 20;

// Adds whole copies while they fit, so no tag is cut in half. "<script" is 7 bytes, which gives
// 299,593 copies, 2,097,151 bytes. The piece must not be empty: the loop ends only because the
// string grows.
std::string repeat(const std::string& piece) {
  std::string out;
  while (out.size() + piece.size() <= kPage) out += piece;
  return out;
}

const std::string& page() {
  static const std::string p =
      "<!doctype html><html><head><title>Bench</title></head><body>" +
      repeat(R"(<div class="row"><p>Fish &amp; chips since 1921, <a href="/menu?id=1&amp;x=2#top">the menu</a>)"
             R"( and <b>more</b> text of ordinary length.</p><ul><li>one<li>two</ul></div>)") +
      "</body></html>";
  return p;
}

struct Site {
  Site() { srv.page("/page", page(), "text/html; charset=utf-8"); }
  standin::FileServer srv{{.tls = true, .host = "a.test", .certNames = {"a.test"}}};
};

// One server, started on first use and shared, so that the fetch tool and curl read the same bytes
// from the same place.
Site& site() {
  static Site s;
  return s;
}

void BM_FetchCallHTML(benchmark::State& state) {
  agent::HTTPFetcher f({.check = [](std::string_view, uint16_t) -> base::Result<void> { return {}; },
                        .resolve = [](const base::Context&, std::string_view) -> base::Result<std::vector<std::string>> {
                          return std::vector<std::string>{"127.0.0.1"};
                        },
                        .rootsPEM = site().srv.caPEM()});
  // fetchCall takes the state as const and nothing here adds to its counts, so the limit of 40
  // requests per task is not reached however many iterations run.
  agent::state st;
  st.manifest.emplace();
  const agent::ToolCall call{.id = "c", .function = {"fetch", nlohmann::json{{"url", site().srv.url("/page")}}.dump()}};
  for (auto _ : state) {
    auto out = agent::fetchCall(base::Background(), {.fetcher = &f}, st, call);
    if (!out || out->result.ExitCode != 0) state.SkipWithError("fetch failed");
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(page().size()));
}
BENCHMARK(BM_FetchCallHTML)->Unit(benchmark::kMillisecond);

void BM_CurlToDevNull(benchmark::State& state) {
  base::fs::TempDir dir;
  const std::string ca = dir.Path("ca.pem");
  (void)base::fs::WriteAtomic(ca, site().srv.caPEM());
  // "--resolve" sends a.test to loopback while the name still matches the certificate, and "-f"
  // turns an HTTP error status into a failing exit that r.ok() sees.
  base::proc::Command curl{.path = "curl",
                           .args = {"-s", "-f", "-o", "/dev/null", "--cacert", ca, "--resolve",
                                    "a.test:" + std::to_string(site().srv.port()) + ":127.0.0.1", site().srv.url("/page")}};
  for (auto _ : state) {
    auto r = base::proc::Run(base::Background(), curl);
    if (!r.ok()) state.SkipWithError("curl failed");
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(page().size()));
}
BENCHMARK(BM_CurlToDevNull)->Unit(benchmark::kMillisecond);

void BM_HTMLTextUnclosedScripts(benchmark::State& state) {
  // Built before the loop, so only the conversion is timed.
  const std::string html = repeat("<script");
  for (auto _ : state) benchmark::DoNotOptimize(agent::htmlText(html, "https://a.test/"));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(html.size()));
}
BENCHMARK(BM_HTMLTextUnclosedScripts)->Unit(benchmark::kMillisecond);

void BM_HTMLTextPage(benchmark::State& state) {
  // The same page without request, TLS or JSON; set beside BM_FetchCallHTML it shows how much of
  // that time is conversion.
  for (auto _ : state) benchmark::DoNotOptimize(agent::htmlText(page(), "https://a.test/page"));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(page().size()));
}
BENCHMARK(BM_HTMLTextPage)->Unit(benchmark::kMillisecond);

}  // namespace
