/*
 * Queries the Hugging Face API through several hosts at once and turns the answers into model
 * records. hfGetJSON is the core: it sends one path to each configured base and keeps the first
 * answer the caller's decode function accepts. hfModelInfo and hfSearch are thin decoders on top
 * of it. hfRepoModels works from a repository's file listing instead, choosing one file or split
 * set per label and reading a single GGUF header to describe them.
 */
#include "client/modelurl/hf_api.h"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "base/http/handler.h"
#include "base/json_loose.h"
#include "client/fetch/unreachable.h"
#include "client/modelurl/names.h"
#include "client/pull/endpoints.h"
#include "client/pull/hf_tree.h"
#include "client/pull/model_ref.h"
#include "client/pull/pull_plan.h"

namespace client {
namespace {

// The time limit is shared by all hosts of one hfGetJSON call, not granted to each in turn; the
// body cap of 8 MiB applies to each answer.
constexpr base::Duration kAPILimit = base::kSecond * 20;
constexpr int64_t kAPIBody = 8 << 20;

base::Result<std::string> fetchBody(const base::Context& ctx, base::http::Client& http, const std::string& url) {
  auto resp = http.Get(ctx, url);
  if (!resp) return resp.error();
  const int status = resp->status();
  // The hub answers a repository it does not have (or keeps private) with 401 or 404.
  if (status == 401 || status == 404) {
    // Tagging the error with ErrUnknownModel lets hfGetJSON tell a missing repository from a host
    // that failed in some other way.
    return base::Error(fmt::format("{} {}", status, base::http::StatusText(status)), ErrUnknownModel);
  }
  if (status != 200) return base::Errorf("{} {}", status, base::http::StatusText(status));
  return resp->ReadAll(kAPIBody);
}

hfInfo infoOf(const nlohmann::json& v) {
  hfInfo out;
  out.ID = v.value("id", "");
  // A missing or non-numeric count leaves the field at its default, and tags that are not strings
  // are skipped, so one odd tag does not cost the record.
  if (auto d = v.find("downloads"); d != v.end() && d->is_number()) out.Downloads = d->get<int64_t>();
  if (auto t = v.find("tags"); t != v.end() && t->is_array()) {
    for (const auto& tag : *t) {
      if (tag.is_string()) out.Tags.push_back(tag.get<std::string>());
    }
  }
  return out;
}

}  // namespace

std::string queryValue(std::string_view s) {
  std::string out;
  // Iterating as unsigned char keeps isalnum defined for bytes above 127 and makes the hex form
  // two digits. "qwen 3/8b" becomes "qwen+3%2F8b"; the '+' for a space suits a query string, not a
  // path.
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += char(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// Runs one thread per base and reads the results in order of arrival. decode runs on the calling
// thread, at most once per answer and not again after it returns true. It should leave its output
// alone when it returns false, because another host's answer may follow.
base::Result<void> hfGetJSON(const base::Context& ctx, base::http::Client& http, const std::string& path,
                             const std::function<bool(const nlohmann::json&)>& decode) {
  auto [limited, cancel] = base::WithTimeout(ctx, kAPILimit);
  const std::vector<std::string> bases = endpointsForPulls().hfBases;
  std::mutex mu;
  std::condition_variable arrived;
  // One slot per base, so a task delivers without waiting for the reader.
  std::vector<base::Result<std::string>> results;
  results.reserve(bases.size());
  std::vector<std::thread> tasks;
  for (const std::string& b : bases) {
    // url and limited are copied into the task, while the mutex, the results and the client are
    // used by reference, so each thread must be joined before this function returns.
    tasks.emplace_back([&, url = b + path, limited = limited] {
      auto body = fetchBody(limited, http, url);
      std::lock_guard lock(mu);
      results.push_back(std::move(body));
      arrived.notify_all();
    });
  }
  bool won = false;
  std::vector<std::string> errors;
  std::vector<base::Error> failures;
  {
    std::unique_lock lock(mu);
    for (size_t seen = 0; seen < bases.size() && !won; ++seen) {
      // wait releases the lock so tasks can deliver, and the predicate covers results that came in
      // before the wait began as well as spurious wakeups.
      arrived.wait(lock, [&] { return results.size() > seen; });
      const base::Result<std::string>& r = results[seen];
      if (!r) {
        errors.push_back(plainly(r.error(), "Hugging Face").message());
        failures.push_back(r.error());
        continue;
      }
      const nlohmann::json v = base::json::ParseLoose(*r);
      if (!v.is_discarded() && decode(v)) {
        won = true;
      } else {
        // An unusable answer is noted in errors but not in failures, so the checks that compare
        // failures with the number of bases fail once any host has sent one.
        errors.push_back("the answer is not the JSON asked for");
      }
    }
  }
  // The loser's request ends with the context; it uses the caller's client, so it is waited for.
  cancel();
  for (std::thread& t : tasks) t.join();
  if (won) return base::Ok();
  // Only when each request itself failed can the cause be the connection; unreachable may then
  // supply a better error, and otherwise the code falls through to the general text.
  if (failures.size() == bases.size()) {
    if (auto e = unreachable(failures, "Hugging Face")) return *e;
  }
  // A host that said it has no such repository is what the caller tells the person; when
  // every host said so, that is the whole story, without their status lines.
  const bool saidMissing =
      std::any_of(failures.begin(), failures.end(), [](const base::Error& e) { return e.is(ErrUnknownModel); });
  const bool allMissing = failures.size() == bases.size() &&
      std::all_of(failures.begin(), failures.end(), [](const base::Error& e) { return e.is(ErrUnknownModel); });
  std::string text = allMissing ? std::string("Hugging Face 和镜像上都没有这个仓库")
                                : fmt::format("Hugging Face 和镜像都没回答：{}", fmt::join(errors, "\n"));
  // If one host says 404 and the other sends bad JSON, the text lists both problems but the error
  // still carries ErrUnknownModel.
  return saidMissing ? base::Error(std::move(text), ErrUnknownModel) : base::Error(std::move(text));
}

base::Result<hfInfo> hfModelInfo(const base::Context& ctx, base::http::Client& http, const std::string& repo) {
  hfInfo out;
  auto got = hfGetJSON(ctx, http, "/api/models/" + repo, [&](const nlohmann::json& v) {
    if (!v.is_object()) return false;
    out = infoOf(v);
    return true;
  });
  if (!got) return got.error();
  return out;
}

std::vector<hfListed> hfListedOf(const nlohmann::json& rows) {
  std::vector<hfListed> out;
  for (const auto& v : rows) {
    // Entries that are not objects are dropped, so the result can be shorter than the input.
    if (!v.is_object()) continue;
    hfListed l;
    // Fills the hfInfo part of the record through its base class; the fields after it exist only
    // in listings.
    static_cast<hfInfo&>(l) = infoOf(v);
    if (auto k = v.find("likes"); k != v.end() && k->is_number()) l.Likes = k->get<int64_t>();
    l.Pipeline = v.value("pipeline_tag", "");
    l.Created = v.value("createdAt", "");
    out.push_back(std::move(l));
  }
  return out;
}

base::Result<std::vector<hfInfo>> hfSearch(const base::Context& ctx, base::http::Client& http, const std::string& text) {
  std::vector<hfInfo> out;
  auto got = hfGetJSON(ctx, http, "/api/models?filter=gguf&sort=downloads&limit=40&search=" + queryValue(text),
                       [&](const nlohmann::json& v) {
                         // The type check comes before anything is added to out, so a refused
                         // answer leaves no rows behind for the next one.
                         if (!v.is_array()) return false;
                         for (const auto& row : v) {
                           if (row.is_object()) out.push_back(infoOf(row));
                         }
                         return true;
                       });
  if (!got) return got.error();
  return out;
}

// Builds one fit::Model per label. Whole files and split sets are gathered first, then merged into
// versions, with a whole file preferred over a split set of the same label.
base::Result<std::vector<fit::Model>> hfRepoModels(const base::Context& ctx, base::http::Client& http,
                                                   const std::string& repo) {
  auto tree = hfTree(ctx, http, repo);
  if (!tree) return tree.error();
  struct splitSet {
    int64_t size = 0;
    std::string first;  // the path of part 00001, empty when the listing lacks it
  };
  std::map<std::string, std::string> singles;                   // label → path
  std::map<std::string, int64_t> singleSize;                    // path → size
  std::map<std::string, std::map<std::string, splitSet>> sets;  // label → prefix → set
  std::optional<int64_t> projector;
  static const RE2 part(R"(^(.*)-(\d{5})-of-(\d{5})\.gguf$)");
  for (const hfFile& f : tree->files) {
    const std::string low = lowerText(f.Path);
    if (!low.ends_with(".gguf") || isHelperGGUF(low)) continue;
    // Tested before the label is taken, so a projector never becomes a version of its own. The
    // smallest one is kept, and its size is set on every model returned.
    if (lastSegment(low).find("mmproj") != std::string::npos) {
      if (!projector || f.Size < *projector) projector = f.Size;
      continue;
    }
    const std::string label = quantOf(f.Path);
    std::string prefix, num, total;
    if (RE2::FullMatch(f.Path, part, &prefix, &num, &total)) {
      // Parts are grouped by the path before the numbering, so two split sets with the same label
      // keep separate totals. "x-00002-of-00003.gguf" adds its size under "x" but does not set
      // first.
      splitSet& s = sets[label][prefix];
      s.size += f.Size;
      if (num == "00001") s.first = f.Path;
      continue;
    }
    auto cur = singles.find(label);
    // When several files share a label, the shortest path is kept, and on equal length the one
    // listed first.
    if (cur == singles.end() || f.Path.size() < cur->second.size()) singles[label] = f.Path;
    singleSize[f.Path] = f.Size;
  }
  struct version {
    std::string file;
    int64_t size = 0;
  };
  std::map<std::string, version> versions;
  for (const auto& [label, path] : singles) versions[label] = {path, singleSize[path]};
  for (const auto& [label, byPrefix] : sets) {
    if (versions.contains(label)) continue;
    const splitSet* best = nullptr;
    for (const auto& [prefix, s] : byPrefix) {
      // A set without part 00001 is passed over, since its first part is the file that stands for
      // the version and may be read for the header.
      if (!s.first.empty() && (best == nullptr || s.first.size() < best->first.size())) best = &s;
    }
    if (best != nullptr) versions[label] = {best->first, best->size};
  }
  if (versions.empty()) return base::Error("仓库里没有 GGUF 文件");
  // Falls back to the first label in map order, then takes the first of the preferred labels that
  // is present.
  std::string headFile = versions.begin()->second.file;
  for (const char* want : {"Q4_K_M", "Q4_K_S", "Q5_K_M", "Q8_0"}) {
    if (auto v = versions.find(want); v != versions.end()) {
      headFile = v->second.file;
      break;
    }
  }
  // Only this one header is fetched; its metadata serves all versions, which differ below in size
  // and file name.
  auto meta = ggufHead(ctx, http, tree->base + "/" + repo + "/resolve/main/" + headFile);
  if (!meta) return base::Wrapf(meta.error(), "读不了 {} 的文件头：{}", headFile, meta.error().message());
  std::vector<fit::Model> out;
  for (const auto& [label, v] : versions) {
    // "latest" is dropped when another label exists, but kept when it is the only version, so the
    // list is not left empty.
    if (label == "latest" && versions.size() >= 2) continue;
    fit::Model m = fit::FromMeta(v.size, v.file, *meta);
    m.Name = endpointsForPulls().hfShortHost + "/" + repo + ":" + label;
    m.MmprojB = projector.value_or(0);
    out.push_back(std::move(m));
  }
  return out;
}

// The file name decides first; the quant name held in the model is used only when that gives
// "latest", and "latest" is returned if that name is empty too.
std::string modelQuant(const fit::Model& m) {
  const std::string label = quantOf(m.File);
  if (label == "latest" && !m.Quant.Name.empty()) return m.Quant.Name;
  return label;
}

}  // namespace client
