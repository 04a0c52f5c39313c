/*
 * Turns pasted text into a model reference and reads what the Ollama registry and remote GGUF
 * files say about a model. parseModelRef only matches text and sends nothing. resolveOllama is the
 * path to a download: it matches a full reference, has olManifestOf fetch the manifest and
 * olManifestFrom pick its layers, then makes each layer into an asset with blobAsset. olPulls and
 * ggufHead stand apart, each with one bounded request. Hosts and base addresses come from
 * endpointsForPulls, so the patterns that hold a host are built on each call.
 */
#include "client/pull/model_ref.h"

#include <algorithm>
#include <cstdlib>
#include <istream>
#include <streambuf>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "base/http/handler.h"
#include "base/http/url.h"
#include "base/json_loose.h"
#include "base/strings.h"
#include "client/fetch/unreachable.h"
#include "client/pull/endpoints.h"
#include "client/pull/hf_tree.h"

namespace client {
namespace {

constexpr std::string_view kManifestAccept = "application/vnd.docker.distribution.manifest.v2+json";
constexpr std::string_view kModelLayer = "application/vnd.ollama.image.model";
constexpr std::string_view kProjectorLayer = "application/vnd.ollama.image.projector";
// These three limits are 1 MiB for a manifest, 2 MiB for a model page and 32 MiB for a GGUF
// header.
constexpr int64_t kManifestBody = 1 << 20;
constexpr size_t kPageBody = 2 << 20;
constexpr int64_t kHeadBytes = 32 << 20;

// A name part: a letter or digit, then letters, digits, ".", "_" or "-".
constexpr std::string_view kPart = "[A-Za-z0-9][A-Za-z0-9._-]*";

std::string lower(std::string_view s) {
  std::string out(s);
  // The cast matters: tolower is undefined for a negative char, which bytes of pasted non-ASCII
  // text can be.
  for (char& c : out) c = char(std::tolower((unsigned char)c));
  return out;
}
std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = char(std::toupper((unsigned char)c));
  return out;
}
// Escapes the dots of a host name, which would otherwise match any character in the patterns.
std::string q(const std::string& host) { return RE2::QuoteMeta(host); }

std::string statusLine(int status) { return fmt::format("{} {}", status, base::http::StatusText(status)); }

// The length is 7 for the prefix plus 64 hex digits. It is tested first, so begin() + 7 stays
// inside the string.
bool sha256Digest(std::string_view d) {
  return d.size() == 71 && d.starts_with("sha256:") &&
         std::all_of(d.begin() + 7, d.end(), [](char c) { return std::isxdigit((unsigned char)c); });
}

std::string blobURL(const std::string& repo, const std::string& digest) {
  return endpointsForPulls().ollamaRegistryBase + "/v2/" + repo + "/blobs/" + digest;
}

// Needs a digest that passed sha256Digest, as those from olManifestFrom have; substr(7) throws on
// a string shorter than the prefix.
asset blobAsset(const std::string& repo, const olLayer& l) {
  return asset{.URL = blobURL(repo, l.Digest), .SHA256 = l.Digest.substr(7), .Size = l.Size};
}

// The body of an answer as a stream, ending after `limit` bytes.
class bodyBuf : public std::streambuf {
 public:
  bodyBuf(base::http::ClientResponse& resp, int64_t limit) : resp_(resp), left_(limit) {}
  // A stream buffer can only report the end of its data, so a failed read looks like a short file
  // to the parser. The reader asks here afterwards to tell the two apart.
  base::Error* failure() { return failed_ ? &*failed_ : nullptr; }

 protected:
  int_type underflow() override {
    if (left_ <= 0) return traits_type::eof();
    // Asks for 64 KiB or what is left of the limit, whichever is less: with 100 bytes left, at
    // most 100 are read.
    auto n = resp_.Read(buf_, size_t(std::min<int64_t>(sizeof buf_, left_)));
    if (!n) failed_ = n.error();
    if (!n || *n == 0) return traits_type::eof();
    left_ -= int64_t(*n);
    setg(buf_, buf_, buf_ + *n);
    return traits_type::to_int_type(buf_[0]);
  }

 private:
  base::http::ClientResponse& resp_;
  int64_t left_;
  char buf_[64 << 10];
  std::optional<base::Error> failed_;
};

}  // namespace

// Fills in Ollama's defaults: no owner, the name Qwen3 and no tag give library/qwen3 with the tag
// latest.
modelRef olRef(std::string_view owner, std::string_view name, std::string_view tag) {
  return modelRef{.Source = "ollama",
                  .Repo = lower(owner.empty() ? "library" : owner) + "/" + lower(name),
                  .Quant = "",
                  .Tag = lower(tag.empty() ? "latest" : tag)};
}

