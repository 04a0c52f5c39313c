/*
 * Checks model identification, repository versions and the browsing list over real HTTP requests
 * to local hubs. A HubRig test first steers what each hub answers, then calls a client function or
 * a route on a local server, and compares the result and sometimes the hub's own request log. The
 * endpoints these tests change are shared state that the fixture saves and puts back, so two of
 * them must not run at once in one process. Route tests also store a client that trusts the hubs
 * in those endpoints before any request, because the routes take no client argument. The final
 * test needs no hub and builds its headers by hand.
 */
#include "client/modelurl/hf_api.h"

#include <map>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/http/server.h"
#include "client/modelurl/browse.h"
#include "client/modelurl/hub_rig_test.h"
#include "client/modelurl/identify.h"
#include "client/modelurl/route.h"
#include "client/pull/endpoints.h"
#include "client/pull/model_ref.h"
#include "client/test_support/gpu_rig.h"

namespace client {
namespace {

// The first hub answers with HTML, which cannot be decoded, so the race has to go on to the mirror
// instead of ending at the first reply. The 7 downloads exist only in the mirror's record and show
// which answer was used.
TEST_F(HubRig, JSONRaceSkipsAnAnswerThatIsNotJSON) {
  testing::Steer(main, "model", {{"repo", "o/m"}, {"raw", "<html>busy</html>"}});
  testing::Steer(mirror, "model", {{"repo", "o/m"}, {"info", {{"id", "o/m"}, {"downloads", 7}, {"tags", {"gguf"}}, {"gated", false}}}});
  auto info = hfModelInfo(base::Background(), http, "o/m");
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_EQ(info->ID, "o/m");
  EXPECT_EQ(info->Downloads, 7);

  // The first hub still serves the HTML page, so with the mirror at 503 no base is left that
  // decodes. The error must then carry what each host did, including the HTTP status.
  testing::Steer(mirror, "fault", {{"status", 503}});
  auto failed = hfModelInfo(base::Background(), http, "o/m");
  ASSERT_FALSE(failed);
  const std::string msg = failed.error().message();
  EXPECT_TRUE(msg.starts_with("Hugging Face 和镜像都没回答：")) << msg;
  EXPECT_NE(msg.find("\n"), std::string::npos) << "both errors, one per line: " << msg;
  EXPECT_NE(msg.find("503 Service Unavailable"), std::string::npos) << msg;
}

TEST_F(HubRig, RepositoryVersionsShareOneHeaderAndTheSmallestProjector) {
  // Five files make two versions. The projectors belong to both versions, and the 600000-byte one
  // is taken over the 1200000-byte one.
  publish("o/Model-GGUF", {{"Model-Q8_0.gguf", 8000000},
                           {"Model-Q4_K_M.gguf", 5000000},
                           {"mmproj-f32.gguf", 1200000},
                           {"mmproj-f16.gguf", 600000},
                           {"Model-draft-Q4_K_M.gguf", 100000}});
  auto models = hfRepoModels(base::Background(), http, "o/Model-GGUF");
  ASSERT_TRUE(models) << models.error().message();
  std::map<std::string, const fit::Model*> by;
  // The map holds pointers into `models`, which must stay alive and unchanged while they are used.
  // The draft file carries the same Q4_K_M label as a real version, so it could hide behind that
  // key; the size check below tells the two apart.
  for (const fit::Model& m : *models) by[modelQuant(m)] = &m;
  ASSERT_EQ(by.size(), 2u);
  EXPECT_EQ(by["Q4_K_M"]->SizeBytes, 5000000) << "the draft file is not a version";
  EXPECT_EQ(by["Q8_0"]->MmprojB, 600000);
  EXPECT_EQ(by["Q8_0"]->Layers, 32);
  EXPECT_EQ(by["Q8_0"]->Name, endpointsForPulls().hfShortHost + "/o/Model-GGUF:Q8_0");
  // Both versions report 32 layers although a single ranged read reached the hub: one file's
  // header serves the whole repository. The next check shows that the read went to the Q4_K_M
  // file, the smaller of the two versions.
  EXPECT_EQ(rangeRequests(main), 1);
  EXPECT_NE(testing::LastRange(main, "/o/Model-GGUF/resolve/main/Model-Q4_K_M.gguf"), "(no request)");
}

TEST_F(HubRig, SplitSetsUnlabelledFilesAndHelpersOnly) {
  // The Q8_0 set is complete and counts as one version of 3000000 + 2000000 = 5000000 bytes. The
  // Q6_K set has its second part only and is dropped.
  publish("o/Split-GGUF", {{"Q8_0/Model-Q8_0-00001-of-00002.gguf", 3000000},
                           {"Q8_0/Model-Q8_0-00002-of-00002.gguf", 2000000},
                           {"Model-Q6_K-00002-of-00002.gguf", 2000000}});
  auto split = hfRepoModels(base::Background(), http, "o/Split-GGUF");
  ASSERT_TRUE(split) << split.error().message();
  ASSERT_EQ(split->size(), 1u) << "a set without its first part is no version";
  EXPECT_EQ(modelQuant((*split)[0]), "Q8_0");
  EXPECT_EQ((*split)[0].SizeBytes, 5000000);

  // A lone file without a quantisation label still counts as a version, and its name takes the tag
  // "latest".
  publish("o/Plain-GGUF", {{"model.gguf", 4000000}});
  auto plain = hfRepoModels(base::Background(), http, "o/Plain-GGUF");
  ASSERT_TRUE(plain) << plain.error().message();
  ASSERT_EQ(plain->size(), 1u);
  EXPECT_EQ((*plain)[0].Name, endpointsForPulls().hfShortHost + "/o/Plain-GGUF:latest");

  // Once a labelled file is present, the unlabelled one is left out, so the list has one entry and
  // not two.
  publish("o/Mixed-GGUF", {{"model.gguf", 4000000}, {"model-Q4_K_S.gguf", 3000000}});
  auto mixed = hfRepoModels(base::Background(), http, "o/Mixed-GGUF");
  ASSERT_TRUE(mixed) << mixed.error().message();
  ASSERT_EQ(mixed->size(), 1u);
  EXPECT_EQ(modelQuant((*mixed)[0]), "Q4_K_S");

  // Both files have a q8_0 label, yet drafts and eagle3 helpers are no models to run by
  // themselves. With nothing else in the repository the call fails rather than returning an empty
  // list.
  publish("o/Helpers-GGUF", {{"m-draft-q8_0.gguf", 1000}, {"eagle3-q8_0.gguf", 1000}});
  auto helpers = hfRepoModels(base::Background(), http, "o/Helpers-GGUF");
  ASSERT_FALSE(helpers);
  EXPECT_EQ(helpers.error().message(), "仓库里没有 GGUF 文件");
}

TEST_F(HubRig, IdentifyFollowsQuantisedAndFineTunedBases) {
  // The base is followed twice: the quantized tag leads from the GGUF repository to
  // a/Foo-8B-abliterated, and because that name is de-aligned, its finetune tag leads on to
  // orig/Foo-8B. The first finetune tag wins over x/y. The upper-case "GGUF" tag checks that the
  // format is recognised whatever its case.
  testing::Steer(main, "model", {{"repo", "q/Foo-8B-abliterated-GGUF"},
                                 {"info", {{"id", "q/Foo-8B-abliterated-GGUF"}, {"downloads", 12},
                                           {"tags", {"GGUF", "base_model:quantized:a/Foo-8B-abliterated"}}}}});
  testing::Steer(main, "model", {{"repo", "a/Foo-8B-abliterated"},
                                 {"info", {{"id", "a/Foo-8B-abliterated"},
                                           {"tags", {"base_model:finetune:orig/Foo-8B", "base_model:finetune:x/y"}}}}});
  urlResult res;
  // An empty machine is enough here, since the Hugging Face path does not use it.
  auto id = identify(base::Background(), http, res, fit::Machine{}, "hf", "q/Foo-8B-abliterated-GGUF", "Q4_K_M", "");
  ASSERT_TRUE(id) << id.error().message();
  EXPECT_EQ(id->base, "orig/Foo-8B");
  ASSERT_TRUE(id->submitted);
  EXPECT_TRUE(id->submitted->Dealigned);
  EXPECT_EQ(id->submitted->Size, "8B");
  EXPECT_EQ(id->submitted->Quant, "Q4_K_M");
  EXPECT_EQ(id->submitted->DlSpan, "30d");
  EXPECT_TRUE(res.Notes.empty());

  // Raw weights: no pick, the note, and the base stays as written even when its own fetch fails.
  testing::Steer(main, "model", {{"repo", "r/Bar-7B-Uncensored"},
                                 {"info", {{"id", "r/Bar-7B-Uncensored"}, {"tags", {"base_model:quantized:z/none"}}}}});
  // "Uncensored" makes the repository de-aligned, so its tags are searched for a finetune base. It
  // has none, and the base remains the repository itself.
  urlResult raw;
  auto rawID = identify(base::Background(), http, raw, fit::Machine{}, "hf", "r/Bar-7B-Uncensored", "", "");
  ASSERT_TRUE(rawID) << rawID.error().message();
  EXPECT_EQ(rawID->base, "r/Bar-7B-Uncensored") << "the quantised tag counts only on a GGUF repository";
  EXPECT_FALSE(rawID->submitted);
  ASSERT_EQ(raw.Notes.size(), 1u);
  EXPECT_EQ(raw.Notes[0], "你贴的是原始权重（不是 GGUF 文件）；本机引擎用 GGUF，下面是同一模型的 GGUF 版本。");

  // `raw` can be passed again because a failed lookup returns before it adds a note.
  auto missing = identify(base::Background(), http, raw, fit::Machine{}, "hf", "n/none", "", "");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "Hugging Face 上找不到 n/none：Hugging Face 和镜像上都没有这个仓库")
      << "both hosts answered, so no status line";

