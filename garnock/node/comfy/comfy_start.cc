/*
 * Runs the ComfyUI front as a server inside this process, listening on loopback only, and wraps it
 * as an engine process.
 */
#include "garnock/node/comfy/comfy_start.h"

#include "garnock/node/comfy/comfy_adapter.h"

namespace garnock {

void inprocProc::Kill() {
  // The exchange lets only the first call shut the server down; the destructor's later Kill
  // returns at once.
  if (done_.exchange(true)) return;
  (void)srv_->Shutdown(base::Duration());
}

base::Result<std::unique_ptr<engineProc>> startComfy(const std::string& base, int port, bool keepModels,
                                                    const Assignment& a) {
  auto front = std::make_shared<comfyAdapter>(base, a, keepModels);
  auto srv = std::make_unique<base::http::Server>(front->handler(),
                                                  base::http::ServerOptions{.headerTimeout = base::kSecond * 10});
  if (auto ok = srv->Listen("127.0.0.1:" + std::to_string(port)); !ok) return ok.error();
  return std::unique_ptr<engineProc>(std::make_unique<inprocProc>(std::move(srv), front));
}

}  // namespace garnock
