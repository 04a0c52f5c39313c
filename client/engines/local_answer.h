// An engine's answer as the local runner hands it back: status, header fields and a body
// that streams as the engine writes it.
//
// The body must be read to its end or closed (dropping the answer closes it): only then
// is the request counted off its engine process.
//
//   auto answer = runner.Do(ctx, "/v1/chat/completions", body, model);
//   if (!answer) return answer.error();
//   char buf[8192];
//   while (auto n = answer->Read(buf, sizeof buf)) { if (*n == 0) break; ... }
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/error.h"
#include "base/http/header.h"

namespace base::http {
class ClientResponse;
}

namespace client {

// A readable and closable body stream.
class answerBody {
 public:
  virtual ~answerBody() = default;
  // The next piece; 0 at the end.
  virtual base::Result<size_t> Read(char* buf, size_t n) = 0;
  virtual void Close() = 0;
};

// The body of an HTTP client's answer; closing it drops the connection unless the body
// was read to its end.
std::unique_ptr<answerBody> clientBody(base::http::ClientResponse response);

class LocalAnswer {
 public:
  LocalAnswer(int status, base::http::Header header, std::unique_ptr<answerBody> body);
  LocalAnswer(LocalAnswer&&) noexcept;
  LocalAnswer& operator=(LocalAnswer&&) noexcept;
  ~LocalAnswer();

  int status() const { return status_; }
  const base::http::Header& header() const { return header_; }
  // The next piece of the body; 0 at the end.
  base::Result<size_t> Read(char* buf, size_t n);
  // The rest of the body; fails when it holds more than `limit` bytes (-1: no limit).
  base::Result<std::string> ReadAll(int64_t limit = -1);
  // Ends the body; later reads answer 0. Called by the destructor too.
  void Close();

 private:
  int status_;
  base::http::Header header_;
  std::unique_ptr<answerBody> body_;
};

}  // namespace client
