// The node's web search: a gateway posts a query to "/svc/search/v1/search", the node asks
// Bing's and DuckDuckGo's result pages from its own address, merges their hits and answers
// a short ranked list. It searches at most `perMin` times a rolling minute, backs off from
// an engine that looks like it is blocking the node (2 minutes, doubling to 30), and keeps
// answers for 90 seconds.
//
//   auto search = std::make_unique<searchService>(searchSettings{});
//   base::http::Handler chain = withSearch(meteringProxy, search.get());
//
// Engine requests run in tasks of their own that may outlive the search that started them;
// the service waits for them when it is destroyed.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/http/client.h"
#include "base/http/handler.h"
#include "base/time.h"
#include "garnock/node/search/result_pages.h"

namespace garnock {

struct searchSettings {
  std::string bingHost = "www.bing.com";
  std::string duckHost = "html.duckduckgo.com";
  std::string duckDomain = "duckduckgo.com";  // the host of its redirect links
  std::string extraRootsPEM;                  // trust anchors besides the system's
};

struct searchReply {
  std::string Object = "search.results";
  std::string Model = "web-search";
  std::vector<searchResult> Results;
  std::map<std::string, std::string> Engines;  // engine name -> "ok", "failed", "blocked", "suspended", "slow"
  nlohmann::ordered_json ToJSON() const;
};

inline const base::Error& ErrSearchRateLimit = base::Sentinel("search rate limit");

class searchService {
 public:
  struct searchEngine {
    std::string name;
    std::function<std::string(const std::string& query)> build;
    std::function<std::vector<searchResult>(std::string_view page)> parse;
    std::vector<int> blockStatuses;  // besides a block page without hits
  };

  explicit searchService(searchSettings settings = {}, const base::Clock& now = base::SystemClock());
  ~searchService();

  base::http::Handler Handler();
  base::Result<searchReply> Search(const base::Context& ctx, const std::string& query);

  int perMin = 20;
  size_t maxHits = 8;
  base::Duration grace = base::kSecond;  // on the service's clock

  // Blocks until no engine request of any search is running.
  void waitIdle();

 private:
  struct engineState {
    base::Time until;
    base::Duration wait;
  };
  struct cachedSearch {
    searchReply out;
    base::Time until;
  };
  struct asked {
    std::vector<searchResult> hits;
    std::string status;
  };
  asked ask(const base::Context& ctx, const searchEngine& e, const std::string& query);
  bool allowLocked();
  void block(const std::string& engine);
  bool suspended(const std::string& engine);
  void fine(const std::string& engine);
  void serveSearch(base::http::ResponseWriter& w, base::http::Request& r);

  std::vector<searchEngine> engines_;
  base::http::Client client_;
  const base::Clock& now_;
  std::mutex mu_;  // guards state_, cache_, recent_ and running_
  std::condition_variable idle_;
  std::map<std::string, engineState> state_;
  std::map<std::string, cachedSearch> cache_;
  std::vector<base::Time> recent_;
  int running_ = 0;
};

// Requests under "/svc/search/" go to the service, all others to `next`; without a service
// `next` is returned as it is.
base::http::Handler withSearch(base::http::Handler next, searchService* search);

}  // namespace garnock
