#include "agent/docs/office.h"

#include <archive.h>
#include <archive_entry.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "agent/docs/pdf.h"

namespace agent {
namespace {

class textOut : public xmlEvents {
 public:
  explicit textOut(std::string& out) : out_(out) {}
  void start(std::string_view local) override {
    if (local == "t") {
      inText_ = true;
    } else if (local == "br" || local == "cr") {
      out_ += '\n';
    } else if (local == "tab") {
      // Tab stops in paragraph properties give one as well; harmless in a search.
      out_ += '\t';
    }
  }
  void end(std::string_view local) override {
    if (local == "p") {
      out_ += '\n';
    } else if (local == "t") {
      inText_ = false;
    }
  }
  void text(std::string_view data) override {
    if (inText_) out_ += data;
  }

 private:
  std::string& out_;
  bool inText_ = false;
};

struct archiveFree {
  void operator()(archive* a) const { archive_read_free(a); }
};
using archivePtr = std::unique_ptr<archive, archiveFree>;

base::Error zipError(archive* a, std::string_view what) {
  const char* s = archive_error_string(a);
  return base::Error(fmt::format("zip: {}{}{}", what, s ? ": " : "", s ? s : ""));
}

// The package as a zip read from memory through the central directory; no other format
// is taken. Entries come in the order of their local headers, which is the directory's
// order in every archive a writer makes, so that is the order called the directory's here.
class package {
 public:
  explicit package(std::string_view bytes) : bytes_(bytes) {}

  base::Result<void> open() {
    a_.reset(archive_read_new());
    if (!a_) return base::Error("zip: out of memory");
    archive_read_support_format_zip_seekable(a_.get());
    if (archive_read_open_memory(a_.get(), bytes_.data(), bytes_.size()) != ARCHIVE_OK) {
      return zipError(a_.get(), "not a zip archive");
    }
    at_ = -1;
    return {};
  }

  // The next entry's name; nothing at the end.
  base::Result<std::optional<std::string>> next() {
    archive_entry* e = nullptr;
    int r = archive_read_next_header(a_.get(), &e);
    if (r == ARCHIVE_EOF) return std::optional<std::string>();
    if (r < ARCHIVE_WARN) return zipError(a_.get(), "reading the directory");
    ++at_;
    const char* name = archive_entry_pathname(e);
    return std::optional<std::string>(name ? name : "");
  }

  // Positions the reader at entry `index`, opening the archive again when it lies behind.
  base::Result<void> seek(int64_t index) {
    if (index <= at_) {
      if (auto ok = open(); !ok) return ok;
    }
    while (at_ < index) {
      auto n = next();
      if (!n) return n.error();
      if (!*n) return base::Error("zip: an entry went missing");
    }
    return {};
  }

  base::Result<size_t> read(char* buf, size_t n) {
    la_ssize_t r = archive_read_data(a_.get(), buf, n);
    if (r < 0) return zipError(a_.get(), "reading an entry");
    return size_t(r);
  }

