/*
 * Keeps short notes for an agent and finds them again by shared terms. memoryTerms is the base: it
 * cuts text into lower-case words and East Asian character pairs, and bestMatches scores a note by
 * how many distinct query terms it shares. rememberCall only decides whether a note is worth
 * keeping and returns it; the state is const throughout, so storing it is up to the caller.
 * recallCall joins the manifest's recent notes with the task's own, oldest first, and prints the
 * best matches or the latest.
 */
#include "agent/tools/memory.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/uscript.h>

#include "agent/task/text.h"
#include "base/json_loose.h"
#include "base/strings.h"

namespace agent {

namespace {

bool eastAsian(UChar32 c) {
  UErrorCode err = U_ZERO_ERROR;
  UScriptCode s = uscript_getScript(c, &err);
  if (U_FAILURE(err)) return false;
  return s == USCRIPT_HAN || s == USCRIPT_HIRAGANA || s == USCRIPT_KATAKANA || s == USCRIPT_HANGUL;
}

// Letters of any category and decimal digits. Combining marks are neither, so they end a word.
bool wordChar(UChar32 c) { return (U_GET_GC_MASK(c) & U_GC_L_MASK) != 0 || u_charType(c) == U_DECIMAL_DIGIT_NUMBER; }

// The arguments as a JSON object, or nothing.
std::optional<nlohmann::json> argsObject(std::string_view args) {
  auto doc = base::json::ParseLoose(args);
  if (!doc.is_object()) return std::nullopt;
  return doc;
}

// The last kMemoryItems earlier notes, each cut for showing, then this task's own.
std::vector<MemoryItem> combinedNotes(const state& st) {
  std::vector<MemoryItem> out;
  if (st.manifest) {
    const auto& mem = st.manifest->memory;
    size_t from = mem.size() > kMemoryItems ? mem.size() - kMemoryItems : 0;
    for (size_t i = from; i < mem.size(); ++i) out.push_back({cutRunes(mem[i].text, kNoteChars), mem[i].at});
  }
  // The task's own notes get a zero time, which recallCall takes as having no date to print.
  for (const auto& n : st.remembered) out.push_back({n, {}});
  return out;
}

}  // namespace

std::vector<std::string> memoryTerms(std::string_view text) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), int32_t(text.size())));
  // Lower-cased before the walk, since full case mapping can change the length and the indexes
  // must fit the result.
  u.toLower();
  std::vector<std::string> terms;
  std::set<std::string> seen;
  auto add = [&](std::string t) {
    if (seen.insert(t).second) terms.push_back(std::move(t));
  };
  std::string word;
  std::vector<UChar32> asian;
  auto endWord = [&] {
    if (!word.empty()) add(std::exchange(word, {}));
  };
  // A run of three characters ABC gives AB and BC, a single one gives itself, and an empty run
  // adds nothing.
  auto endAsian = [&] {
    if (asian.size() == 1) {
      std::string t;
      base::AppendUTF8(t, asian[0]);
      add(t);
    }
    for (size_t i = 0; i + 1 < asian.size(); ++i) {
      std::string t;
      base::AppendUTF8(t, asian[i]);
      base::AppendUTF8(t, asian[i + 1]);
      add(t);
    }
    asian.clear();
  };
  // Steps by whole code points, so a character stored as a surrogate pair is not split.
  for (int32_t i = 0; i < u.length(); i = u.moveIndex32(i, 1)) {
    UChar32 c = u.char32At(i);
    // Tested before wordChar, because these characters are mostly letters as well. Each branch
    // closes the other kind of run, so at most one of `word` and `asian` is filled, and terms come
    // out in text order.
    if (eastAsian(c)) {
      endWord();
      asian.push_back(c);
    } else if (wordChar(c)) {
      endAsian();
      base::AppendUTF8(word, c);
    } else {
      endWord();
      endAsian();
    }
  }
  // The text may end inside a run, with no separator to close it.
  endWord();
  endAsian();
  return terms;
}

std::vector<std::string> memoryTermsAll(std::string_view text) {
  std::vector<std::string> out;
  size_t start = 0;
  // Runs one step past the end so that the last piece is closed like the others; the length test
  // comes first to avoid reading there.
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i < text.size() && text[i] != ' ' && text[i] != '\t' && text[i] != '\n') continue;
    if (i > start) {
      auto t = memoryTerms(text.substr(start, i - start));
      // Repeats survive only across pieces: "go go" gives two terms, "go-go" one.
      out.insert(out.end(), t.begin(), t.end());
    }
    start = i + 1;
  }
  return out;
}

