#include "client/pull/hf_tree.h"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "base/http/handler.h"
#include "base/http/url.h"
#include "base/json_loose.h"
#include "client/fetch/unreachable.h"
#include "client/pull/endpoints.h"
#include "client/pull/pull_plan.h"

namespace client {
namespace {

constexpr base::Duration kListingLimit = base::kSecond * 20;
constexpr int64_t kListingBody = 8 << 20;  // a page
constexpr int kListingPages = 50;

bool isHex64(std::string_view s) {
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) { return std::isxdigit((unsigned char)c); });
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = char(std::tolower((unsigned char)c));
  return out;
}

std::string baseName(std::string_view path) {
  const size_t slash = path.find_last_of("/\\");
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// The text of member `key`, or "" when it is absent or not text.
std::string stringAt(const nlohmann::json& o, const char* key) {
  auto it = o.find(key);
  return it != o.end() && it->is_string() ? it->get<std::string>() : "";
}

// Member `key` as a whole number into `out` (absent: 0); false when it is another value,
// a fraction or past the range of int64 among them.
bool wholeAt(const nlohmann::json& o, const char* key, int64_t& out) {
  auto it = o.find(key);
  if (it == o.end()) {
    out = 0;
    return true;
  }
  if (it->is_number_integer() && !(it->is_number_unsigned() && it->get<uint64_t>() > uint64_t(INT64_MAX))) {
    out = it->get<int64_t>();
    return true;
  }
  return false;
}

const RE2& splitPart() {
  static const RE2 re(R"((.*)-(\d{5})-of-(\d{5})\.gguf)");
  return re;
}

}  // namespace

base::Result<std::vector<hfFile>> hfFilesFrom(std::string_view body) {
  const nlohmann::json list = base::json::ParseLoose(body);
  if (!list.is_array()) return base::Error("unreadable file list: not a JSON array");
  std::vector<hfFile> files;
  for (const nlohmann::json& e : list) {
    // Entries of another kind, or whose members have the wrong types, are left out: the
    // listing comes from a host or a mirror, and its mistakes must not end the process.
    if (!e.is_object() || stringAt(e, "type") != "file" || !e.contains("path") || !e["path"].is_string()) continue;
    hfFile f{.Path = e["path"].get<std::string>()};
    if (!wholeAt(e, "size", f.Size)) continue;
    if (auto lfs = e.find("lfs"); lfs != e.end() && lfs->is_object()) {
      const std::string oid = stringAt(*lfs, "oid");
      if (isHex64(oid)) {
        f.SHA256 = lower(oid);
        if (!wholeAt(*lfs, "size", f.Size)) continue;
      }
    }
    files.push_back(std::move(f));
  }
  return files;
}

namespace {

// The address of the page after this one in a Link header ("<url>; rel=\"next\"", among
// others separated by commas), resolved against `page`; empty when there is none.
std::string nextPage(std::string_view link, const std::string& page) {
  static const RE2 re(R"re(<([^>]*)>\s*;[^,]*\brel="?next"?)re");
  std::string target;
  if (!RE2::PartialMatch(link, re, &target)) return "";
  auto from = base::http::ParseReference(page);
  auto to = base::http::ParseReference(target);
  if (!from || !to) return "";
  return base::http::ResolveReference(*from, *to).String();
}

}  // namespace

base::Result<hfListing> hfTreeFrom(const base::Context& ctx, base::http::Client& http, const std::string& url,
                                   const std::string& repo, const hubNotice& notice) {
  hfListing out{.repo = repo};
  auto first = base::http::ParseURL(url);
  std::string page = url;
  base::Time deadline = base::SystemClock().Now() + kListingLimit;
  for (int n = 1;; ++n) {
    auto reply = askHub(ctx, http, {.url = page}, {.notice = notice, .deadline = &deadline});
    if (!reply) return reply.error();
    if (n == 1) {
      // A renamed repository answers under its new name, pages and files alike.
      if (std::string now = repoOf(reply->url, "/api/models/"); !now.empty()) out.repo = now;
    }
    if (auto refused = hubRefusal(*reply, repo)) return *refused;
    const int status = reply->resp.status();
    if (status == 401 || status == 404) return base::Error("没有这个仓库（或者它需要登录）", ErrUnknownModel);
    if (status != 200) return base::Errorf("{} {}", status, base::http::StatusText(status));
    auto body = reply->resp.ReadAll(kListingBody);
    if (!body) return base::Wrapf(body.error(), "unreadable file list: {}", body.error().message());
    auto files = hfFilesFrom(*body);
    if (!files) return files.error();
    out.files.insert(out.files.end(), files->begin(), files->end());
    const std::string next = nextPage(reply->resp.header().Get("Link"), reply->url);
    if (next.empty()) return out;
    auto u = base::http::ParseURL(next);
    if (!u || !first || u->scheme != first->scheme || u->host != first->host) {
      return base::Errorf("文件列表的下一页不在同一个网站上（{}），不读", next);
    }
    if (n == kListingPages) return base::Errorf("文件列表超过 {} 页，没有读完", kListingPages);
    page = next;
  }
}