 private:
  std::string_view bytes_;
  archivePtr a_;
  int64_t at_ = -1;
};

struct part {
  int64_t index;  // in the directory's order
  int64_t slide;  // 0: the body of a document
};

// The slide number of "ppt/slides/slideN.xml"; nothing for every other name.
std::optional<int64_t> slideNumber(std::string_view name) {
  size_t slash = name.rfind('/');
  if (slash == std::string_view::npos || name.substr(0, slash) != "ppt/slides") return std::nullopt;
  std::string_view base = name.substr(slash + 1);
  if (!base.starts_with("slide") || !base.ends_with(".xml")) return std::nullopt;
  if (base.size() <= 9) return std::nullopt;
  // Read as a signed decimal, as the writers' own readers take it.
  std::string_view num = base.substr(5, base.size() - 9);
  if (num[0] == '+') num.remove_prefix(1);
  if (num.empty() || num[0] == '+') return std::nullopt;
  int64_t v = 0;
  auto [p, ec] = std::from_chars(num.data(), num.data() + num.size(), v);
  if (ec != std::errc() || p != num.data() + num.size()) return std::nullopt;
  return v;
}

// The entry's bytes until `left`, which counts down with every byte read, reaches 0.
xmlSource budgeted(package& pkg, int64_t& left) {
  return [&pkg, &left](char* buf, size_t n) -> base::Result<size_t> {
    if (left <= 0) return size_t(0);
    auto r = pkg.read(buf, std::min<size_t>(n, size_t(left)));
    if (r) left -= int64_t(*r);
    return r;
  };
}

// The parts' text read by budget, one part after the other in slide order; `pkg` is
// opened again whenever the next part lies behind the last one read.
base::Result<std::string> partsInOrder(package& pkg, const std::vector<part>& parts) {
  std::string out;
  int64_t budget = kOfficeXMLBudget;
  for (const part& p : parts) {
    if (budget <= 0) break;
    if (auto ok = pkg.seek(p.index); !ok) return ok.error();
    if (p.slide > 0) out += fmt::format("[slide {}]\n", p.slide);
    int64_t left = budget;
    auto ok = officeXML(budgeted(pkg, left), out);
    budget = left;
    // A part cut by the budget ends where it was cut, whatever its XML says there.
    if (budget <= 0) break;
    if (!ok) return ok.error();
  }
  return out;
}

// The package read without libarchive, when it is laid out as the writers of office files
// lay it out: the directory at the very end with no comment, every entry stored or
// deflated, unencrypted, with a plain ASCII name and the same fields in its local header
// as in the directory, the entries one after the other from the first byte to the
// directory. libarchive turned the date of every entry into a time with mktime, twice (the
// directory, then the local header), and glibc's mktime looks at the zone file again on
// each call under one lock for the whole process: the reading threads of a search queued
// there. Whatever this reader does not take, or any check of an entry's data it does not
// pass, goes to libarchive as before, which then decides; so a damaged file is refused as
// libarchive refuses it, with libarchive's error.
namespace plain {

uint16_t le16(const char* p) { return uint16_t(uint8_t(p[0]) | uint8_t(p[1]) << 8); }
uint32_t le32(const char* p) { return uint32_t(le16(p)) | uint32_t(le16(p + 2)) << 16; }

struct entry {
  std::string_view name;
  uint16_t method;
  uint32_t crc;
  size_t offset, data, compressed, size;
  bool regular;
};

// The extra fields are a whole list of (id, size) blocks, none that libarchive reads for
// sizes, names or encryption: zip64 sizes, the Info-ZIP Unicode path, WinZip AES.
bool extrasOk(const char* p, size_t n) {
  while (n > 0) {
    if (n < 4) return false;
    const uint16_t id = le16(p), size = le16(p + 2);
    if (size > n - 4 || id == 0x0001 || id == 0x7075 || id == 0x9901) return false;
    p += 4 + size;
    n -= 4 + size;
  }
  return true;
}

bool nameOk(std::string_view name) {
  if (name.empty() || name.starts_with("__MACOSX/")) return false;  // libarchive joins those to others
  return std::all_of(name.begin(), name.end(), [](char c) { return c >= 0x20 && c < 0x7F && c != '\\'; });
}

// The entries in the order of their local headers; nothing for any other layout.
std::optional<std::vector<entry>> index(std::string_view zip) {
  constexpr size_t kEnd = 22, kCentral = 46, kLocal = 30;
  const char* b = zip.data();
  const size_t n = zip.size();
  if (n < kEnd) return std::nullopt;
  const size_t end = n - kEnd;
  if (le32(b + end) != 0x06054b50 || le16(b + end + 4) != 0 || le16(b + end + 6) != 0 || le16(b + end + 20) != 0) {
    return std::nullopt;
  }
  const size_t count = le16(b + end + 10), cdSize = le32(b + end + 12), cdAt = le32(b + end + 16);
  if (count == 0 || count == 0xFFFF || le16(b + end + 8) != count || cdSize == 0xFFFFFFFF || cdAt == 0xFFFFFFFF ||
      cdAt > end || end - cdAt != cdSize) {
    return std::nullopt;
  }
  if (end >= 20 && le32(b + end - 20) == 0x07064b50) return std::nullopt;  // a zip64 locator
  std::vector<entry> out;
  out.reserve(count);
  size_t at = cdAt;
  for (size_t i = 0; i < count; ++i) {
    if (end - at < kCentral || le32(b + at) != 0x02014b50) return std::nullopt;
    const char* c = b + at;
    const unsigned system = le16(c + 4) >> 8;
    const uint16_t flags = le16(c + 8), method = le16(c + 10);
    const uint32_t crc = le32(c + 16), compressed = le32(c + 20), size = le32(c + 24);
    const size_t nameLen = le16(c + 28), extraLen = le16(c + 30), commentLen = le16(c + 32);
    const uint32_t attributes = le32(c + 38), offset = le32(c + 42);
    if (end - at - kCentral < nameLen + extraLen + commentLen || le16(c + 34) != 0) return std::nullopt;
    // Deflate options, sizes after the data, UTF-8 names: nothing else.
    if ((flags & ~uint16_t(0x0002 | 0x0004 | 0x0008 | 0x0800)) != 0) return std::nullopt;
    if (!(method == 8 || (method == 0 && compressed == size))) return std::nullopt;
    if (compressed == 0xFFFFFFFF || size == 0xFFFFFFFF || offset == 0xFFFFFFFF) return std::nullopt;
    const std::string_view name(c + kCentral, nameLen);
    if (!nameOk(name) || !extrasOk(c + kCentral + nameLen, extraLen)) return std::nullopt;
    // As libarchive takes the type: from the mode of a Unix writer, the folder bit of DOS.
    bool regular = true;
    if (system == 3) {
      const uint32_t type = (attributes >> 16) & S_IFMT;
      if (type != 0 && type != S_IFREG && type != S_IFDIR) return std::nullopt;  // links are read as they pass
      regular = type != S_IFDIR;
    } else if (system == 0) {
      regular = (attributes & 0x10) == 0;
    }
    regular = regular && !name.ends_with('/');

    if (offset > cdAt || cdAt - offset < kLocal || le32(b + offset) != 0x04034b50) return std::nullopt;
    const char* l = b + offset;
    const size_t lNameLen = le16(l + 26), lExtraLen = le16(l + 28);
    if (le16(l + 6) != flags || le16(l + 8) != method || cdAt - offset - kLocal < lNameLen + lExtraLen) {
      return std::nullopt;
    }
    if (std::string_view(l + kLocal, lNameLen) != name || !extrasOk(l + kLocal + lNameLen, lExtraLen)) {
      return std::nullopt;
    }
    // Each of the CRC and sizes as in the directory, or 0 when they follow the data.
    const bool later = (flags & 0x0008) != 0;
    auto agrees = [&](uint32_t local, uint32_t central) { return local == central || (later && local == 0); };
    if (!agrees(le32(l + 14), crc) || !agrees(le32(l + 18), compressed) || !agrees(le32(l + 22), size)) {
      return std::nullopt;
    }
    const size_t data = offset + kLocal + lNameLen + lExtraLen;
    if (cdAt - data < compressed) return std::nullopt;
    out.push_back({name, method, crc, offset, data, compressed, size, regular});
    at += kCentral + nameLen + extraLen + commentLen;
  }
  if (at != end) return std::nullopt;
  std::stable_sort(out.begin(), out.end(), [](const entry& x, const entry& y) { return x.offset < y.offset; });
  // One after the other, each with the sizes after its data where it says so.
  size_t next = 0;
  for (size_t i = 0; i < out.size(); ++i) {
    const entry& e = out[i];
    if (e.offset != next) return std::nullopt;
    size_t after = e.data + e.compressed;
    if ((le16(b + e.offset + 6) & 0x0008) != 0) {
      auto sizes = [&](size_t p) {
        return cdAt - p >= 12 && le32(b + p) == e.crc && le32(b + p + 4) == e.compressed && le32(b + p + 8) == e.size;
      };
      if (cdAt - after >= 16 && le32(b + after) == 0x08074b50 && sizes(after + 4)) {
        after += 16;
      } else if (sizes(after)) {
        after += 12;
      } else {
        return std::nullopt;
      }
    }
    next = after;
  }
  if (next != cdAt) return std::nullopt;
  return out;
}

// The entry's bytes, whole and checked against its size and CRC; nothing on any fault.
bool inflated(std::string_view zip, const entry& e, std::string& out) {
  const char* in = zip.data() + e.data;
  if (e.method == 0) {
    out.assign(in, e.size);
  } else {
    // One stream a thread, reset for each entry: a fresh one for each cost its allocations.
    struct stream {
      z_stream z{};
      bool ok = inflateInit2(&z, -MAX_WBITS) == Z_OK;
      ~stream() {
        if (ok) inflateEnd(&z);
      }
    };
    thread_local stream s;
    if (!s.ok || inflateReset(&s.z) != Z_OK) return false;
    out.resize(e.size);
    s.z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in));
    s.z.avail_in = uInt(e.compressed);
    s.z.next_out = reinterpret_cast<Bytef*>(out.data());
    s.z.avail_out = uInt(e.size);
    if (inflate(&s.z, Z_FINISH) != Z_STREAM_END || s.z.avail_in != 0 || s.z.avail_out != 0) return false;
  }
  return uint32_t(crc32_z(0, reinterpret_cast<const Bytef*>(out.data()), out.size())) == e.crc;
}

}  // namespace plain

}  // namespace

