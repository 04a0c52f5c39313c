// The picture engine where the engine table has a row for this platform: tests put one in,
// holding the sd-server stand-in, and a kit of three small files with their own digests.
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <regex>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "client/helpers/local_image.h"
#include "testing/fileserver/fileserver.h"
#include "testing/fileserver/test_archives.h"
#include "testing/fileserver/test_files.h"

namespace client {
namespace {

using nlohmann::json;

// The sizes that are kept have two valid edges once trimmed and lowercased; the others show that
// one bad, missing or extra part gives the full square.
TEST(PictureRequests, SizesAndModelNames) {
  for (auto [size, want] : std::vector<std::pair<std::string, std::string>>{
           {"512x768", "512x768"},
           {" 1024X256 ", "1024x256"},
           {"256x1024", "256x1024"},
           {"500x500", "1024x1024"},
           {"2048x2048", "1024x1024"},
           {"240x512", "1024x1024"},
           {"512x", "1024x1024"},
           {"x512", "1024x1024"},
           {"512x512x512", "1024x1024"},
           {"big", "1024x1024"},
           {"", "1024x1024"},
       }) {
    EXPECT_EQ(imageSizeFor(size, 1024), want) << size;
  }
  // The fallback follows the limit passed in, not a fixed 1024.
  EXPECT_EQ(imageSizeFor("900x900", 768), "768x768");
  // Spaces and case do not matter, but just one "local/" prefix is accepted.
  for (auto [model, local] : std::vector<std::pair<std::string, bool>>{{"qwen-image-2.1-turbo", true},
                                                                       {" Local/Qwen-Image-2.1-Turbo ", true},
                                                                       {"LOCAL/QWEN-IMAGE-2.1-TURBO", true},
                                                                       {"qwen-image-2.1", false},
                                                                       {"local/local/qwen-image-2.1-turbo", false},
                                                                       {"", false}}) {
    EXPECT_EQ(localImageName(model), local) << model;
  }
}

// Uses the built-in tables without the fixture, so it relies on the fixture's tests putting them
// back.
TEST(PictureRequests, ThisBuildHasNoEngineForItsPlatform) {
  base::fs::TempDir tmp;
  EXPECT_EQ(imageEngine(), nullptr);
  ASSERT_EQ(imageEngines().size(), 1u);
  EXPECT_EQ(imageEngines()[0].first, "darwin/arm64");
  // 7640860480 + 675508656 + 5148699488 bytes; the sum needs 64 bits.
  EXPECT_EQ(pictureKit().size(), 13465068624);
  auto image = std::make_shared<LocalImage>(tmp.Path("data"));
  auto started = image->Install();
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().message(), "这台电脑的系统还不支持本机画图");
  // The refusal comes before the running flag is set, so the status stays untouched.
  EXPECT_EQ(image->Status(), std::pair(false, std::string()));
  // With no Launch set, the request reaches launchImage, whose check of the installed folders
  // supplies this message.
  auto answer = image->Generate(base::Background(), "local/qwen-image-2.1-turbo", "a cat", 1, "", "");
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().message(), "本机图片模型 Qwen-Image 2.1 Turbo还没装好");
}

