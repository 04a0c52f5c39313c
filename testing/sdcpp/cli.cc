// sd_cli_standin: stable-diffusion.cpp's "sd-cli" as the video engine runs it. Installed
// in a test's engine folder as "sd-cli", it takes only the video engine's arguments
//
//   -M vid_gen --diffusion-model F [--vae|--llm|--clip_l|--clip_g|--t5xxl|--audio-vae F]...
//   --prompt-file F --cfg-scale X -W W -H H --video-frames N --fps R --seed S --rng cpu
//   -o BASE [--offload-to-cpu] [--flow-shift X] [-n TEXT] [--steps N]
//
// (anything else: exit 2), exits 1 when the model, an aux file or the prompt file is
// missing, and writes N frames of W by H at R frames per second as a YUV4MPEG2 file
// BASE + ".y4m". Each run appends one JSON line to "runs.log" beside itself: "args", the
// working folder "cwd" and its mode "cwd_mode" (octal text), the prompt file's "prompt"
// and "prompt_mode", and "start" and "end" (Unix nanoseconds); each start appends its
// process ID to "started.log" first.
//
// "standin.json" beside it picks a mode: {"mode": "folder"} makes only a folder BASE,
// "fail" exits 1, "hang" waits until killed, "hold" waits until a file "release" exists
// beside it and then writes the clip.
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "base/json_loose.h"

namespace {

using json = nlohmann::json;

int64_t nowNanos() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

std::string modeOf(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return "";
  char buf[8];
  std::snprintf(buf, sizeof buf, "%o", unsigned(st.st_mode & 0777));
  return buf;
}

[[noreturn]] void usage(const std::string& arg) {
  std::fprintf(stderr, "sd-cli: unknown argument %s\n", arg.c_str());
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  const int64_t start = nowNanos();
  std::string self = argv[0];
  const std::string here = self.find('/') == std::string::npos ? "." : self.substr(0, self.rfind('/'));
  std::vector<std::string> args(argv + 1, argv + argc);
  std::vector<std::string> files;
  std::string promptFile, out;
  int w = 0, h = 0, frames = 0, fps = 0;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= args.size()) usage(a);
      return args[++i];
    };
    if (a == "-M") {
      if (value() != "vid_gen") usage(a);
    } else if (a == "--diffusion-model" || a == "--vae" || a == "--llm" || a == "--clip_l" || a == "--clip_g" ||
               a == "--t5xxl" || a == "--audio-vae") {
      files.push_back(value());
    } else if (a == "--prompt-file") {
      promptFile = value();
    } else if (a == "-W") {
      w = std::stoi(value());
    } else if (a == "-H") {
      h = std::stoi(value());
    } else if (a == "--video-frames") {
      frames = std::stoi(value());
    } else if (a == "--fps") {
      fps = std::stoi(value());
    } else if (a == "-o") {
      out = value();
    } else if (a == "--cfg-scale" || a == "--seed" || a == "--rng" || a == "--flow-shift" || a == "-n" ||
               a == "--steps") {
      (void)value();
    } else if (a != "--offload-to-cpu") {
      usage(a);
    }
  }
  files.push_back(promptFile);
  for (const std::string& f : files) {
    if (f.empty() || !base::fs::Exists(f)) {
      std::fprintf(stderr, "sd-cli: %s not found\n", f.c_str());
      return 1;
    }
  }
  char cwd[4096] = "";
  if (::getcwd(cwd, sizeof cwd) == nullptr) cwd[0] = 0;
  json run = {{"args", args},
              {"cwd", cwd},
              {"cwd_mode", modeOf(cwd)},
              {"prompt", base::fs::ReadFile(promptFile).value_or("")},
              {"prompt_mode", modeOf(promptFile)},
              {"start", start}};
  auto record = [&] {
    run["end"] = nowNanos();
    if (FILE* f = std::fopen(base::fs::Join(here, "runs.log").c_str(), "a")) {
      std::fprintf(f, "%s\n", run.dump().c_str());
      std::fclose(f);
    }
  };

  if (FILE* f = std::fopen(base::fs::Join(here, "started.log").c_str(), "a")) {
    std::fprintf(f, "%d\n", int(::getpid()));
    std::fclose(f);
  }
  json mode = base::json::ParseLoose(base::fs::ReadFile(base::fs::Join(here, "standin.json")).value_or("{}"));
  const std::string m = mode.is_object() ? mode.value("mode", "") : "";
  if (m == "hang") {
    record();
    for (;;) ::pause();
  }
  if (m == "hold") {
    while (!base::fs::Exists(base::fs::Join(here, "release"))) ::usleep(10'000);
  }
  if (m == "fail") {
    record();
    std::fprintf(stderr, "sd-cli: out of memory\n");
    return 1;
  }
  if (m == "folder") {
    (void)base::fs::MkdirAll(out, 0755);
    record();
    return 0;
  }
  FILE* f = std::fopen((out + ".y4m").c_str(), "wb");
  if (f == nullptr) return 1;
  std::fprintf(f, "YUV4MPEG2 W%d H%d F%d:1 Ip A1:1 C420jpeg\n", w, h, fps);
  std::string y(size_t(w) * size_t(h), 0), uv(size_t(w / 2) * size_t(h / 2) * 2, char(128));
  for (int i = 0; i < frames; ++i) {
    for (size_t p = 0; p < y.size(); ++p) y[p] = char((p + size_t(i) * 4) % 220 + 16);
    std::fputs("FRAME\n", f);
    std::fwrite(y.data(), 1, y.size(), f);
    std::fwrite(uv.data(), 1, uv.size(), f);
  }
  std::fclose(f);
  record();
  return 0;
}
