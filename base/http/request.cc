/*
 * Builds a Request from its raw parts and serves its body, path values and context to handlers.
 * New settles host, path and query once and guarantees a body reader, so Read needs no null check.
 * ReadBody pulls through Read, so both advance the same body.
 */
#include "base/http/request.h"

#include <cstring>

namespace base::http {
namespace {

class stringBody : public BodyReader {
 public:
  explicit stringBody(std::string s) : s_(std::move(s)) {}
  Result<size_t> Read(char* buf, size_t n) override {
    // At the end pos_ equals the size and k is 0, the end mark: a 10-byte body read 4 at a time
    // gives 4, 4, 2, 0.
    size_t k = std::min(n, s_.size() - pos_);
    std::memcpy(buf, s_.data() + pos_, k);
    pos_ += k;
    return k;
  }

 private:
  std::string s_;
  size_t pos_ = 0;
};

}  // namespace

std::shared_ptr<BodyReader> StringBody(std::string body) { return std::make_shared<stringBody>(std::move(body)); }

Result<std::unique_ptr<Request>> Request::New(RequestParts parts) {
  std::unique_ptr<Request> r(new Request(std::move(parts)));
  std::string_view target = r->p_.target;
  r->host_ = r->p_.header.Get("Host");
  if (target.find("://") != std::string_view::npos && target.front() != '/') {
    auto u = ParseURL(target);
    if (!u) return u.error();
    if (r->host_.empty()) r->host_ = u->host;
    r->rawPath_ = u->rawPath.empty() ? "/" : u->rawPath;
    r->rawQuery_ = u->rawQuery;
  } else {
    size_t q = target.find('?');
    // For "/a?x=1" q is 2, giving "/a" and "x=1"; without a '?' q is npos and substr takes the
    // whole target.
    r->rawPath_ = std::string(target.substr(0, q));
    if (q != std::string_view::npos) r->rawQuery_ = std::string(target.substr(q + 1));
  }
  auto path = PathUnescape(r->rawPath_);
  if (!path) return path.error();
  r->path_ = std::move(*path);
  r->query_ = ParseQuery(r->rawQuery_);
  // The length is reset along with the missing body, so a declared length cannot outlive it.
  if (!r->p_.body) {
    r->p_.body = StringBody("");
    r->p_.contentLength = 0;
  }
  return r;
}

const Context& Request::context() const {
  // A lock rather than call_once: glibc's once makes a futex call each first time, and
  // every request takes this path once.
  std::lock_guard lock(contextMu_);
  if (!contextMade_) {
    if (p_.context) context_ = p_.context();
    contextMade_ = true;
  }
  return context_;
}

std::string Request::PathValue(std::string_view name) const {
  auto it = pathValues_.find(name);
  return it == pathValues_.end() ? "" : it->second;
}

void Request::SetPathValue(std::string_view name, std::string value) { pathValues_[std::string(name)] = std::move(value); }

Result<size_t> Request::Read(char* buf, size_t n) { return p_.body->Read(buf, n); }

Result<std::string> Request::ReadBody(int64_t limit) {
  // Refuses on the declared length before reading anything; an unknown length (-1) passes and is
  // caught by the running count below.
  if (p_.contentLength > limit) return ErrBodyTooLarge;
  std::string out;
  if (p_.contentLength > 0) out.reserve(size_t(p_.contentLength));
  char buf[32 * 1024];
  for (;;) {
    auto n = Read(buf, sizeof buf);
    if (!n) return n.error();
    if (*n == 0) return out;
    // Checked before appending, so out never outgrows the limit; a body of exactly `limit` bytes
    // is accepted.
    if (int64_t(out.size() + *n) > limit) return ErrBodyTooLarge;
    out.append(buf, *n);
  }
}

std::unique_ptr<Request> NewRequest(std::string_view method, std::string_view target, std::string body) {
  RequestParts p;
  p.method = std::string(method);
  p.target = std::string(target);
  p.contentLength = int64_t(body.size());
  p.body = StringBody(std::move(body));
  p.remoteAddr = "192.0.2.1:1234";
  auto r = Request::New(std::move(p));
  if (!r) return nullptr;
  return std::move(*r);
}

}  // namespace base::http
