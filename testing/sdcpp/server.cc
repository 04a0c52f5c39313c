// sd_server_standin: stable-diffusion.cpp's "sd-server" as the node starts it. Installed
// in a test's engine folder as "sd-server", it takes only the node's arguments
//
//   --diffusion-model F [--vae|--llm|--clip_l|--clip_g|--t5xxl|--audio-vae F]...
//   [--diffusion-fa] --cfg-scale X --steps N [--sampling-method M] -l 127.0.0.1 --listen-port P
//
// (anything else: exit 2), exits 1 when the model or an aux file is missing, writes its
// arguments beside itself ("args.json", a JSON list) and serves until killed:
//
//   GET /v1/models             the model list
//   POST /v1/images/generations  "n" PNGs of the asked "size" (libpng), each with a tEXt
//                              "parameters" chunk holding the prompt and a zTXt chunk
//                              before IDAT, a tIME chunk after IDAT and bytes after IEND;
//                              each saved beside itself as "picture-<i>.png", the request
//                              body appended to "requests.log"
//
// "standin.json" beside it, read at the start and on every request, picks a mode:
// {"exit": N} ends the program with N once it has written its arguments, as an engine
// that fails while it loads its model; {"models_503": N}
// answers the first N model lists with 503; {"mode": "cut"} ends each PNG right after
// IDAT, "status500" answers 500 with the prompt in the body, "empty" an empty "data" list.
#include <png.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/encoding.h"
#include "base/fs.h"
#include "base/http/handler.h"
#include "base/http/server.h"
#include "base/json_loose.h"

namespace {

using json = nlohmann::json;

std::string here;  // the folder the program was started from

json settings() {
  auto text = base::fs::ReadFile(base::fs::Join(here, "standin.json"));
  if (!text) return json::object();
  json j = base::json::ParseLoose(*text);
  return j.is_object() ? j : json::object();
}

void append(std::string* out, png_bytep data, png_size_t n) { out->append(reinterpret_cast<char*>(data), n); }

// A gradient that depends on the position, so a changed pixel shows.
std::string picture(int w, int h, const std::string& prompt) {
  std::string out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  png_infop end = png_create_info_struct(png);
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return "";
  }
  png_set_write_fn(
      png, &out, [](png_structp p, png_bytep d, png_size_t n) { append(static_cast<std::string*>(png_get_io_ptr(p)), d, n); },
      nullptr);
  png_set_IHDR(png, info, w, h, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  std::string key1 = "parameters", key2 = "Comment", note = "sampler euler; prompt: " + prompt;
  png_text text[2] = {};
  text[0].compression = PNG_TEXT_COMPRESSION_NONE;
  text[0].key = key1.data();
  text[0].text = const_cast<char*>(prompt.c_str());
  text[1].compression = PNG_TEXT_COMPRESSION_zTXt;
  text[1].key = key2.data();
  text[1].text = note.data();
  png_set_text(png, info, text, 2);
  png_write_info(png, info);
  std::vector<unsigned char> row(size_t(w) * 3);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      row[size_t(x) * 3] = (unsigned char)(x * 7 + y);
      row[size_t(x) * 3 + 1] = (unsigned char)(y * 5);
      row[size_t(x) * 3 + 2] = (unsigned char)(x ^ y);
    }
    png_write_row(png, row.data());
  }
  png_time t{};
  t.year = 2026;
  t.month = 12;
  t.day = 15;
  png_set_tIME(png, end, &t);
  png_write_end(png, end);
  png_destroy_write_struct(&png, &info);
  png_destroy_info_struct(nullptr, &end);
  return out + "trailing bytes: " + prompt;
}

// The PNG up to the end of its last IDAT chunk.
std::string cutAfterIDAT(const std::string& png) {
  size_t at = 8, last = 8;
  while (at + 12 <= png.size()) {
    auto* p = reinterpret_cast<const unsigned char*>(png.data() + at);
    size_t len = size_t(p[0]) << 24 | size_t(p[1]) << 16 | size_t(p[2]) << 8 | p[3];
    std::string type = png.substr(at + 4, 4);
    at += 12 + len;
    if (type == "IDAT") last = at;
  }
  return png.substr(0, last);
}

}  // namespace

