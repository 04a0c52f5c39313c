/*
 * Finds out whether a real Ollama server answers at an address and picks the server for MLX models
 * from that. A probe first opens a bare TCP connection, then asks over HTTP, all under one
 * two-second limit. mlxBase asks ollamaRunning, which probes ollamaAddr; both globals are read at
 * call time, so a replacement takes effect at once.
 */
#include "client/models/ollama.h"

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "base/http/client.h"
#include "base/http/dial.h"
#include "base/json_loose.h"

namespace client {
namespace {

constexpr base::Duration kProbeTime = base::kSecond * 2;
constexpr size_t kProbeBytes = 4096;

bool answersAsOllama(base::http::Client& http, const base::Context& ctx, const std::string& url) {
  auto resp = http.Get(ctx, url);
  if (!resp) return false;
  std::string head;
  char buf[kProbeBytes];
  // A read may return less than asked, so it goes on to the end, an error or 4 KiB; what arrived
  // before an error is still judged.
  while (head.size() < kProbeBytes) {
    auto n = resp->Read(buf, kProbeBytes - head.size());
    if (!n || *n == 0) break;
    head.append(buf, *n);
  }
  if (head.find("Ollama is running") != std::string::npos) return true;
  if (resp->header().Has("X-Duvra")) return false;
  auto j = base::json::ParseLoose(head);
  if (!j.is_object()) return false;
  auto v = j.find("version");
  return v != j.end() && v->is_string() && !v->get<std::string>().empty();
}

}  // namespace

std::string ollamaAddr = "http://127.0.0.1:11434";

probeResult probeAddr(const base::Context& ctx, std::string_view address) {
  probeResult r;
  auto [limited, cancel] = base::WithTimeout(ctx, kProbeTime);
  auto fd = base::http::DialTCP(limited, address, kProbeTime, base::Duration());
  if (!fd) {
    cancel();
    return r;
  }
  ::close(*fd);
  // Set before any HTTP, so a listener that speaks another protocol still counts as taken.
  r.taken = true;
  base::http::ClientOptions o;
  o.timeout = kProbeTime;
  base::http::Client http(o);
  const std::string base = "http://" + std::string(address);
  // The root page is asked only when the version did not settle it, in whatever time is left.
  r.ollama = answersAsOllama(http, limited, base + "/api/version") || answersAsOllama(http, limited, base + "/");
  cancel();
  return r;
}

std::function<bool(const base::Context&)> ollamaRunning = [](const base::Context& ctx) {
  std::string_view addr = ollamaAddr;
  // The dialler wants "host:port" without the scheme.
  if (addr.starts_with("http://")) addr.remove_prefix(7);
  return probeAddr(ctx, addr).ollama;
};

std::function<base::Result<std::string>(const base::Context&)> mlxBase =
    [](const base::Context& ctx) -> base::Result<std::string> {
  if (ollamaRunning(ctx)) return ollamaAddr;
  return base::Error("这个模型是 MLX 格式，要 Tembra 自带的 MLX 引擎（tembra-mlx），这台电脑上没有找到");
};

}  // namespace client
