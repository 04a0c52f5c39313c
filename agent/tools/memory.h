// Notes an agent keeps about the person it works for, and the term extraction that the
// notes, the history tool and the document search share.
//
//   memoryTerms("GPU显卡")       // {"gpu", "显卡"}
//   auto kept = rememberCall(st, call);   // kept.note: what the loop journals under "remember"
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "agent/task/records.h"
#include "agent/task/state.h"

namespace agent {

inline constexpr size_t kNoteChars = 300;   // longest note, in characters
inline constexpr size_t kTaskNotes = 20;    // notes one task may keep
inline constexpr size_t kMemoryItems = 200; // earlier notes read from the manifest

// The distinct search terms of `text`, in the order their runs end: runs of letters and
// digits are words; runs of Han, Hiragana, Katakana and Hangul give their neighbouring
// pairs (a lone character gives itself); everything else separates.
std::vector<std::string> memoryTerms(std::string_view text);
// The terms of every piece between spaces, tabs and line feeds, repeats kept: the term
// frequencies of a passage.
std::vector<std::string> memoryTermsAll(std::string_view text);

struct Remembered {
  std::string note;  // empty: nothing to keep
  ExecResult result;
};
Remembered rememberCall(const state& st, const ToolCall& call);
ExecResult recallCall(const state& st, const ToolCall& call);

// At most `n` notes that share a term with `terms`, most shared terms first; among equals
// the later note first.
std::vector<MemoryItem> bestMatches(const std::vector<MemoryItem>& notes, const std::vector<std::string>& terms,
                                    size_t n);

}  // namespace agent
