// PDF objects: the lexer, object building, loading by object headers, streams and filters.
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "agent/docs/pdf.h"
#include "base/strconv.h"
#include "base/strings.h"

namespace agent {

const pdfDict* pdfValue::dict() const {
  auto* p = std::get_if<std::shared_ptr<pdfDict>>(&v);
  return p ? p->get() : nullptr;
}
const pdfArray* pdfValue::array() const {
  auto* p = std::get_if<std::shared_ptr<pdfArray>>(&v);
  return p ? p->get() : nullptr;
}
const double* pdfValue::number() const { return std::get_if<double>(&v); }
const std::string* pdfValue::string() const { return std::get_if<std::string>(&v); }
const std::string* pdfValue::name() const {
  auto* p = std::get_if<pdfName>(&v);
  return p ? &p->s : nullptr;
}
const pdfRef* pdfValue::ref() const { return std::get_if<pdfRef>(&v); }
const std::string* pdfValue::op() const {
  auto* p = std::get_if<pdfOp>(&v);
  return p ? &p->s : nullptr;
}
bool pdfValue::isDelim(std::string_view d) const {
  auto* p = std::get_if<pdfDelim>(&v);
  return p && p->s == d;
}
bool pdfValue::isOp(std::string_view o) const {
  auto* p = op();
  return p && *p == o;
}

const pdfValue* pdfGet(const pdfDict& d, const std::string& key) {
  auto it = d.find(key);
  return it == d.end() ? nullptr : &it->second;
}

namespace {

bool isWhite(unsigned char c) { return c == 0 || c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }
bool isDelimiter(unsigned char c) {
  return c == '(' || c == ')' || c == '<' || c == '>' || c == '[' || c == ']' || c == '{' || c == '}' ||
         c == '/' || c == '%';
}
bool isRegular(unsigned char c) { return !isWhite(c) && !isDelimiter(c); }
int hexVal(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }
// White space of the header pattern: tab, line feed, form feed, carriage return, space.
bool isHeaderSpace(unsigned char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }
bool isWordByte(unsigned char c) { return isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }

}  // namespace

std::string pdfUnhash(std::string_view s) {
  if (s.find('#') == std::string_view::npos) return std::string(s);
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] == '#' && i + 2 < s.size()) {
      int h = hexVal(s[i + 1]), l = hexVal(s[i + 2]);
      if (h >= 0 && l >= 0) {
        out += char(h * 16 + l);
        i += 2;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

void pdfLex::skip() {
  while (pos < buf.size()) {
    unsigned char c = buf[pos];
    if (isWhite(c)) {
      pos++;
    } else if (c == '%') {
      while (pos < buf.size() && buf[pos] != '\r' && buf[pos] != '\n') pos++;
    } else {
      return;
    }
  }
}

std::string pdfLex::literal() {
  std::string out;
  int nest = 0;
  while (pos < buf.size()) {
    char c = buf[pos++];
    if (c == '(') {
      nest++;
      out += c;
    } else if (c == ')') {
      if (nest == 0) return out;
      nest--;
      out += c;
    } else if (c == '\\') {
      if (pos >= buf.size()) return out;
      char e = buf[pos++];
      switch (e) {
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case '\n': break;
        case '\r':
          if (pos < buf.size() && buf[pos] == '\n') pos++;
          break;
        default:
          if (e >= '0' && e <= '7') {
            int v = e - '0';
            for (int k = 0; k < 2 && pos < buf.size() && buf[pos] >= '0' && buf[pos] <= '7'; k++) {
              v = v * 8 + (buf[pos++] - '0');
            }
            out += char(v & 0xFF);
          } else {
            out += e;
          }
      }
    } else {
      out += c;
    }
  }
  return out;
}

std::string pdfHexBytes(std::string_view in) {
  std::string out;
  int high = -1;
  for (unsigned char c : in) {
    if (c == '>') break;
    int v = hexVal(c);
    if (v < 0) continue;
    if (high < 0) {
      high = v;
    } else {
      out += char(high * 16 + v);
      high = -1;
    }
  }
  if (high >= 0) out += char(high * 16);
  return out;
}

std::string pdfLex::hex() {
  size_t end = buf.find('>', pos);
  if (end == std::string_view::npos) end = buf.size();
  std::string out = pdfHexBytes(buf.substr(pos, end - pos));
  pos = std::min(buf.size(), end + 1);
  return out;
}

std::optional<pdfValue> pdfLex::token() {
  skip();
  if (pos >= buf.size()) return std::nullopt;
  unsigned char c = buf[pos];
  if (c == '<' && pos + 1 < buf.size() && buf[pos + 1] == '<') {
    pos += 2;
    return pdfValue{pdfDelim{"<<"}};
  }
  if (c == '>' && pos + 1 < buf.size() && buf[pos + 1] == '>') {
    pos += 2;
    return pdfValue{pdfDelim{">>"}};
  }
  if (c == '(') {
    pos++;
    return pdfValue{literal()};
  }
  if (c == '<') {
    pos++;
    return pdfValue{hex()};
  }
  if (c == '/') {
    size_t start = ++pos;
    while (pos < buf.size() && isRegular(buf[pos])) pos++;
    return pdfValue{pdfName{pdfUnhash(buf.substr(start, pos - start))}};
  }
  if (c == '[' || c == ']' || c == '{' || c == '}') {
    pos++;
    return pdfValue{pdfDelim{std::string(1, char(c))}};
  }
  if (c == ')' || c == '>') {
    pos++;
    return pdfValue{pdfOp{std::string(1, char(c))}};
  }
  size_t start = pos;
  while (pos < buf.size() && isRegular(buf[pos])) pos++;
  std::string_view word = buf.substr(start, pos - start);
  unsigned char f = word[0];
  // Only runs that can start a number go to the float reader: the common operators stay cheap.
  if (isDigit(f) || f == '-' || f == '+' || f == '.' || f == 'i' || f == 'I' || f == 'n' || f == 'N') {
    if (auto d = base::ParseFloat(word)) return pdfValue{*d};
  }
  return pdfValue{pdfOp{std::string(word)}};
}

bool pdfLex::build(pdfValue tok, int depth, pdfValue& out) {
  if (depth > kPdfMaxDepth) return false;
  if (tok.isDelim("<<")) {
    auto d = std::make_shared<pdfDict>();
    out = pdfValue{d};
    for (;;) {
      auto k = token();
      if (!k) return false;
      if (k->isDelim(">>")) return true;
      const std::string* key = k->name();
      if (!key) continue;
      auto vt = token();
      if (!vt) return false;
      if (vt->isDelim(">>")) return true;
      pdfValue val;
      if (!build(std::move(*vt), depth + 1, val)) return false;
      (*d)[*key] = std::move(val);
    }
  }
  if (tok.isDelim("[")) {
    auto a = std::make_shared<pdfArray>();
    out = pdfValue{a};
    for (;;) {
      auto t = token();
      if (!t) return false;
      if (t->isDelim("]")) return true;
      pdfValue el;
      bool ok = build(std::move(*t), depth + 1, el);
      a->push_back(std::move(el));
      if (!ok) return false;
    }
  }
  if (const double* n = tok.number(); n && *n >= 0 && *n == std::floor(*n)) {
    size_t back = pos;
    auto g = token();
    if (g && g->number()) {
      auto r = token();
      if (r && r->isOp("R")) {
        out = pdfValue{pdfRef{*n > 9e18 ? int64_t(9e18) : int64_t(*n)}};
        return true;
      }
    }
    pos = back;
  }
  out = std::move(tok);
  return true;
}

bool pdfLex::object(int depth, pdfValue& out) {
  auto t = token();
  if (!t) return false;
  return build(std::move(*t), depth, out);
}

const pdfValue* pdfDoc::resolve(const pdfValue* v) const {
  for (int step = 0; v; step++) {
    const pdfRef* r = v->ref();
    if (!r) return v;
    if (step == 8) return nullptr;
    auto it = objs.find(r->n);
    if (it == objs.end()) return nullptr;
    v = &it->second.v;
  }
  return nullptr;
}

std::string pdfAscii85(std::string_view in) {
  size_t end = in.find("~>");
  if (end != std::string_view::npos) in = in.substr(0, end);
  while (!in.empty() && isWhite(in.front())) in.remove_prefix(1);
  while (!in.empty() && isWhite(in.back())) in.remove_suffix(1);
  if (in.substr(0, 2) == "<~") in.remove_prefix(2);
  size_t cap = in.size() * 4 / 5 + 8;
  std::string out;
  uint32_t group[5];
  int n = 0;
  auto flush = [&](int count) {
    uint64_t v = 0;
    for (int i = 0; i < 5; i++) v = v * 85 + (i < count ? group[i] : 84);
    for (int i = 0; i < count - 1; i++) out += char((v >> (24 - 8 * i)) & 0xFF);
  };
  for (unsigned char c : in) {
    if (c <= ' ') continue;
    if (cap - out.size() < 4) return out;
    if (c == 'z' && n == 0) {
      out.append(4, '\0');
      continue;
    }
    if (c < '!' || c > 'u') return "";
    group[n++] = c - '!';
    if (n == 5) {
      flush(5);
      n = 0;
    }
  }
  if (n == 1) return "";
  if (n > 1 && cap - out.size() >= 4) flush(n);
  return out;
}

std::string pdfDoc::inflate(std::string_view in) {
  if (budget <= 0) return "";
  unsigned char b0 = in.size() > 0 ? in[0] : 0, b1 = in.size() > 1 ? in[1] : 0;
  bool zlibHeader = in.size() >= 2 && (b0 & 0x0F) == 8 && (b0 >> 4) <= 7 && (b0 * 256 + b1) % 31 == 0 && !(b1 & 0x20);
  z_stream z{};
  if (inflateInit2(&z, zlibHeader ? 15 : -15) != Z_OK) return "";
  std::string out;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = uInt(std::min<size_t>(in.size(), UINT32_MAX));
  char chunk[65536];
  while (int64_t(out.size()) < budget) {
    size_t room = std::min<int64_t>(sizeof chunk, budget - int64_t(out.size()));
    z.next_out = reinterpret_cast<Bytef*>(chunk);
    z.avail_out = uInt(room);
    int rc = ::inflate(&z, Z_NO_FLUSH);
    out.append(chunk, room - z.avail_out);
    if (rc != Z_OK) break;
    if (z.avail_in == 0 && z.avail_out != 0) break;
  }
  inflateEnd(&z);
  budget -= int64_t(out.size());
  return out;
}

std::string pdfDoc::decode(const pdfObj& o) {
  std::string data = *o.raw;
  const pdfDict* d = o.v.dict();
  const pdfValue* f = d ? resolve(pdfGet(*d, "Filter")) : nullptr;
  std::vector<const pdfValue*> filters;
  if (f && f->name()) {
    filters.push_back(f);
  } else if (f && f->array()) {
    for (const auto& el : *f->array()) filters.push_back(resolve(el));
  }
  for (const pdfValue* fv : filters) {
    const std::string* name = fv ? fv->name() : nullptr;
    if (!name) return "";
    if (*name == "FlateDecode" || *name == "Fl") {
      data = inflate(data);
    } else if (*name == "ASCIIHexDecode" || *name == "AHx") {
      data = pdfHexBytes(data);
    } else if (*name == "ASCII85Decode" || *name == "A85") {
      data = pdfAscii85(data);
    } else {
      return "";
    }
    if (data.empty()) return "";
  }
  return data;
}

const std::string* pdfDoc::stream(const pdfValue* v) {
  const pdfRef* r = v ? v->ref() : nullptr;
  if (!r) return nullptr;
  auto it = objs.find(r->n);
  if (it == objs.end() || !it->second.raw) return nullptr;
  pdfObj& o = it->second;
  if (!o.decked) {
    o.decked = true;
    std::string d = decode(o);
    if (!d.empty() || o.raw->empty()) o.dec = std::move(d);
  }
  return o.dec ? &*o.dec : nullptr;
}

// Reads one object at `at` of `buf` within what is left of the load's work allowance; a read
// that would pass the allowance fails and spends it.
bool pdfDoc::readObject(std::string_view buf, size_t at, pdfValue& out, size_t* end) {
  if (loadWork >= loadAllowance || at > buf.size()) return false;
  uint64_t left = loadAllowance - loadWork;
  size_t limit = at + std::min<uint64_t>(left, buf.size() - at);
  pdfLex lex{buf.substr(0, limit), at};
  bool ok = lex.object(0, out);
  loadWork += lex.pos - at;
  if (limit < buf.size() && lex.pos >= limit) {
    loadWork = loadAllowance;
    return false;
  }
  if (end) *end = lex.pos;
  return ok;
}

void pdfDoc::unpackObjStms() {
  std::vector<int64_t> nums;
  for (const auto& [n, o] : objs) {
    const pdfDict* d = o.v.dict();
    if (!d || !o.raw) continue;
    const pdfValue* t = pdfGet(*d, "Type");
    if (t && t->name() && *t->name() == "ObjStm") nums.push_back(n);
  }
  std::sort(nums.begin(), nums.end());
  for (int64_t n : nums) {
    const pdfDict& d = *objs[n].v.dict();
    auto num = [&](const char* key) {
      const pdfValue* v = resolve(pdfGet(d, key));
      return v && v->number() ? *v->number() : 0.0;
    };
    double count = num("N"), first = num("First");
    pdfValue ref{pdfRef{n}};
    const std::string* data = stream(&ref);
    if (!data || data->empty() || first < 0 || double(data->size()) < first) continue;
    std::string buf = *data;  // the table may rehash as entries are added
    loadAllowance += kPdfLoadWorkFactor * buf.size();
    size_t firstAt = size_t(first);
    pdfLex head{std::string_view(buf).substr(0, firstAt), 0};
    for (double i = 0; i < count; i++) {
      if (objs.size() >= kPdfMaxObjects) break;
      auto a = head.token();
      auto b = head.token();
      if (!a || !b || !a->number() || !b->number()) break;
      double on = *a->number(), off = *b->number();
      if (on < 0 || on > 9e18 || objs.count(int64_t(on))) continue;
      double at = first + off;
      if (off < 0 || at >= double(buf.size())) continue;
      pdfValue v;
      if (!readObject(buf, size_t(at), v, nullptr)) continue;
      objs[int64_t(on)].v = std::move(v);
    }
  }
}

namespace {

// "/Encrypt" followed by white space and a reference or a dictionary.
bool hasEncrypt(std::string_view s) {
  static constexpr std::string_view key = "/Encrypt";
  for (size_t at = s.find(key); at != std::string_view::npos; at = s.find(key, at + 1)) {
    size_t p = at + key.size();
    while (p < s.size() && isHeaderSpace(s[p])) p++;
    if (s.substr(p, 2) == "<<") return true;
    size_t q = p;
    while (q < s.size() && isDigit(s[q])) q++;
    if (q == p) continue;
    size_t r = q;
    while (r < s.size() && isHeaderSpace(s[r])) r++;
    if (r == q) continue;
    size_t t = r;
    while (t < s.size() && isDigit(s[t])) t++;
    if (t == r) continue;
    size_t u = t;
    while (u < s.size() && isHeaderSpace(s[u])) u++;
    if (u > t && u < s.size() && s[u] == 'R') return true;
  }
  return false;
}

struct Header {
  size_t numAt, numEnd, after;
};

// Headers "<digits> <digits> obj" in file order, with a word boundary after "obj".
std::vector<Header> findHeaders(std::string_view s) {
  std::vector<Header> out;
  for (size_t at = s.find("obj"); at != std::string_view::npos && out.size() < size_t(kPdfMaxHeaders);
       at = s.find("obj", at + 3)) {
    size_t after = at + 3;
    if (after < s.size() && isWordByte(s[after])) continue;
    size_t p = at;
    size_t q = p;
    while (q > 0 && isHeaderSpace(s[q - 1])) q--;
    if (q == p) continue;
    size_t r = q;
    while (r > 0 && isDigit(s[r - 1])) r--;
    if (r == q) continue;
    size_t t = r;
    while (t > 0 && isHeaderSpace(s[t - 1])) t--;
    if (t == r) continue;
    size_t u = t;
    while (u > 0 && isDigit(s[u - 1])) u--;
    if (u == t) continue;
    out.push_back({u, t, after});
  }
  return out;
}

std::vector<size_t> findAll(std::string_view s, std::string_view word) {
  std::vector<size_t> out;
  for (size_t at = s.find(word); at != std::string_view::npos; at = s.find(word, at + word.size())) out.push_back(at);
  return out;
}

// The raw bytes of a stream starting after the keyword "stream" at `p`.
std::optional<std::string> streamBytes(std::string_view s, size_t p, const pdfDict& d,
                                       const std::vector<size_t>& ends) {
  if (p < s.size() && s[p] == '\r') p++;
  if (p < s.size() && s[p] == '\n') p++;
  const pdfValue* len = pdfGet(d, "Length");
  if (len && len->number() && *len->number() >= 0 && *len->number() <= double(s.size() - p)) {
    size_t end = p + size_t(*len->number());
    std::string_view win = s.substr(end, 32);
    while (!win.empty() && isWhite(win.front())) win.remove_prefix(1);
    if (win.substr(0, 9) == "endstream") return std::string(s.substr(p, end - p));
  }
  auto it = std::lower_bound(ends.begin(), ends.end(), p);
  if (it == ends.end()) return std::nullopt;
  size_t end = *it;
  while (end > p && (s[end - 1] == '\r' || s[end - 1] == '\n')) end--;
  return std::string(s.substr(p, end - p));
}

}  // namespace

base::Result<pdfDoc> loadPDF(std::string_view bytes) {
  std::string_view head = bytes.substr(0, 1024);
  while (!head.empty() && (head[0] == 0 || head[0] == '\t' || head[0] == '\r' || head[0] == '\n' || head[0] == ' '))
    head.remove_prefix(1);
  if (head.substr(0, 5) != "%PDF-") return base::Error("not a PDF");
  if (hasEncrypt(bytes)) return base::Error("encrypted PDF");
  pdfDoc doc;
  doc.loadAllowance = kPdfLoadWorkFactor * bytes.size();
  std::vector<size_t> ends = findAll(bytes, "endstream");
  for (const Header& h : findHeaders(bytes)) {
    int64_t num = 0;
    bool valid = true;
    for (size_t i = h.numAt; i < h.numEnd; i++) {
      if (num > (int64_t(1) << 30)) {
        valid = false;
        break;
      }
      num = num * 10 + (bytes[i] - '0');
    }
    pdfValue v;
    size_t end = 0;
    if (!doc.readObject(bytes, h.after, v, &end)) continue;
    pdfObj o;
    o.v = std::move(v);
    if (const pdfDict* d = o.v.dict()) {
      pdfLex lex{bytes, end};
      lex.skip();
      if (bytes.substr(lex.pos, 6) == "stream") o.raw = streamBytes(bytes, lex.pos + 6, *d, ends);
    }
    if (valid) doc.objs[num] = std::move(o);
  }
  doc.unpackObjStms();
  return doc;
}

}  // namespace agent
