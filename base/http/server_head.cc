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

void RequestParser::on_request_impl(bhttp::verb method, boost::beast::string_view methodText,
                                    boost::beast::string_view target, int version, boost::system::error_code&) {
  verb_ = method;
  version_ = version;
  parts_.method.assign(methodText.data(), methodText.size());
  parts_.target.assign(target.data(), target.size());
}

void RequestParser::on_field_impl(bhttp::field name, boost::beast::string_view nameText, boost::beast::string_view value,
                                  boost::system::error_code& ec) {
  if (nameText.size() > fieldLimit_ || value.size() > fieldLimit_) {
    ec = bhttp::error::header_limit;
    return;
  }
  // A trailer's fields come after the head has gone to its request: only their limit counts.
  if (is_header_done()) return;
  if (name == bhttp::field::host) hosts_++;
  if (name == bhttp::field::expect && !expectSeen_) {
    expectSeen_ = true;
    expect_.assign(value.data(), value.size());
  }
  parts_.header.Add(std::string_view(nameText.data(), nameText.size()), std::string_view(value.data(), value.size()));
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

HeadOutcome HeadOf(RequestParser& p, boost::system::error_code ec) {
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
  ExchangeInit& in = out.init;
  in.parts = std::move(p.parts_);
  in.parts.proto = p.version_ == 11 ? "HTTP/1.1" : p.version_ == 10 ? "HTTP/1.0" : "HTTP/1.x";
  if (p.content_length()) {
    in.parts.contentLength = int64_t(*p.content_length());
  } else {
    in.parts.contentLength = p.chunked() ? -1 : 0;
  }
  in.isHead = p.verb_ == bhttp::verb::head;
  in.http11 = p.version_ >= 11;
  in.keepAlive = p.keep_alive();
  if (p.version_ >= 11 && p.hosts_ == 0) {
    out.status = 400;
    out.text = "Bad Request: missing required Host header";
  } else if (p.hosts_ > 1) {
    // Which of two Host fields a check reads and which one a proxy forwards may differ.
    out.status = 400;
    out.text = "Bad Request: too many Host headers";
  }
  return out;
}

}  // namespace base::http::internal
