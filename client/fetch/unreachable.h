// What a person reads when a request of the client never got its answer: the host in words
// the person knows and the cause in plain words, never the transport's own text
// ("Get \"https://...\": Could not resolve host"), and never "not found", which only an
// answer can say. Every road that hands an error of base/http to a page or a command line
// goes through here.
//
//   if (auto e = unreachable(err, "Hugging Face")) return *e;
//   // "连不上 Hugging Face：这台电脑没有联网，或者网络拦住了它"
//   return plainly(resp.error(), hostWords(url));   // the same, or the error unchanged
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace client {

// The person's words for the llama.cpp server the client runs for a local model.
inline constexpr std::string_view kEngineWords = "本机的模型引擎";
// The person's words for the client core that a command line talks to.
inline constexpr std::string_view kRunningClientWords = "这台电脑上的 Tembra";

// True when `err` is a transport failure that unreachable() words: the server could not
// be reached, did not answer in time, the secure connection failed, or the connection
// broke off.
bool transportFailure(const base::Error& err);

// The person's error for `err` when it is a transport failure of a request to `host`; it
// wraps `err`, so callers further up still find its marks (`base::http::ErrUnreachable`
// and the others). `here`: the host is a program on this computer, which a refused
// connection means is not running.
std::optional<base::Error> unreachable(const base::Error& err, std::string_view host, bool here = false);

// The same for a question asked of several addresses at once (a host and its mirrors):
// only when none of them got an answer; the first failure gives the cause.
std::optional<base::Error> unreachable(const std::vector<base::Error>& errs, std::string_view host);

// The person's error for a redirect from `host` that the request would not follow (to
// plain http, past the limit, to an address that does not read), wrapping `err`.
std::optional<base::Error> redirectRefused(const base::Error& err, std::string_view host);

// unreachable() or redirectRefused() when one applies, else `err` itself.
base::Error plainly(const base::Error& err, std::string_view host, bool here = false);

// `before` + `host` + `after`, with a space where Chinese words meet a Latin name, as
// "连不上 Hugging Face：" and "和 Hugging Face 的", but "连不上平台：".
std::string aroundHost(std::string_view before, std::string_view host, std::string_view after);

// The words for the host of `url`: "Hugging Face" (its mirror and its file hosts too),
// "ModelScope", "Ollama 的模型库", "这台电脑上的 Ollama", "GitHub", "这台电脑上的程序
// （127.0.0.1:8080）" for another port on this computer, else the host name itself.
std::string hostWords(std::string_view url);
// Whether `url` names this computer.
bool onThisComputer(std::string_view url);

}  // namespace client
