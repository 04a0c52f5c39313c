#include "testing/tlog/tlog.h"

#include <mutex>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/crypto/ed25519.h"
#include "base/crypto/hash.h"
#include "base/encoding.h"
#include "base/http/mux.h"
#include "base/http/url.h"
#include "base/json_loose.h"
#include "base/strconv.h"

namespace standin::tlog {
namespace {

struct Received {
  std::string target{}, authorization{}, contentType{}, body{};
  int status = 0;
};

// An answer the test asked for, in place of the log's own.
struct Canned {
  int status = 0;
  std::optional<std::string> body{};
};

// The largest power of two below n (n > 1).
size_t split(size_t n) {
  size_t k = 1;
  while (k * 2 < n) k *= 2;
  return k;
}

std::string treeHash(const std::vector<std::string>& e, size_t from, size_t to) {
  if (to - from == 1) return base::crypto::SHA256(std::string(1, '\0') + e[from]);
  const size_t mid = from + split(to - from);
  return base::crypto::SHA256("\x01" + treeHash(e, from, mid) + treeHash(e, mid, to));
}

}  // namespace

std::string MerkleRoot(const std::vector<std::string>& entries) {
  if (entries.empty()) return base::crypto::SHA256("");
  return treeHash(entries, 0, entries.size());
}

struct Log::State {
  std::mutex mu;
  Options o;
  std::vector<Received> received;
  std::vector<std::string> stray;
  std::vector<std::string> entries;
  Canned canned;
  int cannedLeft = 0;
};

Log::Log(Options o) : s_(std::make_shared<State>()) {
  s_->o = std::move(o);
  if (s_->o.failCount > 0) {
    s_->canned = {.status = s_->o.failStatus};
    s_->cannedLeft = s_->o.failCount;
  }
}

base::http::Handler Log::handler() {
  auto s = s_;
  base::http::Mux mux;
  mux.Handle("POST /append", [s](base::http::ResponseWriter& w, base::http::Request& r) {
    Received got{.target = r.target(),
                 .authorization = r.header().Get("Authorization"),
                 .contentType = r.header().Get("Content-Type")};
    auto body = r.ReadBody(1 << 20);
    if (body) got.body = *body;
    // The options never change after start; only the records below need the lock.
    const Options& o = s->o;
    if (o.hold > base::Duration()) r.context().Wait(o.hold);
    // A bearer with an empty token arrives as "Bearer": the space after it ends the
    // header value on the wire.
    const bool bearer = got.authorization == "Bearer" || got.authorization.rfind("Bearer ", 0) == 0;
    const std::string presented = got.authorization.size() > 7 ? got.authorization.substr(7) : "";

    std::string answer;
    {
      std::lock_guard lock(s->mu);
      if (s->cannedLeft > 0) {
        --s->cannedLeft;
        got.status = s->canned.status;
        answer = s->canned.body.value_or(got.status == 200 ? "{}" : "stand-in log answers " +
                                                                        std::to_string(got.status) + "\n");
      } else if (!bearer || (!o.token.empty() && presented != o.token)) {
        got.status = 401;
        answer = "unauthorized\n";
      } else if (!body || base::json::ParseLoose(*body).is_discarded()) {
        got.status = 400;
        answer = "the statement is not JSON\n";
      } else {
        got.status = 200;
        answer = nlohmann::json{{o.indexKey, o.first + int64_t(s->entries.size())}}.dump() + "\n";
        s->entries.push_back(*body);
      }
      s->received.push_back(got);
    }
    w.header().Set("Content-Type", got.status == 200 ? "application/json" : "text/plain; charset=utf-8");
    w.WriteHeader(got.status);
    (void)w.Write(answer);
  });
  mux.Handle("POST /standin/answer", [s](base::http::ResponseWriter& w, base::http::Request& r) {
    auto body = r.ReadBody(1 << 20);
    auto j = base::json::ParseLoose(body ? *body : std::string());
    if (!j.is_object() || !j["status"].is_number_integer() || !j["count"].is_number_integer() ||
        (j.contains("body") && !j["body"].is_string())) {
      return base::http::WriteError(w, "want {\"status\":S,\"count\":N,\"body\":\"...\"}", 400);
    }
    std::lock_guard lock(s->mu);
    s->canned = {.status = j["status"].get<int>()};
    if (j.contains("body")) s->canned.body = j["body"].get<std::string>();
    s->cannedLeft = j["count"].get<int>();
    w.WriteHeader(204);
  });
  mux.Handle("GET /standin/received", [s](base::http::ResponseWriter& w, base::http::Request&) {
    nlohmann::ordered_json out;
    {
      std::lock_guard lock(s->mu);
      auto list = nlohmann::ordered_json::array();
      for (const auto& g : s->received) {
        list.push_back({{"target", g.target},
                        {"authorization", g.authorization},
                        {"content_type", g.contentType},
                        {"body", g.body},
                        {"status", g.status}});
      }
      out = {{"received", list}, {"stray", s->stray}, {"entries", s->entries.size()}};
    }
    w.header().Set("Content-Type", "application/json");
    (void)w.Write(out.dump() + "\n");
  });
  mux.Handle("GET /checkpoint", [s](base::http::ResponseWriter& w, base::http::Request&) {
    std::vector<std::string> entries;
    {
      std::lock_guard lock(s->mu);
      entries = s->entries;
    }
    const std::string root = base::HexEncode(MerkleRoot(entries));
    const std::string text = std::string(kCheckpointHeader) + "\n" + s->o.origin + "\n" +
                             std::to_string(entries.size()) + "\n" + root + "\n" + s->o.time + "\n";
    auto sigs = nlohmann::ordered_json::array();
    for (const auto& signer : s->o.signers) {
      auto sig = base::crypto::Ed25519Sign(signer.key, text);
      if (!sig) return base::http::WriteError(w, sig.error().message(), 500);
      sigs.push_back({{"name", signer.name}, {"sig", base::Base64Encode(*sig)}});
    }
    nlohmann::ordered_json out = {
        {"checkpoint", {{"origin", s->o.origin}, {"size", entries.size()}, {"root", root}, {"time", s->o.time}}},
        {"sigs", sigs}};
    w.header().Set("Content-Type", "application/json");
    (void)w.Write(out.dump() + "\n");
  });
  mux.Handle("GET /entries", [s](base::http::ResponseWriter& w, base::http::Request& r) {
    auto start = base::ParseInt(base::http::ParseQuery(r.rawQuery()).Get("start"));
    auto end = base::ParseInt(base::http::ParseQuery(r.rawQuery()).Get("end"));
    std::lock_guard lock(s->mu);
    const int64_t size = int64_t(s->entries.size());
    if (!start || !end || *start < 0 || *end < *start || *end > size) {
      return base::http::WriteError(w, "want 0 <= start <= end <= " + std::to_string(size), 400);
    }
    auto list = nlohmann::json::array();
    for (int64_t i = *start; i < *end; ++i) list.push_back(base::Base64Encode(s->entries[i]));
    w.header().Set("Content-Type", "application/json");
    (void)w.Write(nlohmann::json{{"entries", list}}.dump() + "\n");
  });
  mux.Handle("POST /standin/entries", [s](base::http::ResponseWriter& w, base::http::Request& r) {
    auto body = r.ReadBody(1 << 24);
    auto j = base::json::ParseLoose(body ? *body : std::string());
    constexpr std::string_view kWant = "want {\"entries\":[base64,…]}";
    if (!j.is_object() || !j["entries"].is_array()) return base::http::WriteError(w, kWant, 400);
    std::vector<std::string> entries;
    for (const auto& e : j["entries"]) {
      auto bytes = base::Base64Decode(e.is_string() ? e.get<std::string>() : "?");
      if (!bytes) return base::http::WriteError(w, kWant, 400);
      entries.push_back(std::move(*bytes));
    }
    std::lock_guard lock(s->mu);
    s->entries = std::move(entries);
    w.WriteHeader(204);
  });
  return [s, mux](base::http::ResponseWriter& w, base::http::Request& r) {
    if (r.target() != "/append" && r.path() != "/checkpoint" && r.path() != "/entries" &&
        r.path().rfind("/standin/", 0) != 0) {
      std::lock_guard lock(s->mu);
      s->stray.push_back(r.method() + " " + r.target());
    }
    mux(w, r);
  };
}

}  // namespace standin::tlog
