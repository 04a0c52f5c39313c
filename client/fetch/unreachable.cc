/*
 * Turns transport errors into sentences for a person by testing the error's marks in a fixed order
 * and keeping the original error beneath the new text. plainly tries the connection failures
 * first, then the refused redirects, and otherwise hands the error back as it came. hostWords
 * supplies the name that goes into those sentences, and aroundHost joins the pieces with spaces
 * where the scripts meet.
 */
#include "client/fetch/unreachable.h"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "base/context.h"
#include "base/http/unreachable.h"
#include "base/http/url.h"

namespace client {
namespace {

// Every byte of a multi-byte UTF-8 character has its top bit set, so one byte at the edge of a
// string is enough to look at.
bool ascii(char c) { return (c & 0x80) == 0 && c != ' '; }

// Full-width punctuation ("：", "，", "（") and the CJK marks ("。"), which take no space.
bool punctuation(std::string_view s) { return s.starts_with("\xEF\xBC") || s.starts_with("\xE3\x80"); }

bool endsWith(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

// The host itself or one below it.
bool under(std::string_view host, std::string_view domain) {
  // The added dot makes the match stop at a whole label: api.github.com is under github.com,
  // notgithub.com is not.
  return host == domain || endsWith(host, "." + std::string(domain));
}

std::string lowerASCII(std::string_view s) {
  std::string out(s);
  // tolower is undefined for negative values, which a plain char can hold for bytes above 0x7F,
  // hence the unsigned parameter.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return out;
}

bool loopback(std::string_view host) {
  return host == "localhost" || host == "::1" || host.starts_with("127.");
}

}  // namespace

std::string aroundHost(std::string_view before, std::string_view host, std::string_view after) {
  std::string out(before);
  if (!host.empty() && !out.empty() && !ascii(out.back()) && ascii(host.front())) out += ' ';
  out += host;
  // The first byte of "：" has its top bit set too, so punctuation is ruled out separately: "的"
  // after "Hugging Face" gets a space, "：" does not.
  if (!host.empty() && !after.empty() && ascii(host.back()) && !ascii(after.front()) && !punctuation(after)) out += ' ';
  out += after;
  return out;
}

bool transportFailure(const base::Error& err) {
  namespace h = base::http;
  // ErrRefused and ErrCertificate have branches of their own in unreachable() but are not tested
  // here, so such errors must also carry ErrUnreachable and ErrTLS.
  return err.is(h::ErrUnreachable) || err.is(h::ErrTimedOut) || err.is(base::ErrDeadlineExceeded) ||
         err.is(h::ErrTLS) || err.is(h::ErrCutOff);
}

std::optional<base::Error> unreachable(const base::Error& err, std::string_view host, bool here) {
  namespace h = base::http;
  std::string text;
  // Comes before ErrRefused because a refused connection counts as unreachable too: with `here`
  // set the person reads that the program is not running, not that the network may be in the way.
  if (err.is(h::ErrUnreachable) && here) {
    text = aroundHost("连不上", host, "：它没有在运行");
  } else if (err.is(h::ErrRefused)) {
    text = aroundHost("连不上", host, "：它没有接受连接，可能暂时停了，或者网络拦住了它");
  } else if (err.is(h::ErrUnreachable)) {
    text = aroundHost("连不上", host, "：这台电脑没有联网，或者网络拦住了它");
  } else if (err.is(h::ErrTimedOut) || err.is(base::ErrDeadlineExceeded)) {
    text = aroundHost("连不上", host, "：等了太久没有回应");
  } else if (err.is(h::ErrCertificate)) {
    // Tested ahead of ErrTLS, whose broader wording would otherwise take certificate errors as
    // well.
    text = aroundHost("连不上", host, "：安全连接建不起来（证书对不上），可能网络中间有东西拦截了它，或者这台电脑的时间不对");
  } else if (err.is(h::ErrTLS)) {
    text = aroundHost("连不上", host, "：安全连接建不起来，那里没有按加密连接回答，可能地址不对，或者网络中间有东西拦截了它");
  } else if (err.is(h::ErrCutOff)) {
    text = aroundHost("和", host, "的连接中途断了，请再试一次");
  } else {
    return std::nullopt;
  }
  return base::Error(std::move(text), err);
}

std::optional<base::Error> unreachable(const std::vector<base::Error>& errs, std::string_view host) {
  // all_of is true for an empty list, so the empty() test is what keeps front() valid below.
  if (errs.empty() || !std::all_of(errs.begin(), errs.end(), transportFailure)) return std::nullopt;
  return unreachable(errs.front(), host);
}

std::optional<base::Error> redirectRefused(const base::Error& err, std::string_view host) {
  namespace h = base::http;
  std::string text;
  if (err.is(h::ErrRedirectNotHTTPS)) {
    text = aroundHost("", host, "要把请求转到不加密的 http 地址，为了安全没有跟过去");
  } else if (err.is(h::ErrTooManyRedirects)) {
    text = aroundHost("", host, "把请求转了太多次地址，没有拿到回答");
  } else if (err.is(h::ErrRedirect)) {
    text = aroundHost("", host, "把请求转到了一个读不懂的地址，没有拿到回答");
  } else {
    return std::nullopt;
  }
  return base::Error(std::move(text), err);
}

base::Error plainly(const base::Error& err, std::string_view host, bool here) {
  if (auto e = unreachable(err, host, here)) return *e;
  if (auto e = redirectRefused(err, host)) return *e;
  return err;
}

bool onThisComputer(std::string_view url) {
  auto u = base::http::ParseURL(url);
  return u && loopback(lowerASCII(u->hostname()));
}

std::string hostWords(std::string_view url) {
  auto u = base::http::ParseURL(url);
  // An address that does not parse, or has no host, is returned as it was given.
  if (!u || u->hostname().empty()) return std::string(url);
  const std::string host = lowerASCII(u->hostname());
  if (loopback(host)) {
    if (u->portOrDefault() == "11434") return "这台电脑上的 Ollama";
    return fmt::format("这台电脑上的程序（{}）", u->host);
  }
  if (under(host, "hf-mirror.com")) return "Hugging Face 的镜像";
  if (under(host, "huggingface.co") || under(host, "hf.co")) return "Hugging Face";
  if (under(host, "modelscope.cn") || under(host, "modelscope.ai")) return "ModelScope";
  if (under(host, "ollama.ai") || under(host, "ollama.com")) return "Ollama 的模型库";
  if (under(host, "github.com") || under(host, "githubusercontent.com")) return "GitHub";
  return host;
}

}  // namespace client
