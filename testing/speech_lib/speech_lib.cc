// A stand-in for the sherpa-onnx speech library, with no model behind it.
//
// Set by the test through the environment of the server it starts:
//   SPEECH_STANDIN_RECORD    a file: each create call writes the record it got there as JSON
//   SPEECH_STANDIN_CALLS     a file: one JSON line per generate, stream and release call,
//                            the engine's own release included
//   SPEECH_STANDIN_SPEAKERS  the speaker count (default 1)
//   SPEECH_STANDIN_GATE      a folder with two FIFOs, "started" and "release", for "block"
//
// Synthesis gives 100 samples of a 440 Hz tone per byte of input at 24000 Hz, except for
// the scripted texts "no result", "no samples", "rate zero", "throw" (a C++ exception, as
// the real library throws) and "block" (writes a byte to "started", then waits for a byte
// on "release" before it answers as usual).
//
// Recognition names what it got ("samples=24000 rate=16000 first=-0.0000153"), except for
// scripted lengths: 2 samples give no result, 4 a result without text, 6 throw in decode.
#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "speech/sherpa_onnx_c_api.h"

namespace {

using nlohmann::ordered_json;

std::mutex callsMu;

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

ordered_json text(const char* s) { return s != nullptr ? ordered_json(s) : ordered_json(nullptr); }

void record(const ordered_json& value) {
  const std::string path = env("SPEECH_STANDIN_RECORD");
  if (path.empty()) return;
  std::ofstream(path) << value.dump(2) << "\n";
}

void call(const ordered_json& line) {
  const std::string path = env("SPEECH_STANDIN_CALLS");
  if (path.empty()) return;
  std::lock_guard<std::mutex> hold(callsMu);
  std::ofstream(path, std::ios::app) << line.dump() << "\n";
}

// Blocks the calling generation until the test lets it go.
void gate() {
  const std::string dir = env("SPEECH_STANDIN_GATE");
  int fd = ::open((dir + "/started").c_str(), O_WRONLY);
  if (fd >= 0) {
    (void)!::write(fd, "s", 1);
    ::close(fd);
  }
  fd = ::open((dir + "/release").c_str(), O_RDONLY);
  if (fd >= 0) {
    char c;
    (void)!::read(fd, &c, 1);
    ::close(fd);
  }
}

struct Audio : SherpaOnnxGeneratedAudio {
  std::vector<float> data;
};

struct Stream {
  std::vector<float> samples;
  int32_t rate = 0;
};

struct Result : SherpaOnnxOfflineRecognizerResult {
  std::string owned;
};

}  // namespace

struct SherpaOnnxOfflineTts {};
struct SherpaOnnxOfflineRecognizer {};
struct SherpaOnnxOfflineStream : Stream {};