// Tries the forms in turn: command line, Hugging Face page, Hugging Face reference, Ollama
// address. A name part cannot hold a colon, so owner/name:label fails the page pattern and reaches
// the reference pattern.
base::Result<modelRef> parseModelRef(std::string_view pasted) {
  const pullEndpoints& e = endpointsForPulls();
  const std::string text(base::TrimSpace(pasted));
  const std::string P(kPart);
  std::string owner, name, tag, tag2, repo, path;

  static const RE2 command(fmt::format(R"(ollama\s+(?:run|pull)\s+(?:({0})/)?({0})(?::({0}))?)", kPart));
  if (RE2::FullMatch(text, command, &owner, &name, &tag)) return olRef(owner, name, tag);

  std::string s = text;
  // Only the host is lowered, because a Hugging Face repository is kept as written. Rebuilding
  // from host and path also drops the scheme, query and fragment; text without a host goes on
  // unchanged.
  if (auto u = base::http::ParseURL(text); u && !u->host.empty()) s = lower(u->host) + u->path;
  if (s.starts_with("www.")) s = s.substr(4);

  const RE2 page(fmt::format(R"((?:{1}|{2}|{3})/({0}/{0})(?:/(?:blob|resolve|tree)/[^/]+(?:/(.*?))?)?/?)", P,
                             q(e.hfHost), q(e.hfShortHost), q(e.hfMirrorHost)));
  if (RE2::FullMatch(s, page, &repo, &path)) {
    // Only a path to a .gguf file yields a label; a link to a folder or to another kind of file
    // leaves Quant empty.
    return modelRef{.Source = "hf", .Repo = repo, .Quant = lower(path).ends_with(".gguf") ? quantOf(path) : "",
                    .Tag = ""};
  }
  const RE2 ref(fmt::format(R"((?:{1}|{2})/({0}/{0})(?::([A-Za-z0-9._-]+))?)", P, q(e.hfShortHost), q(e.hfHost)));
  if (RE2::FullMatch(s, ref, &repo, &tag)) return modelRef{.Source = "hf", .Repo = repo, .Quant = upper(tag), .Tag = ""};

  // The tag can stand in two places: after a colon, as in library/qwen3:8b, or after /manifests/,
  // as in v2/library/qwen3/manifests/8b. The one after the colon wins.
  const RE2 ollama(fmt::format(R"((?:{1}|{2})/(?:v2/)?(?:({0})/)?({0})(?::({0}))?(?:/tags|/manifests/({0}))?/?)", P,
                               q(e.ollamaSiteHost), q(e.ollamaRegistryHost)));
  if (RE2::FullMatch(s, ollama, &owner, &name, &tag, &tag2)) return olRef(owner, name, tag.empty() ? tag2 : tag);

  return base::Error("认不出这个网址：请贴 Hugging Face 的模型页（" + e.hfHost + "/作者/仓库）或 Ollama 的模型页（" +
                     e.ollamaSiteHost + "/library/名字）");
}

// Keeps two kinds of failure apart: a body of the wrong shape gives a plain error, while a
// readable manifest without a usable model layer gives ErrUnknownModel. Missing or null layers
// count as the second kind.
base::Result<olManifest> olManifestFrom(std::string_view body, const std::string& repo, const std::string& tag) {
  const nlohmann::json doc = base::json::ParseLoose(body);
  if (!doc.is_object()) return base::Error("Ollama 清单读不懂：not a JSON object");
  const nlohmann::json* layers = nullptr;
  for (const auto& [key, value] : doc.items()) {
    if (lower(key) == "layers") layers = &value;
  }
  std::optional<olLayer> model, projector;
  if (layers != nullptr && !layers->is_null()) {
    if (!layers->is_array()) return base::Error("Ollama 清单读不懂：layers is not a list");
    for (const nlohmann::json& l : *layers) {
      if (!l.is_object()) return base::Error("Ollama 清单读不懂：a layer is not an object");
      olLayer layer;
      // A size with a fraction or past int64 would not convert: refused like a wrong type.
      if (auto size = l.find("size"); size != l.end() && size->is_number() && !size->is_number_integer()) {
        return base::Error("Ollama 清单读不懂：a layer's size is not a whole number");
      }
      // value() returns the default for a missing key but throws when the key holds another type,
      // such as a number for digest.
      try {
        layer.MediaType = l.value("mediaType", "");
        layer.Digest = l.value("digest", "");
        layer.Size = l.value("size", int64_t(0));
      } catch (const nlohmann::json::exception& ex) {
        return base::Errorf("Ollama 清单读不懂：{}", ex.what());
      }
      // Must come before the layer is stored, since blobAsset cuts the digest without checking it.
      // When a media type occurs twice, the last valid layer is kept.
      if (!sha256Digest(layer.Digest)) continue;
      if (layer.MediaType == kModelLayer) model = layer;
      if (layer.MediaType == kProjectorLayer) projector = layer;
    }
  }
  if (!model) return base::Error(fmt::format("{}:{} 里没有模型文件", repo, tag), ErrUnknownModel);
  return olManifest{.model = *model, .projector = projector};
}

