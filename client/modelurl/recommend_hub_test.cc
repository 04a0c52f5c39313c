// The recommendation end to end: searches, repository listings and header reads against the
// hub stand-in. The mirror is down throughout, so the main hub's log holds every request.
#include <algorithm>
#include <atomic>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/http/server.h"
#include "client/modelurl/hub_rig_test.h"
#include "client/modelurl/names.h"
#include "client/modelurl/recommend.h"
#include "client/modelurl/route.h"

namespace client {
namespace {

// With 24 GiB the files of kFile bytes fit easily, so a pick that fails here does so because its
// repository could not be read.
const fit::Machine kRoomy{.Devices = {{.Name = "GPU", .Backend = "cuda", .TotalB = 24 * fit::kGiB, .FreeB = 24 * fit::kGiB}},
                          .RAMFreeB = 32 * fit::kGiB};
const std::string kQwen = "https://huggingface.co/Qwen/Qwen3-8B";
constexpr int64_t kFile = 5000000;

// Sets up what the hub answers and reads back what it was asked. A test first describes models,
// search rows and files, then calls recommend and checks both the JSON and the request log.
class RecommendHub : public HubRig {
 protected:
  RecommendHub() { testing::Steer(mirror, "fault", {{"status", 503}}); }

  // Sets the record of one model. Its tags can name a base model, which is how a pasted quantised
  // repository leads to its family.
  void info(const std::string& repo, int64_t downloads, const std::vector<std::string>& tags = {}) {
    testing::Steer(main, "model", {{"repo", repo}, {"info", {{"id", repo}, {"downloads", downloads}, {"tags", tags}}}});
  }
  // Rows belong to one exact search text. Each row carries only the tag "gguf", so a de-aligned
  // model must show itself by its name.
  void found(const std::string& text, const std::vector<std::pair<std::string, int64_t>>& rows) {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& [id, downloads] : rows) list.push_back({{"id", id}, {"downloads", downloads}, {"tags", {"gguf"}}});
    testing::Steer(main, "search", {{"search", text}, {"rows", list}});
  }
  // "o/Qwen3-8B-GGUF" gets the file "Qwen3-8B-GGUF-Q4_K_M.gguf", so each repository published this
  // way has the same size and quantisation, and downloads decide the ranking.
  void publishQ4(const std::string& repo) { publish(repo, {{lastSegment(repo) + "-Q4_K_M.gguf", kFile}}); }
  // Goes through the JSON text, so the tests see what a reader of the answer would see, absent
  // keys included. error() is read only on failure.
  nlohmann::json recommend(const std::string& text) {
    urlResult res;
    auto done = recommendForURL(base::Background(), http, text, kRoomy, res);
    EXPECT_TRUE(done) << (done ? "" : done.error().message());
    return nlohmann::json::parse(ToJSON(res).dump());
  }
  // The search queries the main hub saw, in arrival order.
  std::vector<std::string> searches() {
    std::vector<std::string> out;
    const nlohmann::json seen = testing::Steer(main, "requests");
    for (const auto& r : seen["requests"]) {
      if (r["path"] == "/api/models") out.push_back(r["query"]);
    }
    return out;
  }
  // The repositories whose listing the main hub was asked for.
  std::set<std::string> listed() {
    std::set<std::string> out;
    const nlohmann::json seen = testing::Steer(main, "requests");
    for (const auto& r : seen["requests"]) {
      const std::string path = r["path"];
      // Cuts the 12 characters of "/api/models/" from the front and the 10 of "/tree/main" from
      // the end, which leaves the repository id.
      if (path.ends_with("/tree/main")) out.insert(path.substr(12, path.size() - 12 - 10));
    }
    return out;
  }
};

std::vector<std::string> repos(const nlohmann::json& picks) {
  std::vector<std::string> out;
  for (const auto& p : picks) out.push_back(p["repo"]);
  return out;
}

// The query as it appears in the log, with a space in the text escaped as "+".
std::string search(const std::string& escaped) { return "filter=gguf&sort=downloads&limit=40&search=" + escaped; }

// Follows both search batches for a base with a size in its name: seven texts first, then one for
// a size that the first batch showed only in a de-aligned model.
TEST_F(RecommendHub, SearchesOfAHuggingFaceBase) {
  info("Qwen/Qwen3-8B", 100);  // raw weights: the family is all there is
  // Three copies of one size go against the limit of two, and the Llama row has the most
  // downloads, so only the family check can keep it out.
  found("Qwen3-8B", {{"a/Qwen3-8B-GGUF", 5}, {"b/Qwen3-8B-GGUF", 9}, {"c/Qwen3-8B-GGUF", 7}, {"z/Llama-8B-GGUF", 99}});
  // Brings in 14B through a de-aligned model only, and repeats b/Qwen3-8B-GGUF to test that
  // repeats are dropped.
  found("Qwen3-8B abliterated", {{"x/Qwen3-14B-abliterated-GGUF", 4}, {"b/Qwen3-8B-GGUF", 9}});
  found("Qwen3 14B", {{"o/Qwen3-14B-GGUF", 3}});
  const nlohmann::json got = recommend(kQwen);

  std::vector<std::string> seen = searches();
  ASSERT_EQ(seen.size(), 8u) << nlohmann::json(seen).dump();
  // Checked before the sort: the second batch starts only when the first has been joined, so its
  // query must come last.
  EXPECT_EQ(seen.back(), search("Qwen3+14B")) << "a size only a de-aligned model showed gets its own search, after the rest";
  seen.pop_back();
  // The first seven searches run at once and arrive in any order, hence the sort. "+" sorts before
  // "-", so the stem's texts come first.
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{search("Qwen3"), search("Qwen3+abliterated"), search("Qwen3+uncensored"),
                                            search("Qwen3-8B"), search("Qwen3-8B+abliterated"), search("Qwen3-8B+heretic"),
                                            search("Qwen3-8B+uncensored")}));
  EXPECT_EQ(got["base"], "Qwen/Qwen3-8B");
  EXPECT_FALSE(got.contains("submitted"));
  // Nothing is published, so no pick fits and downloads alone set the order: 9, 7, 4 and 3.
  EXPECT_EQ(repos(got["others"]), (std::vector<std::string>{"b/Qwen3-8B-GGUF", "c/Qwen3-8B-GGUF",
                                                            "x/Qwen3-14B-abliterated-GGUF", "o/Qwen3-14B-GGUF"}))
      << "of three 8B copies the two most downloaded stay; another family and repeats are dropped";
  // Stands first because identify runs before rankPicks adds its own notes.
  EXPECT_EQ(got["notes"][0], "你贴的是原始权重（不是 GGUF 文件）；本机引擎用 GGUF，下面是同一模型的 GGUF 版本。");
}

