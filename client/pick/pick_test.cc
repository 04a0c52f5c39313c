/*
 * Checks the library tables, the planning of single models and the choice of a whole set of models
 * with its JSON form. The expected values follow the library's own rows, so a change to a row's
 * numbers usually needs a change here too. Cases that need a small choice of candidates trim the
 * shared library map through a fixture, because the recommendation reads that map directly.
 * Machines come either from a profile turned into planner input by pickMachine, or are written out
 * as planner machines where exact byte counts matter.
 */
#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "client/pick/lib_shapes.h"
#include "client/pick/recommend.h"
#include "client/pull/library.h"

namespace client {
namespace {

// The library rows as the tests leave them: every test that trims the library puts it back.
class LibraryRows : public ::testing::Test {
 protected:
  // Runs even when a failed ASSERT has left the test body early, so trimmed rows never reach the
  // next test.
  void TearDown() override { libraryModels() = saved; }
  // Picks from the saved rows rather than the current ones, so it works whatever the map holds at
  // that moment. A name the library lacks throws from at() instead of adding an empty row.
  void keepOnly(const std::vector<std::string>& names) {
    std::map<std::string, libEntry> kept;
    for (const auto& n : names) kept[n] = saved.at(n);
    libraryModels() = kept;
  }
  // Copied while the fixture is built, before the test body runs; gtest builds a new fixture for
  // each test.
  std::map<std::string, libEntry> saved = libraryModels();
};

// One card with the lower-case vendor word that pickMachine turns into a "cuda" device, plus
// enough RAM by default that memory seldom decides the result.
MachineProfile gpuBox(double vramGiB = 24, double ramGiB = 64) {
  MachineProfile p;
  p.GPUs.push_back({.Name = "NVIDIA GeForce RTX 4090", .Vendor = "nvidia", .TotalGiB = vramGiB});
  p.RAMGiB = ramGiB;
  return p;
}

TEST(LibShapes, RowsAsPublishedAndKeysMatchTheLibrary) {
  struct row {
    const char* name;
    double params;
    // attn is 0 when all layers keep a key/value cache; otherwise it counts those that do, such as
    // 16 of the 64 layers of qwen3.6:27b.
    int64_t layers, kv, head, experts, active, attn;
    const char* quant;
    double gen;
  };
  const std::vector<row> want = {
      {"qwen2.5:1.5b", 1.5, 28, 2, 128, 0, 0, 0, "Q4_K_M", 0.92},
      {"qwen2.5-coder:7b", 7.6, 28, 4, 128, 0, 0, 0, "Q4_K_M", 0.92},
      {"qwen2.5vl:3b", 3.8, 36, 2, 128, 0, 0, 0, "Q4_K_M", 0.92},
      {"qwen3:1.7b", 1.7, 28, 8, 128, 0, 0, 0, "Q8_0", 1.0},
      {"qwen3:4b", 4.0, 36, 8, 128, 0, 0, 0, "Q4_K_M", 1.02},
      {"qwen3:8b", 8.2, 36, 8, 128, 0, 0, 0, "Q4_K_M", 1.0},
      {"qwen3:14b", 14.8, 40, 8, 128, 0, 0, 0, "Q4_K_M", 1.0},
      {"qwen3:32b", 32.8, 64, 8, 128, 0, 0, 0, "Q4_K_M", 1.0},
      {"qwen3:30b-a3b", 30.5, 48, 4, 128, 128, 8, 0, "Q4_K_M", 1.02},
      {"qwen3-coder:30b", 30.5, 48, 4, 128, 128, 8, 0, "Q4_K_M", 1.02},
      {"qwen3.6:27b", 27.0, 64, 4, 256, 0, 0, 16, "Q4_K_M", 1.08},
      {"qwen3.8:27b", 27.0, 64, 4, 256, 0, 0, 16, "Q4_K_M", 1.12},
      {"qwen3.6:35b-a3b", 35.0, 40, 2, 256, 256, 9, 10, "Q4_K_M", 1.08},
      {"qwen3-next:80b", 80.0, 48, 2, 256, 512, 10, 12, "Q4_K_M", 1.04},
      {"deepseek-r1:8b", 8.2, 36, 8, 128, 0, 0, 0, "Q4_K_M", 0.98},
      {"gemma3:4b", 4.3, 34, 4, 256, 0, 0, 0, "Q4_K_M", 0.97},
      {"gemma3:12b", 12.2, 48, 8, 256, 0, 0, 0, "Q4_K_M", 0.97},
      {"gemma3:27b", 27.4, 62, 16, 128, 0, 0, 0, "Q4_K_M", 0.97},
      {"gpt-oss:20b", 21.0, 24, 8, 64, 32, 4, 0, "MXFP4", 1.0},
      {"gpt-oss:120b", 117.0, 36, 8, 64, 128, 4, 0, "MXFP4", 1.0},
      {"llama3.2:3b", 3.2, 28, 8, 128, 0, 0, 0, "Q4_K_M", 0.9},
      {"mistral-small3.2:24b", 24.0, 40, 8, 128, 0, 0, 0, "Q4_K_M", 0.97},
      {"phi4:14b", 14.7, 40, 10, 128, 0, 0, 0, "Q8_0", 0.96},
      {"qwen3-embedding:0.6b", 0.6, 28, 8, 128, 0, 0, 0, "Q8_0", 1.05},
      {"nomic-embed-text", 0.14, 12, 12, 64, 0, 0, 0, "F16", 1.0},
  };
  // Both maps hold 25 keys and the loop finds each of the 25 distinct names in both, so together
  // the checks prove that the key sets are equal. A model added to one map alone fails here.
  ASSERT_EQ(libShapes().size(), 25u);
  ASSERT_EQ(libraryModels().size(), 25u);
  for (const row& w : want) {
    SCOPED_TRACE(w.name);
    ASSERT_TRUE(libShapes().contains(w.name));
    ASSERT_TRUE(libraryModels().contains(w.name));
    const libShape& s = libShapes().at(w.name);
    EXPECT_EQ(s.ParamsB, w.params);
    // Comparing the integers as one vector prints all six on a mismatch. The extra parentheses
    // keep the commas inside the braces from splitting the macro's arguments.
    EXPECT_EQ((std::vector<int64_t>{s.Layers, s.KVHeads, s.HeadDim, s.Experts, s.Active, s.Attn}),
              (std::vector<int64_t>{w.layers, w.kv, w.head, w.experts, w.active, w.attn}));
    EXPECT_EQ(s.Quant, w.quant);
    EXPECT_EQ(s.Gen, w.gen);
    // Every library model can be planned: its format is one the planner knows.
    EXPECT_TRUE(libModel(w.name).has_value());
  }
  // Six rows above have experts, so six entries that each point at such a row cover exactly the
  // mixture-of-experts models.
  for (const auto& [name, active] : libActiveB()) EXPECT_GT(libShapes().at(name).Experts, 0) << name;
  EXPECT_EQ(libActiveB().size(), 6u);
}

// A factor of 0 rules a model out for a use, so the embedding models must show 0 everywhere but in
// the last column, and the others 0 there.
TEST(LibShapes, UseFactors) {
  struct tc {
    const char* name;
    double chat, code, vision, embedding;
  };
  for (const tc& c : std::vector<tc>{{"qwen3-embedding:0.6b", 0, 0, 0, 1.05},
                                     {"nomic-embed-text", 0, 0, 0, 1.0},
                                     {"qwen2.5-coder:7b", 0.8, 1.15, 0, 0},
                                     {"qwen3:8b", 1.0, 0.9, 0, 0},
                                     {"llama3.2:3b", 0.85, 0.9, 0, 0},
                                     {"deepseek-r1:8b", 0.95, 0.9, 0, 0},
                                     {"gemma3:4b", 1.0, 0.9, 1.0, 0}}) {
    SCOPED_TRACE(c.name);
    // The row is passed beside the name because it carries the projector that vision depends on.
    const libEntry& row = libraryModels().at(c.name);
    EXPECT_DOUBLE_EQ(useFactor(c.name, "chat", row), c.chat);
    EXPECT_DOUBLE_EQ(useFactor(c.name, "code", row), c.code);
    EXPECT_DOUBLE_EQ(useFactor(c.name, "vision", row), c.vision);
    EXPECT_DOUBLE_EQ(useFactor(c.name, "embedding", row), c.embedding);
    // An unknown use scores 0 rather than falling back to another use's factor.
    EXPECT_EQ(useFactor(c.name, "translate", row), 0);
  }
}

TEST(LibShapes, ModelFromTheTables) {
  auto m = libModel("qwen3:30b-a3b");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Quant.Name, "Q4_K_M");
  EXPECT_EQ(m->Experts, 128);
  // Only 3.3 of the 30.5 billion parameters are active, so the two numbers must stay apart in the
  // model.
  EXPECT_DOUBLE_EQ(m->ActiveB, 3.3);
  EXPECT_EQ(m->CtxMax, 131072);
  EXPECT_TRUE(m->Tools);
  auto g = libModel("gemma3:4b");
  ASSERT_TRUE(g);
  // The projector's size has a field of its own; SizeBytes stays the size of the model file alone.
  EXPECT_EQ(g->MmprojB, libraryModels().at("gemma3:4b").MMProj->Size);
  EXPECT_EQ(g->SizeBytes, libraryModels().at("gemma3:4b").Size);
  EXPECT_FALSE(libModel("nomic-embed-text")->Tools);
  // An unknown name gives an empty optional, not an exception.
  EXPECT_FALSE(libModel("no-such:model"));
}

TEST(LibShapes, MeasuredSpeedDecidesTheFloor) {
  const fit::Machine m = pickMachine(gpuBox());
  // A measured speed of 0 means none was taken, so the planner's own estimate stands.
  auto estimate = planOne(m, "qwen3:8b", 0, "chat");
  ASSERT_TRUE(estimate);
  EXPECT_GT(estimate->DecodeTokS, 12);
  // The same model and machine pass with the estimate above 12, so the measured 11.9 alone causes
  // the refusal.
  EXPECT_FALSE(planOne(m, "qwen3:8b", 11.9, "chat"));
  auto measured = planOne(m, "qwen3:8b", 33.3, "chat");
  ASSERT_TRUE(measured);
  EXPECT_EQ(measured->DecodeTokS, 33.3);
  EXPECT_EQ(measured->Slots, 1);
  // Embedding has no speed floor.
  auto embed = planOne(m, "nomic-embed-text", 0.5, "embedding");
  ASSERT_TRUE(embed);
  // The measured value also replaces the estimate in the returned plan, even at a speed that chat
  // would refuse.
  EXPECT_EQ(embed->DecodeTokS, 0.5);
  EXPECT_LE(embed->Ctx, 8192);
  // Nothing fits a machine without memory.
  EXPECT_FALSE(planOne(fit::Machine{}, "qwen3:8b", 0, "chat"));
}

TEST(LibShapes, SpeedUnderTheNameThenTheFileName) {
  std::vector<std::string> asked;
  std::map<std::string, double> speeds = {{"qwen3-8b-q4_k_m", 21.5}};
  // Records each name it is asked for, so the test sees the order and the number of lookups as
  // well as the result.
  SpeedFunc f = [&](const std::string& n) {
    asked.push_back(n);
    return speeds.contains(n) ? speeds[n] : 0.0;
  };
  // The library name gives 0, which counts as not measured, so the file's name is tried next.
  EXPECT_EQ(libSpeed(f, "qwen3:8b"), 21.5);
  EXPECT_EQ(asked, (std::vector<std::string>{"qwen3:8b", "qwen3-8b-q4_k_m"}));
  speeds["qwen3:8b"] = 9;
  asked.clear();
  EXPECT_EQ(libSpeed(f, "qwen3:8b"), 9);
  // A hit under the library name must end the search: one lookup, and 9 wins although the file
  // name still has 21.5.
  EXPECT_EQ(asked.size(), 1u);
  // nullptr makes an empty std::function, and calling that would throw, so it has to be checked
  // first.
  EXPECT_EQ(libSpeed(nullptr, "qwen3:8b"), 0);
}

TEST(LibShapes, WithoutTakesThePlansMemory) {
  const int64_t G = fit::kGiB;
  // The Vulkan card sits between the two CUDA cards so that spilling over to the wrong backend
  // would show.
  const fit::Machine m{.Devices = {{.Name = "a", .Backend = "cuda", .TotalB = 8 * G, .FreeB = 8 * G},
                                   {.Name = "v", .Backend = "vulkan", .TotalB = 8 * G, .FreeB = 8 * G},
                                   {.Name = "b", .Backend = "cuda", .TotalB = 8 * G, .FreeB = 8 * G},
                                   {.Name = "u", .Backend = "metal", .TotalB = 8 * G, .FreeB = 8 * G, .Unified = true}},
                       .RAMFreeB = 16 * G,
                       .RAMBandGBs = 80};
  struct tc {
    const char* what;
    fit::Plan plan;
    std::vector<int64_t> free;
    int64_t ram;
  };
  // In the CUDA case 10 GiB take all 8 of "a", skip "v" and take the last 2 from "b", leaving 6;
  // RAM falls from 16 to 15. In the unified case 5 GiB leave the device 3 and system memory 11, as
  // both are the same memory. In the last case the plan asks for more than there is, and both
  // counts stop at 0.
  for (const tc& c : std::vector<tc>{
           {"cpu touches no device", {.Backend = "cpu", .MemB = 4 * G, .RAMB = 3 * G}, {8 * G, 8 * G, 8 * G, 8 * G}, 13 * G},
           {"cuda spills past vulkan", {.Backend = "cuda", .MemB = 10 * G, .RAMB = G}, {0, 8 * G, 6 * G, 8 * G}, 15 * G},
           {"unified takes system memory too", {.Backend = "metal", .MemB = 5 * G}, {8 * G, 8 * G, 8 * G, 3 * G}, 11 * G},
           {"never below zero", {.Backend = "metal", .MemB = 40 * G, .RAMB = 12 * G}, {8 * G, 8 * G, 8 * G, 0}, 0},
       }) {
    SCOPED_TRACE(c.what);
    fit::Machine left = without(m, c.plan);
    std::vector<int64_t> free;
    for (const auto& d : left.Devices) free.push_back(d.FreeB);
    EXPECT_EQ(free, c.free);
    EXPECT_EQ(left.RAMFreeB, c.ram);
    EXPECT_EQ(left.RAMBandGBs, 80);
  }
  EXPECT_EQ(m.Devices[0].FreeB, 8 * G);  // the machine passed in stays as it was
}

TEST(Recommend, MachineFromTheProfile) {
  MachineProfile p;
  p.RAMGiB = 15.5;
  EXPECT_TRUE(pickMachine(p).Devices.empty());
  EXPECT_EQ(pickMachine(p).RAMFreeB, int64_t(15.5 * fit::kGiB));
  // Vendor words are matched exactly: "NVIDIA" and "Apple" with capitals become Vulkan devices.
  // The lower-case "apple" is unified although its profile entry doesn't say so, while the amd
  // card takes the flag from its entry.
  p.GPUs = {{.Name = "a", .Vendor = "nvidia", .TotalGiB = 8, .FreeGiB = 1},
            {.Name = "b", .Vendor = "NVIDIA", .TotalGiB = 8},
            {.Name = "c", .Vendor = "apple", .TotalGiB = 16},
            {.Name = "d", .Vendor = "Apple", .TotalGiB = 16},
            {.Name = "e", .Vendor = "amd", .TotalGiB = 12.25, .Unified = true}};
  fit::Machine m = pickMachine(p);
  std::vector<std::string> backends;
  for (const auto& d : m.Devices) backends.push_back(d.Backend);
  EXPECT_EQ(backends, (std::vector<std::string>{"cuda", "vulkan", "metal", "vulkan", "vulkan"}));
  EXPECT_EQ(m.Devices[0].FreeB, 8 * fit::kGiB);  // the whole card, not what is free now
  EXPECT_TRUE(m.Devices[2].Unified);
  EXPECT_FALSE(m.Devices[3].Unified);
  EXPECT_TRUE(m.Devices[4].Unified);
  EXPECT_EQ(m.Devices[4].TotalB, int64_t(12.25 * fit::kGiB));
}

TEST(Recommend, UsesAreFilteredAndOrdered) {
  // The duplicate and the unknown use are dropped, and the result follows the fixed order of
  // localUses, not the order of the request.
  pickResult r = recommendLocal(gpuBox(), nullptr, {"code", "chat", "code", "bogus"}, nullptr);
  EXPECT_EQ(r.Uses, (std::vector<std::string>{"chat", "code"}));
  EXPECT_EQ(r.PerUse.size(), 2u);

  nlohmann::ordered_json none = ToJSON(recommendLocal(gpuBox(), nullptr, {"bogus", ""}, nullptr));
  // Empty lists are written as null, but per_use stays an object and notes is left out altogether.
  EXPECT_EQ(none.dump(), R"({"uses":null,"models":null,"per_use":{},"download_bytes":0})");
}

TEST(Recommend, CPUOnlyMachinePlansOnTheProcessor) {
  MachineProfile p;
  p.RAMGiB = 64;
  pickResult r = recommendLocal(p, nullptr, localUses(), nullptr);
  ASSERT_FALSE(r.Models.empty());
  for (const pickModel& m : r.Models) EXPECT_EQ(m.Backend, "cpu") << m.Name;
}

TEST_F(LibraryRows, GeneralModelServesCodeOnceAndNotesMissingVision) {
  // No row left here is a code specialist or can do vision, so one general model has to cover chat
  // and code.
  keepOnly({"qwen3:8b", "qwen3:4b", "nomic-embed-text"});
  pickResult r = recommendLocal(gpuBox(), nullptr, localUses(), nullptr);
  ASSERT_EQ(r.Models.size(), 2u);
  // Both models are resident, so the final stable sort keeps the order of adding, and embedding is
  // planned first.
  EXPECT_EQ(r.Models[0].Name, "nomic-embed-text");
  EXPECT_TRUE(r.Models[0].Resident);
  // Which of the two qwen3 models wins is left open; the checks below hold for either.
  const pickModel& general = r.Models[1];
  EXPECT_EQ(general.Uses, (std::vector<std::string>{"chat", "code"}));
  EXPECT_TRUE(general.Resident);
  EXPECT_EQ(r.PerUse.at("chat"), general.Name);
  EXPECT_EQ(r.PerUse.at("code"), general.Name);
  EXPECT_FALSE(r.PerUse.contains("vision"));
  // A model serving two uses is counted once in the download.
  EXPECT_EQ(r.DownloadB, libraryModels().at("nomic-embed-text").Size + libraryModels().at(general.Name).Size);
  EXPECT_EQ(r.Notes, (std::vector<std::string>{"没有能在这台电脑上做看图的模型"}));
}

TEST_F(LibraryRows, SpecialistAddedAfterTheResidentModels) {
  keepOnly({"qwen3:8b", "qwen2.5-coder:7b", "gemma3:4b"});
  std::string here = "gemma3:4b";
  // The same speed for every model takes speed out of the comparison. Before plan quality, the
  // coder scores 1.15 * 0.92 = 1.058 at code against 0.9 * 1.0 = 0.9 for qwen3:8b, which is well
  // past the factor of 1.05.
  pickResult r = recommendLocal(gpuBox(), [&](const std::string& n) { return n == here; }, {"code", "chat", "vision"},
                                [](const std::string&) { return 42.37; });
  ASSERT_FALSE(r.Models.empty());
  EXPECT_EQ(r.PerUse.at("code"), "qwen2.5-coder:7b");
  EXPECT_EQ(r.PerUse.at("chat"), "qwen3:8b");
  EXPECT_EQ(r.Models.front().Name, "qwen3:8b");
  EXPECT_TRUE(r.Models.front().Resident);
  for (size_t i = 1; i < r.Models.size(); ++i) EXPECT_FALSE(r.Models[i].Resident) << r.Models[i].Name;
  // Found by name, because a vision specialist may stand beside it among the models that are not
  // resident.
  auto coder = std::find_if(r.Models.begin(), r.Models.end(), [](const pickModel& m) { return m.Name == "qwen2.5-coder:7b"; });
  ASSERT_NE(coder, r.Models.end());
  const pickModel& last = *coder;
  int64_t download = 0;
  for (const pickModel& m : r.Models) {
    // 42.37 is cut, not rounded, which would give 42.4.
    EXPECT_DOUBLE_EQ(m.TokS, 42.3);
    EXPECT_EQ(m.Here, m.Name == here);
    const libEntry& row = libraryModels().at(m.Name);
    EXPECT_EQ(m.Size, row.Size + (row.MMProj ? row.MMProj->Size : 0));
    // What is already on the computer adds nothing to the download.
    if (!m.Here) download += m.Size;
  }
  EXPECT_EQ(r.DownloadB, download);
  nlohmann::ordered_json j = ToJSON(last);
  EXPECT_EQ(j["tok_s"], 42.3);
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  // ordered_json keeps the order of insertion, so this fixes the order of the keys in the answer
  // too.
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "uses", "resident", "backend", "ctx", "tok_s", "size", "here"}));
}

