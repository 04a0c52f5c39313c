/*
 * Turns an HTTP client's response into an answer the caller can stream. The response is wrapped as
 * an answerBody, LocalAnswer owns that body, and each Read goes straight down to it. A null body
 * stands for one that was closed or moved away.
 */
#include "client/engines/local_answer.h"

#include <optional>
#include <utility>

#include "base/http/client.h"

namespace client {
namespace {

class responseBody : public answerBody {
 public:
  explicit responseBody(base::http::ClientResponse r) : r_(std::move(r)) {}
  base::Result<size_t> Read(char* buf, size_t n) override {
    if (!r_) return size_t(0);
    return r_->Read(buf, n);
  }
  void Close() override { r_.reset(); }

 private:
  std::optional<base::http::ClientResponse> r_;
};

}  // namespace

std::unique_ptr<answerBody> clientBody(base::http::ClientResponse response) {
  return std::make_unique<responseBody>(std::move(response));
}

LocalAnswer::LocalAnswer(int status, base::http::Header header, std::unique_ptr<answerBody> body)
    : status_(status), header_(std::move(header)), body_(std::move(body)) {}

LocalAnswer::LocalAnswer(LocalAnswer&&) noexcept = default;

LocalAnswer& LocalAnswer::operator=(LocalAnswer&& o) noexcept {
  if (this != &o) {
    // Closed before it is replaced, so the old body's own ending runs first; without the self
    // check, a self-assignment would lose the body.
    Close();
    status_ = o.status_;
    header_ = std::move(o.header_);
    body_ = std::move(o.body_);
  }
  return *this;
}

LocalAnswer::~LocalAnswer() { Close(); }

base::Result<size_t> LocalAnswer::Read(char* buf, size_t n) {
  if (!body_) return size_t(0);
  return body_->Read(buf, n);
}

base::Result<std::string> LocalAnswer::ReadAll(int64_t limit) {
  std::string out;
  char buf[16384];
  for (;;) {
    auto n = Read(buf, sizeof buf);
    if (!n) return n.error();
    if (*n == 0) return out;
    out.append(buf, *n);
    // Checked after the append: with limit 10, a body of 10 bytes passes and one of 11 fails.
    if (limit >= 0 && int64_t(out.size()) > limit) return base::Errorf("answer longer than {} bytes", limit);
  }
}

void LocalAnswer::Close() {
  if (body_) {
    body_->Close();
    body_.reset();
  }
}

}  // namespace client
