/*
 * Turns a pasted model address into ranked picks. recommendForURL parses the text, lets identify
 * find the base model and the pasted pick, gathers the family through familyCandidates, plans each
 * repository in its own thread and hands the lot to rankPicks. The pasted pick is one shared
 * object, held in the list and as submitted, so its plan shows in both places and rankPicks knows
 * it by pointer. Threads write only to their own slot or pick and are joined before the results
 * are read.
 */
#include "client/modelurl/recommend.h"

#include <algorithm>
#include <map>
#include <semaphore>
#include <set>
#include <thread>

#include "client/modelurl/identify.h"
#include "client/modelurl/names.h"
#include "client/pull/endpoints.h"
#include "client/pull/model_ref.h"

namespace client {
namespace {

// Two passes of 7 and the pasted repository make at most 15 to plan.
constexpr size_t kPerPass = 7;
constexpr int kPerSize = 2;
constexpr size_t kMaxOthers = 12;
constexpr size_t kMaxFurther = 6;

// Every search at once, each writing only its own slot, then the results in text order.
void searchBatch(const base::Context& ctx, base::http::Client& http, const std::vector<std::string>& texts,
                 const std::string& base, std::set<std::string>& taken, std::vector<hfInfo>& out) {
  std::vector<std::vector<hfInfo>> slots(texts.size());
  {
    // The end of this scope joins the threads; reading slots any earlier would race with them.
    std::vector<std::jthread> tasks;
    for (size_t i = 0; i < texts.size(); ++i) {
      tasks.emplace_back([&, i] {
        // A failed search leaves its slot empty and costs only its own results.
        if (auto found = hfSearch(ctx, http, texts[i])) slots[i] = std::move(*found);
      });
    }
  }
  for (const auto& found : slots) {
    for (const hfInfo& info : found) {
      // Ids are compared in lower case, and taken carries over to the second batch, so a model
      // found twice is kept once.
      const std::string id = lowerText(info.ID);
      if (taken.contains(id) || !sameFamily(base, info.ID)) continue;
      taken.insert(id);
      out.push_back(info);
    }
  }
}

}  // namespace

std::vector<std::string> familySearches(const std::string& base) {
  const std::string last = lastSegment(base);
  const std::string stem = familyStem(base);
  std::vector<std::string> texts = {last, last + " abliterated", last + " uncensored", last + " heretic"};
  // "Qwen3-8B" has the stem "Qwen3" and gives seven texts; "qwen3" is its own stem and gives four.
  if (!stem.empty() && lowerText(stem) != lowerText(last)) {
    texts.insert(texts.end(), {stem, stem + " abliterated", stem + " uncensored"});
  }
  return texts;
}

std::vector<hfInfo> selectCandidates(std::vector<hfInfo> found) {
  std::stable_sort(found.begin(), found.end(),
                   [](const hfInfo& a, const hfInfo& b) { return a.Downloads > b.Downloads; });
  std::vector<hfInfo> out;
  for (bool dealigned : {false, true}) {
    size_t taken = 0;
    std::map<std::string, int> perSize;
    for (const hfInfo& c : found) {
      if (isDealigned(c.ID, c.Tags) != dealigned) continue;
      // Counts start afresh in each pass. Models without a size share the label "", so at most two
      // of them get in.
      int& n = perSize[sizeLabel(c.ID)];
      if (taken >= kPerPass || n >= kPerSize) continue;
      ++taken;
      ++n;
      out.push_back(c);
    }
  }
  return out;
}

std::vector<hfInfo> familyCandidates(const base::Context& ctx, base::http::Client& http, const std::string& base,
                                     const std::string& leaveOut) {
  const std::string stem = familyStem(base);
  std::set<std::string> taken = {lowerText(leaveOut)};
  std::vector<hfInfo> found;
  searchBatch(ctx, http, familySearches(base), base, taken, found);
  const std::string key = familyKey(base);
  std::set<std::string> covered;
  for (const hfInfo& c : found) {
    if (!isDealigned(c.ID, c.Tags) && familyKey(c.ID) == key) covered.insert(sizeLabel(c.ID));
  }
  // Sizes seen only among de-aligned or differently named models get a search of their own.
  std::vector<std::string> further;
  for (const hfInfo& c : found) {
    const std::string size = sizeLabel(c.ID);
    if (size.empty() || covered.contains(size) || further.size() >= kMaxFurther || stem.empty()) continue;
    // Marked at once, so a second model of this size adds no second search.
    covered.insert(size);
    // The label "30B-A3B" is searched as "30B A3B" after the stem.
    std::string spaced = size;
    std::replace(spaced.begin(), spaced.end(), '-', ' ');
    further.push_back(stem + " " + spaced);
  }
  // Runs after the loop because it appends to found, which the loop walks.
  if (!further.empty()) searchBatch(ctx, http, further, base, taken, found);
  return selectCandidates(std::move(found));
}

// Fails only when the text does not parse or identify fails. A repository that cannot be read
// stays a pick that does not fit, with the error in Why.
base::Result<void> recommendForURL(const base::Context& ctx, base::http::Client& http, const std::string& text,
                                   const fit::Machine& m, urlResult& res) {
  auto ref = parseModelRef(text);
  if (!ref) return ref.error();
  std::string input = text;
  // For blank text the first erase empties the string, and npos + 1 wraps to 0 in the second,
  // which is valid on an empty string.
  input.erase(0, input.find_first_not_of(" \t\r\n"));
  input.erase(input.find_last_not_of(" \t\r\n") + 1);
  res.Input = input;
  // rankPicks appends here and counts the size against its limit, so old entries would take up
  // room.
  res.Others.clear();
  auto id = identify(ctx, http, res, m, ref->Source, ref->Repo, ref->Quant, ref->Tag);
  if (!id) return id.error();
  res.Base = id->base;
  std::shared_ptr<urlPick> submitted;
  if (id->submitted) submitted = std::make_shared<urlPick>(std::move(*id->submitted));
  std::vector<std::shared_ptr<urlPick>> picks;
  std::string leaveOut;
  if (submitted && submitted->Source == "hf") {
    picks.push_back(submitted);
    // Keeps the search from adding the pasted repository a second time.
    leaveOut = submitted->Repo;
  }
  const std::string key = familyKey(res.Base);
  for (const hfInfo& c : familyCandidates(ctx, http, res.Base, leaveOut)) {
    auto p = std::make_shared<urlPick>(urlPick{.Repo = c.ID, .Source = "hf", .Size = sizeLabel(c.ID)});
    p->Dealigned = isDealigned(c.ID, c.Tags);
    p->Downloads = c.Downloads;
    p->DlSpan = "30d";
    // "Fancy-Qwen3-8B" has the key "fancy-qwen3", not "qwen3", so it counts as a fine-tune.
    p->FineTune = !p->Dealigned && familyKey(c.ID) != key;
    picks.push_back(std::move(p));
  }
  {
    // Repository reads are capped so the Hugging Face hosts are not flooded.
    std::counting_semaphore<5> queue(5);
    // Declared after the semaphore, so the threads are joined before it is destroyed.
    std::vector<std::jthread> tasks;
    for (const auto& p : picks) {
      urlPick* pick = p.get();
      tasks.emplace_back([&, pick] {
        queue.acquire();
        // Gives the slot back on the early return as well.
        struct release {
          std::counting_semaphore<5>& q;
          ~release() { q.release(); }
        } freed{queue};
        auto versions = hfRepoModels(ctx, http, pick->Repo);
        if (!versions) {
          pick->Why = versions.error().message();
          return;
        }
        fitPick(*pick, m, *versions);
      });
    }
  }
  // Joins only now because the tasks above read Hugging Face repositories; it keeps the plan it
  // came with.
  if (submitted && submitted->Source == "ollama") picks.push_back(submitted);
  rankPicks(res, std::move(picks), submitted);
  return base::Ok();
}

void rankPicks(urlResult& res, std::vector<std::shared_ptr<urlPick>> picks, const std::shared_ptr<urlPick>& submitted) {
  for (const auto& p : picks) {
    // Picks without a plan have no name yet. They are named before any copy goes into res.
    if (p->Name.empty() && p->Source == "hf") {
      p->Name = endpointsForPulls().hfShortHost + "/" + p->Repo;
      if (!p->Quant.empty() && p->Quant != "LATEST") p->Name += ":" + p->Quant;
    }
  }
  // On a full tie the earlier pick stays ahead, which favours a pasted Hugging Face repository, as
  // it was added first.
  std::stable_sort(picks.begin(), picks.end(), [](const auto& a, const auto& b) {
    if (a->Fits != b->Fits) return a->Fits;
    if (a->quality != b->quality) return a->quality > b->quality;
    return a->Downloads > b->Downloads;
  });
  // A fine-tune is recommended only when no plain member of the family fits.
  const urlPick* admitted = nullptr;
  // Remembers the first fitting fine-tune, but one fitting plain member clears it and ends the
  // search.
  for (const auto& p : picks) {
    if (!p->Fits || p->Dealigned) continue;
    if (!p->FineTune) {
      admitted = nullptr;
      break;
    }
    if (admitted == nullptr) admitted = p.get();
  }
  std::shared_ptr<urlPick> best, bestDealigned;
  // A fitting fine-tune that was not admitted falls through to Others. The pasted pick does not,
  // since it has its own field, though it may also be the best.
  for (const auto& p : picks) {
    if (p->Fits && !p->Dealigned && !best && (!p->FineTune || p.get() == admitted)) {
      best = p;
    } else if (p->Fits && p->Dealigned && !bestDealigned) {
      bestDealigned = p;
    } else if (p != submitted && res.Others.size() < kMaxOthers) {
      res.Others.push_back(*p);
    }
  }
  if (best) res.Best = *best;
  if (bestDealigned) res.BestDealigned = *bestDealigned;
  if (submitted) res.Submitted = *submitted;
  if (submitted && !submitted->Fits) res.Notes.push_back("你贴的 " + submitted->Repo + " 在这台电脑上跑不了：" + submitted->Why);
  if (submitted && submitted->Fits && best && best != submitted && !submitted->Dealigned) {
    res.Notes.push_back("比你贴的更适合这台电脑：" + best->Repo);
  }
  if (!best && !bestDealigned) res.Notes.push_back("这个系列在 Hugging Face 上没有这台电脑能跑的 GGUF 版本。");
  if (best && !bestDealigned) res.Notes.push_back("没找到这台电脑能跑的去对齐版本（abliterated、uncensored、heretic）。");
}

}  // namespace client
