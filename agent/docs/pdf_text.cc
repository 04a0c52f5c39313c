// PDF page text: the page tree, content streams and their text operators.
#include <algorithm>
#include <deque>

#include <fmt/format.h>

#include "agent/docs/pdf.h"
#include "base/strings.h"

namespace agent {

namespace {

// Turns a loaded PDF into text, with a numbered block for each page that shows any. pdfText loads
// the bytes, and pdfDocText gets the pages with their resources, joins the content streams of each
// and has pdfDoc::run interpret them. run passes strings through the current font to a pdfWriter,
// which holds a separator back until more text follows. The counters for walking and running and
// the decoding budget belong to the document, so pages and nested forms share them.
constexpr size_t kMaxPages = 5000;
constexpr int kMaxTreeDepth = 32;
constexpr int kMaxFormDepth = 3;
constexpr size_t kMaxOperands = 16;

bool typeIs(const pdfDict& d, std::string_view t) {
  const pdfValue* v = pdfGet(d, "Type");
  return v && v->name() && *v->name() == t;
}

std::shared_ptr<pdfDict> dictPtr(const pdfValue* v) {
  auto* p = v ? std::get_if<std::shared_ptr<pdfDict>>(&v->v) : nullptr;
  return p ? *p : nullptr;
}

}  // namespace

void pdfWriter::pend(Sep s) {
  // A line break outranks a space: it replaces a waiting space, and a later space cannot replace
  // it.
  if (s == kLine || sep_ == kNone) sep_ = s;
}

void pdfWriter::show(const pdfFont& font, std::string_view bytes) {
  std::string t;
  font.text(bytes, t);
  // Bytes that map to no text leave the waiting separator in place for the next string.
  if (t.empty()) return;
  if (sep_ != kNone && !text_.empty()) text_ += sep_ == kLine ? '\n' : ' ';
  sep_ = kNone;
  text_ += t;
}

void pdfDoc::walk(const pdfValue* node, std::shared_ptr<pdfDict> res, int depth, std::unordered_set<int64_t>& seen,
                  std::vector<pdfPage>& out) const {
  if (!node || walkWork >= kPdfMaxWalkWork) return;
  // Counted before the test for repeats, so a long list of references to one node uses up the
  // limit too.
  walkWork++;
  if (const pdfRef* r = node->ref()) {
    if (!seen.insert(r->n).second) return;
  }
  auto d = dictPtr(resolve(node));
  if (!d || depth > kMaxTreeDepth || out.size() >= kMaxPages) return;
  // The nearest Resources replace the inherited ones whole; nothing is merged. `res` is this
  // call's own copy, so siblings are not affected.
  if (auto own = dictPtr(resolve(pdfGet(*d, "Resources")))) res = own;
  const pdfValue* kids = resolve(pdfGet(*d, "Kids"));
  if (kids && kids->array() && !typeIs(*d, "Page")) {
    for (const pdfValue& k : *kids->array()) walk(&k, res, depth + 1, seen, out);
    return;
  }
  // A node with neither Type nor a Kids array is taken as a page.
  if (!pdfGet(*d, "Type") || typeIs(*d, "Page")) out.push_back({d, res});
}

std::vector<pdfPage> pdfDoc::pages() const {
  std::vector<int64_t> nums;
  nums.reserve(objs.size());
  for (const auto& [n, o] : objs) nums.push_back(n);
  std::sort(nums.begin(), nums.end());
  // The catalog with the highest number is tried first, and the first one that yields pages wins.
  // `seen` is new for each, but walkWork carries on.
  for (auto it = nums.rbegin(); it != nums.rend(); ++it) {
    if (walkWork >= kPdfMaxWalkWork) break;
    const pdfDict* d = objs.at(*it).v.dict();
    if (!d || !typeIs(*d, "Catalog")) continue;
    std::vector<pdfPage> out;
    std::unordered_set<int64_t> seen;
    walk(pdfGet(*d, "Pages"), nullptr, 0, seen, out);
    if (!out.empty()) return out;
  }
  std::vector<pdfPage> out;
  // Without a usable tree, Page dictionaries are taken in order of number, each with its own
  // Resources only.
  for (int64_t n : nums) {
    if (out.size() >= kMaxPages) break;
    auto d = dictPtr(&objs.at(n).v);
    if (!d || !typeIs(*d, "Page")) continue;
    out.push_back({d, dictPtr(resolve(pdfGet(*d, "Resources")))});
  }
  return out;
}

std::string pdfDoc::contents(const pdfValue* v) {
  const pdfValue* c = resolve(v);
  if (c && c->array()) {
    std::string out;
    for (const pdfValue& el : *c->array()) {
      if (const std::string* s = stream(&el)) out += *s;
      // Keeps tokens of neighbouring streams apart: "1" and "2" must not become 12.
      out += '\n';
    }
    return out;
  }
  const std::string* s = stream(v);
  return s ? *s : "";
}

void pdfDoc::run(std::string_view content, const pdfDict* res, int depth, pdfWriter& w) {
  static const pdfFont kDefault;
  // Owns the font that `font` points to, for as long as it is selected.
  std::shared_ptr<const pdfFont> cur;
  const pdfFont* font = &kDefault;
  const pdfDict* fontDict = nullptr;
  const pdfDict* forms = nullptr;
  if (res) {
    const pdfValue* f = resolve(pdfGet(*res, "Font"));
    fontDict = f ? f->dict() : nullptr;
    const pdfValue* x = resolve(pdfGet(*res, "XObject"));
    forms = x ? x->dict() : nullptr;
  }
  std::deque<pdfValue> ops;
  std::optional<double> lastTm;
  pdfLex lex{content, 0};
  size_t counted = 0;
  for (;;) {
    // Forms are interpreted again at every "Do", so the bytes tokenized are counted for the
    // whole document: drawing forms inside forms cannot multiply the work without end.
    runWork += lex.pos - counted;
    counted = lex.pos;
    if (runSpent()) return;
    auto t = lex.token();
    if (!t) break;
    const std::string* op = t->op();
    if (!op) {
      pdfValue v;
      if (t->isDelim("<<") || t->isDelim("[")) {
        lex.build(std::move(*t), 0, v);
      } else {
        v = std::move(*t);
      }
      ops.push_back(std::move(v));
      // Drops the oldest operand; the operators below read no further back than the last two.
      if (ops.size() > kMaxOperands) ops.pop_front();
      continue;
    }
    const pdfValue* last = ops.empty() ? nullptr : &ops.back();
    const std::string* lastString = last ? last->string() : nullptr;
    const double* lastNumber = last ? last->number() : nullptr;
    if (*op == "Tf") {
      if (ops.size() >= 2 && ops[ops.size() - 2].name() && fontDict) {
        cur = this->font(pdfGet(*fontDict, *ops[ops.size() - 2].name()));
        font = cur.get();
      }
    } else if (*op == "Tj") {
      if (lastString) w.show(*font, *lastString);
    } else if (*op == "'" || *op == "\"") {
      w.pend(pdfWriter::kLine);
      if (lastString) w.show(*font, *lastString);
    } else if (*op == "TJ") {
      if (last && last->array()) {
        for (const pdfValue& el : *last->array()) {
          if (const double* n = el.number()) {
            // A large negative adjustment moves the next string away, like a word gap: -200 gives
            // a space, -100 does not.
            if (*n < -150) w.pend(pdfWriter::kSpace);
          } else if (const std::string* s = el.string()) {
            w.show(*font, *s);
          }
        }
      }
    } else if (*op == "Td" || *op == "TD") {
      // The last operand is the vertical move, so `5 0 Td` stays on the line.
      if (lastNumber && *lastNumber != 0) w.pend(pdfWriter::kLine);
    } else if (*op == "T*") {
      w.pend(pdfWriter::kLine);
    } else if (*op == "Tm") {
      if (lastNumber) {
        // The last of the six matrix numbers is the vertical position; only a change from the
        // previous Tm breaks the line.
        if (lastTm && *lastTm != *lastNumber) w.pend(pdfWriter::kLine);
        lastTm = *lastNumber;
      }
    } else if (*op == "ET") {
      w.pend(pdfWriter::kSpace);
    } else if (*op == "Do") {
      if (last && last->name() && forms && depth < kMaxFormDepth) {
        const pdfValue* entry = pdfGet(*forms, *last->name());
        const pdfValue* x = resolve(entry);
        const pdfDict* xd = x ? x->dict() : nullptr;
        const pdfValue* sub = xd ? pdfGet(*xd, "Subtype") : nullptr;
        if (sub && sub->name() && *sub->name() == "Form") {
          w.pend(pdfWriter::kLine);
          const pdfValue* fr = resolve(pdfGet(*xd, "Resources"));
          const pdfDict* formRes = fr && fr->dict() ? fr->dict() : res;
          // The decoded bytes stay in their object, which nothing moves while pages are read.
          if (const std::string* body = stream(entry)) run(*body, formRes, depth + 1, w);
        }
      }
    } else if (*op == "ID") {
      // Image bytes are not tokens, so reading resumes after EI. Without one the rest of the
      // content is given up.
      size_t ei = content.find("EI", lex.pos);
      if (ei == std::string_view::npos) break;
      lex.pos = ei + 2;
    }
    ops.clear();
  }
  // Adds the bytes read since the last count when the loop ends by a break.
  runWork += lex.pos - counted;
}

base::Result<std::string> pdfDocText(pdfDoc& doc) {
  std::vector<pdfPage> pages = doc.pages();
  if (pages.empty()) return base::Error("no pages found");
  std::string out;
  for (size_t i = 0; i < pages.size(); i++) {
    pdfWriter w;
    std::string content = doc.contents(pdfGet(*pages[i].d, "Contents"));
    doc.run(content, pages[i].res.get(), 0, w);
    std::string_view t = base::TrimSpace(w.text());
    if (!t.empty()) out += fmt::format("[page {}]\n{}\n\n", i + 1, t);
    // Tested after the page is added, so its text is kept and the output can pass the limit by one
    // page.
    if (doc.budget <= 0 || out.size() > kPdfMaxOutput || doc.runSpent()) break;
  }
  return base::ToValidUTF8(out);
}

base::Result<std::string> pdfText(std::string_view bytes) {
  auto doc = loadPDF(bytes);
  if (!doc) return doc.error();
  return pdfDocText(*doc);
}

}  // namespace agent
