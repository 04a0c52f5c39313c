// Local request execution of LocalRunner: the model list, lookup, and running one
// request on a local engine, or on a real Ollama for models of its store that do not
// start here.
#include <locale.h>
#include <sys/stat.h>
#include <wctype.h>

#include <cctype>
#include <filesystem>
#include <mutex>
#include <set>

#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "base/http/client.h"
#include "base/http/default_client.h"
#include "base/json.h"
#include "base/json_loose.h"
#include "base/strconv.h"
#include "client/engines/local_runner.h"
#include "client/fetch/unreachable.h"
#include "client/models/ollama.h"
#include "client/engines/speed.h"

namespace client {
namespace {

constexpr base::Duration kRescanAfter = base::kSecond * 30;
constexpr base::Duration kDeadEngineGrace = base::kSecond;

// Models of Ollama's store whose local start failed while a real Ollama ran; their
// requests go to Ollama for as long as it runs. Never emptied.
class failedSet {
 public:
  void add(const std::string& name) {
    std::lock_guard lock(mu_);
    names_.insert(name);
  }
  bool has(const std::string& name) {
    std::lock_guard lock(mu_);
    return names_.count(name) != 0;
  }

 private:
  std::mutex mu_;
  std::set<std::string> names_;
};

failedSet& localFailed() {
  static auto* s = new failedSet;  // lives as long as the process
  return *s;
}

// Unicode simple case folding through the C.UTF-8 locale; ASCII only where the system
// has no such locale.
bool equalFold(std::string_view a, std::string_view b) {
  static const locale_t utf8 = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t(0));
  auto fold = [](char32_t r) -> char32_t {
    if (utf8 != locale_t(0)) return char32_t(::towlower_l(wint_t(r), utf8));
    return r < 128 ? char32_t(std::tolower(int(r))) : r;
  };
  while (!a.empty() && !b.empty()) {
    auto ra = base::DecodeRune(a);
    auto rb = base::DecodeRune(b);
    if (ra.rune != rb.rune && fold(ra.rune) != fold(rb.rune)) return false;
    a.remove_prefix(size_t(ra.size));
    b.remove_prefix(size_t(rb.size));
  }
  return a.empty() && b.empty();
}

base::Result<LocalAnswer> post(const base::Context& ctx, const std::string& url, std::string body) {
  auto resp = base::http::DefaultClient().Post(ctx, url, "application/json", std::move(body));
  if (!resp) return plainly(resp.error(), hostWords(url), onThisComputer(url));
  const int status = resp->status();
  base::http::Header header = resp->header();
  return LocalAnswer(status, std::move(header), clientBody(std::move(*resp)));
}

bool ollamaFallback(const base::Context& ctx, const LocalModel& model) {
  return model.Source == "ollama" && ollamaRunning(ctx);
}

}  // namespace

// Sends the request to an Ollama-style server with "model" set to the local name.
base::Result<LocalAnswer> doOllamaAt(const base::Context& ctx, const std::string& base, std::string_view path,
                                     const std::string& body, const LocalModel& model) {
  std::string out = body;
  auto j = base::json::ParseLooseOrdered(body);
  if (j.is_object()) {
    j["model"] = model.Name;
    out = base::json::Canonical(j);
  }
  return post(ctx, base + std::string(path), std::move(out));
}

namespace {

// What changes whenever another process (the command line's rm, cp or create) changes the
// models this client records: "pulled.json" is replaced whole on every change (a new
// file each time), and the models folders by the names they hold (a folder's time has
// too coarse a grain to tell two quick changes apart). A stat and two short listings, so
// every list sees such a change at once rather than after the rescan interval.
std::string modelsStamp(const std::string& dir) {
  std::string out;
  struct stat st {};
  if (::stat(base::fs::Join(dir, "local-models/pulled.json").c_str(), &st) == 0) {
    out += std::to_string(st.st_ino) + ":" + std::to_string(st.st_size) + ":" + std::to_string(st.st_mtim.tv_sec) + "." +
           std::to_string(st.st_mtim.tv_nsec);
  }
  for (const char* folder : {"models", "ref"}) {
    out += "|";
    std::error_code ec;
    for (std::filesystem::directory_iterator it(base::fs::Join(dir, folder), ec), end; !ec && it != end; it.increment(ec)) {
      out += it->path().filename().string();
      out += '/';
    }
  }
  return out;
}

}  // namespace

