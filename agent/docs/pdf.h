// Reading the text of PDF files for the document search.
//
//   auto text = pdfText(bytes);   // "[page 1]\nHello\n\n" or "not a PDF", "encrypted PDF",
//                                 // "no pages found"
//
// The reader never uses the cross-reference table: it finds every object by its header
// anywhere in the file, so damaged and incrementally updated files read as well as clean
// ones. Every stage runs inside budgets (decoded bytes, bytes read by the loader, bytes
// interpreted, codes visited by character maps) so that hostile files end early with the
// text read so far instead of running for hours.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include "base/error.h"

namespace agent {

struct pdfValue;
using pdfDict = std::unordered_map<std::string, pdfValue>;
using pdfArray = std::vector<pdfValue>;
struct pdfName {
  std::string s;
};
struct pdfRef {
  int64_t n;
};
struct pdfOp {
  std::string s;
};
// "<<", ">>", "[", "]", "{", "}" as the lexer gives them.
struct pdfDelim {
  std::string s;
};

struct pdfValue {
  std::variant<std::monostate, std::shared_ptr<pdfDict>, std::shared_ptr<pdfArray>, double, std::string,
               pdfName, pdfRef, pdfOp, pdfDelim>
      v;

  const pdfDict* dict() const;
  const pdfArray* array() const;
  const double* number() const;
  const std::string* string() const;
  const std::string* name() const;
  const pdfRef* ref() const;
  const std::string* op() const;
  bool isDelim(std::string_view d) const;
  bool isOp(std::string_view o) const;
};

// The entry `key` of `d`, or null.
const pdfValue* pdfGet(const pdfDict& d, const std::string& key);

struct pdfLex {
  std::string_view buf;
  size_t pos = 0;

  void skip();
  std::optional<pdfValue> token();
  std::string literal();  // after the "("
  std::string hex();      // after the "<"
  // One object from the next token; false when it cannot be built.
  bool object(int depth, pdfValue& out);
  // Builds `tok` into `out`; `out` holds what was built even when this fails.
  bool build(pdfValue tok, int depth, pdfValue& out);
};

std::string pdfUnhash(std::string_view s);

struct pdfObj {
  pdfValue v;
  std::optional<std::string> raw;
  std::optional<std::string> dec;
  bool decked = false;
};

struct pdfSpace {
  int n = 1;
  uint32_t lo = 0, hi = 0;
};

struct pdfFont {
  int width = 1;
  std::vector<pdfSpace> spaces;
  std::unordered_map<uint32_t, std::string> cmap;
  bool utf16 = false;
  std::unordered_map<uint8_t, std::string> diff;
  // Codes that the bfrange lines of the last map visited, stored or not.
  uint64_t rangeWork = 0;

  void text(std::string_view bytes, std::string& out) const;
  void parseCMap(std::string_view bytes);
};

inline constexpr int64_t kPdfBudget = 16 * 1024 * 1024;
inline constexpr int kPdfMaxHeaders = 200000;
inline constexpr size_t kPdfMaxObjects = 200000;
inline constexpr int kPdfMaxDepth = 64;
inline constexpr size_t kPdfMaxCodes = 131072;
inline constexpr uint64_t kPdfMaxRangeWork = 8 * kPdfMaxCodes;
// The bytes all object reads of one load may consume, as a multiple of the file's length
// plus the decoded object-stream bytes: overlapping objects cannot make the load quadratic.
inline constexpr uint64_t kPdfLoadWorkFactor = 4;
// Bytes the content interpreter may tokenize in one document, forms counted at each entry.
inline constexpr uint64_t kPdfMaxRunWork = 16 * uint64_t(kPdfBudget);
inline constexpr size_t kPdfMaxOutput = 16 * 1024 * 1024;
inline constexpr uint64_t kPdfMaxWalkWork = 1000000;

struct pdfPage {
  std::shared_ptr<pdfDict> d;
  std::shared_ptr<pdfDict> res;
};

class pdfWriter {
 public:
  enum Sep { kNone, kSpace, kLine };
  void show(const pdfFont& font, std::string_view bytes);
  void pend(Sep s);
  std::string& text() { return text_; }

 private:
  std::string text_;
  Sep sep_ = kNone;
};

struct pdfDoc {
  std::unordered_map<int64_t, pdfObj> objs;
  std::unordered_map<int64_t, std::shared_ptr<const pdfFont>> fonts;
  // Fonts given directly as dictionaries, built once per dictionary.
  std::unordered_map<const pdfDict*, std::shared_ptr<const pdfFont>> directFonts;
  int64_t budget = kPdfBudget;
  // Bytes the object reads of the load consumed, and what they were allowed.
  uint64_t loadWork = 0, loadAllowance = 0;
  // Bytes the content interpreter tokenized.
  uint64_t runWork = 0;
  // Page-tree nodes the walks of all catalogs examined: a file of many catalogs over one large
  // tree without pages cannot make finding the pages quadratic.
  mutable uint64_t walkWork = 0;

  const pdfValue* resolve(const pdfValue* v) const;
  const pdfValue* resolve(const pdfValue& v) const { return resolve(&v); }
  const std::string* stream(const pdfValue* v);
  std::shared_ptr<const pdfFont> font(const pdfValue* v);
  std::optional<std::unordered_map<uint8_t, std::string>> differences(const pdfValue* v) const;

  std::vector<pdfPage> pages() const;
  void walk(const pdfValue* node, std::shared_ptr<pdfDict> res, int depth, std::unordered_set<int64_t>& seen,
            std::vector<pdfPage>& out) const;
  std::string contents(const pdfValue* v);
  void run(std::string_view content, const pdfDict* res, int depth, pdfWriter& w);
  bool runSpent() const { return runWork >= kPdfMaxRunWork; }

  // Internal to loading.
  std::string decode(const pdfObj& o);
  std::string inflate(std::string_view in);
  void unpackObjStms();
  bool readObject(std::string_view buf, size_t at, pdfValue& out, size_t* end);
};

base::Result<pdfDoc> loadPDF(std::string_view bytes);
// The text of a loaded document, page by page.
base::Result<std::string> pdfDocText(pdfDoc& doc);
base::Result<std::string> pdfText(std::string_view bytes);

// Decoders of the stream filters, also used on their own.
std::string pdfHexBytes(std::string_view in);
std::string pdfAscii85(std::string_view in);

}  // namespace agent
