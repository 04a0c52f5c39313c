// How a connection of the server reads a request head (private to base/http): Beast's
// parser with the server's limit on each field, fed what the socket gave, and the parts
// of the finished head as its exchange gets them, or the answer that refuses it.
#pragma once

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <cstddef>
#include <limits>
#include <string>

#include "base/http/server_internal.h"

namespace base::http::internal {

// Beast keeps each field's name and value in 16-bit offsets and throws past them, which
// would end the process from the connection's strand; a field past them ends the parse
// instead, as a head past maxHeaderBytes does (431; in a trailer, a failed body read).
inline constexpr size_t kMaxField = std::numeric_limits<uint16_t>::max() - 2;

struct HeadOutcome;

//
// The head goes straight into the request's parts as it is parsed, not into Beast's message
// and then again into the parts: Beast's message keeps only the body's buffer.
class RequestParser : public boost::beast::http::request_parser<boost::beast::http::buffer_body> {
 public:
  // A parser for one request whose head may take `maxHeaderBytes`; its body has no limit
  // here, since handlers choose theirs.
  explicit RequestParser(size_t maxHeaderBytes);

  // The first Expect field's value; empty without one.
  const std::string& expect() const { return expect_; }

 private:
  friend HeadOutcome HeadOf(RequestParser& p, boost::system::error_code ec);

  void on_request_impl(boost::beast::http::verb method, boost::beast::string_view methodText,
                       boost::beast::string_view target, int version, boost::system::error_code& ec) override;
  void on_field_impl(boost::beast::http::field name, boost::beast::string_view nameText,
                     boost::beast::string_view value, boost::system::error_code& ec) override;

  size_t fieldLimit_;
  RequestParts parts_;
  boost::beast::http::verb verb_ = boost::beast::http::verb::unknown;
  int version_ = 11;
  int hosts_ = 0;
  bool expectSeen_ = false;
  std::string expect_;
};

// Parses what `buf` holds of the head or the body and consumes what the parser took. What
// Beast throws stays an error of this parse.
void ParseSome(RequestParser& p, boost::beast::flat_buffer& buf, boost::system::error_code& ec);

// What a connection does with a head once the parse ended with `ec` (not need_more).
struct HeadOutcome {
  bool close = false;  // the peer went away: close without an answer
  int status = 0;      // when not 0, the answer that refuses the head, then close
  std::string text;
  ExchangeInit init;   // the head's parts (addresses and TLS state left to the caller)
};
// Takes the head's parts out of `p`.
HeadOutcome HeadOf(RequestParser& p, boost::system::error_code ec);

}  // namespace base::http::internal