std::vector<std::string> hfBaseOrder(const std::string& answered) {
  std::vector<std::string> out;
  if (!answered.empty()) out.push_back(answered);
  for (const std::string& b : endpointsForPulls().hfBases) {
    if (b != answered) out.push_back(b);
  }
  return out;
}

base::Result<hfListing> hfTree(const base::Context& ctx, base::http::Client& http, const std::string& repo,
                               const hubNotice& notice) {
  // Each base has its time limit, less any wait the hub asked for; the race ends with the winner.
  auto [limited, cancel] = base::WithCancel(ctx);
  const std::vector<std::string> bases = endpointsForPulls().hfBases;
  struct outcome {
    std::string base;
    base::Result<hfListing> files;
  };
  std::mutex mu, noticeMu;
  // The tasks' lines reach the caller one at a time, while the caller waits here for them.
  const hubNotice tell = [&](const std::string& line) {
    std::lock_guard lock(noticeMu);
    if (notice) notice(line);
  };
  std::condition_variable arrived;
  std::vector<outcome> results;  // in arrival order
  std::vector<std::thread> tasks;
  for (const std::string& b : bases) {
    tasks.emplace_back([&, b, limited = limited] {
      auto files = hfTreeFrom(limited, http, b + "/api/models/" + repo + "/tree/main?recursive=true", repo, tell);
      std::lock_guard lock(mu);
      results.push_back({b, std::move(files)});
      arrived.notify_all();
    });
  }
  std::optional<hfListing> won;
  std::vector<std::string> errors;
  std::vector<base::Error> failures;
  bool noneHasIt = true;  // every host said it has no such repository
  {
    std::unique_lock lock(mu);
    for (size_t seen = 0; seen < bases.size() && !won; ++seen) {
      arrived.wait(lock, [&] { return results.size() > seen; });
      outcome& o = results[seen];
      if (o.files) {
        won = std::move(*o.files);
        won->base = o.base;
      } else {
        errors.push_back(plainly(o.files.error(), "Hugging Face").message());
        failures.push_back(o.files.error());
        noneHasIt = noneHasIt && o.files.error().is(ErrUnknownModel);
      }
    }
  }
  // The loser's request ends with the context; its task is waited for, since it uses
  // the caller's client.
  cancel();
  for (std::thread& t : tasks) t.join();
  if (won) {
    if (won->repo != repo && notice) notice(movedNotice(repo, won->repo));
    return std::move(*won);
  }
  // A refusal the hub names its reason for is the person's answer, whatever the other base said.
  for (const base::Error& e : failures) {
    if (e.is(ErrGated) || e.is(ErrRateLimited)) return e;
  }
  if (auto e = unreachable(failures, "Hugging Face")) return *e;
  std::string text = fmt::format("拿不到 {} 的文件列表（Hugging Face 和镜像都没回答）：{}", repo, fmt::join(errors, "\n"));
  return noneHasIt ? base::Error(std::move(text), ErrUnknownModel) : base::Error(std::move(text));
}

std::string quantOf(std::string_view path) {
  static const RE2 re(R"((?i)(IQ\d_[a-z]+|Q\d_K_(?:XL|S|M|L)|Q\d_K|Q\d_\d|BF16|F16|F32|MXFP4))");
  const std::string name = baseName(path);
  std::string match;
  if (!RE2::PartialMatch(name, re, &match)) return "latest";
  for (char& c : match) c = char(std::toupper((unsigned char)c));
  return match;
}