// Runs real installs and requests against a local TLS file server, with the global tables changed
// to small files. SetUp saves the tables, serves the files and wires the downloader and the status
// callback; install() then blocks until that callback reports the end. TearDown restores the
// tables for the tests that follow.
class PictureEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(files.ok());
    // Both tables are process-wide statics, so the copies must be taken before the first change
    // below.
    savedKit = pictureKit();
    savedEngines = imageEngines();
    const std::string standin = base::fs::ReadFile(SD_SERVER_STANDIN).value_or("");
    ASSERT_FALSE(standin.empty());
    serve("engine.zip", standin::pack(tmp.Path("engine.zip"), {{"sd-server", standin}}));
    imageEngines().push_back({std::string(kImagePlatform), assetOf("engine.zip")});
    const std::vector<std::pair<std::string, size_t>> sizes = {{"diffusion.gguf", 300000}, {"vae.st", 1000},
                                                               {"llm.gguf", 2000}};
    // Only the name and asset of the three existing entries change. Flags, steps and sampler stay
    // the built-in ones, which the argument test depends on.
    for (size_t i = 0; i < sizes.size(); ++i) {
      serve(sizes[i].first, standin::patterned(sizes[i].second, int(i)));
      pictureKit().Files[i].Name = sizes[i].first;
      pictureKit().Files[i].File = assetOf(sizes[i].first);
    }
    base::http::ClientOptions o;
    // The downloader must accept the file server's own certificate authority, or the https
    // downloads would fail.
    o.tls = base::http::TLSClientConfig{};
    o.tls->rootsPEM = files.caPEM();
    auto http = std::make_shared<base::http::Client>(o);
    image = std::make_shared<LocalImage>(data);
    image->MakeFetcher = [http] {
      Fetcher f = NewFetcher();
      f.Client = http;
      return f;
    };
    // Runs on the thread calling Install for the first status and on the install thread for the
    // later ones. Calling Status here works because the image has released its own lock by then;
    // `mu` is held throughout, so `ended` and the text change together.
    image->OnStatus = [this](const std::string& text) {
      std::lock_guard lock(mu);
      statuses.push_back(text);
      ended = !image->Status().first;
      cv.notify_all();
    };
  }
  void TearDown() override {
    image.reset();
    pictureKit() = savedKit;
    imageEngines() = savedEngines;
  }

  // The bytes are kept because assetOf computes the digest and size from them. Call this first:
  // assetOf on an unknown name would describe an empty file.
  void serve(const std::string& name, std::string bytes) {
    served[name] = std::move(bytes);
    files.put(name, served[name]);
  }
  asset assetOf(const std::string& name) {
    return asset{.URL = files.url("/file/" + name), .SHA256 = standin::digestOf(served[name]),
                 .Size = int64_t(served[name].size())};
  }
  // Installs and returns the last status once the install ended.
  std::string install() {
    {
      // Reset before Install, which reports its first status before it returns; a later reset
      // could wipe statuses or even the end signal.
      std::lock_guard lock(mu);
      ended = false;
      statuses.clear();
    }
    // A refused install reports no status, so waiting for the end would hang.
    if (auto r = image->Install(); !r) return r.error().message();
    std::unique_lock lock(mu);
    // The predicate also covers an install that ended before the wait began.
    cv.wait(lock, [this] { return ended; });
    return statuses.back();
  }
  // Counts the requests for the file since the server started, so the numbers add up over several
  // installs in one test.
  size_t fetched(const std::string& name) {
    size_t n = 0;
    for (const auto& r : files.requests()) n += r.path == "/file/" + name;
    return n;
  }
  std::string kitDir() { return data + "/image/qwen-image-2.1-turbo"; }
  std::string engineDir() { return data + "/image/engine"; }
  // The file goes into the engine folder, so the engine must be installed first; otherwise the
  // stream fails to open and nothing is written.
  void setMode(const json& mode) { std::ofstream(engineDir() + "/standin.json") << mode.dump(); }

  // Declared before `data`, whose initializer uses it; members are set up in declaration order.
  base::fs::TempDir tmp;
  const std::string data = tmp.Path("data");
  standin::FileServer files{{.tls = true}};
  std::map<std::string, std::string> served;
  imageKit savedKit;
  std::vector<std::pair<std::string, asset>> savedEngines;
  std::shared_ptr<LocalImage> image;
  // Guards `statuses` and `ended`, which the install thread writes.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> statuses;
  bool ended = false;
};

TEST_F(PictureEngine, InstallsEngineAndKitAndRefetchesOnlyAWrongFile) {
  // Slow enough for the downloader to report a share of the first file.
  files.setRate("/file/diffusion.gguf", 200000);
  EXPECT_EQ(install(), "");
  EXPECT_EQ(statuses.front(), "准备下载图片模型 Qwen-Image 2.1 Turbo");
  // Reads the list without the lock: install() has returned, so the last status call of that run
  // is over.
  auto seen = [&](const std::string& text) { return std::find(statuses.begin(), statuses.end(), text) != statuses.end(); };
  EXPECT_TRUE(seen("下载 画图引擎（1/1）"));
  EXPECT_TRUE(seen("下载 图片模型 Qwen-Image 2.1 Turbo（1/3）"));
  EXPECT_TRUE(seen("下载 图片模型 Qwen-Image 2.1 Turbo（3/3）"));
  const std::regex share(R"(下载 图片模型 Qwen-Image 2\.1 Turbo（1/3）\d+%)");
  EXPECT_TRUE(std::any_of(statuses.begin(), statuses.end(), [&](const std::string& s) { return std::regex_match(s, share); }))
      << "no share of the first file was reported";
  EXPECT_TRUE(imageReady(data));
  EXPECT_EQ(imageEngineDir(data), engineDir());
  EXPECT_EQ(imageModelDir(data, pictureKit()), kitDir());
  const std::string marker = kitDir() + "/.checked-" + pictureKit().Files[0].File.SHA256.substr(0, 12);
  // The marker's name holds 12 digits, its content the whole digest.
  EXPECT_EQ(base::fs::ReadFile(marker).value_or(""), pictureKit().Files[0].File.SHA256);

  // A file cut short makes the kit not installed; the next install fetches that file alone.
  ASSERT_EQ(::truncate((kitDir() + "/vae.st").c_str(), 10), 0);
  // The marker is still there; the size check, 10 bytes against 1000, is what fails.
  EXPECT_FALSE(imageReady(data));
  EXPECT_EQ(install(), "");
  EXPECT_TRUE(imageReady(data));
  // A count of 1 over both installs means the second one did not request the file again.
  EXPECT_EQ(fetched("engine.zip"), 1u);
  EXPECT_EQ(fetched("diffusion.gguf"), 1u);
  EXPECT_EQ(fetched("llm.gguf"), 1u);
  // At least one request per install; the exact number is left open because one download may take
  // several requests.
  EXPECT_GE(fetched("vae.st"), 2u);
}