int main(int argc, char** argv) {
  std::string self = argv[0];
  here = self.find('/') == std::string::npos ? "." : self.substr(0, self.rfind('/'));
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string model, host, port;
  std::vector<std::string> files;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= args.size()) {
        std::fprintf(stderr, "sd-server: %s needs a value\n", a.c_str());
        std::exit(2);
      }
      return args[++i];
    };
    if (a == "--diffusion-model") {
      model = value();
      files.push_back(model);
    } else if (a == "--vae" || a == "--llm" || a == "--clip_l" || a == "--clip_g" || a == "--t5xxl" ||
               a == "--audio-vae") {
      files.push_back(value());
    } else if (a == "--diffusion-fa") {
    } else if (a == "--cfg-scale" || a == "--steps" || a == "--sampling-method") {
      (void)value();
    } else if (a == "-l") {
      host = value();
    } else if (a == "--listen-port") {
      port = value();
    } else {
      std::fprintf(stderr, "sd-server: unknown argument %s\n", a.c_str());
      return 2;
    }
  }
  (void)base::fs::WriteAtomic(base::fs::Join(here, "args.json"), json(args).dump(), 0644);
  if (json start = settings(); start.contains("exit")) return start.value("exit", 1);
  for (const std::string& f : files) {
    if (!base::fs::Exists(f)) {
      std::fprintf(stderr, "sd-server: failed to load model: %s not found\n", f.c_str());
      return 1;
    }
  }
  std::atomic<int> modelLists{0};
  base::http::Server srv([&](base::http::ResponseWriter& w, base::http::Request& r) {
    json mode = settings();
    if (r.method() == "GET" && r.path() == "/v1/models") {
      if (modelLists++ < mode.value("models_503", 0)) return base::http::WriteError(w, "loading model", 503);
      w.header().Set("Content-Type", "application/json");
      (void)w.Write(json{{"object", "list"}, {"data", json::array({json{{"id", model}, {"object", "model"}}})}}.dump());
      return;
    }
    if (r.method() == "POST" && r.path() == "/v1/images/generations") {
      auto body = r.ReadBody(1 << 20);
      json req = base::json::ParseLoose(body.value_or(""));
      if (!req.is_object()) return base::http::WriteError(w, "bad request", 400);
      FILE* log = std::fopen(base::fs::Join(here, "requests.log").c_str(), "a");
      if (log) {
        std::fprintf(log, "%s\n", req.dump().c_str());
        std::fclose(log);
      }
      const std::string prompt = req.value("prompt", "");
      const std::string m = mode.value("mode", "");
      if (m == "status500") return base::http::WriteError(w, "engine failed on: " + prompt, 500);
      int width = 0, height = 0;
      std::sscanf(req.value("size", "").c_str(), "%dx%d", &width, &height);
      json data = json::array();
      for (int i = 0; m != "empty" && i < req.value("n", 1); ++i) {
        std::string png = picture(width, height, prompt);
        if (m == "cut") png = cutAfterIDAT(png);
        (void)base::fs::WriteAtomic(base::fs::Join(here, "picture-" + std::to_string(i) + ".png"), png, 0644);
        data.push_back(json{{"b64_json", base::Base64Encode(png)}});
      }
      w.header().Set("Content-Type", "application/json");
      (void)w.Write(json{{"created", 1765800000}, {"data", data}}.dump());
      return;
    }
    base::http::WriteError(w, "not found", 404);
  });
  if (auto ok = srv.Listen(host + ":" + port); !ok) {
    std::fprintf(stderr, "sd-server: listen: %s\n", ok.error().message().c_str());
    return 1;
  }
  for (;;) ::pause();
}