// An empty note goes with every answer but "kept". Exit code 0 for a note already known tells the
// model that nothing went wrong.
Remembered rememberCall(const state& st, const ToolCall& call) {
  auto args = argsObject(call.function.arguments);
  std::string text;
  if (args && args->contains("text") && (*args)["text"].is_string()) text = (*args)["text"].get<std::string>();
  std::string note(base::TrimSpace(text));
  if (note.empty()) return {"", {"the arguments must be JSON with text", -1}};
  if (runeCount(note) > kNoteChars) {
    return {"", {fmt::format("the note is longer than {} characters; keep it shorter", kNoteChars), -1}};
  }
  // Comes before the search for duplicates, so once the limit is reached a repeat gets this answer
  // too.
  if (st.remembered.size() >= kTaskNotes) return {"", {fmt::format("this task has kept {} notes already", kTaskNotes), -1}};
  bool known = std::find(st.remembered.begin(), st.remembered.end(), note) != st.remembered.end();
  if (!known && st.manifest) {
    const auto& mem = st.manifest->memory;
    // The same window as in combinedNotes: with 250 earlier notes it starts at index 50, and an
    // older note may be kept again. The comparison uses the full text, not the cut one.
    size_t from = mem.size() > kMemoryItems ? mem.size() - kMemoryItems : 0;
    known = std::any_of(mem.begin() + from, mem.end(), [&](const MemoryItem& m) { return m.text == note; });
  }
  if (known) return {"", {"kept already", 0}};
  return {note, {"kept", 0}};
}

ExecResult recallCall(const state& st, const ToolCall& call) {
  std::string query;
  if (!base::TrimSpace(call.function.arguments).empty()) {
    auto args = argsObject(call.function.arguments);
    // A missing or null query is allowed and means the latest notes; any other type but a string
    // is refused.
    if (!args || (args->contains("query") && !(*args)["query"].is_string() && !(*args)["query"].is_null())) {
      return {"the arguments must be JSON with query", -1};
    }
    if (args->contains("query") && (*args)["query"].is_string()) query = (*args)["query"].get<std::string>();
  }
  auto notes = combinedNotes(st);
  if (notes.empty()) return {"no notes yet", 0};
  auto terms = memoryTerms(query);
  std::vector<MemoryItem> shown;
  // A query of punctuation alone has no terms and is treated like no query.
  if (!terms.empty()) {
    shown = bestMatches(notes, terms, 8);
    if (shown.empty()) return {"no note matches; call recall with no query for the latest", 0};
  } else {
    // The notes run from oldest to newest, so the latest are at the end and are printed in that
    // order.
    shown.assign(notes.end() - std::min<size_t>(8, notes.size()), notes.end());
  }
  std::string out;
  for (const auto& n : shown) {
    out += "- " + n.text;
    if (!n.at.IsZero()) {
      auto c = n.at.UTC();
      out += fmt::format(" ({:04}-{:02}-{:02})", c.year, c.month, c.day);
    }
    out += "\n";
  }
  return {out, 0};
}

std::vector<MemoryItem> bestMatches(const std::vector<MemoryItem>& notes, const std::vector<std::string>& terms,
                                    size_t n) {
  struct scored {
    size_t pos;
    int score;
  };
  std::vector<scored> list;
  // Walked from the newest, so that the stable sort leaves equals newest first.
  for (size_t i = notes.size(); i-- > 0;) {
    auto own = memoryTerms(notes[i].text);
    // The views point into `own`, which has to live as long as this set.
    std::set<std::string_view> have(own.begin(), own.end());
    std::set<std::string_view> counted;
    int score = 0;
    for (const auto& t : terms) {
      // A term repeated in the query counts once. For "green tea", a note with both words scores 2
      // and a note with one scores 1.
      if (have.contains(t) && counted.insert(t).second) ++score;
    }
    if (score > 0) list.push_back({i, score});
  }
  std::stable_sort(list.begin(), list.end(), [](const scored& a, const scored& b) { return a.score > b.score; });
  std::vector<MemoryItem> out;
  for (size_t i = 0; i < list.size() && i < n; ++i) out.push_back(notes[list[i].pos]);
  return out;
}

}  // namespace agent
