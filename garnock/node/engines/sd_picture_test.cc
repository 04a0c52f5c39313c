// The picture engine through its front, with the sd-server stand-in as the engine.
#include <png.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/encoding.h"
#include "base/log_capture.h"
#include "garnock/node/engines/llama_launch.h"
#include "garnock/node/engines/sd_testing.h"
#include "garnock/node/engines/sdcpp.h"
#include "garnock/node/engines/supervisor.h"

namespace garnock {
namespace {

using json = nlohmann::json;

// The bytes are the whole chunk with its length, type and CRC, so comparing two chunks compares
// their CRCs too.
struct pngChunk {
  std::string type, bytes;
  bool operator==(const pngChunk&) const = default;
};

// Starts behind the 8-byte signature and stops after IEND, so bytes that follow the image are not
// reported.
std::vector<pngChunk> chunks(const std::string& png) {
  std::vector<pngChunk> out;
  for (size_t at = 8; at + 12 <= png.size();) {
    auto* p = reinterpret_cast<const unsigned char*>(png.data() + at);
    size_t len = size_t(p[0]) << 24 | size_t(p[1]) << 16 | size_t(p[2]) << 8 | p[3];
    out.push_back({png.substr(at + 4, 4), png.substr(at, 12 + len)});
    if (out.back().type == "IEND") break;
    at += 12 + len;
  }
  return out;
}

std::vector<std::string> types(const std::vector<pngChunk>& cs) {
  std::vector<std::string> t;
  for (const auto& c : cs) {
    // Neighbours of the same type count once, because an encoder may split the image data over
    // several IDAT chunks.
    if (t.empty() || t.back() != c.type) t.push_back(c.type);
  }
  return t;
}

// The RGB pixels as libpng reads them; empty when it cannot.
std::string pixels(const std::string& png, uint32_t& w, uint32_t& h) {
  // libpng's simplified reader wants a zeroed struct with the version set. The format must be
  // chosen between the two read calls, since the buffer size depends on it: 64x72 in RGB takes 64
  // * 72 * 3 = 13824 bytes.
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&img, png.data(), png.size())) return "";
  img.format = PNG_FORMAT_RGB;
  std::string buf(PNG_IMAGE_SIZE(img), '\0');
  if (!png_image_finish_read(&img, nullptr, buf.data(), 0, nullptr)) return "";
  w = img.width;
  h = img.height;
  return buf;
}