  // Neither host could be asked: that is what the person reads, never that it is missing.
  endpointsForPulls().hfBases = {"https://huggingface.invalid", "https://hf-mirror.invalid"};
  // A pure transport failure comes back unchanged, without the "not found" wording around it.
  auto unasked = identify(base::Background(), http, raw, fit::Machine{}, "hf", "n/none", "", "");
  ASSERT_FALSE(unasked);
  EXPECT_EQ(unasked.error().message(), "连不上 Hugging Face：这台电脑没有联网，或者网络拦住了它");
  // One host said it has no such repository: that counts, and the other's failure is in words.
  endpointsForPulls().hfBases = {"https://huggingface.invalid", main.url};
  auto half = identify(base::Background(), http, raw, fit::Machine{}, "hf", "n/none", "", "");
  ASSERT_FALSE(half);
  EXPECT_TRUE(half.error().message().starts_with("Hugging Face 上找不到 n/none：")) << half.error().message();
  EXPECT_NE(half.error().message().find("连不上 Hugging Face：这台电脑没有联网"), std::string::npos) << half.error().message();
  // The resolver's own English text must not leak into the message the person reads.
  EXPECT_EQ(half.error().message().find("Could not resolve"), std::string::npos) << half.error().message();
}

TEST_F(HubRig, IdentifyAnOllamaModel) {
  // The base name comes from this header: basename "Qwen3" and size label "8B" join to "Qwen3-8B".
  // The reference alone, library/qwen3 with tag 8b, would give "qwen3-8b".
  const std::string blob = gguf("ol-model", 5000000, header("Qwen3", "8B"));
  testing::Steer(main, "ollama", {{"repo", "library/qwen3"}, {"tag", "8b"},
                                  {"layers", {{{"mediaType", "application/vnd.ollama.image.model"}, {"file", blob}}}}});
  urlResult res;
  // A 5000000-byte model is tiny beside 24 GiB of GPU memory, so the fit does not hang on the
  // estimate's details.
  const fit::Machine roomy{.Devices = {{.Name = "GPU", .Backend = "cuda", .TotalB = 24 * fit::kGiB, .FreeB = 24 * fit::kGiB}},
                           .RAMFreeB = 32 * fit::kGiB};
  auto id = identify(base::Background(), http, res, roomy, "ollama", "library/qwen3", "", "8b");
  ASSERT_TRUE(id) << id.error().message();
  EXPECT_EQ(id->base, "Qwen3-8B");
  ASSERT_TRUE(id->submitted);
  EXPECT_EQ(id->submitted->Name, endpointsForPulls().ollamaSiteHost + "/library/qwen3:8b") << "keeps its Ollama name";
  EXPECT_EQ(id->submitted->Repo, "library/qwen3:8b");
  EXPECT_EQ(id->submitted->Size, "8B");
  EXPECT_EQ(id->submitted->DlSpan, "all");
  EXPECT_TRUE(id->submitted->Fits) << id->submitted->Why;
}

TEST_F(HubRig, ModelURLRoute) {
  endpointsForPulls().client = testing::TrustingHubs({&main, &mirror});
  base::http::Server srv(modelURL(std::make_shared<machineCache>()));
  ASSERT_TRUE(srv.Listen("127.0.0.1:0"));
  // Returns status 0 and null when no response came. Parsing has exceptions turned off, so a body
  // that is not JSON shows up as a failed comparison and does not end the test with a throw.
  auto post = [&](const std::string& body) {
    base::http::ClientRequest req{.method = "POST", .url = "http://127.0.0.1:" + std::to_string(srv.port()) + "/"};
    req.body = body;
    base::http::Client c;
    auto resp = c.Do(base::Background(), req);
    EXPECT_TRUE(resp);
    if (!resp) return std::pair<int, nlohmann::json>{0, nullptr};
    return std::pair<int, nlohmann::json>{resp->status(), nlohmann::json::parse(resp->ReadAll(1 << 20).value_or(""), nullptr, false)};
  };
  const nlohmann::json ask = {{"error", {{"message", "请贴一个模型网址"}}}};
  // An empty body, broken JSON, a blank address and a body longer than 4096 bytes all get the same
  // 400 answer. The last one holds a well-formed address, so it must be refused in spite of it.
  for (const std::string& bad : {std::string(), std::string("{url"), std::string(R"({"url":"   "})"),
                                 R"({"url":"https://huggingface.co/o/m","pad":")" + std::string(4096, 'x') + "\"}"}) {
    auto [status, got] = post(bad);
    EXPECT_EQ(status, 400) << bad.substr(0, 40);
    EXPECT_EQ(got, ask) << bad.substr(0, 40);
  }
  // Text that is no model address gets the parser's own message, compared with a direct call so
  // that the wording can change in one place.
  auto [status, got] = post(R"({"url":"nonsense"})");
  EXPECT_EQ(status, 400);
  EXPECT_EQ(got["error"]["message"], parseModelRef("nonsense").error().message());

  // The record has no gguf tag, so this is the raw-weights path: the answer has a base and no
  // "submitted" key at all. The spaces around the address are trimmed before it is echoed as
  // "input".
  testing::Steer(main, "model", {{"repo", "r/Bar-8B"}, {"info", {{"id", "r/Bar-8B"}, {"downloads", 3}}}});
  auto [okStatus, answer] = post(R"({"url":" https://huggingface.co/r/Bar-8B "})");
  ASSERT_EQ(okStatus, 200) << answer.dump();
  EXPECT_EQ(answer["input"], "https://huggingface.co/r/Bar-8B");
  EXPECT_EQ(answer["base"], "r/Bar-8B");
  EXPECT_FALSE(answer.contains("submitted"));
  EXPECT_EQ(answer["others"], nlohmann::json::array());
  // The order matters to the reader: the note from identification comes first, then the one that
  // says no GGUF version was found.
  ASSERT_EQ(answer["notes"].size(), 2u);
  EXPECT_EQ(answer["notes"][0], "你贴的是原始权重（不是 GGUF 文件）；本机引擎用 GGUF，下面是同一模型的 GGUF 版本。");
  EXPECT_EQ(answer["notes"][1], "这个系列在 Hugging Face 上没有这台电脑能跑的 GGUF 版本。");
}

TEST_F(HubRig, BrowseRouteQueriesCachesAndJudgesFit) {
  endpointsForPulls().client = testing::TrustingHubs({&main, &mirror});
  // With the mirror failing, answers have to come from the first hub, whose log is the one being
  // counted.
  testing::Steer(mirror, "fault", {{"status", 503}});
  // The sizes are read from the repository names: 8B and 70B yield an estimate, while "Tiny" has
  // none and so gets no fit.
  testing::Steer(main, "search", {{"search", ""},
                                  {"rows", {{{"id", "a/Qwen3-8B-GGUF"}, {"downloads", 9}},
                                            {{"id", "b/Llama-70B-abliterated-GGUF"}, {"downloads", 3}},
                                            {{"id", "c/Tiny-GGUF"}, {"downloads", 1}}}}});
  // The route uses this clock by reference, so it is declared before the server and outlives it.
  base::FakeClock clock;
  base::http::Server srv(modelBrowse(std::make_shared<machineCache>(), clock));
  ASSERT_TRUE(srv.Listen("127.0.0.1:0"));
  auto get = [&](const std::string& query) {
    base::http::Client c;
    auto resp = c.Get(base::Background(), "http://127.0.0.1:" + std::to_string(srv.port()) + "/" + query);
    EXPECT_TRUE(resp);
    if (!resp) return std::pair<int, nlohmann::json>{0, nullptr};
    return std::pair<int, nlohmann::json>{resp->status(), nlohmann::json::parse(resp->ReadAll(1 << 20).value_or(""), nullptr, false)};
  };
  // Gives the queries of list requests in the order they arrived. Both paths are watched because
  // the first hub plays Hugging Face (/api/models) and the Ollama site (/search).
  auto searches = [&] {
    std::vector<std::string> qs;
    const nlohmann::json seen = testing::Steer(main, "requests");
    for (const auto& r : seen["requests"]) {
      if (r["path"] == "/api/models" || r["path"] == "/search") qs.push_back(r["query"]);
    }
    return qs;
  };
  auto [status, got] = get("");
  ASSERT_EQ(status, 200) << got.dump();
  ASSERT_EQ(got["items"].size(), 3u);
  EXPECT_EQ(got["items"][0]["need_gb"], 5.3);
  // Only the presence of the key is checked, since the verdict depends on the machine that runs
  // the test.
  EXPECT_TRUE(got["items"][0].contains("fit")) << "judged against this computer";
  EXPECT_FALSE(got["items"][2].contains("fit")) << "no size, no fit";
  ASSERT_EQ(searches().size(), 1u);
  EXPECT_NE(searches()[0].find("sort=trendingScore"), std::string::npos) << searches()[0];
  EXPECT_NE(searches()[0].find("limit=100"), std::string::npos) << searches()[0];

  // Filtering happens on the cached rows: one of three is de-aligned, and the hub sees no second
  // search.
  auto [again, only] = get("?dealigned=1");
  EXPECT_EQ(again, 200);
  ASSERT_EQ(only["items"].size(), 1u);
  EXPECT_EQ(only["items"][0]["repo"], "b/Llama-70B-abliterated-GGUF");
  EXPECT_EQ(searches().size(), 1u) << "the cached list served both";
  // Moving the fake clock 601 seconds ages the list without waiting.
  clock.Advance(base::kSecond * 601);
  auto [stale, all] = get("?dealigned=true");
  EXPECT_EQ(stale, 200);
  EXPECT_EQ(all["items"].size(), 3u) << "only the value 1 filters";
  EXPECT_EQ(searches().size(), 2u) << "a stale list is fetched again";

  testing::Steer(main, "site", {{"html", "<li class=x><a href=\"/library/qwen3\"><span>8b</span></a></li>"}});
  // The sort word "downloads" becomes "popular" on the Ollama site, and the query is decoded from
  // "qwen%203" and encoded again as "qwen+3".
  auto [olStatus, ol] = get("?src=ollama&sort=downloads&q=qwen%203");
  ASSERT_EQ(olStatus, 200) << ol.dump();
  ASSERT_EQ(ol["items"].size(), 1u);
  EXPECT_EQ(ol["items"][0]["repo"], "qwen3");
  EXPECT_EQ(searches().back(), "o=popular&q=qwen+3");

  // The mirror still answers 503, so both hosts now fail. "likes" has not been asked for before,
  // so no cached list can hide the failure.
  testing::Steer(main, "fault", {{"status", 500}});
  auto [failed, why] = get("?sort=likes");
  EXPECT_EQ(failed, 502);
  EXPECT_TRUE(why["error"]["message"].get<std::string>().starts_with("取不到模型列表：Hugging Face 和镜像都没回答：")) << why.dump();
  // Status 0 lifts the fault. The same query must then reach the hub again and succeed.
  testing::Steer(main, "fault", {{"status", 0}});
  const size_t before = searches().size();
  EXPECT_EQ(get("?sort=likes").first, 200);
  EXPECT_GT(searches().size(), before) << "a failure is not kept";
}

TEST_F(HubRig, BrowseFitOnTheStandInMachine) {
  endpointsForPulls().client = testing::TrustingHubs({&main, &mirror});
  testing::Steer(mirror, "fault", {{"status", 503}});  // its empty search answer would win now and then
  testing::Steer(main, "search", {{"search", ""},
                                  {"rows", {{{"id", "a/Qwen3-8B-GGUF"}}, {{"id", "b/Qwen3-30B-A3B-GGUF"}},
                                            {{"id", "c/Llama-3.3-70B-GGUF"}}, {{"id", "d/Mixtral-8x7B-GGUF"}},
                                            {{"id", "e/Tiny-GGUF"}}}}});
  // The estimates follow from the names and are the same on both machines. They are compared
  // exactly, so the route must round to one decimal; the null stands for the row without a size.
  const nlohmann::json need = {5.3, 18.7, 43.1, 34.6, nullptr};
  const struct {
    const char* gpus;
    nlohmann::json fits;
  } cases[] = {
      {R"({"gpus": [{"name": "NVIDIA GeForce RTX 4090", "memory_mib": 24576}]})", {"gpu", "gpu", "ram", "ram", nullptr}},
      {R"({"gpus": []})", {"ram", "ram", "big", "big", nullptr}},
  };
  for (const auto& c : cases) {
    // A new rig, machine cache and server for each case keep the first machine's verdicts out of
    // the second. The rig is set up before the request that makes the route look at the machine.
    testing::GPURig rig(NVIDIA_SMI_STANDIN);
    rig.Machine(c.gpus);
    // 32 << 20 is 32 GiB counted in KiB.
    rig.Meminfo(32ll << 20, 32ll << 20);
    base::http::Server srv(modelBrowse(std::make_shared<machineCache>(rig.tools)));
    ASSERT_TRUE(srv.Listen("127.0.0.1:0"));
    auto [status, got] = callLocal(srv.port(), "GET", "/api/modelbrowse");
    ASSERT_EQ(status, 200) << got.dump();
    nlohmann::json fits = nlohmann::json::array(), needs = nlohmann::json::array();
    // A missing key is collected as null, which keeps the arrays aligned with the expected ones
    // row by row.
    for (const auto& it : got["items"]) {
      fits.push_back(it.value("fit", nlohmann::json()));
      needs.push_back(it.value("need_gb", nlohmann::json()));
    }
    EXPECT_EQ(fits, c.fits) << c.gpus;
    EXPECT_EQ(needs, need) << c.gpus;
  }
}

TEST_F(HubRig, BrowseOrderWordsReachTheSites) {
  endpointsForPulls().client = testing::TrustingHubs({&main, &mirror});
  testing::Steer(mirror, "fault", {{"status", 503}});
  // Order words a site does not know fall back to its default: trendingScore on Hugging Face,
  // newest on Ollama. The source is matched by case, so "Ollama" with a capital is treated as
  // Hugging Face.
  const std::pair<const char*, const char*> cases[] = {
      {"?sort=new", "filter=gguf&limit=100&sort=trendingScore"},
      {"?sort=likes&q=qwen%203", "filter=gguf&limit=100&sort=likes&search=qwen+3"},
      {"?sort=popular", "filter=gguf&limit=100&sort=trendingScore"},
      {"?src=Ollama&sort=downloads", "filter=gguf&limit=100&sort=downloads"},
      {"?src=ollama", "o=newest"},
      {"?src=ollama&sort=new", "o=newest"},
      {"?src=ollama&sort=trending", "o=newest"},
      {"?src=ollama&sort=likes", "o=popular"},
  };
  for (const auto& [query, want] : cases) {
    // Each case gets its own server with an empty list cache. A shared one could answer
    // "?sort=popular" from an earlier list and send no query.
    base::http::Server srv(modelBrowse(std::make_shared<machineCache>()));
    ASSERT_TRUE(srv.Listen("127.0.0.1:0"));
    EXPECT_EQ(callLocal(srv.port(), "GET", std::string("/api/modelbrowse") + query).first, 200) << query;
    // The hub's log grows over all cases, so the loop keeps overwriting and ends with the latest
    // search.
    std::string last;
    const nlohmann::json seen = testing::Steer(main, "requests");
    for (const auto& r : seen["requests"]) {
      if (r["path"] == "/api/models" || r["path"] == "/search") last = r["query"];
    }
    EXPECT_EQ(last, want) << query;
  }
}

TEST_F(HubRig, AnOllamaPageCutShortKeepsTheRowsThatArrived) {
  const std::string first = R"(<li class="flex"><a href="/library/qwen3"><p>one</p></a></li>)";
  const std::string second = R"(<li class="flex"><a href="/library/gemma3"><p>two</p></a></li>)";
  testing::Steer(main, "site", {{"html", "<ul>" + first + second + "</ul>"}});
  // The cut falls 4 bytes for "<ul>", the whole first row and 10 bytes into the second, just after
  // "<li class=". It applies to one answer, so a repeated fetch would bring both rows and fail the
  // size check.
  testing::Steer(main, "fault", {{"cutAfter", 4 + first.size() + 10}, {"times", 1}});
  auto rows = browseOllama(base::Background(), http, "new", "");
  ASSERT_TRUE(rows) << rows.error().message();
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].Repo, "qwen3");
}

// Walks the fallbacks in order: basename with size label, then the header's name, then the
// reference, where the tag "latest" adds nothing. Spaces become dashes in the header's texts.
TEST(OllamaBaseName, FromTheHeaderOrTheReference) {
  fit::Meta named;
  named.KV["general.basename"] = std::string("Qwen3 Coder");
  named.SizeLabel = "30B-A3B";
  EXPECT_EQ(olBaseName("library/qwen3-coder", "latest", named), "Qwen3-Coder-30B-A3B");
  fit::Meta onlyName;
  onlyName.Name = "Some Model";
  EXPECT_EQ(olBaseName("library/x", "latest", onlyName), "Some-Model");
  EXPECT_EQ(olBaseName("library/qwen3", "latest", fit::Meta{}), "qwen3");
  EXPECT_EQ(olBaseName("library/qwen3", "8b", fit::Meta{}), "qwen3-8b");
}

}  // namespace
}  // namespace client
