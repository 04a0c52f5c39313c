/*
 * Answers transcription requests by measuring the audio instead of recognising it. The handler
 * takes the boundary from the Content-Type, cuts the "file" part out of the form and walks the WAV
 * chunks for a duration, which becomes the text. A failure at any of these steps is answered with
 * 400.
 */
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/http/handler.h"
#include "base/http/request.h"
#include "testing/engine/media.h"

namespace standin::engine {
namespace {

// Reads four bytes, least significant first; the caller must have checked that they lie within
// `b`.
uint32_t le32(std::string_view b, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[at + size_t(i)]);
  return v;
}

// The content of the form part named `name`, or nothing.
std::optional<std::string> formPart(std::string_view body, std::string_view boundary, std::string_view name) {
  const std::string delim = "--" + std::string(boundary);
  size_t at = body.find(delim);
  while (at != std::string_view::npos) {
    // Skips the line break after the delimiter. After the closing delimiter no blank line follows,
    // so the search ends there with nothing.
    size_t headStart = at + delim.size() + 2;
    size_t headEnd = body.find("\r\n\r\n", headStart);
    if (headEnd == std::string_view::npos) return std::nullopt;
    // The line break before a delimiter belongs to the delimiter, so it is kept out of the
    // content. A part with no delimiter after it counts as missing.
    size_t next = body.find("\r\n" + delim, headEnd);
    if (next == std::string_view::npos) return std::nullopt;
    std::string_view head = body.substr(headStart, headEnd - headStart);
    if (head.find("name=\"" + std::string(name) + "\"") != std::string_view::npos) {
      return std::string(body.substr(headEnd + 4, next - headEnd - 4));
    }
    at = next + 2;
  }
  return std::nullopt;
}

// Seconds of audio in a PCM WAV file, or a negative number when it is not one.
double wavSeconds(std::string_view b) {
  if (b.size() < 12 || b.substr(0, 4) != "RIFF" || b.substr(8, 4) != "WAVE") return -1;
  uint32_t byteRate = 0;
  for (size_t at = 12; at + 8 <= b.size();) {
    std::string_view id = b.substr(at, 4);
    uint32_t size = le32(b, at + 4);
    // The byte rate lies 8 bytes into the chunk's content, hence 16 past its start.
    if (id == "fmt " && at + 20 <= b.size()) byteRate = le32(b, at + 16);
    // A size larger than the bytes present is cut down to them: 64000 announced but 32000 there,
    // at 32000 bytes a second, is 1.00 seconds. A data chunk that comes before the format has no
    // rate and is refused.
    if (id == "data") return byteRate == 0 ? -1 : double(std::min<size_t>(size, b.size() - at - 8)) / byteRate;
    // Chunks of odd size are followed by a padding byte that their size leaves out.
    at += 8 + size + (size & 1);
  }
  return -1;
}

void transcribe(base::http::ResponseWriter& w, base::http::Request& r) {
  auto body = r.ReadBody(int64_t(64) << 20);
  if (!body) return base::http::WriteError(w, "bad body", 400);
  std::string type = r.header().Get("Content-Type");
  size_t b = type.find("boundary=");
  if (!type.starts_with("multipart/form-data") || b == std::string::npos) {
    return base::http::WriteError(w, "want a multipart form", 400);
  }
  std::string boundary = type.substr(b + 9);
  auto file = formPart(*body, boundary, "file");
  if (!file) return base::http::WriteError(w, "no file in the form", 400);
  double seconds = wavSeconds(*file);
  // Zero passes: a recording with an empty data chunk is heard as 0.00 seconds.
  if (seconds < 0) return base::http::WriteError(w, "the file is not a WAV recording", 400);
  nlohmann::ordered_json answer = {{"text", fmt::format("heard {:.2f} seconds of audio", seconds)}};
  w.header().Set("Content-Type", "application/json");
  w.WriteHeader(200);
  (void)w.Write(answer.dump() + "\n");
}

}  // namespace

void addSpeechRoutes(base::http::Mux& mux) { mux.Handle("POST /v1/audio/transcriptions", transcribe); }

}  // namespace standin::engine