base::Result<void> officeXML(const xmlSource& src, std::string& out) {
  textOut events(out);
  return xmlTokens(src, events);
}

std::optional<base::Result<std::string>> plainPackageText(std::string_view ext, std::string_view bytes) {
  auto entries = plain::index(bytes);
  if (!entries) return std::nullopt;
  const bool slides = ext == ".pptx";
  std::vector<part> parts;
  for (size_t i = 0; i < entries->size(); ++i) {
    const std::string_view name = (*entries)[i].name;
    std::optional<int64_t> slide;
    if (slides) {
      slide = slideNumber(name);
    } else if (name == "word/document.xml") {
      slide = 0;
    }
    if (!slide || parts.size() >= kOfficeMaxParts) continue;
    if (!(*entries)[i].regular) return std::nullopt;
    parts.push_back({int64_t(i), *slide});
  }
  if (parts.empty()) return base::Result<std::string>(ErrNoTextPart);
  // Every part is read whole, so none is cut by the budget and each is checked to its end.
  size_t total = 0;
  for (const part& p : parts) total += (*entries)[size_t(p.index)].size;
  if (total >= size_t(kOfficeXMLBudget)) return std::nullopt;
  std::stable_sort(parts.begin(), parts.end(), [](const part& a, const part& b) { return a.slide < b.slide; });
  // The first error in slide order is the file's, as libarchive's reading gives it: the
  // parts before it are whole and sound, and those after it do not change it.
  // A thread's buffer for the parts' XML, kept from one package to the next unless large.
  thread_local std::string xml;
  struct release {
    ~release() {
      if (xml.capacity() > (size_t(4) << 20)) std::string().swap(xml);
    }
  } released;
  std::string out;
  for (const part& p : parts) {
    if (!plain::inflated(bytes, (*entries)[size_t(p.index)], xml)) return std::nullopt;
    if (p.slide > 0) out += fmt::format("[slide {}]\n", p.slide);
    size_t at = 0;
    auto ok = officeXML(
        [&](char* buf, size_t n) -> base::Result<size_t> {
          n = std::min(n, xml.size() - at);
          std::memcpy(buf, xml.data() + at, n);
          at += n;
          return n;
        },
        out);
    if (!ok) return base::Result<std::string>(ok.error());
  }
  return base::Result<std::string>(std::move(out));
}