TEST(Recommend, SpecialistMustClearlyBeatTheGeneralModel) {
  EXPECT_FALSE(specialistWins(1.04, 1.0));
  // The comparison is strict: exactly 1.05 times the general score is not enough.
  EXPECT_FALSE(specialistWins(1.05, 1.0));
  EXPECT_TRUE(specialistWins(1.06, 1.0));
  // A general model that scores 0 at a use loses to any positive score.
  EXPECT_TRUE(specialistWins(0.1, 0));
}

TEST_F(LibraryRows, NothingFitsGivesTheNotes) {
  MachineProfile tiny;
  tiny.RAMGiB = 0.5;
  pickResult r = recommendLocal(tiny, nullptr, {"embedding"}, nullptr);
  EXPECT_TRUE(r.Models.empty());
  EXPECT_EQ(r.Notes, (std::vector<std::string>{"内存不够放向量模型"}));
  r = recommendLocal(tiny, nullptr, {"chat", "code"}, nullptr);
  // Two uses were asked for but one note comes back: without a general model the choice ends
  // before the notes for single uses.
  EXPECT_EQ(r.Notes, (std::vector<std::string>{"这台电脑的内存放不下够快的对话模型，建议用共享网络"}));
  EXPECT_TRUE(r.PerUse.empty());
}

TEST_F(LibraryRows, TiesGoToTheNameThatSortsFirst) {
  // The two rows of one architecture, both given a projector: the same vision score.
  keepOnly({"qwen3:30b-a3b", "qwen3-coder:30b"});
  libraryModels()["qwen3-coder:30b"].MMProj = saved.at("gemma3:4b").MMProj;
  // Read from the saved rows, since keepOnly has already removed gemma3:4b from the live map.
  libraryModels()["qwen3:30b-a3b"].MMProj = saved.at("gemma3:4b").MMProj;
  // With vision alone asked for, the general model is still searched for and judged by its vision
  // score, so the one model returned fills both roles.
  pickResult r = recommendLocal(gpuBox(48, 128), nullptr, {"vision"}, nullptr);
  ASSERT_EQ(r.Models.size(), 1u);
  EXPECT_EQ(r.Models[0].Name, "qwen3-coder:30b");  // "qwen3-" sorts before "qwen3:"
}

}  // namespace
}  // namespace client