extern "C" {

const SherpaOnnxOfflineTts* SherpaOnnxCreateOfflineTts(const SherpaOnnxOfflineTtsConfig* c) {
  const auto& m = c->model;
  const auto& k = m.kokoro;
  record({{"num_threads", m.num_threads},
          {"debug", m.debug},
          {"provider", text(m.provider)},
          {"kokoro",
           {{"model", text(k.model)},
            {"voices", text(k.voices)},
            {"tokens", text(k.tokens)},
            {"data_dir", text(k.data_dir)},
            {"length_scale", k.length_scale},
            {"dict_dir", text(k.dict_dir)},
            {"lexicon", text(k.lexicon)},
            {"lang", text(k.lang)}}},
          {"vits_model", text(m.vits.model)},
          {"matcha_acoustic_model", text(m.matcha.acoustic_model)},
          {"kitten_model", text(m.kitten.model)},
          {"zipvoice_tokens", text(m.zipvoice.tokens)},
          {"pocket_lm_flow", text(m.pocket.lm_flow)},
          {"supertonic_voice_style", text(m.supertonic.voice_style)},
          {"rule_fsts", text(c->rule_fsts)},
          {"max_num_sentences", c->max_num_sentences},
          {"rule_fars", text(c->rule_fars)},
          {"silence_scale", c->silence_scale}});
  static SherpaOnnxOfflineTts tts;
  return &tts;
}

void SherpaOnnxDestroyOfflineTts(const SherpaOnnxOfflineTts*) { call({{"call", "destroy tts"}}); }

int32_t SherpaOnnxOfflineTtsNumSpeakers(const SherpaOnnxOfflineTts*) {
  const std::string n = env("SPEECH_STANDIN_SPEAKERS");
  return n.empty() ? 1 : std::atoi(n.c_str());
}

const SherpaOnnxGeneratedAudio* SherpaOnnxOfflineTtsGenerate(const SherpaOnnxOfflineTts*, const char* input,
                                                             int32_t sid, float speed) {
  const std::string t = input;
  call({{"call", "generate"}, {"text", t}, {"sid", sid}, {"speed", speed}});
  if (t == "no result") return nullptr;
  if (t == "throw") throw std::runtime_error("the stand-in fails on this text");
  if (t == "block") gate();
  auto* a = new Audio();
  if (t != "no samples") {
    a->data.resize(100 * t.size());
    for (size_t i = 0; i < a->data.size(); ++i) a->data[i] = float(0.5 * std::sin(2 * M_PI * 440 * double(i) / 24000));
  }
  a->samples = a->data.data();
  a->n = int32_t(a->data.size());
  a->sample_rate = t == "rate zero" ? 0 : 24000;
  return a;
}

void SherpaOnnxDestroyOfflineTtsGeneratedAudio(const SherpaOnnxGeneratedAudio* a) {
  call({{"call", "destroy audio"}});
  delete static_cast<const Audio*>(a);
}

const SherpaOnnxOfflineRecognizer* SherpaOnnxCreateOfflineRecognizer(const SherpaOnnxOfflineRecognizerConfig* c) {
  const auto& m = c->model_config;
  const auto& q = m.qwen3_asr;
  record({{"feat", {{"sample_rate", c->feat_config.sample_rate}, {"feature_dim", c->feat_config.feature_dim}}},
          {"tokens", text(m.tokens)},
          {"num_threads", m.num_threads},
          {"debug", m.debug},
          {"provider", text(m.provider)},
          {"model_type", text(m.model_type)},
          {"qwen3_asr",
           {{"conv_frontend", text(q.conv_frontend)},
            {"encoder", text(q.encoder)},
            {"decoder", text(q.decoder)},
            {"tokenizer", text(q.tokenizer)},
            {"max_total_len", q.max_total_len},
            {"max_new_tokens", q.max_new_tokens},
            {"temperature", q.temperature},
            {"top_p", q.top_p},
            {"seed", q.seed},
            {"hotwords", text(q.hotwords)}}},
          {"whisper_encoder", text(m.whisper.encoder)},
          {"sense_voice_model", text(m.sense_voice.model)},
          {"funasr_nano_llm", text(m.funasr_nano.llm)},
          {"cohere_encoder", text(m.cohere_transcribe.encoder)},
          {"lm_model", text(c->lm_config.model)},
          {"decoding_method", text(c->decoding_method)},
          {"max_active_paths", c->max_active_paths},
          {"hotwords_file", text(c->hotwords_file)},
          {"hotwords_score", c->hotwords_score},
          {"rule_fsts", text(c->rule_fsts)},
          {"blank_penalty", c->blank_penalty},
          {"hr_lexicon", text(c->hr.lexicon)}});
  static SherpaOnnxOfflineRecognizer recognizer;
  return &recognizer;
}

void SherpaOnnxDestroyOfflineRecognizer(const SherpaOnnxOfflineRecognizer*) {
  call({{"call", "destroy recognizer"}});
}

const SherpaOnnxOfflineStream* SherpaOnnxCreateOfflineStream(const SherpaOnnxOfflineRecognizer*) {
  call({{"call", "create stream"}});
  return new SherpaOnnxOfflineStream();
}

void SherpaOnnxAcceptWaveformOffline(const SherpaOnnxOfflineStream* stream, int32_t rate, const float* samples,
                                     int32_t n) {
  auto* s = const_cast<SherpaOnnxOfflineStream*>(stream);
  s->samples.assign(samples, samples + n);
  s->rate = rate;
}

void SherpaOnnxDecodeOfflineStream(const SherpaOnnxOfflineRecognizer*, const SherpaOnnxOfflineStream* s) {
  if (s->samples.size() == 6) throw std::runtime_error("the stand-in fails on this audio");
}

const SherpaOnnxOfflineRecognizerResult* SherpaOnnxGetOfflineStreamResult(const SherpaOnnxOfflineStream* s) {
  if (s->samples.size() == 2) return nullptr;
  call({{"call", "result"}});
  auto* r = new Result();
  r->text = nullptr;
  if (s->samples.size() != 4) {
    char line[128];
    std::snprintf(line, sizeof line, "samples=%zu rate=%d first=%.7f", s->samples.size(), s->rate,
                  s->samples.empty() ? 0.0 : double(s->samples[0]));
    r->owned = line;
    r->text = r->owned.c_str();
  }
  return r;
}

void SherpaOnnxDestroyOfflineRecognizerResult(const SherpaOnnxOfflineRecognizerResult* r) {
  call({{"call", "destroy result"}});
  delete static_cast<const Result*>(r);
}

void SherpaOnnxDestroyOfflineStream(const SherpaOnnxOfflineStream* s) {
  call({{"call", "destroy stream"}});
  delete s;
}

}  // extern "C"
