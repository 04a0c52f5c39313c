// Starting the ComfyUI front of an assignment on the engine port. ComfyUI itself is not
// contacted here: the supervisor's health checks reach it through the front's "/health".
//
//   auto proc = startComfy("http://127.0.0.1:8188", 19101, keepModels, assignment);
//   ... (*proc)->Exited() ... (*proc)->Kill();
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "base/error.h"
#include "base/http/server.h"
#include "garnock/node/engines/engine_proc.h"
#include "garnock/records/records.h"

namespace garnock {

class comfyAdapter;

// An engine that is a server inside this process; Kill closes it with its connections.
class inprocProc : public engineProc {
 public:
  inprocProc(std::unique_ptr<base::http::Server> srv, std::shared_ptr<void> owner)
      : srv_(std::move(srv)), owner_(std::move(owner)) {}
  ~inprocProc() override { Kill(); }
  bool Exited() const override { return done_.load(); }
  void Kill() override;

 private:
  std::unique_ptr<base::http::Server> srv_;
  std::shared_ptr<void> owner_;  // what the server's handler uses
  std::atomic<bool> done_{false};
};

base::Result<std::unique_ptr<engineProc>> startComfy(const std::string& base, int port, bool keepModels,
                                                    const Assignment& a);

}  // namespace garnock