base::Result<olManifest> olManifestOf(const base::Context& ctx, base::http::Client& http, const std::string& repo,
                                      const std::string& tag) {
  auto [limited, cancel] = base::WithTimeout(ctx, base::kSecond * 20);
  base::http::ClientRequest req;
  req.url = endpointsForPulls().ollamaRegistryBase + "/v2/" + repo + "/manifests/" + tag;
  req.header.Set("Accept", std::string(kManifestAccept));
  auto resp = http.Do(limited, std::move(req));
  if (!resp) return plainly(resp.error(), "Ollama 的模型库");
  // Split from the other statuses so that a name the registry does not have carries
  // ErrUnknownModel.
  if (resp->status() == 404) return base::Error(fmt::format("Ollama 上没有 {}:{}", repo, tag), ErrUnknownModel);
  if (resp->status() != 200) return base::Errorf("Ollama 仓库：{}", statusLine(resp->status()));
  auto body = resp->ReadAll(kManifestBody);
  if (!body) return base::Wrapf(body.error(), "Ollama 清单读不懂：{}", body.error().message());
  return olManifestFrom(*body, repo, tag);
}

base::Result<pullPlan> resolveOllama(const base::Context& ctx, base::http::Client& http, std::string_view name,
                                     bool& recognised) {
  const pullEndpoints& e = endpointsForPulls();
  const std::string s = lower(base::TrimSpace(name));
  const RE2 form(fmt::format("{1}/({0})/({0}):({0})", kPart, q(e.ollamaSiteHost)));
  std::string owner, model, tag;
  // Set before any request is made, so a caller can tell text of another form (false, empty plan)
  // from a reference whose lookup failed (true, error). The form needs host, owner, model and tag;
  // none is filled in by default.
  recognised = RE2::FullMatch(s, form, &owner, &model, &tag);
  if (!recognised) return pullPlan{};
  const std::string repo = owner + "/" + model;
  auto m = olManifestOf(ctx, http, repo, tag);
  if (!m) return m.error();
  pullPlan plan;
  plan.Name = plan.From = e.ollamaSiteHost + "/" + repo + ":" + tag;
  plan.Main = blobAsset(repo, m->model);
  if (m->projector) plan.MMProj = blobAsset(repo, *m->projector);
  return plan;
}

// Every failure, from the request to the parsing, ends in 0, so a caller cannot tell an unreadable
// count from a true zero.
int64_t olPulls(const base::Context& ctx, base::http::Client& http, const std::string& repo) {
  auto [limited, cancel] = base::WithTimeout(ctx, base::kSecond * 10);
  auto resp = http.Get(limited, endpointsForPulls().ollamaSiteBase + "/" + repo);
  if (!resp) return 0;
  std::string page;
  (void)resp->ReadUpTo(page, kPageBody);
  if (resp->status() != 200) return 0;
  static const RE2 count(R"(<span[^>]*>\s*([0-9.]+)([KMB]?)\s*</span>\s*<span[^>]*>&nbsp;Downloads)");
  std::string number, suffix;
  if (!RE2::PartialMatch(page, count, &number, &suffix)) return 0;
  char* end = nullptr;
  const double v = std::strtod(number.c_str(), &end);
  // The pattern lets through digits and dots in any order. For 1.2.3 strtod stops after 1.2, short
  // of the end, and the count is given up.
  if (end != number.c_str() + number.size()) return 0;
  // A page that shows 1.5K gives 1.5 * 1000 = 1500.
  const double scale = suffix == "K" ? 1e3 : suffix == "M" ? 1e6 : suffix == "B" ? 1e9 : 1;
  return int64_t(v * scale);
}

base::Result<fit::Meta> ggufHead(const base::Context& ctx, base::http::Client& http, const std::string& url) {
  auto [limited, cancel] = base::WithTimeout(ctx, base::kSecond * 40);
  base::http::ClientRequest req;
  req.url = url;
  // Both ends of a byte range are inclusive, hence the minus one: 0-33554431 is exactly 32 MiB.
  req.header.Set("Range", fmt::format("bytes=0-{}", kHeadBytes - 1));
  // Redirects are followed by the client here, unlike in askHub, because the bytes wanted are the
  // file's own, wherever it is stored.
  req.follow = {.max = kHubRedirects};
  auto resp = http.Do(limited, std::move(req));
  if (!resp) return plainly(resp.error(), hostWords(url));
  if (resp->status() != 200 && resp->status() != 206) return base::Error(statusLine(resp->status()));
  // A server that ignores the range sends the whole file: nothing past the limit is read,
  // and dropping the answer ends the transfer.
  bodyBuf buf(*resp, kHeadBytes);
  std::istream in(&buf);
  auto meta = fit::ReadGGUF(in);
  // A broken transfer also makes the parser fail, so the read error is returned in place of the
  // parser's complaint. If the header parsed, a read error no longer matters.
  if (!meta && buf.failure() != nullptr) return *buf.failure();
  return meta;
}

}  // namespace client
