#include "tlog/append.h"

#include <string>

#include <fmt/format.h>

#include "base/http/client.h"
#include "base/http/default_client.h"
#include "base/http/handler.h"
#include "base/http/header.h"
#include "base/json.h"
#include "base/strings.h"

namespace tlog {
namespace {

// How much of a refusal is quoted in the error.
constexpr size_t kErrorTextLimit = 256;
// A log's answer is one small object; a bigger one is not a log speaking.
constexpr int64_t kAnswerLimit = 1 << 20;

// The log's answer to a successful append. Its member is matched without regard to
// letter case, so logs that answer {"Index":N} and {"index":N} both work; when several
// members match, the last one wins.
struct Answer {
  int64_t index = 0;
  void ReadJSON(const base::json::Reader& r) {
    for (size_t i = 0; i < r.size(); ++i) {
      auto m = r.memberAt(i);
      if (base::http::EqualFold(m.name(), "index")) m.read(index);
    }
  }
};

std::string appendURL(std::string_view baseURL) {
  while (!baseURL.empty() && baseURL.back() == '/') baseURL.remove_suffix(1);
  return std::string(baseURL) + "/append";
}

// Up to `limit` bytes of the body; a read that fails keeps what arrived before it.
std::string readPrefix(base::http::ClientResponse& resp, size_t limit) {
  std::string out(limit, '\0');
  size_t got = 0;
  while (got < limit) {
    auto n = resp.Read(out.data() + got, limit - got);
    if (!n || *n == 0) break;
    got += *n;
  }
  out.resize(got);
  return out;
}

}  // namespace

base::Result<int64_t> Append(const base::Context& ctx, base::http::Client* client, std::string_view baseURL,
                             std::string_view token, const Statement& statement) {
  if (!client) client = &base::http::DefaultClient();
  base::http::ClientRequest req;
  req.method = "POST";
  req.url = appendURL(baseURL);
  req.header.Set("Authorization", "Bearer " + std::string(token));
  req.header.Set("Content-Type", "application/json");
  req.body = statement.Encode();

  // The answer is dropped on every return, which ends its transfer.
  auto resp = client->Do(ctx, std::move(req));
  if (!resp) return resp.error();
  const int status = resp->status();
  if (status != 200) {
    std::string text(base::TrimSpace(readPrefix(*resp, kErrorTextLimit)));
    return base::Errorf("tlog: append: {} {} {}", status, base::http::StatusText(status), text);
  }
  auto body = resp->ReadAll(kAnswerLimit);
  if (!body) return body.error();
  Answer answer;
  if (auto ok = base::json::Decode(*body, answer); !ok) return ok.error();
  return answer.index;
}

}  // namespace tlog