// The base "qwen3" has no size, so its stem is the same text and only four searches go out.
TEST_F(RecommendHub, SearchesOfAnOllamaBase) {
  testing::Steer(main, "ollama", {{"repo", "library/qwen3"}, {"tag", "latest"},
                                  {"layers", {{{"mediaType", "application/vnd.ollama.image.model"},
                                               {"file", gguf("qwen3-latest", kFile)}}}}});
  const nlohmann::json got = recommend("ollama run qwen3");
  std::vector<std::string> seen = searches();
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{search("qwen3"), search("qwen3+abliterated"), search("qwen3+heretic"),
                                            search("qwen3+uncensored")}));
  EXPECT_EQ(got["base"], "qwen3");
  ASSERT_TRUE(got.contains("best")) << got.dump();
  // The pasted model is the only pick and becomes the best one, under its Ollama name.
  EXPECT_EQ(got["best"]["name"], endpointsForPulls().ollamaSiteHost + "/library/qwen3:latest");
  EXPECT_EQ(got["submitted"]["repo"], "library/qwen3:latest");
  // The pasted pick is left out of the others, and the searches found nothing else.
  EXPECT_EQ(got["others"], nlohmann::json::array());
}

// Runs the same paste twice, before and after the plain member gets a file, to show that its fit
// alone moves the fine-tune out of first place.
TEST_F(RecommendHub, AFineTuneOnlyWhenNoPlainMemberFits) {
  info("Qwen/Qwen3-8B", 0);
  found("Qwen3-8B", {{"o/Qwen3-8B-GGUF", 5}, {"f/Fancy-Qwen3-8B-GGUF", 20}});
  // Only the fine-tune has a file at first, so the plain member cannot be planned and ends among
  // the others.
  publishQ4("f/Fancy-Qwen3-8B-GGUF");
  const nlohmann::json only = recommend(kQwen);
  ASSERT_TRUE(only.contains("best")) << only.dump();
  EXPECT_EQ(only["best"]["repo"], "f/Fancy-Qwen3-8B-GGUF");
  EXPECT_EQ(only["best"]["fine_tune"], true);
  EXPECT_EQ(only["best"]["name"], endpointsForPulls().hfShortHost + "/f/Fancy-Qwen3-8B-GGUF:Q4_K_M");
  EXPECT_EQ(repos(only["others"]), std::vector<std::string>{"o/Qwen3-8B-GGUF"});
  EXPECT_FALSE(only["others"][0]["fits"]);

  // Both now fit with equal quality, and 20 downloads against 5 put the fine-tune ahead in the
  // sort. It is passed over all the same.
  publishQ4("o/Qwen3-8B-GGUF");
  const nlohmann::json both = recommend(kQwen);
  ASSERT_TRUE(both.contains("best")) << both.dump();
  EXPECT_EQ(both["best"]["repo"], "o/Qwen3-8B-GGUF") << "a plain member wins though the fine-tune ranks higher";
  ASSERT_EQ(repos(both["others"]), std::vector<std::string>{"f/Fancy-Qwen3-8B-GGUF"});
  EXPECT_TRUE(both["others"][0]["fits"]);
  EXPECT_EQ(both["others"][0]["fine_tune"], true);
}

