// What the desktop program makes of the lines its core prints, one at a time: the reader
// classifies each line here and acts on the result.
//
//   auto line = desktop::ClassifyCoreLine("page http://127.0.0.1:18650/");
//   line.kind == desktop::CoreLine::kPage; line.text == "http://127.0.0.1:18650"
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace desktop {

struct CoreLine {
  enum Kind {
    kIgnored,
    kPage,            // text: the address without surrounding blanks or trailing "/"
    kNotify,          // text: the payload as received
    kAutoUpdateOn,
    kAutoUpdateOff,
    kDrainReady,
    kDrainBusy,       // text: what follows the word, with its leading blank
    kHealthOk,
    kCoreUpdated,     // text: the version
    kUpdateCheck,     // number: the request
    kUpdateInstall,   // number: the request
  };
  Kind kind = kIgnored;
  std::string text{};
  uint64_t number = 0;
};

CoreLine ClassifyCoreLine(std::string_view line);

// An unsigned 64-bit decimal with an optional leading "+"; null for anything else.
std::optional<uint64_t> ParseRequestNumber(std::string_view s);

// The "notify" payload: a JSON object with the text "title" and the optional text "body".
// Null for a payload without a title, with a member of the wrong type, a member given twice
// or text after the object.
struct Note {
  std::string title;
  std::optional<std::string> body;
};
std::optional<Note> ReadNote(std::string_view payload);

// `message` as a double-quoted script string that is safe inside any page: "<" and every
// control character are escaped.
std::string QuoteScriptString(std::string_view message);

// The script that puts a start failure on the splash page.
std::string SplashErrorScript(std::string_view message);

// The value of a shell option: the argument after the first `word` (nothing when that one
// is empty), else the environment variable `env` when set and not empty.
std::optional<std::string> OptionValue(const std::vector<std::string>& args, std::string_view word,
                                       const char* env);

// Whether the argument list asks for a hidden start: "--hidden" or "-no-browser" exactly.
bool HiddenStartRequested(const std::vector<std::string>& args);

// Whether the user's first preferred language name (for example "zh_CN", "en_US.UTF-8")
// asks for the Chinese texts.
bool ChineseLanguage(std::string_view firstLanguageName);

}  // namespace desktop
