// Handlers and the answer they write.
//
// A handler is a function of a ResponseWriter and the Request. It sets header fields,
// optionally a status, then writes the body; writes are buffered until `Flush()` or until
// the buffer fills, and a body written in pieces goes out chunked (one written whole
// gets a Content-Length, unless the handler set "Transfer-Encoding: chunked"):
//
//   void stream(base::http::ResponseWriter& w, base::http::Request& r) {
//     w.header().Set("Content-Type", "application/duvra-e2e");
//     w.DeclareTrailer("X-Duvra-Usage");
//     w.WriteHeader(200);
//     while (...) { if (!w.Write(frame) || !w.Flush()) return; }
//     w.SetTrailer("X-Duvra-Usage", "12,34");
//   }
//
// Handlers run on the server's threads and may block (the server makes up for a held
// thread). One that waits for an outside event (a long poll) can instead `Suspend()` and
// return: it then holds no thread, and whoever has the Resumer continues the answer
// later on one of the server's threads.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/http/header.h"
#include "base/http/request.h"

namespace base::http {

class ResponseWriter;
using Handler = std::function<void(ResponseWriter&, Request&)>;

// Continues a suspended answer. Copies share one suspension; the first Resume wins.
class Resumer {
 public:
  class Target {
   public:
    virtual ~Target() = default;
    virtual void Resume(Handler next) = 0;
  };
  Resumer() = default;
  explicit Resumer(std::shared_ptr<Target> t) : t_(std::move(t)) {}
  // Runs `next` with the same writer and request on a server thread; the answer ends
  // when it returns, unless it suspends again. Safe from any thread, and from a context
  // callback. Dropping every copy without resuming ends the answer as it stands.
  void Resume(Handler next) const {
    if (t_) t_->Resume(std::move(next));
  }
  explicit operator bool() const { return t_ != nullptr; }

 private:
  std::shared_ptr<Target> t_;
};

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;

  // The answer's header fields; changes after the status is written have no effect.
  virtual Header& header() = 0;
  // Sends the status with the header fields; only the first call counts. Without it, the
  // first write sends 200.
  virtual void WriteHeader(int status) = 0;
  // Appends body bytes. Fails once the caller has gone away or stopped reading for
  // longer than the server's write time-out.
  virtual Result<void> Write(std::string_view data) = 0;
  // Sends everything written so far to the caller now.
  virtual Result<void> Flush() = 0;
  // Ends the answer now, with what is written, as if the handler had returned: a handler
  // with work left that the caller need not wait for (bookkeeping) does it afterwards.
  // Writes fail from then on. A writer that cannot end early sends what it has.
  virtual Result<void> End() { return Flush(); }
  // Announces a trailer field before the body; only declared trailers are sent, after
  // the body, which then goes out chunked. Must come before the status is written.
  virtual void DeclareTrailer(std::string_view name) = 0;
  // Sets the value of a declared trailer; any time before the handler ends.
  virtual void SetTrailer(std::string_view name, std::string_view value) = 0;
  // Suspends the answer; see the top of this header.
  virtual Resumer Suspend() = 0;
  // Ends the answer abruptly once part of it is out: the connection closes without the
  // body's proper end, so the caller sees it cut short rather than complete. Writes
  // fail from then on.
  virtual void Abort() = 0;
  // The status written so far, 0 before.
  virtual int status() const = 0;
};

// Answers with a plain-text message and a line feed, as every refusal of the system is
// written: "text/plain; charset=utf-8", "X-Content-Type-Options: nosniff".
void WriteError(ResponseWriter& w, std::string_view message, int status);

// The reason phrase of a status code ("Not Found"), or empty for an unknown code.
std::string_view StatusText(int status);

// A ResponseWriter that keeps the answer in memory, for calling handlers in tests.
// Suspend runs the resumed handler, with the request given here, on the thread that
// resumes.
class ResponseRecorder : public ResponseWriter {
 public:
  explicit ResponseRecorder(Request* request = nullptr) : request_(request) {}

  Header& header() override { return header_; }
  void WriteHeader(int status) override;
  Result<void> Write(std::string_view data) override;
  Result<void> Flush() override;
  void DeclareTrailer(std::string_view name) override;
  void SetTrailer(std::string_view name, std::string_view value) override;
  Resumer Suspend() override;
  void Abort() override { aborted_ = true; }
  int status() const override { return status_; }

  bool aborted() const { return aborted_; }
  // The header fields as they were when the status was written.
  const Header& sentHeader() const { return sent_; }
  const std::string& body() const { return body_; }
  const Header& trailer() const { return trailer_; }
  int flushes() const { return flushes_; }
  bool suspended() const { return suspended_; }

 private:
  Header header_, sent_, trailer_;
  std::string body_;
  int status_ = 0;
  int flushes_ = 0;
  bool suspended_ = false;
  bool aborted_ = false;
  Request* request_ = nullptr;
};

}  // namespace base::http