// Pastes an aligned and then a de-aligned repository of one family. Both fit, and both have a
// better aligned rival.
TEST_F(RecommendHub, NotesAboutThePastedModel) {
  const std::string mine = "me/Qwen3-8B-GGUF", mineDealigned = "me/Qwen3-8B-abliterated-GGUF";
  for (const std::string& r : {mine, mineDealigned}) {
    info(r, 1, {"gguf", "base_model:quantized:Qwen/Qwen3-8B"});
    publishQ4(r);
  }
  publishQ4("o/Qwen3-8B-GGUF");
  // The search returns the pasted repositories too, so the test would see a second pick if the
  // pasted one were not left out. With 100 downloads against 1, o/Qwen3-8B-GGUF wins at equal
  // quality.
  found("Qwen3-8B", {{"o/Qwen3-8B-GGUF", 100}, {mine, 1}, {mineDealigned, 1}});
  struct {
    std::string pasted;
    std::vector<std::string> others;
    nlohmann::json notes;
  } cases[] = {
      {mine, {}, {"比你贴的更适合这台电脑：o/Qwen3-8B-GGUF"}},
      {mineDealigned, {mine}, nullptr},  // a de-aligned paste is not pointed at aligned versions
  };
  for (const auto& c : cases) {
    const nlohmann::json got = recommend("https://huggingface.co/" + c.pasted);
    ASSERT_TRUE(got.contains("best") && got.contains("best_dealigned")) << got.dump();
    EXPECT_EQ(got["base"], "Qwen/Qwen3-8B") << c.pasted;
    EXPECT_EQ(got["best"]["repo"], "o/Qwen3-8B-GGUF") << c.pasted;
    EXPECT_EQ(got["best_dealigned"]["repo"], mineDealigned) << c.pasted;
    EXPECT_EQ(got["submitted"]["name"], endpointsForPulls().hfShortHost + "/" + c.pasted + ":Q4_K_M");
    EXPECT_TRUE(got["submitted"]["fits"]) << c.pasted;
    EXPECT_EQ(repos(got["others"]), c.others) << "the pasted repository is planned once and never among the others";
    // A missing "notes" key reads as null, which equals the nullptr of the second case.
    EXPECT_EQ(got.value("notes", nlohmann::json()), c.notes) << c.pasted;
  }
}

// Fills both passes and the list of others past their limits while no repository has a file.
TEST_F(RecommendHub, FifteenPicksThatAllFail) {
  const std::string mine = "me/Qwen3-8B-GGUF";  // listed nowhere, so it cannot be planned either
  info(mine, 1, {"gguf", "base_model:quantized:Qwen/Qwen3-8B"});
  std::vector<std::pair<std::string, int64_t>> aligned, dealigned;
  // Eight different sizes keep the limit per size out of play, so only the limit of seven per pass
  // drops a model. The aligned rows also cover each size, so no further searches follow.
  for (int i = 1; i <= 8; ++i) {
    aligned.push_back({"o/Qwen3-" + std::to_string(i) + "B-GGUF", 10 + i});
    dealigned.push_back({"x/Qwen3-" + std::to_string(i) + "B-abliterated-GGUF", i});
  }
  found("Qwen3-8B", aligned);
  found("Qwen3-8B abliterated", dealigned);
  const nlohmann::json got = recommend("https://huggingface.co/" + mine);

  // Counts the repositories actually asked for, since the answer itself holds fewer picks than
  // were planned.
  const std::set<std::string> planned = listed();
  EXPECT_EQ(planned.size(), 15u) << "seven of each kind and the pasted one";
  EXPECT_FALSE(planned.contains("o/Qwen3-1B-GGUF")) << "the least downloaded eighth is left out";
  EXPECT_FALSE(planned.contains("x/Qwen3-1B-abliterated-GGUF"));
  EXPECT_FALSE(got.contains("best"));
  EXPECT_FALSE(got.contains("best_dealigned"));
  // Fourteen picks remain without the pasted one, and the list stops at 12.
  ASSERT_EQ(got["others"].size(), 12u);
  for (const auto& p : got["others"]) {
    EXPECT_NE(p["repo"], mine);
    EXPECT_FALSE(p["fits"]);
    EXPECT_NE(p.value("why", ""), "") << p.dump();
  }
  // One note for the pasted model and one for the empty family. The note about de-aligned versions
  // is missing because it needs a best pick.
  ASSERT_EQ(got["notes"].size(), 2u) << got.dump();
  EXPECT_TRUE(got["notes"][0].get<std::string>().starts_with("你贴的 me/Qwen3-8B-GGUF 在这台电脑上跑不了：")) << got["notes"][0];
  EXPECT_EQ(got["notes"][1], "这个系列在 Hugging Face 上没有这台电脑能跑的 GGUF 版本。");
}

