// The front that the node runs on the engine port for a ComfyUI assignment. ComfyUI runs
// beside the node and is only reached over HTTP: a picture or video request fills the
// assignment's workflow template, queues it ("POST /prompt"), polls "/history/{id}" until
// it ends and answers the output files in Base64. Five idle minutes after the last request
// the front asks ComfyUI to unload its models, unless the node keeps them loaded.
//
//   auto front = std::make_shared<comfyAdapter>("http://127.0.0.1:8188", assignment, false);
//   base::http::Server srv(front->handler());
//
// The tunables below hold the working values; tests lower them before serving.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/http/client.h"
#include "base/http/handler.h"
#include "base/time.h"
#include "garnock/records/records.h"

namespace garnock {

class comfyAdapter : public std::enable_shared_from_this<comfyAdapter> {
 public:
  comfyAdapter(std::string base, const Assignment& a, bool keepModels, const base::Clock& clock = base::SystemClock());
  ~comfyAdapter();
  comfyAdapter(const comfyAdapter&) = delete;
  comfyAdapter& operator=(const comfyAdapter&) = delete;

  void ServeHTTP(base::http::ResponseWriter& w, base::http::Request& r);
  base::http::Handler handler();

  base::Duration poll = base::Duration::Milliseconds(300);  // between history polls
  base::Duration freeAfter = base::Duration::Seconds(300);  // idle time before the unload
  base::Duration spaceEvery = base::Duration::Seconds(15);  // keeps a waiting video answer alive
  int64_t maxFile = int64_t(256) << 20;                     // largest output file taken

  // The output files of one workflow, in node-ID order; errors as ComfyUI's answer says.
  base::Result<std::vector<std::string>> run(const base::Context& ctx, const std::string& workflow);

  // Blocks until the unload timer has fired `n` times in all (whether or not it unloaded).
  void awaitTimerRuns(int n);

 private:
  void health(base::http::ResponseWriter& w, base::http::Request& r);
  void metrics(base::http::ResponseWriter& w, base::http::Request& r);
  void generate(base::http::ResponseWriter& w, base::http::Request& r);
  void generateVideo(base::http::ResponseWriter& w, base::http::Request& r);
  base::Result<std::string> fetch(const base::Context& ctx, const std::string& url);
  void deletePrompt(const std::string& id);
  void scheduleFree();
  void cancelFree();
  void freeIfIdle();
  void timerLoop();

  const std::string base_;
  const std::string model_;
  const std::string workflow_;
  const std::optional<VideoDefaults> video_;
  const bool keepModels_;
  const base::Clock& clock_;
  base::http::Client client_;
  std::atomic<int64_t> active_{0};

  // The one-shot unload timer: armed with a due time, cancelled through its context.
  std::mutex mu_;  // guards everything below
  std::condition_variable cv_;
  bool armed_ = false;
  bool stopping_ = false;
  uint64_t generation_ = 0;
  base::Time due_;
  base::CancelFunc cancelTimer_;
  int timerRuns_ = 0;
  std::thread timer_;
  base::Context life_;
  base::CancelFunc endLife_;
};

}  // namespace garnock
