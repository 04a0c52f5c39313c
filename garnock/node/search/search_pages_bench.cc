// Both result-page readers on 2 MiB pages: one of ordinary results, and one built to make
// a backtracking matcher work hard (unclosed "b_algo" items, nested "result__body" divs).
//   build-bench/garnock/node/search/search_pages_bench
#include <benchmark/benchmark.h>

#include <string>

#include "garnock/node/search/result_pages.h"

namespace {

// Equals the service's kPageLimit, the most a search hands to a parser.
constexpr size_t kPage = 2 << 20;

// Only whole copies are added, so the page ends less than one piece short of kPage. The piece must
// not be empty, or the loop would never end.
std::string repeat(const std::string& piece) {
  std::string out;
  while (out.size() + piece.size() <= kPage) out += piece;
  return out;
}

const std::string& bingResults() {
  // Built on the first call, which is made while run's arguments are evaluated, so building the
  // page is not part of the timed loop.
  static const std::string p = repeat(
      R"(<li class="b_algo"><h2><a href="https://www.example.com/some/page?id=1&amp;x=2">Fish &amp; <b>chips</b></a></h2>)"
      R"(<div class="b_caption"><p>The best fish and chips&#x2014;since 1921, with a snippet of ordinary length.</p></div></li>)");
  return p;
}
const std::string& duckResults() {
  static const std::string p = repeat(
      R"(<div class="result results_links"><div class="links_main result__body"><h2><a class="result__a" )"
      R"(href="//duckduckgo.com/l/?uddg=https%3A%2F%2Fexample.com%2Fpage&amp;rut=1">Fish and chips</a></h2>)"
      R"(<a class="result__snippet" href="x">A snippet of ordinary length about fish.</a></div></div>)");
  return p;
}
const std::string& bingHostile() {
  // No li, h2 or a is closed, so looking for an item's end finds nothing up to the end of the
  // page, again for each copy.
  static const std::string p = repeat(R"(<li class="b_algo"><h2 class="x"><a href="https://a.example/" x="1">)");
  return p;
}
const std::string& duckHostile() {
  // Each copy opens two divs and closes none, so the depth grows by two per copy; in the inner one
  // result__body stands between other classes.
  static const std::string p = repeat(R"(<div class="result__body"><div class="a result__body b"><a class="result__a" href="https://a.example/">)");
  return p;
}

template <typename Parse>
void run(benchmark::State& state, const std::string& page, Parse parse) {
  // DoNotOptimize makes the parsed result count as used, so the compiler cannot drop the call.
  for (auto _ : state) benchmark::DoNotOptimize(parse(page));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(page.size()));
}

void BingResults(benchmark::State& s) { run(s, bingResults(), [](auto& p) { return garnock::parseBingPage(p); }); }
void BingHostile(benchmark::State& s) { run(s, bingHostile(), [](auto& p) { return garnock::parseBingPage(p); }); }
void DuckResults(benchmark::State& s) { run(s, duckResults(), [](auto& p) { return garnock::parseDuckPage(p); }); }
void DuckHostile(benchmark::State& s) { run(s, duckHostile(), [](auto& p) { return garnock::parseDuckPage(p); }); }

}  // namespace

BENCHMARK(BingResults)->Unit(benchmark::kMillisecond);
BENCHMARK(BingHostile)->Unit(benchmark::kMillisecond);
BENCHMARK(DuckResults)->Unit(benchmark::kMillisecond);
BENCHMARK(DuckHostile)->Unit(benchmark::kMillisecond);