// A file host that declares no digest, for a file this build pins none for.
TEST_F(PictureEngine, AFileWithoutItsDigestIsRefusedBeforeAnyRequest) {
  // The last file is chosen so that the engine and two files with digests come before it in the
  // list.
  pictureKit().Files[2].File.SHA256 = "";
  const std::string said = install();
  EXPECT_TRUE(said.starts_with("图片模型 Qwen-Image 2.1 Turbo没装上：llm.gguf：这个版本没有记下它的 sha256，这台电脑上的程序"))
      << said;
  EXPECT_TRUE(said.ends_with("也没有给出，没法校验，不下载（再点一次会接着下载）")) << said;
  // Not even the engine, which is installed first, was requested: the whole list is settled before
  // a download begins.
  EXPECT_TRUE(files.requests().empty());
  EXPECT_FALSE(imageReady(data));
}

TEST_F(PictureEngine, TheEngineDrawsWithTheKitsArguments) {
  ASSERT_EQ(install(), "");
  struct Row {
    int64_t n;
    std::string size;
    int64_t sentN;
    std::string sentSize;
  };
  // Covers both ends of the count, 9 held to 4 and 0 or -3 raised to 1, and three sizes that fall
  // back.
  const std::vector<Row> rows = {{9, "512x768", 4, "512x768"}, {0, "500x500", 1, "1024x1024"},
                                 {-3, "2048x2048", 1, "1024x1024"}, {2, "big", 2, "1024x1024"}};
  for (const Row& row : rows) {
    // The format "url" is passed on purpose; the logged request below must still ask for
    // "b64_json".
    auto answer = image->Generate(base::Background(), "qwen-image-2.1-turbo", "a red fox", row.n, row.size, "url");
    ASSERT_TRUE(answer) << answer.error().message();
    EXPECT_EQ(answer->status(), 200);
    auto body = json::parse(answer->ReadAll().value_or(""), nullptr, false);
    EXPECT_EQ(body["data"].size(), size_t(row.sentN));
  }
  std::ifstream log(engineDir() + "/requests.log");
  std::string line;
  // The log has one line per request in the order sent, so the same rows are walked again.
  for (const Row& row : rows) {
    ASSERT_TRUE(std::getline(log, line));
    EXPECT_EQ(json::parse(line), json({{"prompt", "a red fox"},
                                       {"n", row.sentN},
                                       {"size", row.sentSize},
                                       {"response_format", "b64_json"},
                                       {"output_format", "png"}}));
  }

  auto p = image->runner.current();
  ASSERT_NE(p, nullptr);
  // The port is known only after the launch. The last colon is searched for because the scheme in
  // the address has one too.
  const int port = std::stoi(p->base.substr(p->base.rfind(':') + 1));
  auto args = json::parse(base::fs::ReadFile(engineDir() + "/args.json").value_or(""), nullptr, false);
  // The first check ties the running engine to sdServerArgs; the second spells the arguments out,
  // so a change inside that function is noticed as well. The scale 1.0 is written as "1".
  EXPECT_EQ(args, json(sdServerArgs(kitDir(), port, pictureKit())));
  EXPECT_EQ(args, json({"--diffusion-model", kitDir() + "/diffusion.gguf", "--vae", kitDir() + "/vae.st", "--llm",
                        kitDir() + "/llm.gguf", "--cfg-scale", "1", "--steps", "8", "--sampling-method", "euler",
                        "--diffusion-fa", "-l", "127.0.0.1", "--listen-port", std::to_string(port)}));
  // The log lies directly in the data folder, not in the image folder.
  const std::string header = base::fs::ReadFile(data + "/image-engine.log").value_or("");
  EXPECT_NE(header.find(" start qwen-image-2.1-turbo on port " + std::to_string(port) + "\n"), std::string::npos) << header;
}

TEST_F(PictureEngine, ReadinessWaitsForTheModelListAndNoticesAnEngineThatEnds) {
  ASSERT_EQ(install(), "");
  // Set before the first Generate, since that call is what starts the engine.
  setMode({{"models_503", 2}});
  auto answer = image->Generate(base::Background(), "qwen-image-2.1-turbo", "a cat", 1, "", "");
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_EQ(answer->status(), 200);
  answer->Close();

  // Without the stop, the running engine could answer the next request and no new launch would
  // meet the exit mode.
  image->Stop();
  setMode({{"exit", 3}});
  answer = image->Generate(base::Background(), "qwen-image-2.1-turbo", "a cat", 1, "", "");
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().message(), "the picture engine exited while loading; see image-engine.log");
  // A failed launch must leave no process behind in the runner.
  EXPECT_EQ(image->runner.current(), nullptr);
}

}  // namespace
}  // namespace client
