// libFuzzer target for the server's reading of a request head, through the connection's own
// parse step and without a socket: any bytes, given in pieces of a size the input chooses,
// end as a request, a refusal or a close, the same whatever the pieces (except near the
// head limit, which Beast applies to what it has been given). A request that is
// taken builds its Request, whose path, query and header the handler would read.
//
// Input: a byte for the piece size, a byte for the head limit (64 bytes to 16 KiB), then
// the bytes of the connection.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/http/request.h"
#include "base/http/server_head.h"

extern "C" const char* __ubsan_default_options() { return "halt_on_error=1:print_stacktrace=1"; }

namespace {

namespace bhttp = boost::beast::http;
using base::http::internal::HeadOutcome;

// What a connection makes of `in`, read `piece` bytes at a time.
std::string outcome(std::string_view in, size_t piece, size_t limit) {
  base::http::internal::RequestParser p(limit);
  boost::beast::flat_buffer buf;
  boost::system::error_code ec = bhttp::error::need_more;
  size_t at = 0;
  while (ec == bhttp::error::need_more) {
    if (at == in.size()) {
      ec = p.got_some() ? bhttp::error::partial_message : bhttp::error::end_of_stream;
      break;
    }
    const size_t n = std::min(piece, in.size() - at);
    auto room = buf.prepare(n);
    std::copy_n(in.data() + at, n, static_cast<char*>(room.data()));
    buf.commit(n);
    at += n;
    ec = {};
    base::http::internal::ParseSome(p, buf, ec);
  }
  HeadOutcome head = base::http::internal::HeadOf(p, ec);
  if (head.close) return "close";
  if (head.status != 0) return std::to_string(head.status) + " " + head.text;
  auto r = base::http::Request::New(std::move(head.init.parts));
  if (!r) return "refused target";
  std::string out = (*r)->method() + " " + (*r)->path() + "?" + (*r)->rawQuery() + " " + (*r)->host() + " " +
                    std::to_string((*r)->contentLength()) + (head.init.keepAlive ? " keep" : " close");
  for (const auto& [name, value] : (*r)->header()) out += "\n" + name + ": " + value;
  (void)(*r)->query().Encode();
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const size_t piece = size_t(data[0] % 32) + 1;
  const size_t limit = (size_t(data[1]) + 1) * 64;
  std::string_view in(reinterpret_cast<const char*>(data) + 2, size - 2);
  const std::string whole = outcome(in, in.size() + 1, limit);
  const std::string split = outcome(in, piece, limit);
  // Where the socket's reads fall must not change what the head says. Only the head limit
  // is Beast's approximately: it counts what it has been given, so a head near the limit
  // may pass whole and be too long in pieces (or be found bad before it is found long).
  if (whole.starts_with("431 ") || split.starts_with("431 ")) return 0;
  if (whole != split) {
    std::fprintf(stderr, "whole: %s\nsplit: %s\n", whole.c_str(), split.c_str());
    std::abort();
  }
  return 0;
}
