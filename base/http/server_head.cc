#include "base/http/server_head.h"

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>

#include <algorithm>
#include <stdexcept>

namespace base::http::internal {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;

RequestParser::RequestParser(size_t maxHeaderBytes) : fieldLimit_(std::min(maxHeaderBytes, kMaxField)) {
  header_limit(std::uint32_t(std::min<size_t>(maxHeaderBytes, UINT32_MAX)));
  // A maximum rather than "none": Beast 1.74 compares lengths against an empty limit as if
  // it were exceeded.
  body_limit(std::numeric_limits<std::uint64_t>::max());
}

void RequestParser::on_field_impl(bhttp::field name, boost::beast::string_view nameText, boost::beast::string_view value,
                                  boost::system::error_code& ec) {
  if (nameText.size() > fieldLimit_ || value.size() > fieldLimit_) {
    ec = bhttp::error::header_limit;
    return;
  }
  get().insert(name, nameText, value);
}

void ParseSome(RequestParser& p, boost::beast::flat_buffer& buf, boost::system::error_code& ec) {
  try {
    buf.consume(p.put(buf.data(), ec));
  } catch (const std::length_error&) {
    ec = bhttp::error::header_limit;
  } catch (const std::exception&) {
    ec = bhttp::error::bad_value;
  }
}

HeadOutcome HeadOf(const RequestParser& p, boost::system::error_code ec) {
  HeadOutcome out;
  if (ec) {
    if (ec == bhttp::error::header_limit) {
      out.status = 431;
      out.text = "Request Header Fields Too Large";
    } else if (ec == bhttp::error::end_of_stream || ec == asio::error::eof || ec == asio::error::operation_aborted ||
               ec == asio::ssl::error::stream_truncated || ec == asio::error::connection_reset) {
      out.close = true;
    } else {
      out.status = 400;
      out.text = "Bad Request";
    }
    return out;
  }
  const auto& msg = p.get();
  ExchangeInit& in = out.init;
  in.parts.method.assign(msg.method_string().data(), msg.method_string().size());
  in.parts.target.assign(msg.target().data(), msg.target().size());
  in.parts.proto = msg.version() == 11 ? "HTTP/1.1" : msg.version() == 10 ? "HTTP/1.0" : "HTTP/1.x";
  for (const auto& f : msg) {
    in.parts.header.Add(std::string_view(f.name_string().data(), f.name_string().size()),
                        std::string_view(f.value().data(), f.value().size()));
  }
  if (p.content_length()) {
    in.parts.contentLength = int64_t(*p.content_length());
  } else {
    in.parts.contentLength = p.chunked() ? -1 : 0;
  }
  in.isHead = msg.method() == bhttp::verb::head;
  in.http11 = msg.version() >= 11;
  in.keepAlive = msg.keep_alive();
  if (msg.version() >= 11 && msg.find(bhttp::field::host) == msg.end()) {
    out.status = 400;
    out.text = "Bad Request: missing required Host header";
  } else if (msg.count(bhttp::field::host) > 1) {
    // Which of two Host fields a check reads and which one a proxy forwards may differ.
    out.status = 400;
    out.text = "Bad Request: too many Host headers";
  }
  return out;
}

}  // namespace base::http::internal
