// PDF fonts: ToUnicode maps, Differences encodings and the code page 1252 fallback.
#include <algorithm>
#include <cmath>

#include "agent/docs/pdf.h"
#include "agent/docs/pdf_glyph.h"
#include "base/strings.h"

namespace agent {

namespace {

// Windows code page 1252 for 0x80 to 0x9F; 0 marks the five codes it leaves undefined.
constexpr char16_t kCp1252High[32] = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178,
};

void cp1252(uint8_t b, std::string& out) {
  if ((b >= 0x20 && b <= 0x7E) || b >= 0xA0) {
    base::AppendUTF8(out, b);
  } else if (b >= 0x80 && b <= 0x9F && kCp1252High[b - 0x80]) {
    base::AppendUTF8(out, kCp1252High[b - 0x80]);
  }
}

uint32_t codeOf(std::string_view b) {
  uint32_t c = 0;
  for (unsigned char x : b) c = c << 8 | x;
  return c;
}

// UTF-16BE units as UTF-8; an unpaired surrogate becomes U+FFFD.
std::string utf16Text(const std::vector<uint16_t>& u) {
  std::string out;
  for (size_t i = 0; i < u.size(); i++) {
    char32_t c = u[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < u.size() && u[i + 1] >= 0xDC00 && u[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (u[i + 1] - 0xDC00);
      i++;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;
    }
    base::AppendUTF8(out, c);
  }
  return out;
}

std::vector<uint16_t> units(std::string_view b) {
  std::vector<uint16_t> u;
  for (size_t i = 0; i + 1 < b.size(); i += 2) u.push_back(uint16_t(uint8_t(b[i]) << 8 | uint8_t(b[i + 1])));
  return u;
}

bool codeString(const std::optional<pdfValue>& t, const std::string*& s) {
  s = t ? t->string() : nullptr;
  return s && !s->empty() && s->size() <= 4;
}

}  // namespace

void pdfFont::text(std::string_view bytes, std::string& out) const {
  size_t i = 0;
  while (i < bytes.size()) {
    size_t left = bytes.size() - i;
    size_t n = 0;
    for (size_t k = 1; k <= 4 && k <= left && !n; k++) {
      uint32_t c = codeOf(bytes.substr(i, k));
      for (const pdfSpace& s : spaces) {
        if (size_t(s.n) == k && c >= s.lo && c <= s.hi) {
          n = k;
          break;
        }
      }
    }
    if (!n) n = std::min<size_t>(size_t(width), left);
    uint32_t code = codeOf(bytes.substr(i, n));
    if (auto it = cmap.find(code); it != cmap.end()) {
      out += it->second;
    } else if (utf16 && n == 2) {
      if (code >= 32 && (code < 0xD800 || code > 0xDFFF)) base::AppendUTF8(out, code);
    } else if (n == 1) {
      if (auto d = diff.find(uint8_t(code)); d != diff.end()) {
        out += d->second;
      } else {
        cp1252(uint8_t(code), out);
      }
    }
    i += n;
  }
}

void pdfFont::parseCMap(std::string_view bytes) {
  cmap.clear();
  rangeWork = 0;
  int remembered = 0;
  pdfLex lex{bytes, 0};
  auto isEnd = [](const std::optional<pdfValue>& t, std::string_view word) { return !t || t->isOp(word); };
  while (auto t = lex.token()) {
    if (t->isOp("begincodespacerange")) {
      for (;;) {
        auto a = lex.token();
        if (isEnd(a, "endcodespacerange")) break;
        auto b = lex.token();
        if (isEnd(b, "endcodespacerange")) break;
        const std::string *lo, *hi;
        if (codeString(a, lo) && codeString(b, hi) && lo->size() == hi->size()) {
          spaces.push_back({int(lo->size()), codeOf(*lo), codeOf(*hi)});
        }
      }
    } else if (t->isOp("beginbfchar")) {
      for (;;) {
        auto src = lex.token();
        if (isEnd(src, "endbfchar")) break;
        pdfValue dst;
        if (!lex.object(0, dst) || dst.isOp("endbfchar")) break;
        const std::string* s;
        if (!dst.string() || !codeString(src, s)) continue;
        if (cmap.size() > kPdfMaxCodes - 1) continue;
        cmap[codeOf(*s)] = utf16Text(units(*dst.string()));
        remembered = int(s->size());
      }
    } else if (t->isOp("beginbfrange")) {
      for (;;) {
        auto a = lex.token();
        if (isEnd(a, "endbfrange")) break;
        auto b = lex.token();
        if (isEnd(b, "endbfrange")) break;
        pdfValue dst;
        if (!lex.object(0, dst) || dst.isOp("endbfrange")) break;
        const std::string *los, *his;
        if (!codeString(a, los) || !codeString(b, his) || los->size() != his->size()) continue;
        uint64_t lo = codeOf(*los), hi = codeOf(*his);
        if (lo > hi) continue;
        uint64_t top = std::min(hi, lo + kPdfMaxCodes);
        std::vector<uint16_t> base;
        if (dst.string()) base = units(*dst.string());
        const pdfArray* arr = dst.array();
        if (!arr && base.empty()) continue;
        // Lines over codes already held visit codes without growing the map: the visits of
        // one map are counted and bounded.
        for (uint64_t c = lo; c <= top && cmap.size() < kPdfMaxCodes; c++) {
          if (rangeWork >= kPdfMaxRangeWork) break;
          rangeWork++;
          uint64_t k = c - lo;
          if (arr) {
            if (k >= arr->size() || !(*arr)[k].string()) continue;
            cmap[uint32_t(c)] = utf16Text(units(*(*arr)[k].string()));
          } else {
            std::vector<uint16_t> u = base;
            u.back() = uint16_t(u.back() + k);
            cmap[uint32_t(c)] = utf16Text(u);
          }
          remembered = int(los->size());
        }
      }
    }
  }
  if (spaces.empty() && remembered) width = remembered;
}

std::optional<std::unordered_map<uint8_t, std::string>> pdfDoc::differences(const pdfValue* v) const {
  v = resolve(v);
  const pdfArray* a = v ? v->array() : nullptr;
  if (!a || a->empty()) return std::nullopt;
  std::unordered_map<uint8_t, std::string> out;
  double code = -1;
  for (const pdfValue& el : *a) {
    if (const double* n = el.number()) {
      code = std::trunc(*n);
    } else if (const std::string* name = el.name()) {
      if (code >= 0 && code <= 255) {
        if (auto g = pdfGlyph(*name)) out[uint8_t(code)] = *g;
      }
      code++;
    }
  }
  return out;
}

std::shared_ptr<const pdfFont> pdfDoc::font(const pdfValue* v) {
  const pdfRef* r = v ? v->ref() : nullptr;
  if (r) {
    if (auto it = fonts.find(r->n); it != fonts.end()) return it->second;
  }
  const pdfValue* fv = resolve(v);
  const pdfDict* d = fv ? fv->dict() : nullptr;
  // A font written directly into the resources is the same dictionary at every "Tf": build it
  // once rather than parsing its map again each time.
  if (!r && d) {
    if (auto it = directFonts.find(d); it != directFonts.end()) return it->second;
  }
  auto f = std::make_shared<pdfFont>();
  if (d) {
    const pdfValue* enc = resolve(pdfGet(*d, "Encoding"));
    const pdfValue* sub = pdfGet(*d, "Subtype");
    if (sub && sub->name() && *sub->name() == "Type0") {
      f->width = 2;
      const std::string* en = enc ? enc->name() : nullptr;
      if (en && (en->find("UCS2") != std::string::npos || en->find("UTF16") != std::string::npos)) f->utf16 = true;
    } else if (enc && enc->dict()) {
      if (auto m = differences(pdfGet(*enc->dict(), "Differences"))) f->diff = std::move(*m);
    }
    if (const std::string* cm = stream(pdfGet(*d, "ToUnicode"))) f->parseCMap(*cm);
  }
  if (r) {
    fonts[r->n] = f;
  } else if (d) {
    directFonts[d] = f;
  }
  return f;
}

}  // namespace agent
