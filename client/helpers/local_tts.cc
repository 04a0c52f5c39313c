/*
 * Turns a speech request into a JSON POST to a helper process on this computer. The raw voice
 * value is first reduced to a speaker number, with the script of the input as the fallback, and
 * the body then goes through the runner together with the function that can launch the helper. A
 * launch looks up the speech kind and its files first, so a failed lookup ends it before a process
 * is started.
 */
#include "client/helpers/local_tts.h"

#include <charconv>

#include <nlohmann/json.hpp>

#include "base/strconv.h"
#include "base/strings.h"
#include "client/helpers/local_asr.h"
#include "client/speech/speech_kit.h"

namespace client {
namespace {

// The Han script's blocks: CJK radicals, ideographs and their extensions, compatibility
// ideographs, and the few Han characters among the CJK symbols.
bool hanRune(char32_t r) {
  return (r >= 0x2E80 && r <= 0x2E99) || (r >= 0x2E9B && r <= 0x2EF3) || (r >= 0x2F00 && r <= 0x2FD5) ||
         r == 0x3005 || r == 0x3007 || (r >= 0x3021 && r <= 0x3029) || (r >= 0x3038 && r <= 0x303B) ||
         (r >= 0x3400 && r <= 0x4DBF) || (r >= 0x4E00 && r <= 0x9FFF) || (r >= 0xF900 && r <= 0xFAD9) ||
         (r >= 0x20000 && r <= 0x323AF);
}

bool hasHan(std::string_view text) {
  while (!text.empty()) {
    const base::DecodedRune d = base::DecodeRune(text);
    if (hanRune(d.rune)) return true;
    text.remove_prefix(size_t(d.size));
  }
  return false;
}

}  // namespace

int64_t ttsVoice(std::string_view voice, std::string_view input) {
  std::string_view v = base::TrimSpace(voice);
  while (v.starts_with('"')) v.remove_prefix(1);
  while (v.ends_with('"')) v.remove_suffix(1);
  if (v.starts_with('+')) v.remove_prefix(1);
  int64_t n = -1;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  // from_chars accepts a minus sign, stops at the first character that is no digit and reports
  // overflow in ec, so "-1", "2.5" and a twenty-digit number each fail a different test here.
  if (!v.empty() && ec == std::errc() && end == v.data() + v.size() && n >= 0) return n;
  return hasHan(input) ? 3 : 0;
}

base::Result<std::shared_ptr<localProc>> launchTTS(const base::Context& ctx, const std::string& dataDir) {
  const speechKind* kind = findSpeechKind("tts");
  if (kind == nullptr) return base::Error("speech synthesis is not part of this build");
  auto files = speechFiles(dataDir, *kind);
  if (!files) return files.error();
  return launchSpeechHelper(ctx, dataDir, *files, {"--max-chars", "8000"}, "tts-engine.log", kind->Folder,
                            "start the voice");
}

base::Result<LocalAnswer> LocalTTS::Speak(const base::Context& ctx, std::string_view, const std::string& input,
                                          std::string_view voice, double speed) {
  if (speed == 0) speed = 1;
  nlohmann::ordered_json body;
  body["input"] = input;
  body["voice"] = ttsVoice(voice, input);
  body["speed"] = speed;
  // The lambda copies Dir, so the launch function does not depend on this object.
  const helperLaunch launch = Launch ? Launch : [dir = Dir](const base::Context& c) { return launchTTS(c, dir); };
  // Invalid UTF-8 in the input would make dump throw; with replace it becomes U+FFFD instead.
  return runner.post(ctx, launch, Idle, "/v1/audio/speech", "application/json",
                     body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

}  // namespace client