base::Result<std::string> officeText(std::string_view ext, std::string_view bytes) {
  if (ext == ".pdf") return pdfText(bytes);
  if (auto text = plainPackageText(ext, bytes)) return std::move(*text);
  return libarchivePackageText(ext, bytes);
}

base::Result<std::string> libarchivePackageText(std::string_view ext, std::string_view bytes) {
  const bool slides = ext == ".pptx";
  package pkg(bytes);
  if (auto ok = pkg.open(); !ok) return ok.error();

  // One walk through the directory finds the parts and reads each as it passes: while all
  // of them together stay inside the budget, no part is cut whatever the order, and the
  // texts need only be put in slide order. Only a package with more XML than the budget is
  // read again part by part in slide order, so the budget cuts the right ones.
  std::vector<part> parts;
  std::vector<std::string> texts;
  std::vector<std::optional<base::Error>> errors;
  int64_t left = kOfficeXMLBudget;
  for (int64_t i = 0;; ++i) {
    auto name = pkg.next();
    if (!name) return name.error();
    if (!*name) break;
    std::optional<int64_t> slide;
    if (slides) {
      slide = slideNumber(**name);
    } else if (**name == "word/document.xml") {
      slide = 0;
    }
    if (!slide || parts.size() >= kOfficeMaxParts) continue;
    parts.push_back({i, *slide});
    if (left <= 0) continue;
    texts.emplace_back();
    auto ok = officeXML(budgeted(pkg, left), texts.back());
    errors.push_back(ok ? std::nullopt : std::optional<base::Error>(ok.error()));
  }
  if (parts.empty()) return ErrNoTextPart;

  std::vector<size_t> order(parts.size());
  for (size_t k = 0; k < order.size(); ++k) order[k] = k;
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return parts[a].slide < parts[b].slide; });
  if (left <= 0) {
    std::vector<part> sorted;
    for (size_t k : order) sorted.push_back(parts[k]);
    return partsInOrder(pkg, sorted);
  }
  std::string out;
  for (size_t k : order) {
    if (errors[k]) return *errors[k];
    if (parts[k].slide > 0) out += fmt::format("[slide {}]\n", parts[k].slide);
    out += texts[k];
  }
  return out;
}

}  // namespace agent
