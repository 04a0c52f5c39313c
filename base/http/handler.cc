/*
 * Writes plain-text error answers, names status codes, and records a handler's answer in memory.
 * In the recorder, the first WriteHeader, Write or Flush fixes the status and copies the headers,
 * and later header changes do not reach that copy. Trailer names have to be declared before that
 * point, or their values are dropped. A suspended answer continues through a Resumer, which runs
 * the next handler on the same recorder and request.
 */
#include "base/http/handler.h"

#include <mutex>

namespace base::http {

// Headers are settled before WriteHeader because a writer may fix them there, as ResponseRecorder
// does. A Content-Length set earlier would describe some other body, not the message plus newline
// sent here.
void WriteError(ResponseWriter& w, std::string_view message, int status) {
  w.header().Del("Content-Length");
  w.header().Set("Content-Type", "text/plain; charset=utf-8");
  w.header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  std::string body(message);
  body.push_back('\n');
  (void)w.Write(body);
}

std::string_view StatusText(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 507: return "Insufficient Storage";
    case 511: return "Network Authentication Required";
  }
  // Unlisted codes, such as 418, give an empty text, not an error.
  return "";
}

void ResponseRecorder::WriteHeader(int status) {
  // Zero means no status yet; the first one stands and later calls are ignored.
  if (status_ != 0) return;
  status_ = status;
  sent_ = header_;
}

Result<void> ResponseRecorder::Write(std::string_view data) {
  if (aborted_) return base::Error("http: answer aborted");
  // Even an empty write commits the answer, as 200 when no status was chosen.
  if (status_ == 0) WriteHeader(200);
  body_.append(data);
  return Ok();
}

Result<void> ResponseRecorder::Flush() {
  if (status_ == 0) WriteHeader(200);
  flushes_++;
  return Ok();
}

void ResponseRecorder::DeclareTrailer(std::string_view name) {
  // Once the status is set the headers are already copied, so a late name is silently ignored.
  if (status_ == 0) header_.Add("Trailer", name);
}

void ResponseRecorder::SetTrailer(std::string_view name, std::string_view value) {
  // Until the headers are copied sent_ is empty, so the declared names are looked up in header_.
  // Case is ignored in the match, and a name that was not declared sets nothing.
  for (const std::string& declared : HeaderTokens(sent_.empty() ? header_ : sent_, "Trailer")) {
    if (EqualFold(declared, name)) trailer_.Set(name, value);
  }
}

namespace {

// Holds plain pointers, so the recorder and request must outlive any pending Resume.
class recorderResume : public Resumer::Target {
 public:
  recorderResume(ResponseRecorder* w, Request* r) : w_(w), r_(r) {}
  void Resume(Handler next) override {
    // The next handler runs on the thread that calls Resume, and a repeated call does nothing.
    // Without a request the one turn is used up with no handler run.
    std::call_once(once_, [&] {
      if (r_ != nullptr) next(*w_, *r_);
    });
  }

 private:
  ResponseRecorder* w_;
  Request* r_;
  std::once_flag once_;
};

}  // namespace

Resumer ResponseRecorder::Suspend() {
  suspended_ = true;
  // Each call makes a new target with its own once_, so the run-once rule holds per Suspend, not
  // per recorder.
  return Resumer(std::make_shared<recorderResume>(this, request_));
}

}  // namespace base::http
