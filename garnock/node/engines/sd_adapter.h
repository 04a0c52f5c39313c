// The HTTP front of a stable-diffusion.cpp engine, on the engine port. For a picture model
// it passes "/v1/images/generations" to "sd-server" at `upstream` and strips every text
// and time chunk from the PNGs that come back, so a prompt or a setting never leaves the
// node inside a picture; for a video model it runs one render at a time through its
// sdVideo and answers "/v1/videos/generations", keeping the connection alive with spaces.
//
//   auto front = std::make_shared<sdAdapter>("sdxl", "http://127.0.0.1:20101", 1024, nullptr);
//   base::http::Server srv(front->handler());
//
// sdProc is the engine as the supervisor sees it: the front and the program behind it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "base/http/client.h"
#include "base/http/handler.h"
#include "base/http/server.h"
#include "base/time.h"
#include "garnock/node/engines/engine_proc.h"

namespace garnock {

class sdVideo;

class sdAdapter : public std::enable_shared_from_this<sdAdapter> {
 public:
  sdAdapter(std::string model, std::string upstream, int64_t maxSide, std::shared_ptr<sdVideo> video);
  sdAdapter(const sdAdapter&) = delete;
  sdAdapter& operator=(const sdAdapter&) = delete;

  void ServeHTTP(base::http::ResponseWriter& w, base::http::Request& r);
  base::http::Handler handler();

  // Between the spaces that keep a waiting video answer alive.
  base::Duration spaceEvery = base::Duration::Seconds(15);

 private:
  void health(base::http::ResponseWriter& w, base::http::Request& r);
  void generate(base::http::ResponseWriter& w, base::http::Request& r);
  void generateVideo(base::http::ResponseWriter& w, base::http::Request& r);  // sd_video_front.cc

  const std::string model_;
  const std::string upstream_;
  const int64_t maxSide_;
  const std::shared_ptr<sdVideo> video_;  // null for a picture engine
  base::http::Client client_;
};

// The front and the engine program (an execProc, or an idleProc for a video engine).
class sdProc : public engineProc, public engineOutput {
 public:
  sdProc(std::unique_ptr<engineProc> server, std::shared_ptr<sdAdapter> adapter,
         std::unique_ptr<base::http::Server> front)
      : adapter(std::move(adapter)), server_(std::move(server)), front_(std::move(front)) {}
  ~sdProc() override { Kill(); }
  // Once the front has stopped serving, or the program has ended.
  bool Exited() const override { return done_.load() || server_->Exited(); }
  // Closes the front with its open connections (ending their renders), then kills the
  // program.
  void Kill() override;
  // The program's last output, when it has one.
  std::string Output() const override;

  const std::shared_ptr<sdAdapter> adapter;

 private:
  std::unique_ptr<engineProc> server_;
  std::unique_ptr<base::http::Server> front_;
  std::atomic<bool> done_{false};
};

// A video engine's process: there is none, so it never exits and has nothing to kill.
class idleProc : public engineProc {
 public:
  bool Exited() const override { return false; }
  void Kill() override {}
};

}  // namespace garnock
