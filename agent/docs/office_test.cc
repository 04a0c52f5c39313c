// The text of Word and PowerPoint packages, and the lenient XML reader under it.
#include <gtest/gtest.h>

#include <algorithm>

#include "agent/docs/office.h"
#include "agent/docs/zip_rig_test.h"
#include "base/crypto/hash.h"
#include "base/encoding.h"
#include "base/fs.h"

namespace agent {
namespace {

using ziprig::entry;
using ziprig::kW;
using ziprig::slideXML;
using ziprig::wordXML;
using ziprig::zip;

// The text of one part read in pieces of `chunk` bytes, or "error: " and its message.
// With XML_SEED_DIR set, each part is left there as a seed of the XML fuzzer.
std::string partText(const std::string& xml, size_t chunk) {
  // The name is the first 16 hex digits of the content's hash, so the three reads of one case at
  // different piece sizes share one seed file. The write's result is dropped, so a folder that
  // can't be written doesn't fail the test.
  if (const char* dir = std::getenv("XML_SEED_DIR")) {
    (void)base::fs::WriteAtomic(std::string(dir) + "/" + base::HexEncode(base::crypto::SHA256(xml)).substr(0, 16), xml);
  }
  size_t at = 0;
  // The source keeps its place in `at`, captured by reference, so it can be read through once. It
  // lives on this stack frame together with `xml`, which is enough because officeXML has finished
  // before they go.
  xmlSource src = [&](char* buf, size_t n) -> base::Result<size_t> {
    // The smallest of three limits: the reader's buffer, the piece size and what is left. With 12
    // bytes of XML and pieces of 5 the reads give 5, 5, 2 and then 0, and that 0 is how the end of
    // input is told.
    n = std::min({n, chunk, xml.size() - at});
    std::copy_n(xml.data() + at, n, buf);
    at += n;
    return n;
  };
  std::string out;
  auto ok = officeXML(src, out);
  // On an error the text gathered in `out` so far is dropped, so a failing case is compared by its
  // message alone.
  return ok ? out : "error: " + ok.error().message();
}

TEST(OfficeXML, Tokens) {
  struct tokenCase {
    std::string name, xml, want;
  };
  // A line's end in `want` comes from the paragraph's end, not from the text: a bare `<t>` gives
  // no "\n", while an empty `<w:p/>` gives one. Malformed nesting and bad references are read
  // leniently, but bad UTF-8, a foreign encoding and a broken tag are errors.
  std::vector<tokenCase> cases = {
      {"runs, a break and a tab", "<w:p " + kW + "><w:r><w:t>a</w:t><w:br/><w:t>b</w:t><w:tab/><w:t>c</w:t></w:r></w:p>",
       "a\nb\tc\n"},
      {"a carriage return element", "<a:p><a:r><a:t>x</a:t></a:r><a:cr/><a:r><a:t>y</a:t></a:r></a:p>", "x\ny\n"},
      {"text outside t", R"(<w:p><w:r><w:instrText>PAGE</w:instrText><w:t xml:space="preserve" v="attr">seen</w:t></w:r>loose</w:p>)",
       "seen\n"},
      {"named and numeric references", "<t>&lt;&gt;&amp;&apos;&quot;&#65;&#x42;&#x10437;</t>", "<>&'\"AB\xF0\x90\x90\xB7"},
      {"unknown and malformed references stay",
       "<t>&nbsp;|&bogus x|&#xZZ;|&#0;|&#1114112;|&#xD800;|& |&amp</t>",
       "&nbsp;|&bogus x|&#xZZ;|&#0;|&#1114112;|&#xD800;|& |&amp"},
      {"a missing end of paragraph still ends its line", "<w:body><w:p><w:r><w:t>one</w:t></w:r></w:body><w:p><w:t>two</w:t></w:p>",
       "one\ntwo\n"},
      {"the end of input closes the rest", "<w:body><w:p><w:r><w:t>open", "open\n"},
      {"an end tag that matches nothing is dropped", "<w:p><w:t>a</w:x></w:t></w:p>", "a\n"},
      {"names compared by local name", "<a:p><b:t>x</c:t>y</d:p>", "x\n"},
      {"end tags with space before >", "<w:p ><w:t >a</w:t ></w:p\n>", "a\n"},
      {"CDATA is text", "<w:t><![CDATA[<b>&amp; ]]]></w:t>", "<b>&amp; ]"},
      {"declaration, doctype, comments and instructions passed over",
       R"(<?xml version="1.0" encoding='utf-8'?><!DOCTYPE w [<!ENTITY x "y>z">]><!-- <w:t>no</w:t> --><?pi <w:t>no</w:t>?><w:t>yes</w:t>)",
       "yes"},
      {"quoted attributes hide > and />", R"(<w:t a="x>y" b='p/>q'>ok</w:t>)", "ok"},
      {"empty elements", "<w:p/><w:t/>x<w:p/>", "\n\n"},
      {"text of many scripts", "<w:t>é漢字🙂</w:t>", "é漢字🙂"},
      {"ISO-8859-1 declared", R"(<?xml version="1.0" encoding="ISO-8859-1"?><w:t>x</w:t>)",
       "error: XML declares the encoding \"ISO-8859-1\", not UTF-8"},
      {"invalid byte", "<w:t>\xff</w:t>", "error: invalid UTF-8"},
      {"overlong form", "<w:t>\xc0\xaf</w:t>", "error: invalid UTF-8"},
      {"surrogate", "<w:t>\xed\xa0\x80</w:t>", "error: invalid UTF-8"},
      {"cut sequence at the end", "<w:t>\xe6\xbc", "error: invalid UTF-8"},
      {"a < that starts no tag", "<w:t>a < b</w:t>", "error: malformed XML"},
      {"a < at the end", "<w:t>x</w:t><", "error: malformed XML"},
      {"a tag cut off", "<w:t>x</w:t><w:p a=\"1", "error: malformed XML"},
      {"names alike in length and first and last letters are told apart",
       "<w:pap><w:p><w:t>a</w:t></w:pbp><w:t>b</w:t></w:p></w:pap>", "ab\n"},
  };
  // Characters of two to four bytes, and broken ones, at every offset of eight bytes.
  for (size_t k = 0; k < 9; ++k) {
    // The text starts after the five bytes of `<w:t>`, so pads of 0 to 8 put the first wide
    // character at offsets 5 to 13, which covers every remainder modulo eight. This matters to a
    // reader that checks bytes a word at a time.
    const std::string pad(k, 'a');
    cases.push_back({"many scripts after " + pad, "<w:t>" + pad + "é漢🙂" + pad + "</w:t>", pad + "é漢🙂" + pad});
    // The byte e6 opens a sequence of three, but only one continuation byte follows before a
    // letter. The letters at the end keep at least seven ASCII bytes behind the break even when
    // the pad is empty.
    cases.push_back({"a cut sequence after " + pad, "<w:t>" + pad + "\xe6\xbc" + pad + "bcdefgh</w:t>", "error: invalid UTF-8"});
    // Both continuation bytes are there, only eight letters too late. A check that skips eight
    // ASCII bytes at once without asking whether a sequence is still open would accept this.
    cases.push_back({"a sequence broken by eight ASCII bytes after " + pad,
                     "<w:t>" + pad + "\xe6" "ghijklmn" "\xbc\xbc</w:t>", "error: invalid UTF-8"});
    // ed a0 80 has the shape of a good three-byte sequence but encodes U+D800, so counting
    // continuation bytes is not enough to refuse it.
    cases.push_back({"a surrogate after " + pad, "<w:t>" + pad + "\xed\xa0\x80" + pad + "</w:t>", "error: invalid UTF-8"});
  }
  for (const auto& c : cases) {
    // Pieces of one byte put a read boundary inside every tag, reference and character; the 1 MiB
    // piece holds any of these cases whole. The result must not depend on where the reads fall.
    for (size_t chunk : {size_t(1), size_t(5), size_t(1) << 20}) {
      SCOPED_TRACE(c.name + ", pieces of " + std::to_string(chunk));
      EXPECT_EQ(partText(c.xml, chunk), c.want);
    }
  }
}

std::string textOf(std::string_view ext, const std::string& bytes) {
  auto r = officeText(ext, bytes);
  return r ? *r : "error: " + r.error().message();
}

TEST(OfficeText, Packages) {
  // The ISO-8859-1 case cuts this body after its first "?>" and puts another declaration in front,
  // so wordXML must go on writing one. Without it `find` gives npos, npos + 2 wraps to 1, and only
  // the first character would be cut.
  const std::string xmlBody = wordXML({"hello", "world"});
  struct packageCase {
    std::string name, ext;
    std::vector<entry> entries;
    std::string want;
  };
  // Part names are matched with their case and in full, and slides are ordered by number: as
  // strings, slide10 would come before slide2. When slide 2 fails, the text already read from
  // slide 1 is not returned either.
  const std::vector<packageCase> cases = {
      {"a document", ".docx", {{"[Content_Types].xml", "<Types/>"}, {"word/document.xml", xmlBody}}, "hello\nworld\n"},
      {"a stored document", ".docx", {{"word/document.xml", xmlBody, true}}, "hello\nworld\n"},
      {"no word/document.xml", ".docx", {{"word/styles.xml", xmlBody}, {"Word/document.xml", xmlBody}},
       "error: no text part"},
      {"slides in number order, others never taken", ".pptx",
       {{"ppt/slides/slide10.xml", slideXML({"ten"})},
        {"ppt/slides/_rels/slide1.xml.rels", slideXML({"rels"})},
        {"ppt/slides/slide1.xml", slideXML({"one"}), true},
        {"ppt/slideLayouts/slideLayout1.xml", slideXML({"layout"})},
        {"ppt/notesSlides/notesSlide1.xml", slideXML({"notes"})},
        {"ppt/slides/slideX.xml", slideXML({"letters"})},
        {"ppt/slides/slide3.xml.bak", slideXML({"backup"})},
        {"PPT/slides/slide4.xml", slideXML({"case"})},
        {"ppt/slides/slide2.xml", slideXML({"two"})}},
       "[slide 1]\none\n[slide 2]\ntwo\n[slide 10]\nten\n"},
      {"a presentation without slides", ".pptx", {{"ppt/presentation.xml", slideXML({"x"})}}, "error: no text part"},
      {"a part that fails fails the file", ".pptx",
       {{"ppt/slides/slide1.xml", slideXML({"one"})}, {"ppt/slides/slide2.xml", "<a:t>\xff</a:t>"}},
       "error: invalid UTF-8"},
      {"a declared ISO-8859-1 fails the file", ".docx",
       {{"word/document.xml", R"(<?xml version="1.0" encoding="ISO-8859-1"?>)" + xmlBody.substr(xmlBody.find("?>") + 2)}},
       "error: XML declares the encoding \"ISO-8859-1\", not UTF-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string bytes = zip(c.entries);
    ziprig::seed(c.name + c.ext, bytes);
    EXPECT_EQ(textOf(c.ext, bytes), c.want);
  }
  EXPECT_TRUE(textOf(".docx", "PK\x03\x04 not really").starts_with("error: zip: ")) << textOf(".docx", "PK");
  // Empty input is an error of the package itself, not "no text part", which is kept for a
  // readable package that lacks the wanted part.
  EXPECT_TRUE(textOf(".pptx", "").starts_with("error: zip: "));
}

std::string resultOf(const base::Result<std::string>& r) { return r ? *r : "error: " + r.error().message(); }

// The reader of plain packages gives nothing but what libarchive gives: each package whole,
// cut at every length, and with every byte changed (headers, names, extra fields, sizes,
// data) reads alike on both roads, and the whole ones take the plain road.
TEST(OfficeText, PlainReaderAgreesWithLibarchive) {
  base::fs::TempDir dir;
  struct package {
    std::string name, ext, bytes;
    size_t step;  // every how many bytes a variant is made
  };
  std::vector<package> packages = {
      {"a document", ".docx",
       zip({{"[Content_Types].xml", "<Types/>"}, {"word/document.xml", wordXML({"hello", "world"})}}), 1},
      {"slides, one stored, among other parts", ".pptx",
       zip({{"ppt/slides/slide2.xml", slideXML({"two"})},
            {"ppt/theme/theme1.xml", "<a:theme/>"},
            {"ppt/slides/slide1.xml", slideXML({"one &amp; \xc3\xa9"}), true},
            {"docProps/", ""}}),
       1},
      {"a slide that fails", ".pptx",
       zip({{"ppt/slides/slide1.xml", slideXML({"one"})}, {"ppt/slides/slide2.xml", "<a:t>x<"}}), 1},
      {"a real document", ".docx", ziprig::realDocx(dir.Path("")), 7},
  };
  for (const auto& p : packages) {
    SCOPED_TRACE(p.name);
    ASSERT_FALSE(p.bytes.empty());
    // An empty optional means the plain reader declined the package; a held error means it took
    // the package and the text failed. The package with the broken slide must therefore have a
    // value here, and that value is an error.
    const auto plain = plainPackageText(p.ext, p.bytes);
    ASSERT_TRUE(plain.has_value()) << "the whole package was not taken by the plain reader";
    EXPECT_EQ(resultOf(*plain), resultOf(libarchivePackageText(p.ext, p.bytes)));
    size_t variants = 0, plainOnes = 0;
    auto same = [&](const std::string& bytes, const std::string& what) {
      const auto got = plainPackageText(p.ext, bytes);
      ++variants;
      // Declining is no failure, since officeText then asks libarchive. Only an answer that
      // differs from libarchive's is wrong.
      if (!got) return;
      ++plainOnes;
      EXPECT_EQ(resultOf(*got), resultOf(libarchivePackageText(p.ext, bytes))) << what;
    };
    // Each position gives three variants, one cut and two changed bytes, and the first cut is the
    // empty file. A step of 7 keeps the real document's run short, as every variant may be read
    // twice.
    for (size_t at = 0; at < p.bytes.size(); at += p.step) {
      same(p.bytes.substr(0, at), "cut at " + std::to_string(at));
      // The lowest and the highest bit: 0x41 becomes 0x40 and 0xC1. One is a small change to a
      // size or a letter, the other a large one that also makes ASCII invalid.
      for (char flip : {'\x01', '\x80'}) {
        std::string changed = p.bytes;
        changed[at] = char(changed[at] ^ flip);
        same(changed, "byte " + std::to_string(at) + " changed");
      }
    }
    same(p.bytes + "x", "a byte after the end");
    // This shifts all the data by one, so the offsets stored in the zip directory no longer point
    // at their entries.
    same("x" + p.bytes, "a byte before the start");
    // Changed dates, attributes and the data of parts not read pass; so some variants at least.
    EXPECT_GT(plainOnes, 0u) << variants << " variants";
  }
}

TEST(OfficeText, RealWordDocument) {
  base::fs::TempDir dir;
  const std::string bytes = ziprig::realDocx(dir.Path(""));
  ASSERT_FALSE(bytes.empty());
  EXPECT_EQ(textOf(".docx", bytes), "First paragraph\nafter the break\nSecond\tparagraph\nleft cell\nright cell\n");
}

TEST(OfficeText, PartLimit) {
  // Written last to first: the first 500 in the archive are slides 600 down to 101.
  std::vector<entry> entries;
  for (int i = 600; i >= 1; --i) entries.push_back({"ppt/slides/slide" + std::to_string(i) + ".xml", slideXML({"s"})});
  const std::string deck = zip(entries);
  ziprig::seed("600-slides.pptx", deck);
  const std::string text = textOf(".pptx", deck);
  std::string want;
  // 600 - 101 + 1 = 500, so the limit is filled in archive order and the sorting by number comes
  // afterwards. Sorting first would give slides 1 to 500 instead.
  for (int i = 101; i <= 600; ++i) want += "[slide " + std::to_string(i) + "]\ns\n";
  EXPECT_EQ(text, want);
}

TEST(OfficeText, XMLBudget) {
  // Past the budget the part turns invalid; a reader that went on would fail the file.
  const std::string head = "<w:document " + kW + "><w:body><w:p><w:r><w:t>";
  // The run of letters alone is as long as the budget, so the cut falls inside it, head.size()
  // bytes before the invalid one.
  const std::string big = head + std::string(size_t(kOfficeXMLBudget), 'a') + "\xff</w:t></w:r></w:p>";
  const std::string text = textOf(".docx", zip({{"word/document.xml", big}}));
  // The markup in `head` spends budget without giving text, and the cut paragraph still ends its
  // line, hence the + 1. With a head of 100 bytes that is 16777216 - 100 + 1 = 16777117.
  EXPECT_EQ(text.size(), size_t(kOfficeXMLBudget) - head.size() + 1);
  EXPECT_EQ(text.find_first_not_of('a'), text.size() - 1);

  // The budget is shared by the parts in slide order: of 1 MiB slides written last to
  // first, the sixteenth is cut and those after it are not read.
  std::vector<entry> slides;
  for (int i = 40; i >= 1; --i) {
    // With its markup a slide is a little over 1 MiB, so fifteen of them leave a little less than
    // 1 MiB for the sixteenth.
    slides.push_back({"ppt/slides/slide" + std::to_string(i) + ".xml", slideXML({std::string(1 << 20, 'b')})});
  }
  const std::string heavy = zip(slides);
  ziprig::seed("heavy-slides.pptx", heavy);
  const std::string deck = textOf(".pptx", heavy);
  EXPECT_TRUE(deck.starts_with("[slide 1]\n"));
  EXPECT_NE(deck.find("[slide 16]\n"), std::string::npos);
  EXPECT_EQ(deck.find("[slide 17]\n"), std::string::npos);
  // Headings don't count against the budget, but they are few: sixteen of them with their slides'
  // line ends come to 183 bytes, less than the markup that was read and gave no text.
  EXPECT_LE(deck.size(), size_t(kOfficeXMLBudget));

  // A bomb: 64 MiB of XML in a tenth of a megabyte gives its first 16 MiB.
  const std::string bomb = zip({{"word/document.xml", head + std::string(size_t(64) << 20, 'z')}});
  // Guards the test itself: if the package were stored or packed badly, it would no longer show a
  // small file that inflates to a huge part.
  EXPECT_LT(bomb.size(), size_t(100) << 10);
  ziprig::seed("bomb.docx", bomb);
  const std::string burst = textOf(".docx", bomb);
  EXPECT_EQ(burst.size(), size_t(kOfficeXMLBudget) - head.size() + 1);
}

}  // namespace
}  // namespace agent
