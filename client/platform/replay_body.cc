/*
 * Reads a request body into shared memory once, then gives each attempt its own reader over those
 * bytes.
 */
#include "client/platform/replay_body.h"

#include <algorithm>
#include <cstring>

namespace client {

base::Result<HeldBody> holdBody(base::http::ClientRequest& req) {
  HeldBody held;
  if (req.bodyReader) {
    // Checked before the first read, so a body that is refused is still whole in its reader.
    if (req.contentLength < 0 || req.contentLength > kReplayLimit) {
      held.replayable = false;
      return held;
    }
    std::string body;
    char buf[32 * 1024];
    for (;;) {
      auto n = req.bodyReader(buf, sizeof buf);
      if (!n) return n.error();
      if (*n == 0) break;
      body.append(buf, *n);
    }
    req.bodyReader = nullptr;
    held.bytes = std::make_shared<const std::string>(std::move(body));
  } else if (int64_t(req.body.size()) > kReplayLimit) {
    held.replayable = false;
  } else if (!req.body.empty()) {
    held.bytes = std::make_shared<const std::string>(std::move(req.body));
    req.body.clear();
  }
  return held;
}

void replayBody(base::http::ClientRequest& attempt, const std::shared_ptr<const std::string>& bytes) {
  if (!bytes) return;
  attempt.contentLength = int64_t(bytes->size());
  // The reader shares ownership of the bytes and keeps its own position; once all are read, k is
  // 0, the end mark that holdBody's loop also expects.
  attempt.bodyReader = [bytes, pos = size_t(0)](char* buf, size_t n) mutable -> base::Result<size_t> {
    size_t k = std::min(n, bytes->size() - pos);
    std::memcpy(buf, bytes->data() + pos, k);
    pos += k;
    return k;
  };
}

}  // namespace client
