/*
 * Drives the speech, picture and embedding routes through a server with default options, started
 * afresh for each test on a free loopback port. Inputs are built byte by byte and answers are
 * checked at fixed offsets, so the tests depend on the WAV and PNG layouts rather than on a media
 * library.
 */
#include "testing/engine/media.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/encoding.h"
#include "base/http/client.h"
#include "base/http/server.h"
#include "testing/engine/engine.h"

namespace {

struct served {
  base::http::Server srv{standin::engine::NewHandler({})};
  base::http::Client client;
  std::string url;
  served() {
    EXPECT_TRUE(srv.Listen("127.0.0.1:0"));
    url = "http://127.0.0.1:" + std::to_string(srv.port());
  }
  // A request that gets no response comes back as status 0 with the error text as its body, so a
  // failed status check prints the cause.
  std::pair<int, std::string> post(const std::string& path, const std::string& type, const std::string& body) {
    auto resp = client.Post(base::Context(), url + path, type, body);
    if (!resp) return {0, resp.error().message()};
    auto all = resp->ReadAll();
    return {resp->status(), all ? *all : ""};
  }
};

// A second part follows the file, so the parser has to stop at the next boundary instead of taking
// the rest of the body.
std::string form(const std::string& file) {
  return "--b\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.wav\"\r\n"
         "Content-Type: application/octet-stream\r\n\r\n" + file +
         "\r\n--b\r\nContent-Disposition: form-data; name=\"model\"\r\n\r\nm\r\n--b--\r\n";
}

TEST(EngineStandinMedia, TranscribesWAVFilesOnly) {
  served s;
  // A 16 kHz mono 16-bit header: the byte rate 0x7d00 is 32000 and the data size 0xfa00 is 64000,
  // which makes 2.00 seconds. The lengths are passed explicitly because the literals contain zero
  // bytes.
  std::string wav = std::string("RIFF\0\0\0\0WAVEfmt ", 16) + std::string("\x10\0\0\0\x01\0\x01\0\x80\x3e\0\0", 12) +
                    std::string("\0\x7d\0\0\x02\0\x10\0data\0\xfa\0\0", 16) + std::string(64000, '\0');
  auto [status, body] = s.post("/v1/audio/transcriptions", "multipart/form-data; boundary=b", form(wav));
  EXPECT_EQ(status, 200) << body;
  EXPECT_EQ(nlohmann::json::parse(body)["text"], "heard 2.00 seconds of audio");
  EXPECT_EQ(s.post("/v1/audio/transcriptions", "multipart/form-data; boundary=b", form("ID3 mp3")).first, 400);
  EXPECT_EQ(s.post("/v1/audio/transcriptions", "application/json", "{}").first, 400);
}

TEST(EngineStandinMedia, PicturesArePNGsOfTheAskedSize) {
  served s;
  auto [status, body] =
      s.post("/v1/images/generations", "application/json", R"({"prompt":"a red circle","size":"64x32","n":2})");
  ASSERT_EQ(status, 200) << body;
  auto data = nlohmann::json::parse(body)["data"];
  ASSERT_EQ(data.size(), 2u);
  auto png = base::Base64Decode(data[0]["b64_json"].get<std::string>());
  ASSERT_TRUE(png);
  EXPECT_EQ(png->substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  EXPECT_EQ(png->substr(12, 4), "IHDR");
  // Width and height start at offset 16, after the 8-byte signature and IHDR's length and type;
  // 0x40 is 64 and 0x20 is 32.
  EXPECT_EQ(png->substr(16, 8), std::string("\0\0\0\x40\0\0\0\x20", 8));
  // The closing chunk is empty, so its type sits just before the final 4-byte CRC.
  EXPECT_EQ(png->substr(png->size() - 8, 4), "IEND");
  EXPECT_EQ(s.post("/v1/images/generations", "application/json", R"({"size":"64x32"})").first, 400);
}

TEST(EngineStandinMedia, OneEmbeddingPerInputThatFollowsTheText) {
  served s;
  auto [status, body] = s.post("/v1/embeddings", "application/json", R"({"input":["a","b","a"]})");
  ASSERT_EQ(status, 200) << body;
  auto data = nlohmann::json::parse(body)["data"];
  ASSERT_EQ(data.size(), 3u);
  EXPECT_EQ(data[0]["embedding"], data[2]["embedding"]);
  EXPECT_NE(data[0]["embedding"], data[1]["embedding"]);
}

}  // namespace
