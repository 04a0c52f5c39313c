#include "agent/docs/office.h"

#include <archive.h>
#include <archive_entry.h>
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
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

}  // namespace

base::Result<void> officeXML(const xmlSource& src, std::string& out) {
  textOut events(out);
  return xmlTokens(src, events);
}

base::Result<std::string> officeText(std::string_view ext, std::string_view bytes) {
  if (ext == ".pdf") return pdfText(bytes);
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