bool ollamaServes(const std::string& name) { return localFailed().has(name); }

base::Result<LocalAnswer> doViaOllama(const base::Context& ctx, std::string_view path, const std::string& body,
                                      const LocalModel& model) {
  return doOllamaAt(ctx, ollamaAddr, path, body, model);
}

std::vector<LocalModel> LocalRunner::Models() {
  std::lock_guard lock(mu_);
  const base::Time now = Clock->Now();
  const std::string stamp = modelsStamp(Dir);
  if (models_.empty() || scanned_.IsZero() || now - scanned_ > kRescanAfter || stamp != scannedStamp_) {
    models_ = Scan ? Scan() : scanLocalModels(Dir, OllamaDir);
    scanned_ = now;
    scannedStamp_ = stamp;
  }
  if (!hashes_) hashes_ = std::make_unique<hashCache>(Dir, life_.first);
  hashes_->fill(models_);
  return models_;
}

void LocalRunner::rescan() {
  std::lock_guard lock(mu_);
  models_.clear();
  scanned_ = base::Time();
}

std::optional<LocalModel> LocalRunner::Lookup(std::string_view name) {
  if (name.starts_with("local/")) name.remove_prefix(6);
  for (auto& m : Models()) {
    if (equalFold(m.Name, name)) return m;
  }
  return std::nullopt;
}

base::Result<LocalAnswer> LocalRunner::Do(const base::Context& ctx, std::string_view path, const std::string& body,
                                          const LocalModel& model, const localReq& req) {
  const bool embed = path == "/v1/embeddings";
  if (model.Engine == "mlx") {
    auto at = mlxBase(ctx);
    if (!at) return at.error();
    return doOllamaAt(ctx, *at, path, body, model);
  }
  if (localFailed().has(model.Name) && ollamaFallback(ctx, model)) return doViaOllama(ctx, path, body, model);
  auto proc = ensure(ctx, req, embed, model);
  if (!proc) {
    if (!ctx.Done() && ollamaFallback(ctx, model)) {
      localFailed().add(model.Name);
      return doViaOllama(ctx, path, body, model);
    }
    return proc.error();
  }
  std::shared_ptr<localProc> p = *proc;
  auto send = [&] {
    base::http::ClientRequest out = engineRequest(*p, "POST", path);
    out.header.Set("Content-Type", "application/json");
    out.body = body;
    return base::http::DefaultClient().Do(ctx, std::move(out));
  };
  auto answer = send();
  // A crashed engine ends its stream before its exit is seen, so the next request can pick it
  // while it is dying: when the failed engine turns out dead, start a fresh one once.
  if (!answer && !ctx.Done() && p->done.Wait(kDeadEngineGrace)) {
    release(p);
    proc = ensure(ctx, req, embed, model);
    if (!proc) return proc.error();
    p = *proc;
    answer = send();
  }
  if (!answer) {
    release(p);
    return plainly(answer.error(), kEngineWords, true);
  }
  const int status = answer->status();
  base::http::Header header = answer->header();
  auto done = [this, p, embed, name = model.Name](double tps) {
    const bool slow = !embed && answeredAt(*p, tps);
    if (!embed) noteSpeed(name, tps);
    release(p);
    if (slow) retune(p);
  };
  return LocalAnswer(status, std::move(header),
                     std::make_unique<speedReader>(clientBody(std::move(*answer)), std::move(done)));
}

}  // namespace client
