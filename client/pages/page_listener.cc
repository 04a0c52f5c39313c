#include "client/pages/page_listener.h"

#include "base/http/server.h"

namespace client {
namespace {

constexpr int kIOThreads = 2;

}  // namespace

base::Result<std::unique_ptr<PageListener>> PageListener::Listen(const std::string& address) {
  std::unique_ptr<PageListener> l(new PageListener);
  auto gate = l->gate_;
  auto waitForHandler = [gate](base::http::ResponseWriter& w, base::http::Request& r) {
    base::http::Handler h;
    {
      std::unique_lock lock(gate->mu);
      gate->cv.wait(lock, [&] { return gate->handler || gate->closed; });
      h = gate->handler;
    }
    if (!h) {
      base::http::WriteError(w, "客户端正在退出", 503);
      return;
    }
    h(w, r);
  };
  base::http::ServerOptions opts;
  opts.headerTimeout = base::kSecond * 10;
  // One person's browser and local tools: a few I/O threads carry them, and handlers that
  // block still get threads of their own. One per processor would start dozens of threads
  // before the first answer on a large machine, for nothing.
  opts.ioThreads = kIOThreads;
  l->server_ = std::make_unique<base::http::Server>(waitForHandler, opts);
  BASE_RETURN_IF_ERROR(l->server_->Listen(address));
  return l;
}

PageListener::~PageListener() { (void)Shutdown(base::Duration()); }

void PageListener::Serve(base::http::Handler handler) {
  {
    std::lock_guard lock(gate_->mu);
    if (gate_->closed) return;
    gate_->handler = std::move(handler);
  }
  gate_->cv.notify_all();
}

base::Result<void> PageListener::Shutdown(base::Duration grace) {
  {
    std::lock_guard lock(gate_->mu);
    gate_->closed = true;
  }
  gate_->cv.notify_all();
  if (!server_) return base::Ok();
  return server_->Shutdown(grace);
}

}  // namespace client
