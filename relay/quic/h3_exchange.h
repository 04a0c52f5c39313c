// One HTTP/3 request on the server: the state its handler thread and the endpoint's loop
// thread share. The loop owns ngtcp2 and nghttp3; the handler only queues work for it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/http/handler.h"
#include "base/http/header.h"

namespace relay::quic {

// The loop's side of a request, as the handler thread calls it. Every call queues work
// for the loop thread and returns at once.
class streamOwner {
 public:
  virtual ~streamOwner() = default;
  // The answer head: ":status" and the fields.
  virtual void submitHead(int64_t id, std::vector<std::pair<std::string, std::string>> fields) = 0;
  // The answer's trailer fields, sent after its body.
  virtual void submitTrailers(int64_t id, std::vector<std::pair<std::string, std::string>> fields) = 0;
  // New answer bytes or the answer's end are queued.
  virtual void resume(int64_t id) = 0;
  // `n` body bytes were read: the peer may send that many more.
  virtual void consumed(int64_t id, size_t n) = 0;
  // Ends the stream abruptly.
  virtual void reset(int64_t id) = 0;
};

struct h3Stream {
  int64_t id = -1;
  // Loop thread only, until the request is dispatched.
  std::string method, path, authority, scheme;
  base::http::Header header;
  size_t headBytes = 0;
  bool headTooLarge = false;
  bool dispatched = false;

  std::mutex mu;
  std::condition_variable cv;
  // Request body bytes not yet read by the handler.
  std::string in;
  bool inEnd = false;
  // The stream is gone (closed, reset, or its connection ended).
  bool closed = false;
  // Answer bytes not yet taken by nghttp3, and those taken but not yet acknowledged
  // (nghttp3 points into them until then).
  std::deque<std::string> out, sent;
  size_t sentAcked = 0;  // bytes of sent.front() already acknowledged
  size_t buffered = 0;   // bytes in out and sent
  bool finished = false;  // the handler returned and everything is queued
  // Trailers are coming; the body's end waits until they are submitted.
  bool wantTrailers = false, trailersSubmitted = false;
  bool handlerDone = false;

  base::Context ctx;
  base::CancelFunc cancel;

  // Called on the loop thread by nghttp3's callbacks.
  void acked(uint64_t n);
  void markClosed();
};

// Runs `h` for the stream on the calling thread and finishes the answer.
void serveStream(const std::shared_ptr<h3Stream>& st, streamOwner& owner, base::http::RequestParts parts,
                 const base::http::Handler& h);

}  // namespace relay::quic