// Takes one engine through its whole life: started by the supervisor, not ready at first, then
// healthy, asked for two pictures, and stopped.
TEST(SDPicture, ThroughTheSupervisorThePicturesLoseEveryTextAndTime) {
  sdFolder f(false);
  f.a.SD = SDParams{.CFG = 3.5, .FlashAttn = true};
  // With this mode the first health check below gets 503 and a later one succeeds, so the front is
  // seen answering before its engine is ready.
  f.mode({{"models_503", 3}});
  supervisor sup([&] { return startSD(f.engine, f.port, f.a); });
  ASSERT_EQ(sup.Step(false), 0);
  ASSERT_NE(sup.proc(), nullptr);
  EXPECT_EQ(f.get("/health").status, 503);
  ASSERT_TRUE(eventually([&] { return healthy(base::Background(), f.url("")); }));
  EXPECT_EQ(sup.Step(true), 0);

  // The engine's arguments, in their order: files of roles outside the table stay out.
  EXPECT_EQ(json::parse(f.file("args.json")),
            json({"--diffusion-model", f.a.File, "--vae", f.a.Aux[0].File, "--clip_l", f.a.Aux[2].File,
                  "--diffusion-fa", "--cfg-scale", "3.5", "--steps", "8", "-l", "127.0.0.1", "--listen-port",
                  std::to_string(f.port + 1000)}));
  // Ties sdArgs to the list spelled out above, which is what the program really received. The
  // engine listens 1000 ports above the front.
  EXPECT_EQ(json::parse(f.file("args.json")), json(sdArgs(f.port + 1000, f.a)));

  auto models = f.get("/v1/models");
  EXPECT_EQ(models.type, "application/json");
  EXPECT_EQ(json::parse(models.body),
            json::parse(R"({"object":"list","data":[{"id":"sdxl","object":"model","owned_by":"sdcpp"}]})"));

  const std::string prompt = "a lighthouse at dusk, secret-prompt-7781";
  // The sides differ, so swapping width and height anywhere would show in the checks below.
  auto got = f.post("/v1/images/generations", json{{"prompt", prompt}, {"n", 2}, {"size", "64x72"}}.dump());
  ASSERT_EQ(got.status, 200) << got.body;
  // This search sees only plain text in the answer; a prompt inside a picture is hidden by base64,
  // so each picture is decoded and searched again below.
  EXPECT_EQ(got.body.find("secret-prompt-7781"), std::string::npos);
  json answer = json::parse(got.body);
  EXPECT_EQ(answer["created"], 1765800000);
  ASSERT_EQ(answer["data"].size(), 2u);
  for (int i = 0; i < 2; ++i) {
    const std::string png = *base::Base64Decode(answer["data"][i]["b64_json"].get<std::string>());
    const std::string original = f.file("picture-" + std::to_string(i) + ".png");
    // The engine's own picture must really hold text and time chunks and the prompt, or their
    // absence from the cleaned one would prove nothing.
    EXPECT_EQ(types(chunks(original)), (std::vector<std::string>{"IHDR", "tEXt", "zTXt", "IDAT", "tIME", "IEND"}));
    EXPECT_NE(original.find("secret-prompt-7781"), std::string::npos);

    std::vector<pngChunk> want;
    for (const auto& c : chunks(original)) {
      if (c.type == "IHDR" || c.type == "IDAT" || c.type == "IEND") want.push_back(c);
    }
    EXPECT_EQ(chunks(png), want);
    EXPECT_EQ(png.find("secret-prompt-7781"), std::string::npos);
    uint32_t w = 0, h = 0, ow = 0, oh = 0;
    const std::string px = pixels(png, w, h);
    EXPECT_EQ(w, 64u);
    EXPECT_EQ(h, 72u);
    // A failed read gives an empty string, and two failed reads would compare equal, so this check
    // must stand beside the comparison.
    EXPECT_FALSE(px.empty());
    EXPECT_EQ(px, pixels(original, ow, oh));
  }

  // Kill stops the front and the program.
  sup.Stop();
  // Status 0 means that no front answered at all, unlike the 503 of a front whose engine is down.
  EXPECT_EQ(f.get("/health").status, 0);
  base::http::Client c;
  EXPECT_TRUE(eventually([&] {
    return !c.Get(base::Background(), "http://127.0.0.1:" + std::to_string(f.port + 1000) + "/v1/models");
  }));
}

TEST(SDPicture, SizeAndCountAskedOfTheEngine) {
  sdFolder f(false);
  auto proc = startSD(f.engine, f.port, f.a);
  ASSERT_TRUE(proc) << proc.error().message();
  ASSERT_TRUE(eventually([&] { return f.get("/health").status == 200; }));
  struct tc {
    json body;
    std::string size;
    int n;
  };
  // The first two sizes are within bounds: 1000 is 125 * 8, and 64 and 1024 are the smallest and
  // largest sides allowed. A side of 32 is too small, and "512" has no "x" to split at.
  const std::vector<tc> cases = {
      {{{"prompt", "p"}, {"size", "1000x1000"}, {"n", 1}}, "1000x1000", 1},
      {{{"prompt", "p"}, {"size", "1024x64"}, {"n", 4}}, "1024x64", 4},
      {{{"prompt", "p"}, {"size", "1020x1020"}, {"n", 9}}, "768x768", 4},  // not a multiple of 8
      {{{"prompt", "p"}, {"size", "32x32"}, {"n", 0}}, "768x768", 1},
      {{{"prompt", "p"}, {"size", "1032x512"}, {"n", -3}}, "768x768", 1},  // above max_side
      {{{"prompt", "p"}, {"size", "512"}}, "768x768", 1},
      {{{"prompt", "p"}, {"model", "not compared"}, {"seed", "ignored"}}, "768x768", 1},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    auto got = f.post("/v1/images/generations", cases[i].body.dump());
    ASSERT_EQ(got.status, 200) << cases[i].body << got.body;
    auto sent = f.lines("requests.log");
    // One more log line per round shows that a request for four pictures is still a single call to
    // the engine.
    ASSERT_EQ(sent.size(), i + 1);
    // The whole object is compared, so a model or seed passed on to the engine would fail the
    // test.
    EXPECT_EQ(sent.back(), (json{{"n", cases[i].n}, {"prompt", "p"}, {"response_format", "b64_json"},
                                 {"size", cases[i].size}}))
        << cases[i].body;
    EXPECT_EQ(json::parse(got.body)["data"].size(), size_t(cases[i].n));
  }
}

