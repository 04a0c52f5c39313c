// The local model views: speed marks, the running-process list, details and capabilities.
#include "client/api/views.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "client/api/api_rig_test.h"
#include "client/engines/chat_body.h"
#include "fit/gguf_test_builder.h"

namespace client {
namespace {

using nlohmann::json;
using testing::apiRig;

// Writes the built header as a model file in the rig's data folder and returns its path. A failed
// write is noted with EXPECT, because ASSERT cannot be used in a function that returns a value.
std::string ggufFile(apiRig& rig, const std::string& name, fit::testing::GGUFBuilder b) {
  const std::string file = rig.data() + "/models/" + name + ".gguf";
  EXPECT_TRUE(base::fs::WriteAtomic(file, b.bytes(), 0644));
  return file;
}

TEST(LocalEntries, MarkSlowModelsBelowEightTokensASecond) {
  apiRig rig(LLAMA_STANDIN);
  rig.runner->Scan = [] {
    return std::vector<LocalModel>{{.Name = "slow"}, {.Name = "fast"}, {.Name = "new", .SHA256 = "ab"}};
  };
  // The two speeds lie on either side of the limit: 7.9 is slow, 8 is not. The third model gets
  // none, so its entry must lack both fields.
  rig.runner->noteSpeed("slow", 7.9);
  rig.runner->noteSpeed("fast", 8);
  // A null catalog means that nothing conflicts, so the models keep their plain names.
  const json e = localEntries(*rig.router, nullptr);
  ASSERT_EQ(e.size(), 3u);
  EXPECT_EQ(e[0]["slow"], true);
  EXPECT_EQ(e[1]["slow"], false);
  EXPECT_EQ(e[1]["tps"], 8.0);
  EXPECT_FALSE(e[2].contains("tps"));
  EXPECT_FALSE(e[2].contains("slow"));
  EXPECT_FALSE(e[0].contains("sha256"));
  EXPECT_EQ(e[2]["sha256"], "ab");
  EXPECT_EQ(e[0]["ready"], true);
}

TEST(LocalViews, DetailsAndCapabilitiesComeFromTheHeader) {
  apiRig rig(LLAMA_STANDIN);
  fit::testing::GGUFBuilder chat;
  chat.text("general.architecture", "qwen3").text("general.size_label", "8B").u32("general.file_type", 15);
  // This one template holds both words that are searched for, "tool" and "think", so it yields two
  // capabilities.
  chat.text("tokenizer.chat_template", "{% if tools %}...<think>{% endif %}");
  fit::testing::GGUFBuilder embedder;
  // The pooling key is prefixed with the architecture's name, so the two values have to agree. A
  // type above 0 makes the model an embedder.
  embedder.text("general.architecture", "bert").u32("bert.pooling_type", 1);
  // The projector file need not exist: a path that is not empty is enough for "vision".
  const LocalModel withVision{.Name = "c", .File = ggufFile(rig, "c", chat), .MMProj = "/x/mmproj.gguf"};
  const LocalModel embedding{.Name = "e", .File = ggufFile(rig, "e", embedder)};
  // No file is written here, so reading the header fails and the defaults show: plain completion,
  // null families and an empty family, with the format still "gguf".
  const LocalModel broken{.Name = "b", .File = rig.data() + "/models/missing.gguf"};

  EXPECT_EQ(localCapabilities(withVision), json::array({"completion", "tools", "thinking", "vision"}));
  EXPECT_EQ(localCapabilities(embedding), json::array({"embedding"}));
  EXPECT_EQ(localCapabilities(broken), json::array({"completion"}));
  const json d = localDetails(withVision);
  EXPECT_EQ(d["family"], "qwen3");
  EXPECT_EQ(d["families"], json::array({"qwen3"}));
  EXPECT_EQ(d["parameter_size"], "8B");
  EXPECT_EQ(d["quantization_level"], "Q4_K_M");
  const json empty = localDetails(broken);
  EXPECT_TRUE(empty["families"].is_null());
  EXPECT_EQ(empty["family"], "");
  EXPECT_EQ(empty["format"], "gguf");
}

TEST(LocalLoaded, ListsRunningModelsUnderTheirListedName) {
  apiRig rig(LLAMA_STANDIN);
  fit::testing::GGUFBuilder b;
  b.text("general.architecture", "llama").u32("llama.context_length", 2048);
  const LocalModel m{.Name = "tiny", .File = ggufFile(rig, "tiny", b), .Size = 10, .SHA256 = "aa"};
  rig.runner->Scan = [m] { return std::vector<LocalModel>{m}; };
  rig.signIn();
  // The gateway lists "tiny" with digest "bb" while the local file has "aa", so the running model
  // must appear as "local/tiny".
  testing::Script(rig.gateway, {{"path", "/v1/models"}, {"body", R"({"data":[{"id":"tiny","sha256":"bb"}]})"}});
  // A keep-alive of minus one second asks for no expiry. The request names no context size either,
  // so the 2048 checked below is the one in the header.
  auto p = rig.runner->ensure(base::Background(), {.KeepAlive = base::Duration::Seconds(-1)}, false, m);
  ASSERT_TRUE(p) << p.error().message();
  // Gives back the use that ensure handed out; the process must still be listed afterwards.
  rig.runner->release(*p);
  const json l = localLoaded(*rig.router);
  ASSERT_EQ(l.size(), 1u);
  EXPECT_EQ(l[0]["name"], "local/tiny");
  EXPECT_EQ(l[0]["digest"], "aa");
  EXPECT_EQ(l[0]["size_vram"], 0);
  EXPECT_EQ(l[0]["context_length"], 2048);
  auto expires = base::ParseRFC3339(l[0]["expires_at"].get<std::string>());
  ASSERT_TRUE(expires);
  // The view adds 100 years to its own reading of the clock. Asking for more than 99 leaves room
  // for the time between the two readings and for the cut to whole seconds.
  EXPECT_GT(*expires - base::SystemClock().Now(), base::kHour * (24 * 365 * 99)) << "kept loaded without end";
  EXPECT_EQ(l[0]["expires_at"].get<std::string>().find('.'), std::string::npos);
}

// A dialect's own engine wishes stay as they are, even asking for nothing; without them a
// chat gets the context its body needs.
TEST(PlatformDo, KeepsTheCallersEngineWishes) {
  apiRig rig(LLAMA_STANDIN);
  fit::testing::GGUFBuilder b;
  // The model's context is larger than the 32768 asked for at the end, so that wish fits within
  // it.
  b.text("general.architecture", "llama").u32("llama.context_length", 65536);
  const LocalModel m{.Name = "tiny", .File = ggufFile(rig, "tiny", b), .Size = 10, .SHA256 = "aa"};
  rig.runner->Scan = [m] { return std::vector<LocalModel>{m}; };
  const std::string body = R"({"model":"tiny","messages":[{"role":"user","content":"hi"}]})";
  // Sends the same chat with the given wishes and returns the context the engine was started with,
  // or -1 if none is loaded.
  auto ctxOf = [&](std::optional<localReq> req) {
    auto a = rig.router->platformDo(base::Background(), "POST", "/v1/chat/completions", body, req);
    EXPECT_TRUE(a) << (a ? "" : a.error().message());
    // The answer is read to its end before the processes are looked at and stopped.
    if (a) (void)a->ReadAll();
    const auto loaded = rig.runner->Loaded();
    // Stopping the engine makes the next call start its own, so a context left from the previous
    // call cannot be mistaken for the new one. The list was taken before this.
    rig.runner->Stop();
    return loaded.empty() ? -1 : loaded[0].Ctx;
  };
  const int estimated = ctxOf(std::nullopt);
  EXPECT_EQ(estimated, ctxForBody(body));
  // An empty localReq is still a present one, unlike nullopt, and that presence is what turns the
  // estimate off.
  EXPECT_NE(ctxOf(localReq{}), estimated) << "NumCtx 0 from the dialect is not replaced by an estimate";
  EXPECT_EQ(ctxOf(localReq{.NumCtx = 32768}), 32768);
}

}  // namespace
}  // namespace client
