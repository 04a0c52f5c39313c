// The page's listener: opened early in the start-up to claim the address, served once the
// client is wired. Requests that arrive in between wait for the handler, as they would
// wait in the listen queue of a socket not yet accepted from.
//
//   auto l = client::PageListener::Listen("127.0.0.1:18650");
//   if (!l) ... try another port ...
//   (*l)->Serve(server->Handler("18650"));
//   ...
//   (void)(*l)->Shutdown(base::kSecond * 5);
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "base/error.h"
#include "base/http/handler.h"
#include "base/time.h"

namespace base::http {
class Server;
}

namespace client {

class PageListener {
 public:
  // Opens the listener; the error names the address ("listen tcp ...: address already in use").
  static base::Result<std::unique_ptr<PageListener>> Listen(const std::string& address);
  ~PageListener();
  PageListener(const PageListener&) = delete;
  PageListener& operator=(const PageListener&) = delete;

  // Starts answering with `handler`, reading request heads for at most 10 seconds.
  void Serve(base::http::Handler handler);
  // Stops taking requests and lets open ones finish for up to `grace`. Requests still
  // waiting for a handler are answered 503.
  base::Result<void> Shutdown(base::Duration grace);

  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    base::http::Handler handler;
    bool closed = false;
  };

 private:
  PageListener() = default;
  std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
  std::unique_ptr<base::http::Server> server_;
};

}  // namespace client
