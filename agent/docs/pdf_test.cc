// The PDF reader against small files written here: objects, streams, fonts and page text.
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "agent/docs/pdf.h"

namespace agent {
namespace {

// Builds small PDFs as strings and checks what the reader makes of them at three levels: the
// loaded objects, the decoded streams and the final page text. Pdf appends objects to one string,
// throughFile sends it through a temporary file, and textOf turns a failure into "error: ..." text
// so that one comparison covers both outcomes. As Pdf writes no cross-reference table, these files
// can be read only by finding the object headers. The tests of work limits compare the counters
// that pdfDoc and pdfFont expose. The last test reads files made by installed tools and is skipped
// without them.
std::string deflate(std::string_view in) {
  uLongf n = compressBound(uLong(in.size()));
  std::string out(n, '\0');
  compress2(reinterpret_cast<Bytef*>(out.data()), &n, reinterpret_cast<const Bytef*>(in.data()), uLong(in.size()), 9);
  // compress2 has replaced the worst-case bound in `n` with the real size. Without this cut the
  // padding zeros would end up in the stream and in its Length.
  out.resize(n);
  return out;
}

// A small PDF writer: numbered objects in file order, no cross-reference table.
struct Pdf {
  std::string s = "%PDF-1.4\n";
  // Appends without checking the number, so a test can write the same object twice. The number is
  // 64-bit because one test goes past the 32-bit range.
  Pdf& obj(int64_t n, std::string_view body) {
    s += std::to_string(n) + " 0 obj\n" + std::string(body) + "\nendobj\n";
    return *this;
  }
  // A stream with its Length given; `dict` holds the other entries.
  Pdf& stream(int n, std::string_view dict, std::string_view data) {
    // Length counts the data alone, not the line feed before endstream: "exact" gets /Length 5.
    s += std::to_string(n) + " 0 obj\n<<" + std::string(dict) + " /Length " + std::to_string(data.size()) +
         ">>\nstream\n" + std::string(data) + "\nendstream\nendobj\n";
    return *this;
  }
  // A catalog at 1, page tree at 2 and one page per content (objects 10+2i and 11+2i),
  // with the font resources given.
  Pdf& pages(const std::vector<std::string>& contents, std::string_view resources = "<< /Font << /F1 90 0 R >> >>") {
    obj(1, "<< /Type /Catalog /Pages 2 0 R >>");
    std::string kids;
    for (size_t i = 0; i < contents.size(); i++) kids += std::to_string(10 + 2 * i) + " 0 R ";
    // The resources sit on the tree node and not on the pages, so page text that needs a font or
    // form also depends on inheritance.
    obj(2, "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(contents.size()) +
               " /Resources " + std::string(resources) + " >>");
    for (size_t i = 0; i < contents.size(); i++) {
      obj(int(10 + 2 * i), "<< /Type /Page /Parent 2 0 R /Contents " + std::to_string(11 + 2 * i) + " 0 R >>");
      stream(int(11 + 2 * i), "", contents[i]);
    }
    return *this;
  }
  Pdf& font(std::string_view body = "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>") {
    return obj(90, body);
  }
};

// The file goes through a real file, as the search reads it.
std::string throughFile(const std::string& bytes) {
  // The process id and this counter keep names apart between parallel test processes and between
  // calls in one process.
  static int seq = 0;
  auto path = std::filesystem::path(testing::TempDir()) / ("pdf_test_" + std::to_string(::getpid()) + "_" +
                                                           std::to_string(seq++) + ".pdf");
  { std::ofstream(path, std::ios::binary) << bytes; }
  // PDF_SEED_DIR collects the fixtures as seeds for the fuzz target.
  if (const char* seeds = std::getenv("PDF_SEED_DIR")) {
    // The copy has to come before the file is removed below. A process id can come round again, so
    // an older seed of the same name is replaced instead of making copy_file throw.
    std::filesystem::copy_file(path, std::filesystem::path(seeds) / path.filename(),
                               std::filesystem::copy_options::overwrite_existing);
  }
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  std::filesystem::remove(path);
  return ss.str();
}

std::string textOf(const std::string& bytes) {
  auto r = pdfText(throughFile(bytes));
  return r ? *r : "error: " + r.error().message();
}

// Null means that no object was loaded under that number, which is how the tests see a refused
// header. The pointer leads into `d` and must not outlive it.
const pdfValue* obj(pdfDoc& d, int64_t n) {
  auto it = d.objs.find(n);
  return it == d.objs.end() ? nullptr : &it->second.v;
}

TEST(PdfObjects, LoadingAndLexing) {
  // Header and encryption.
  EXPECT_EQ(textOf("\xEF\xBB\xBF%PDF-1.4\n"), "error: not a PDF");
  EXPECT_EQ(textOf("<html>%PDF-1.4\n"), "error: not a PDF");
  // White space before the header is accepted, so this file gets past the header check and fails
  // later, for want of pages. A byte order mark or other text in front is refused at once.
  EXPECT_EQ(textOf("\n\r\n  %PDF-1.4\n"), "error: no pages found");
  EXPECT_EQ(textOf(Pdf().obj(3, "<< /Encrypt 4 0 R >>").s), "error: encrypted PDF");
  EXPECT_EQ(textOf(Pdf().obj(3, "<< /Encrypt\n<< /V 5 >> >>").s), "error: encrypted PDF");
  // Encrypt counts when it is a reference or a dictionary, as in the two cases above; a name as
  // its value does not make the file encrypted.
  EXPECT_EQ(textOf(Pdf().obj(3, "<< /Encrypt /None >>").s), "error: no pages found");

  Pdf p;
  // Of two objects with one number, the later in the file wins.
  p.obj(5, "(first)").obj(5, "(second)");
  // Number 7 is also offered by the object stream further down. The one written directly in the
  // file is kept, although the stream comes later.
  p.obj(7, "(file)");
  // Only `12 0 R` becomes a reference. `12 0 x` stays three elements, and so does `-3 0 R` because
  // of its negative number, so the count is 1 + 3 + 3 + 2 = 9.
  p.obj(12, "[12 0 R 12 0 x -3 0 R 4 5]");
  // In O, \101 is octal for "A", a backslash before a line end drops both, and \( is a plain
  // parenthesis, giving "A(x". The odd digit in <414> is padded with a zero to 41 40. In a name
  // #20 becomes a space, while the incomplete #2 stays as written.
  p.obj(13, "<< /N /A#20B /M /A#2 /K (a (b) c) /O (\\101\\\n\\(x) /H <414> >>");
  p.obj(1073741825, "(past 2^30 before a digit)");
  // This is the number above with a 1 appended. It must be refused as a whole, not cut to a number
  // that fits.
  p.obj(10737418251, "(invalid)");
  p.s += "14 0 objx (not a header)\n";
  // The head holds pairs of object number and offset into the body: 7 at 0 and 20 at 14, since
  // "(from stream) " is 14 bytes long. First is the size of the head, so changing either string
  // means checking the offsets again.
  std::string head = "7 0 20 14\n", body = "(from stream) (twenty)";
  std::string stm = "8 0 obj\n<< /Type /ObjStm /N 2 /First " + std::to_string(head.size()) + " >>\nstream\n";
  stm += head + body + "\nendstream\nendobj\n";
  p.s += stm;
  auto d = loadPDF(throughFile(p.s));
  ASSERT_TRUE(d);
  EXPECT_EQ(*obj(*d, 5)->string(), "second");
  EXPECT_EQ(*obj(*d, 7)->string(), "file");
  ASSERT_TRUE(obj(*d, 20));
  EXPECT_EQ(*obj(*d, 20)->string(), "twenty");
  const pdfArray& a = *obj(*d, 12)->array();
  ASSERT_EQ(a.size(), 9u);
  EXPECT_EQ(a[0].ref()->n, 12);
  EXPECT_EQ(*a[1].number(), 12);
  EXPECT_EQ(*a[2].number(), 0);
  EXPECT_EQ(*a[3].op(), "x");
  EXPECT_EQ(*a[4].number(), -3);
  EXPECT_EQ(*a[6].op(), "R");
  const pdfDict& dict = *obj(*d, 13)->dict();
  EXPECT_EQ(*dict.at("N").name(), "A B");
  EXPECT_EQ(*dict.at("M").name(), "A#2");
  EXPECT_EQ(*dict.at("K").string(), "a (b) c");
  EXPECT_EQ(*dict.at("O").string(), "A(x");
  EXPECT_EQ(*dict.at("H").string(), "\x41\x40");
  EXPECT_TRUE(obj(*d, 1073741825));
  EXPECT_FALSE(obj(*d, 10737418251));
  EXPECT_FALSE(obj(*d, 14));
}

TEST(PdfObjects, StreamsAndFilters) {
  std::string text = "BT (hello) Tj ET";
  std::string z = deflate(text);
  // ASCII85 of the Flate data, written here so the chain is decoded in its order.
  std::string a85;
  for (size_t i = 0; i < z.size(); i += 4) {
    uint32_t v = 0;
    size_t n = std::min<size_t>(4, z.size() - i);
    // Packs four bytes with the first one highest; places past the end of the data count as zero.
    for (size_t k = 0; k < 4; k++) v = v << 8 | (k < n ? uint8_t(z[i + k]) : 0);
    char g[5];
    for (int k = 4; k >= 0; k--) g[k] = char('!' + v % 85), v /= 85;
    // A group of n bytes is written as n + 1 characters, so a last group of two bytes gives three.
    // The digits were filled from the end, which leaves the most significant ones in front.
    a85.append(g, n + 1);
  }
  a85 += "~>";
  Pdf p;
  // Object 99 does not exist, so the length is unknown and the data must end at endstream, without
  // the \r\n before it.
  p.s += "3 0 obj\n<< /Length 99 0 R >>\nstream\nby reference\r\nendstream\nendobj\n";
  // The data is 69 bytes long against a Length of 2. The forty blanks at its end must survive:
  // only the line end before endstream is not data.
  p.s += "4 0 obj\n<< /Length 2 >>\nstream\nwrong by more than the window" + std::string(40, ' ') +
         "\nendstream\nendobj\n";
  // Filters apply from left to right under their short names: ASCII85 first, then Flate.
  p.stream(5, "/Filter [/A85 /Fl]", a85);
  // A filter that cannot be decoded gives no stream at all, not the raw bytes.
  p.stream(6, "/Filter /LZWDecode", "xyz");
  // Blanks between hex digits are skipped and ">" ends the data, so 68 69 gives "hi".
  p.stream(7, "/Filter /AHx", "68 69>ignored");
  p.stream(8, "/Filter /FlateDecode", z.substr(2));  // raw deflate without the zlib header
  p.stream(9, "", "exact");
  auto d = loadPDF(throughFile(p.s));
  ASSERT_TRUE(d);
  auto s = [&](int64_t n) {
    pdfValue r{pdfRef{n}};
    const std::string* b = d->stream(&r);
    return b ? std::optional<std::string>(*b) : std::nullopt;
  };
  EXPECT_EQ(s(3), "by reference");
  EXPECT_EQ(s(4), "wrong by more than the window" + std::string(40, ' '));
  EXPECT_EQ(s(5), text);
  EXPECT_EQ(s(6), std::nullopt);
  EXPECT_EQ(s(7), "hi");
  EXPECT_EQ(s(8), text);
  EXPECT_EQ(s(9), "exact");
  pdfValue direct{std::string("x")};
  EXPECT_EQ(d->stream(&direct), nullptr);
}

TEST(PdfObjects, DecodeBudgetCutsTheLastStreamAndEmptiesLater) {
  std::string big(10 * 1024 * 1024, 'a');
  std::string z = deflate(big);
  Pdf p;
  // All three inflate to 10 MiB and draw on one budget: the first fits, the second gets what is
  // left, and the third gets nothing.
  p.stream(3, "/Filter /FlateDecode", z).stream(4, "/Filter /FlateDecode", z).stream(5, "/Filter /FlateDecode", z);
  p.stream(6, "", "raw stays");
  auto d = loadPDF(p.s);
  ASSERT_TRUE(d);
  auto len = [&](int64_t n) {
    pdfValue r{pdfRef{n}};
    const std::string* b = d->stream(&r);
    return b ? int64_t(b->size()) : -1;
  };
  EXPECT_EQ(len(3), 10 * 1024 * 1024);
  EXPECT_EQ(len(4), kPdfBudget - 10 * 1024 * 1024);
  EXPECT_EQ(len(5), -1);
  // A stream without filters costs no budget, so its 9 bytes can still be read when the budget is
  // at 0.
  EXPECT_EQ(len(6), 9);
  EXPECT_EQ(d->budget, 0);
}

TEST(PdfObjects, OverlappingObjectsStayInsideTheLoadWork) {
  // Every header opens a string that runs to the end of the file.
  std::string s = "%PDF-1.4\n";
  // The file is about 2.9 MB. Reading every string to the end would visit hundreds of billions of
  // bytes, so only the shared allowance lets this test finish.
  for (int i = 0; i < 200000; i++) s += std::to_string(i) + " 0 obj (\n";
  auto d = loadPDF(s);
  ASSERT_TRUE(d);
  // Reaching the allowance is not an error: loading stops exactly there, and the objects found so
  // far are kept.
  EXPECT_EQ(d->loadWork, d->loadAllowance);
  EXPECT_EQ(d->loadAllowance, kPdfLoadWorkFactor * s.size());
  EXPECT_GT(d->objs.size(), 0u);
}

// Gives the body for font object 90. Its map is object 91, which the test has to add as a stream.
std::string toUnicodeFont(std::string_view cmap, std::string_view extra = "") {
  return std::string("<< /Type /Font /Subtype /Type1 ") + std::string(extra) + " /ToUnicode 91 0 R >>";
}

TEST(PdfText, PagesAndSeparators) {
  struct Case {
    std::vector<std::string> pages;
    std::string want;
  };
  // An empty page is left out but still counts, so "three" is on page 3. In TJ, -200 gives a space
  // and -100 does not. A Td or Tm starts a line only when its last operand says so: `5 0 Td` and a
  // second Tm at 700 stay on the line. An ID without EI ends the page. The last case stacks 18
  // operands, more than are kept, and Tj still finds its string on top.
  const std::vector<Case> cases = {
      {{"BT (one) Tj ET", "", "BT (three) Tj ET"}, "[page 1]\none\n\n[page 3]\nthree\n\n"},
      {{"BT (ab) Tj (cd) Tj ET"}, "[page 1]\nabcd\n\n"},
      {{"BT [(ab) -200 (cd) -100 (ef)] TJ ET"}, "[page 1]\nab cdef\n\n"},
      {{"BT (ab) Tj ET BT (cd) Tj ET"}, "[page 1]\nab cd\n\n"},
      {{"BT (ab) Tj 0 -12 Td (cd) Tj 5 0 Td (ef) Tj T* (gh) ' ET"}, "[page 1]\nab\ncdef\ngh\n\n"},
      {{"BT 1 0 0 1 0 700 Tm (a) Tj 1 0 0 1 9 700 Tm (b) Tj 1 0 0 1 0 600 Tm (c) Tj ET"}, "[page 1]\nab\nc\n\n"},
      {{"BT (a) Tj ET 0 -1 Td (b) Tj"}, "[page 1]\na\nb\n\n"},
      {{"BI /W 1 /H 1 ID (junk) Tj EI BT (after) Tj ET"}, "[page 1]\nafter\n\n"},
      {{"BT (a) Tj ID (never) Tj"}, "[page 1]\na\n\n"},
      {{"BT (\\200 \\201x\\222) Tj ET"}, "[page 1]\n\u20AC x\u2019\n\n"},
      {{"BT /F1 12 Tf 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 (x) Tj ET"}, "[page 1]\nx\n\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(textOf(Pdf().font().pages(c.pages).s), c.want) << c.pages[0];
  }
  EXPECT_EQ(textOf(Pdf().obj(1, "<< /Type /Catalog >>").s), "error: no pages found");
}

TEST(PdfText, PageTreeAndForms) {
  // A tree whose kids point back to the root is walked once; resources are inherited.
  Pdf loop;
  loop.obj(1, "<< /Type /Catalog /Pages 2 0 R >>");
  // The walk takes 3, then 4, and meets 2 and 3 again as numbers already seen, so the result is
  // one page.
  loop.obj(2, "<< /Type /Pages /Kids [3 0 R 2 0 R 3 0 R] /Resources << /Font << /F1 90 0 R >> >> >>");
  loop.obj(3, "<< /Kids [4 0 R 2 0 R] >>");
  loop.obj(4, "<< /Type /Page /Contents [5 0 R 6 0 R] >>");
  loop.stream(5, "", "BT /F1 1 Tf (A) Tj");
  loop.stream(6, "", "(b) Tj ET");
  // Code 65 is "A" and shows as U+4E2D; "b" has no entry and stays as it is.
  loop.font("<< /Subtype /Type1 /Encoding << /Differences [65 /uni4E2D] >> >>");
  EXPECT_EQ(textOf(loop.s), "[page 1]\n\u4E2Db\n\n") << "the inherited font shows code 65";

  // A catalog without pages falls back to the Page dictionaries, lowest number first.
  Pdf scan;
  scan.obj(1, "<< /Type /Catalog /Pages 99 0 R >>");
  // Page 6 is written before page 4, so the expected order shows that the object number decides
  // and not the place in the file.
  scan.obj(6, "<< /Type /Page /Contents 8 0 R >>");
  scan.obj(4, "<< /Type /Page /Contents 7 0 R >>");
  scan.stream(7, "", "BT (four) Tj ET").stream(8, "", "BT (six) Tj ET");
  EXPECT_EQ(textOf(scan.s), "[page 1]\nfour\n\n[page 2]\nsix\n\n");

  // Many catalogs over one large tree without pages: the walks share one count of nodes and
  // the scan still finds the page.
  Pdf many;
  std::string kids;
  for (int i = 0; i < 20000; i++) kids += "3 0 R ";
  many.obj(2, "<< /Kids [" + kids + "] >>");
  many.obj(3, "<< /Type /Font >>");
  // Each catalog costs 20,001 nodes, as repeated references count too; 2000 of them would make
  // some 40 million without the shared limit.
  for (int i = 0; i < 2000; i++) many.obj(100 + i, "<< /Type /Catalog /Pages 2 0 R >>");
  many.obj(4, "<< /Type /Page /Contents 5 0 R >>").stream(5, "", "BT (found) Tj ET");
  auto md = loadPDF(many.s);
  ASSERT_TRUE(md);
  EXPECT_EQ(*pdfDocText(*md), "[page 1]\nfound\n\n");
  EXPECT_EQ(md->walkWork, kPdfMaxWalkWork);

  // Forms: three levels below the page are read, a fourth is not.
  Pdf forms;
  forms.pages({"BT (page) Tj ET /X1 Do"}, "<< /XObject << /X1 21 0 R >> >>");
  forms.stream(21, "/Type /XObject /Subtype /Form /Resources << /XObject << /X2 22 0 R >> >>", "BT (one) Tj ET /X2 Do");
  forms.stream(22, "/Subtype /Form /Resources << /XObject << /X3 23 0 R >> >>", "BT (two) Tj ET /X3 Do");
  // This form runs at depth 3, where Do draws nothing further.
  forms.stream(23, "/Subtype /Form /Resources << /XObject << /X4 24 0 R /Im 25 0 R >> >>",
               "BT (three) Tj ET /Im Do /X4 Do");
  forms.stream(24, "/Subtype /Form", "BT (four) Tj ET");
  forms.stream(25, "/Subtype /Image", "BT (image) Tj ET");
  EXPECT_EQ(textOf(forms.s), "[page 1]\npage\none\ntwo\nthree\n\n");
}

TEST(PdfText, FormsDrawnManyTimesStopAtTheRunWork) {
  std::string draw1, draw2, draw3;
  // Drawn in full, this would run the innermost form 1000 * 1000 * 1000 times.
  for (int i = 0; i < 1000; i++) draw1 += "/A Do\n", draw2 += "/B Do\n", draw3 += "/C Do\n";
  Pdf p;
  p.pages({"BT (start) Tj ET\n" + draw1, "BT (never) Tj ET"}, "<< /XObject << /A 21 0 R /B 22 0 R /C 23 0 R >> >>");
  // The forms have no Resources of their own, so /B and /C are found in those of the page.
  p.stream(21, "/Subtype /Form", draw2);
  p.stream(22, "/Subtype /Form", draw3);
  p.stream(23, "/Subtype /Form", "BT (x) Tj ET");
  auto d = loadPDF(p.s);
  ASSERT_TRUE(d);
  auto text = pdfDocText(*d);
  ASSERT_TRUE(text);
  EXPECT_EQ(text->rfind("[page 1]\nstart\nx\nx\n", 0), 0u);
  EXPECT_EQ(text->find("never"), std::string::npos);
  EXPECT_GE(d->runWork, kPdfMaxRunWork);
  // The limit is tested between tokens, so the count can pass it by the last token read and by the
  // few bytes that each enclosing run adds as it returns.
  EXPECT_LT(d->runWork, kPdfMaxRunWork + 64);
}

TEST(PdfFonts, Decoding) {
  struct Case {
    std::string font;     // object 90
    std::string cmap;     // object 91 when not empty
    std::string content;  // page content, font F1 selected
    std::string want;
  };
  // Codes up to 7F take one byte and 8140 to 9FFC take two, so <418140> splits into 41 and 8140.
  const std::string cs = "begincodespacerange <00> <7F> <8140> <9FFC> endcodespacerange ";
  // D83DDE00 is a surrogate pair and gives one character; D800 alone gives U+FFFD. A range that
  // runs backwards maps nothing. In Differences, /zz stands before any code and is ignored; the
  // names then count up from 65, and 68, whose name /ffl is not known, falls back to "D".
  const std::vector<Case> cases = {
      {toUnicodeFont(""), cs + "2 beginbfchar <41> <0061> <8140> <4E2D> endbfchar", "<418140>", "a\u4E2D"},
      {toUnicodeFont(""), "beginbfrange <0020> <0022> <0041> endbfrange", "<002000210022>", "ABC"},
      {toUnicodeFont(""), "beginbfrange <0020> <0022> [<0078> <00790079> <D83DDE00>] endbfrange", "<002000210022>",
       "xyy\U0001F600"},
      {toUnicodeFont(""), "beginbfrange <0022> <0020> <0041> endbfrange", "<0020>", ""},
      {toUnicodeFont(""), "beginbfchar <0041> <D800> endbfchar", "<0041>", "\uFFFD"},
      {"<< /Subtype /Type1 /Encoding << /Differences [/zz 65 /uni4E2D /quoteright /fi /ffl] >> >>", "", "(ABCDE)",
       "\u4E2D\u2019fiDE"},
      {"<< /Subtype /Type0 /Encoding /UniGB-UCS2-H >>", "", "<4E2D0041>", "\u4E2DA"},
      {"<< /Subtype /Type0 /Encoding /Identity-H >>", "", "<4E2D>", ""},
      {"<< /Subtype /Type1 /Encoding /WinAnsiEncoding >>", "", "<80812041>", "\u20AC A"},
  };
  for (const auto& c : cases) {
    Pdf p;
    p.font(c.font).pages({"BT /F1 1 Tf " + c.content + " Tj ET"});
    if (!c.cmap.empty()) p.stream(91, "", c.cmap);
    // A page without text gives an empty result and not an error. Both sides use this marker for
    // it, so a real error still differs.
    std::string want = c.want.empty() ? "error: none" : "[page 1]\n" + c.want + "\n\n";
    std::string got = textOf(p.s);
    if (got.empty()) got = "error: none";
    EXPECT_EQ(got, want) << c.font << " " << c.cmap;
  }
}

TEST(PdfFonts, FontsAreBuiltOncePerDictionary) {
  Pdf p;
  // F1 is reached through a reference and D is written in place. They are cached in separate maps,
  // and selecting each twice must leave one entry in each.
  p.font().pages({"BT /F1 1 Tf (a) Tj /F1 1 Tf (b) Tj /D 1 Tf (c) Tj /D 1 Tf (d) Tj ET"},
                 "<< /Font << /F1 90 0 R /D << /Subtype /Type1 >> >> >>");
  auto d = loadPDF(p.s);
  ASSERT_TRUE(d);
  EXPECT_EQ(*pdfDocText(*d), "[page 1]\nabcd\n\n");
  EXPECT_EQ(d->fonts.size(), 1u);
  EXPECT_EQ(d->directFonts.size(), 1u);
}

TEST(PdfFonts, RepeatedRangesStopAtTheVisitCount) {
  std::string cmap = "beginbfrange\n";
  // Each line covers 65,536 codes, so all of them would take over 65 million visits. The limit
  // still leaves room for the first range in full, hence the complete map below.
  for (int i = 0; i < 1000; i++) cmap += "<0000> <FFFF> <0041>\n";
  cmap += "endbfrange";
  pdfFont f;
  f.parseCMap(cmap);
  EXPECT_EQ(f.rangeWork, kPdfMaxRangeWork);
  EXPECT_EQ(f.cmap.size(), 65536u);
  EXPECT_EQ(f.width, 2);
  std::string out;
  // The size is given because the first byte is zero and would end a C string. Code 1 is one past
  // the start of the range, so 0041 becomes 0042, "B".
  f.text(std::string_view("\x00\x01", 2), out);
  EXPECT_EQ(out, "B");
}

TEST(PdfText, RealFilesFromGhostscriptAndQpdf) {
  if (std::system("command -v ps2pdf >/dev/null 2>&1 && command -v qpdf >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "ps2pdf and qpdf are not installed";
  }
  auto dir = std::filesystem::path(testing::TempDir()) / ("pdf_real_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  {
    std::ofstream ps(dir / "in.ps");
    ps << "%!PS\n/Helvetica findfont 14 scalefont setfont\n"
          "72 700 moveto (First line here) show\n72 680 moveto (Second line here) show\nshowpage\n"
          "72 700 moveto (Page two text) show\nshowpage\n";
  }
  std::string d = dir.string();
  // Any step that fails makes the whole command fail and ends the test here.
  ASSERT_EQ(std::system(("cd " + d + " && ps2pdf in.ps out.pdf && qpdf --object-streams=generate out.pdf objstm.pdf"
                         " && qpdf --encrypt u o 256 -- out.pdf enc.pdf").c_str()),
            0);
  auto read = [&](const char* name) {
    std::ifstream in(dir / name, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  };
  std::string want = "[page 1]\nFirst line here\nSecond line here\n\n[page 2]\nPage two text\n\n";
  EXPECT_EQ(*pdfText(read("out.pdf")), want);
  std::string objstm = read("objstm.pdf");
  // Makes sure that qpdf really packed objects into streams; otherwise the next check would only
  // repeat the plain case.
  EXPECT_NE(objstm.find("/ObjStm"), std::string::npos);
  EXPECT_EQ(*pdfText(objstm), want);
  auto enc = pdfText(read("enc.pdf"));
  ASSERT_FALSE(enc);
  EXPECT_EQ(enc.error().message(), "encrypted PDF");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace agent