TEST(SDPicture, RefusalsAndEngineFailuresSayNothingOfTheEngine) {
  base::log::CapturedDefaultLog log;
  sdFolder f(false);
  auto proc = startSD(f.engine, f.port, f.a);
  ASSERT_TRUE(proc) << proc.error().message();
  ASSERT_TRUE(eventually([&] { return f.get("/health").status == 200; }));
  const std::string ask = json{{"prompt", "secret-prompt-7781"}, {"n", 2}}.dump();
  struct tc {
    std::string mode, path, body;
    int status;
    std::string answer;
  };
  // The first three bodies are refused before the engine is asked. The path with a trailing slash
  // shows that routes match exactly, and the video route does not exist on a picture engine.
  const std::vector<tc> cases = {
      {"", "/v1/images/generations", R"({"prompt":"  \n"})", 400, "need a prompt\n"},
      {"", "/v1/images/generations", "{", 400, "need a prompt\n"},
      {"", "/v1/images/generations", R"({"prompt":"p","n":"two"})", 400, "need a prompt\n"},
      {"", "/v1/videos/generations", ask, 404, "404 page not found\n"},
      {"", "/v1/images/generations/", ask, 404, "404 page not found\n"},
      {"cut", "/v1/images/generations", ask, 502, "engine error\n"},
      {"status500", "/v1/images/generations", ask, 502, "engine error\n"},
      {"empty", "/v1/images/generations", ask, 502, "engine error\n"},
  };
  for (const tc& c : cases) {
    f.mode({{"mode", c.mode}});
    auto got = f.post(c.path, c.body);
    EXPECT_EQ(got.status, c.status) << c.mode << " " << c.path;
    EXPECT_EQ(got.body, c.answer) << c.mode << " " << c.path;
  }
  // Only the "cut" mode gets as far as scrubbing. Two pictures were asked for, yet one warning
  // appears, because the first unusable picture ends the request.
  EXPECT_EQ(log.count("sdcpp: unusable image from the engine"), 1);
  EXPECT_EQ(log.count("PNG has no IEND"), 1);
  EXPECT_EQ(f.get("/metrics").status, 404);
}

// Covers two failures: a program that starts and then dies, which still leaves a running front,
// and a program that cannot be started at all.
TEST(SDPicture, AnEngineThatDiesLeavesItsLastWords) {
  sdFolder f(false);
  // The engine is launched with this file as an argument, so without it the program starts but
  // fails to load its model.
  ASSERT_TRUE(base::fs::Remove(f.a.Aux[0].File));
  // The dead engine's port stays ours, so its health is asked of nothing else.
  const int held = sdFolder::bindOnly(f.port + 1000);
  ASSERT_GE(held, 0);
  auto proc = startSD(f.engine, f.port, f.a);
  // Starting succeeds even though the model cannot load; the failure only shows once the process
  // has exited.
  ASSERT_TRUE(proc) << proc.error().message();
  ASSERT_TRUE(eventually([&] { return (*proc)->Exited(); }));
  auto* out = dynamic_cast<engineOutput*>(proc->get());
  ASSERT_NE(out, nullptr);
  EXPECT_NE(out->Output().find("sd-server: failed to load model: " + f.a.Aux[0].File + " not found"),
            std::string::npos)
      << out->Output();
  // The front outlives its program and keeps answering, now with 503, until Kill shuts it down.
  EXPECT_EQ(f.get("/health").status, 503);

  // A program that cannot start leaves no front behind.
  ASSERT_TRUE(base::fs::Remove(base::fs::Join(f.engine, "sd-server")));
  (*proc)->Kill();
  auto none = startSD(f.engine, f.port, f.a);
  EXPECT_FALSE(none);
  // The old front was shut down by the Kill above, so an answer on this port could only come from
  // one left by the failed start.
  EXPECT_EQ(f.get("/health").status, 0);
  ::close(held);
}

}  // namespace
}  // namespace garnock