// Seven repositories compete for five slots, so two tasks must wait.
TEST_F(RecommendHub, AtMostFiveRepositoriesPlannedAtOnce) {
  info("Qwen/Qwen3-8B", 0);
  std::vector<std::pair<std::string, int64_t>> rows;
  for (int i = 1; i <= 7; ++i) {
    rows.push_back({"o/Qwen3-" + std::to_string(i) + "B-GGUF", i});
    publishQ4(rows.back().first);
  }
  found("Qwen3-8B", rows);
  // Header reads wait at the hub, so every planning task that got a slot stays in flight.
  testing::Steer(main, "fault", {{"hold", true}});
  std::atomic<bool> done = false;
  nlohmann::json got;
  // Runs in its own thread, because the held requests keep recommend from returning until this
  // test lets them go.
  std::jthread run([&] {
    got = recommend(kQwen);
    done = true;
  });
  nlohmann::json state;
  // Ends as soon as five requests wait at the hub, or when the run finishes early, so the loop
  // cannot spin forever.
  while (!done) {
    state = testing::Steer(main, "requests");
    if (state["busy"] >= 5) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(state["busy"], 5) << "five repositories read at once";
  // Asked again while the five are still held; a sixth request at any earlier moment would show in
  // the peak.
  EXPECT_EQ(testing::Steer(main, "requests")["peak"], 5) << "and never more while they are held";
  // Must come before join, which would otherwise wait for requests that never end.
  testing::Steer(main, "fault", {{"hold", false}});
  // got is written by the other thread and may be read only after this.
  run.join();
  ASSERT_TRUE(got.contains("best")) << got.dump();
  // One of the seven is the best and the other six follow, so the tasks that waited were planned
  // too.
  ASSERT_EQ(got["others"].size(), 6u);
  for (const auto& p : got["others"]) EXPECT_TRUE(p["fits"]) << p.dump();
}

// Calls the HTTP handler instead of recommendForURL, since the time limit is set outside that
// function. The answer must still be 200, with the deadline as the pick's reason.
TEST_F(RecommendHub, TheTimeLimitEndsPlanningNotTheAnswer) {
  endpointsForPulls().client = testing::TrustingHubs({&main, &mirror});
  info("Qwen/Qwen3-8B", 0);
  found("Qwen3-8B", {{"o/Qwen3-4B-GGUF", 5}});
  // A header of 100 kB paced at about 20 bytes a second is never read within the limit.
  publish("o/Qwen3-4B-GGUF", {{"Qwen3-4B-Q4_K_M.gguf", kFile}}, header("", "", 100000));
  testing::Steer(main, "fault", {{"rate", 1}});
  // The limit is shared by the whole process, so the old value is kept to be put back.
  const base::Duration saved = modelURLLimit();
  modelURLLimit() = base::kSecond * 5;
  base::http::Server srv(modelURL(std::make_shared<machineCache>()));
  ASSERT_TRUE(srv.Listen("127.0.0.1:0"));
  auto [status, got] = callLocal(srv.port(), "POST", "/api/modelurl", nlohmann::json{{"url", kQwen}}.dump());
  // Put back before the answer is checked, so a failed check there cannot leave the short limit to
  // later tests.
  modelURLLimit() = saved;
  ASSERT_EQ(status, 200) << got.dump();
  ASSERT_EQ(repos(got["others"]), std::vector<std::string>{"o/Qwen3-4B-GGUF"}) << got.dump();
  const std::string why = got["others"][0]["why"];
  // The text reaches the pick through the error branch of the planning task, which copies the
  // message into Why.
  EXPECT_NE(why.find(base::ErrDeadlineExceeded.message()), std::string::npos) << why;
  EXPECT_FALSE(got["others"][0]["fits"]);
}

}  // namespace
}  // namespace client