base::Result<std::vector<hfFile>> splitSet(const std::vector<hfFile>& parts) {
  struct group {
    std::vector<hfFile> files;
    int total = 0;
  };
  std::map<std::string, group> groups;  // prefix + total as written
  for (const hfFile& f : parts) {
    std::string prefix, part, total;
    if (!RE2::FullMatch(f.Path, splitPart(), &prefix, &part, &total)) continue;
    group& g = groups[prefix + "-of-" + total];
    g.total = std::stoi(total);
    g.files.push_back(f);
  }
  const group* best = nullptr;
  std::string bestKey;
  for (const auto& [key, g] : groups) {
    if (g.total < 1 || g.total > 512 || int(g.files.size()) != g.total) continue;
    // The map walks keys in byte order, so the first of equally long keys stays.
    if (!best || key.size() < bestKey.size()) {
      best = &g;
      bestKey = key;
    }
  }
  if (!best) return base::Errorf("分片不全（{} 等）", parts.empty() ? "" : baseName(parts.front().Path));
  std::vector<hfFile> files = best->files;
  std::sort(files.begin(), files.end(), [](const hfFile& a, const hfFile& b) { return a.Path < b.Path; });
  for (size_t i = 0; i < files.size(); ++i) {
    std::string prefix, part, total;
    (void)RE2::FullMatch(files[i].Path, splitPart(), &prefix, &part, &total);
    if (part != fmt::format("{:05d}", i + 1)) return base::Errorf("分片编号不连续（{}）", baseName(files[i].Path));
  }
  return files;
}

base::Result<ggufChoice> pickGGUF(const std::vector<hfFile>& listing, std::string_view quant) {
  std::vector<hfFile> models, projectors;
  std::set<std::string> labels;
  for (const hfFile& f : listing) {
    if (!lower(f.Path).ends_with(".gguf")) continue;
    if (lower(baseName(f.Path)).find("mmproj") != std::string::npos) {
      projectors.push_back(f);
    } else {
      models.push_back(f);
      labels.insert(quantOf(f.Path));
    }
  }
  if (models.empty()) return base::Error("仓库里没有 GGUF 文件", ErrUnknownModel);
  std::string want = quant.empty() ? "Q4_K_M" : std::string(quant);
  for (char& c : want) c = char(std::toupper((unsigned char)c));

  std::vector<hfFile> parts, singles;
  for (const hfFile& f : models) {
    if (quantOf(f.Path) != want) continue;
    (RE2::FullMatch(f.Path, splitPart()) ? parts : singles).push_back(f);
  }
  if (parts.empty() && singles.empty() && quant.empty()) {
    std::vector<hfFile> whole;
    for (const hfFile& f : models) {
      if (!RE2::FullMatch(f.Path, splitPart())) whole.push_back(f);
    }
    if (whole.size() == 1) singles = whole;
  }
  ggufChoice out;
  if (!singles.empty()) {
    // The shortest path; the earlier of equally short ones.
    const hfFile* best = &singles.front();
    for (const hfFile& f : singles) {
      if (f.Path.size() < best->Path.size()) best = &f;
    }
    out.files = {*best};
  } else if (!parts.empty()) {
    auto set = splitSet(parts);
    if (!set) return base::Errorf("{}：{}", want, set.error().message());
    out.files = std::move(*set);
  } else {
    return base::Error(fmt::format("没有 {} 的文件；有：{}", want, fmt::join(labels, "、")), ErrUnknownModel);
  }
  for (const hfFile& f : out.files) {
    if (f.SHA256.empty()) return base::Error(fmt::format("{} 没有给出 sha256，没法校验，不下载", f.Path), ErrUnknownModel);
  }
  std::stable_sort(projectors.begin(), projectors.end(), [](const hfFile& a, const hfFile& b) {
    const bool af = lower(a.Path).find("f16") != std::string::npos;
    const bool bf = lower(b.Path).find("f16") != std::string::npos;
    if (af != bf) return af;
    return a.Path < b.Path;
  });
  for (const hfFile& p : projectors) {
    if (!p.SHA256.empty()) {
      out.projector = p;
      break;
    }
  }
  return out;
}

}  // namespace client
