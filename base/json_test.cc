/*
 * Pins down the JSON layer from both ends: the exact bytes the writer gives, and what Parse, the
 * readers and the loose parsers accept, refuse and say about it. Most tests run a table of cases
 * through one call and print the input that failed. Record, with its Item elements, and Envelope
 * are sample types whose ReadJSON the decoders drive; they carry the reader tests. The depth tests
 * build their text from kMaxDepth or kLooseDepth and partly run on a thread with a small stack, so
 * that recursion would show there.
 */
#include "base/json.h"
#include "base/json_loose.h"
#include "base/sanitizer.h"
#include "base/strings.h"

#include <pthread.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <unordered_map>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace base::json {
namespace {

using nlohmann::ordered_json;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Wraps the text in a JSON value, so that it takes the same way through the writer as a whole
// document does. The view's length is kept, so NUL bytes inside the text survive.
std::string CanonicalString(std::string_view s) { return Canonical(ordered_json(std::string(s))); }

TEST(JsonWrite, StringEscapes) {
  struct Case { std::string in, out; };
  for (const Case& c : std::vector<Case>{
           {"plain", R"("plain")"},
           {"\"\\", R"("\"\\")"},
           {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
           {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
           {"\x0b\x1b", R"("\u000b\u001b")"},
           {"<b>&", R"("\u003cb\u003e\u0026")"},
           {"\u2028\u2029", R"("\u2028\u2029")"},
           {"\u2027\u202a", "\"\u2027\u202a\""},  // neighbours stay raw
           {"/\x7f", "\"/\x7f\""},                // solidus and DEL raw
           {"caf\u00e9 \u20ac \U0001F600", "\"caf\u00e9 \u20ac \U0001F600\""},
       }) {
    EXPECT_EQ(CanonicalString(c.in), c.out) << c.in;
  }
  // Names are strings like any other.
  EXPECT_EQ(Canonical(ordered_json{{"<k>\n", 1}}), R"({"\u003ck\u003e\n":1})");
}

TEST(JsonWrite, InvalidUTF8EachByteReplaced) {
  struct Case { std::string in, out; };
  for (const Case& c : std::vector<Case>{
           {"\xff", R"("\ufffd")"},
           {"\xc0\xaf", R"("\ufffd\ufffd")"},              // overlong "/"
           {"\xe0\x80\xaf", R"("\ufffd\ufffd\ufffd")"},    // overlong, three bytes
           {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},    // surrogate U+D800
           {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
           {"\xf5\x80", R"("\ufffd\ufffd")"},
           {"a\xe2\x82", R"("a\ufffd\ufffd")"},            // cut off at the end
           {"\xe2(\xa1", R"("\ufffd(\ufffd")"},
           {"\x80z", R"("\ufffdz")"},                      // lone continuation byte
           {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},           // a real U+FFFD stays raw
           {"\xc2\x80\xf4\x8f\xbf\xbf", "\"\xc2\x80\xf4\x8f\xbf\xbf\""},  // U+0080, U+10FFFF
       }) {
    EXPECT_EQ(CanonicalString(c.in), c.out) << testing::PrintToString(c.in);
    // What a reader gets back is what ToValidUTF8 gives, so signers can canonicalise first.
    auto back = Parse(c.out);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->get<std::string>(), ToValidUTF8(c.in)) << testing::PrintToString(c.in);
  }
}

// Plain digits are expected from 1e-6 up to, but not including, 1e21, and an exponent outside
// that: 1e-6 writes as 0.000001 and 9.99e-7 keeps its exponent. Positive exponents carry a plus
// sign. The case 9007199254740993.0 is 2^53 + 1, which no double can hold; the literal itself
// already rounds to 9007199254740992.
TEST(JsonWrite, FloatsShortestWithExponentOutsideFixedRange) {
  struct Case { double in; const char* out; };
  for (const Case& c : std::vector<Case>{
           {0.0, "0"},
           {-0.0, "-0"},
           {3.0, "3"},
           {100.0, "100"},
           {1.5, "1.5"},
           {-2.25, "-2.25"},
           {0.1, "0.1"},
           {0.3, "0.3"},
           {1.0 / 3, "0.3333333333333333"},
           {123456789.125, "123456789.125"},
           {9007199254740993.0, "9007199254740992"},
           {1e-6, "0.000001"},
           {1.234e-6, "0.000001234"},
           {9.99e-7, "9.99e-7"},
           {1e-7, "1e-7"},
           {1.5e-7, "1.5e-7"},
           {-2.5e-10, "-2.5e-10"},
           {1e20, "100000000000000000000"},
           {1.2345678901234568e20, "123456789012345680000"},
           {1e21, "1e+21"},
           {-1e21, "-1e+21"},
           {1.5e300, "1.5e+300"},
           {5e-324, "5e-324"},
           {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
       }) {
    std::string text = Canonical(ordered_json(c.in));
    EXPECT_EQ(text, c.out);
    auto back = Parse(text);
    ASSERT_TRUE(back) << text;
    // Whole numbers such as "100" parse as integers and are converted here. 1e20 is written in
    // plain digits too, but lies beyond uint64_t, so it parses as a float.
    double d = back->get<double>();
    // The parser reads "-0" as the integer 0; its value still compares equal.
    if (text == "-0") continue;
    // Compares the bits, because == would let a zero with the wrong sign pass.
    EXPECT_EQ(std::memcmp(&d, &c.in, sizeof d), 0) << text << " does not read back";
  }
}

// JSON has no spelling for these values. Writing null keeps the document parseable, and a Reader
// then treats the member as absent, since present() is false for null.
TEST(JsonWrite, NonFiniteFloatsWriteNull) {
  ordered_json o;
  o["nan"] = std::nan("");
  o["inf"] = std::numeric_limits<double>::infinity();
  o["minf"] = -std::numeric_limits<double>::infinity();
  std::string text = Canonical(o);
  EXPECT_EQ(text, R"({"nan":null,"inf":null,"minf":null})");
  EXPECT_TRUE(Parse(text));
}

// Integers must not pass through a double on the way out or back: 2^53 + 1 would come out as
// 9007199254740992.
TEST(JsonWrite, IntegersExactOverWholeRange) {
  struct Case { ordered_json in; const char* out; };
  for (const Case& c : std::vector<Case>{
           {ordered_json(int64_t{0}), "0"},
           {ordered_json(int64_t{-1}), "-1"},
           {ordered_json(std::numeric_limits<int64_t>::min()), "-9223372036854775808"},
           {ordered_json(std::numeric_limits<int64_t>::max()), "9223372036854775807"},
           {ordered_json(std::numeric_limits<uint64_t>::max()), "18446744073709551615"},
           {ordered_json(uint64_t{9007199254740993}), "9007199254740993"},  // 2^53 + 1
       }) {
    EXPECT_EQ(Canonical(c.in), c.out);
    auto back = Parse(c.out);
    ASSERT_TRUE(back);
    // The parsed number may be held as unsigned where c.in is signed; nlohmann compares the two by
    // value, so 0 equals 0 either way.
    EXPECT_EQ(*back, c.in);
  }
  // The two int64_t cases are the very ends of the range. read(int64_t&) refuses an unsigned value
  // above the maximum, so 9223372036854775807 is the last one it takes, while uint64_t goes on to
  // 18446744073709551615.
  int64_t lo = 0, hi = 0;
  uint64_t top = 0;
  ASSERT_TRUE(Decode("-9223372036854775808", lo));
  ASSERT_TRUE(Decode("9223372036854775807", hi));
  ASSERT_TRUE(Decode("18446744073709551615", top));
  EXPECT_EQ(lo, std::numeric_limits<int64_t>::min());
  EXPECT_EQ(hi, std::numeric_limits<int64_t>::max());
  EXPECT_EQ(top, std::numeric_limits<uint64_t>::max());
}

// The last case tells the standard alphabet from the URL one: the bytes fb ff split into the
// six-bit groups 62, 63 and 60, which are +, / and 8, and one = pads the group of four.
TEST(JsonWrite, BytesAsPaddedStandardBase64) {
  struct Case { std::string raw, out; };
  for (const Case& c : std::vector<Case>{
           {"", R"("")"},
           {"f", R"("Zg==")"},
           {"fo", R"("Zm8=")"},
           {"foo", R"("Zm9v")"},
           {"\xfb\xff", R"("+/8=")"},
       }) {
    ordered_json o;
    o["k"] = Bytes(c.raw);
    EXPECT_EQ(Canonical(o), R"({"k":)" + c.out + "}");
    // Starts non-empty, so that the case with no bytes shows getBytes storing an empty string and
    // not just leaving the variable alone.
    std::string back = "unset";
    // Needs a name of its own: the Reader keeps a pointer to the value, so a temporary would be
    // gone before getBytes runs.
    ordered_json parsed = *Parse(Canonical(o));
    Reader r(parsed);
    EXPECT_TRUE(r.getBytes("k", back));
    EXPECT_EQ(back, c.raw);
    EXPECT_TRUE(r.status());
  }
}

TEST(JsonWrite, GenericMapsSortedByKeyBytes) {
  std::unordered_map<std::string, int> m{
      {"b", 1}, {"a", 2}, {"B", 3}, {"aa", 4}, {"\u00e9", 5}, {"", 6}, {"a\x7f", 7}};
  EXPECT_EQ(Canonical(SortedObject(m)),
            "{\"\":6,\"B\":3,\"a\":2,\"aa\":4,\"a\x7f\":7,\"b\":1,\"\u00e9\":5}");

  // Only the map's own level is sorted: a record inside keeps its declaration order.
  ordered_json inner;
  // Put in against the alphabet, so that a sort reaching into the inner object would show.
  inner["z"] = 1;
  inner["a"] = 2;
  ordered_json outer;
  outer["y"] = inner;
  outer["x"] = true;
  EXPECT_EQ(Canonical(SortedObject(outer)), R"({"x":true,"y":{"z":1,"a":2}})");
  // A value that is not an object passes through: the elements of [3,1] keep their places.
  EXPECT_EQ(Canonical(SortedObject(ordered_json::array({3, 1}))), "[3,1]");
}

// Times are written in UTC with no more fraction digits than they need: 120 ms gives .12, one
// nanosecond gives all nine digits, and 14:00:00.5 at +02:00 becomes 12:00:00.5Z.
TEST(JsonWrite, TimesAndDurations) {
  struct Case { Time t; const char* out; };
  Time noon = *ParseRFC3339("2026-12-15T12:00:00Z");
  for (const Case& c : std::vector<Case>{
           {noon, R"("2026-12-15T12:00:00Z")"},
           {noon + kMillisecond * 120, R"("2026-12-15T12:00:00.12Z")"},
           {noon + kNanosecond, R"("2026-12-15T12:00:00.000000001Z")"},
           {*ParseRFC3339("2026-12-15T14:00:00.5+02:00"), R"("2026-12-15T12:00:00.5Z")"},
       }) {
    ordered_json j = c.t;
    EXPECT_EQ(Canonical(j), c.out);
  }
  // A duration is a plain integer of nanoseconds: 10 minutes are 600 seconds, times 10^9 gives
  // 600000000000.
  ordered_json d = kMinute * 10;
  EXPECT_EQ(Canonical(d), "600000000000");
}

// A record as the packages write them: members in declaration order, some left out when
// empty, every kind of field the reader supports.
struct Item {
  std::string name;
  int64_t n = 0;
  // A member that is null or missing leaves its field alone, so a fresh Item ends up with an empty
  // name and 0 for whatever the text does not give.
  void ReadJSON(const Reader& r) {
    r.get("name", name);
    r.get("n", n);
  }
  ordered_json ToJSON() const { return ordered_json{{"name", name}, {"n", n}}; }
  bool operator==(const Item&) const = default;
};

struct Record {
  std::string id;
  std::string tenant;  // left out when empty
  int64_t tokens = 0;
  uint64_t big = 0;
  // Read by way of int64_t and then checked against the range of int, so 2147483648 is an error
  // and does not wrap to a negative number.
  int small = 0;
  double ratio = 0;
  bool on = false;
  Time time;
  Duration ttl;
  std::string key;  // bytes
  std::vector<Item> items;
  std::map<std::string, std::string> labels;
  std::vector<std::string> tags;
  std::optional<int64_t> limit;  // left out when unset

  // The order of these assignments is the order of members in the output, since ordered_json keeps
  // insertion order. The expected texts in the tests depend on it.
  ordered_json ToJSON() const {
    ordered_json o;
    o["id"] = id;
    if (!tenant.empty()) o["tenant"] = tenant;
    o["tokens"] = tokens;
    o["big"] = big;
    o["small"] = small;
    o["ratio"] = ratio;
    o["on"] = on;
    o["time"] = time;
    o["ttl"] = ttl;
    o["key"] = Bytes(key);
    // Set before the loop, so that a record without items still writes "items":[] and does not
    // drop the member.
    o["items"] = ordered_json::array();
    for (const Item& i : items) o["items"].push_back(i.ToJSON());
    o["labels"] = SortedObject(labels);
    o["tags"] = tags;
    if (limit) o["limit"] = *limit;
    return o;
  }
  // The order of the calls decides which error is reported when several members are wrong, because
  // the first one sticks. The lookups also make a name known: in a strict or noting read, a member
  // that is not asked for here counts as unknown.
  void ReadJSON(const Reader& r) {
    r.get("id", id);
    r.get("tenant", tenant);
    r.get("tokens", tokens);
    r.get("big", big);
    r.get("small", small);
    r.get("ratio", ratio);
    r.get("on", on);
    r.get("time", time);
    r.get("ttl", ttl);
    // Plain get would also succeed, but would store the Base64 text itself and not the bytes it
    // stands for.
    r.getBytes("key", key);
    r.get("items", items);
    r.get("labels", labels);
    r.get("tags", tags);
    r.get("limit", limit);
  }
  // Compares field by field, so a field that ToJSON or ReadJSON forgets shows up as a round-trip
  // mismatch once a test gives it a value other than its default.
  bool operator==(const Record&) const = default;
};

// Layout changes only the white space between values: strings keep their escapes, and empty
// objects and arrays stay on one line. The Raw member "e" goes in as its own bytes, so nothing
// inside it is broken into lines.
TEST(JsonWrite, IndentedLayoutKeepsCanonicalScalars) {
  ordered_json o;
  o["a"] = ordered_json::object();
  o["b"] = ordered_json::array();
  o["c"] = ordered_json{{"x", "<&>"}, {"y", ordered_json::array({1, 2.5, true})}};
  o["d"] = Bytes("\x01\x02");
  o["e"] = *Raw::From(R"({"k":[1,2]})");
  EXPECT_EQ(Indented(o, " "),
            "{\n"
            " \"a\": {},\n"
            " \"b\": [],\n"
            " \"c\": {\n"
            "  \"x\": \"\\u003c\\u0026\\u003e\",\n"
            "  \"y\": [\n"
            "   1,\n"
            "   2.5,\n"
            "   true\n"
            "  ]\n"
            " },\n"
            " \"d\": \"AQI=\",\n"
            " \"e\": {\"k\":[1,2]}\n"
            "}");
  EXPECT_EQ(Indented(ordered_json(3), "  "), "3");
  // Read back, the indented text is the same value as the canonical one.
  auto back = Parse(Indented(o, "\t"));
  ASSERT_TRUE(back);
  EXPECT_EQ(Canonical(*back), Canonical(o));
}

// Goes through twice: first with tenant and limit unset, to show that they are left out, then with
// both set, to show that each appears in its declared place. The numbers are negative or at the
// top of their range, so a wrong sign or width would be noticed.
TEST(JsonRecord, DeclarationOrderAndRoundTrip) {
  Record rec;
  rec.id = "r<1>";
  rec.tokens = -5;
  rec.big = std::numeric_limits<uint64_t>::max();
  rec.small = -7;
  rec.ratio = 0.25;
  rec.on = true;
  rec.time = *ParseRFC3339("2026-12-15T12:00:00.12Z");
  rec.ttl = kSecond * 2;
  rec.key = "\x01\x02";
  rec.items = {{"a", 1}, {"b", 2}};
  rec.labels = {{"zone", "eu"}, {"app", "x"}};
  rec.tags = {"t1"};
  const std::string want =
      R"({"id":"r\u003c1\u003e","tokens":-5,"big":18446744073709551615,"small":-7,)"
      R"("ratio":0.25,"on":true,"time":"2026-12-15T12:00:00.12Z","ttl":2000000000,)"
      R"("key":"AQI=","items":[{"name":"a","n":1},{"name":"b","n":2}],)"
      R"("labels":{"app":"x","zone":"eu"},"tags":["t1"]})";
  EXPECT_EQ(Canonical(rec.ToJSON()), want);

  Record back;
  ASSERT_TRUE(Decode(want, back));
  EXPECT_EQ(back, rec);

  rec.tenant = "acme";
  // A limit of 0 must still be written: ToJSON asks whether the optional is set, not what it
  // holds.
  rec.limit = 0;
  std::string text = Canonical(rec.ToJSON());
  EXPECT_THAT(text, HasSubstr(R"("id":"r\u003c1\u003e","tenant":"acme","tokens")"));
  EXPECT_THAT(text, HasSubstr(R"("tags":["t1"],"limit":0})"));
  Record back2;
  ASSERT_TRUE(Decode(text, back2));
  EXPECT_EQ(back2, rec);
}

TEST(JsonRead, NullIsAbsentAndUnknownMembersIgnored) {
  // Filled beforehand, so that a null which cleared or reset a field would be seen.
  Record rec;
  rec.id = "kept";
  rec.tokens = 9;
  rec.limit = 4;
  rec.tags = {"kept"};
  const char* text = R"({"id":null,"tokens":null,"limit":null,"tags":null,
      "unknown":{"deep":[1,{"x":"y"}]},"more":"stuff","on":true,
      "items":[null,{"name":"z","extra":1}],"labels":{"a":null}})";
  ASSERT_TRUE(Decode(text, rec));
  EXPECT_EQ(rec.id, "kept");
  EXPECT_EQ(rec.tokens, 9);
  EXPECT_EQ(rec.limit, 4);
  EXPECT_EQ(rec.tags, std::vector<std::string>{"kept"});
  EXPECT_TRUE(rec.on);
  // Null elements and values read as their type's empty value.
  EXPECT_EQ(rec.items, (std::vector<Item>{{}, {"z", 0}}));
  EXPECT_EQ(rec.labels, (std::map<std::string, std::string>{{"a", ""}}));

  Record untouched;
  untouched.id = "same";
  // A null at the root is absent and not a wrong type: isObject() returns false without recording
  // an error, so the decode succeeds and changes nothing.
  ASSERT_TRUE(Decode(" null ", untouched));
  EXPECT_EQ(untouched.id, "same");

  // A present member reports true, an absent one false.
  ordered_json v = *Parse(R"({"a":1,"n":null})");
  Reader r(v);
  int64_t a = 0, n = 0, missing = 0;
  EXPECT_TRUE(r.get("a", a));
  EXPECT_FALSE(r.get("n", n));
  EXPECT_FALSE(r.get("missing", missing));
  EXPECT_TRUE(r.status());
}

// The numbers sit just past each limit. 9223372036854775808 still fits uint64_t, so it is an
// integer that is out of range for int64_t; 18446744073709551616 fits neither, is parsed as a
// float and so fails by its kind. 1e3 is whole in value, but its exponent makes it a float as
// well. The paths come from Reader::path(), which joins names with dots and puts an element's
// index in brackets, as in items[1].n.
TEST(JsonRead, WrongTypeNamesTheMember) {
  struct Case { const char* text; const char* error; };
  for (const Case& c : std::vector<Case>{
           {R"({"tokens":"7"})", R"(json: member "tokens": expected an integer, found a string)"},
           {R"({"tokens":1.5})",
            R"(json: member "tokens": expected an integer, found a number with a fraction or exponent)"},
           {R"({"tokens":1e3})",
            R"(json: member "tokens": expected an integer, found a number with a fraction or exponent)"},
           {R"({"tokens":9223372036854775808})",
            R"(json: member "tokens": 9223372036854775808 is out of range)"},
           {R"({"big":-1})", R"(json: member "big": -1 is out of range)"},
           {R"({"big":18446744073709551616})",
            R"(json: member "big": expected an integer, found a number with a fraction or exponent)"},
           {R"({"small":2147483648})", R"(json: member "small": 2147483648 is out of range)"},
           {R"({"ratio":"0.5"})", R"(json: member "ratio": expected a number, found a string)"},
           {R"({"on":1})", R"(json: member "on": expected a boolean, found an integer)"},
           {R"({"id":true})", R"(json: member "id": expected a string, found a boolean)"},
           {R"({"ttl":"10m0s"})", R"(json: member "ttl": expected an integer, found a string)"},
           {R"({"items":{}})", R"(json: member "items": expected an array, found an object)"},
           {R"({"items":[{"name":"a"},{"n":"x"}]})",
            R"(json: member "items[1].n": expected an integer, found a string)"},
           {R"({"items":[5]})", R"(json: member "items[0]": expected an object, found an integer)"},
           {R"({"labels":{"a":1}})",
            R"(json: member "labels.a": expected a string, found an integer)"},
           {R"({"tags":["a",[]]})", R"(json: member "tags[1]": expected a string, found an array)"},
           {R"({"limit":"x"})", R"(json: member "limit": expected an integer, found a string)"},
           {R"([1])", R"(json: expected an object, found an array)"},
           {R"("x")", R"(json: expected an object, found a string)"},
           // The first error sticks.
           {R"({"id":1,"tokens":"x"})", R"(json: member "id": expected a string, found an integer)"},
       }) {
    Record rec;
    auto r = Decode(c.text, rec);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message(), c.error);
  }

  // Texts that do not hold what the member needs carry the cause.
  for (const char* text : {R"({"time":"yesterday"})", R"({"key":"Zg"})"}) {
    Record rec;
    auto r = Decode(text, rec);
    ASSERT_FALSE(r) << text;
    // text[2] is the first letter of the member's name, after the brace and the quote, and so
    // tells the two inputs apart.
    EXPECT_THAT(r.error().message(), StartsWith(std::string("json: member \"") +
                                                (text[2] == 't' ? "time" : "key") + "\": "));
    // Both reads report through failWith, which wraps the error of ParseRFC3339 or Base64Decode.
    // "Zg" is refused because its == padding is missing.
    EXPECT_NE(r.error().cause(), nullptr);
  }
}

TEST(JsonRead, RecordFailsWithItsOwnRule) {
  ordered_json v = *Parse(R"({"kind":{"name":"odd"}})");
  Reader r(v);
  // The failure is recorded on a temporary child reader and still shows in r.status(), because
  // readers made from one another share one State. The child adds the path "kind" to the message.
  r.member("kind").fail("unknown kind");
  ASSERT_FALSE(r.status());
  EXPECT_EQ(r.status().error().message(), R"(json: member "kind": unknown kind)");
}

// White space around the value is allowed, a second value or a comment is not. 1e400 follows the
// grammar but overflows a double, and is refused instead of being read as infinity.
TEST(JsonParse, OneValueOnly) {
  for (const char* good : {"{}", " \n{\"a\":[1,2]}\t ", "null", "\"x\"", "-0"}) {
    EXPECT_TRUE(Parse(good)) << good;
  }
  for (const char* bad : {"", "   ", "{} x", "{\"a\":1}{\"b\":2}", "[1,]", "{'a':1}", "01",
                          "\"\\x\"", "\"\xff\"", "1e400", "/* c */ 1", "nul"}) {
    auto r = Parse(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_THAT(r.error().message(), StartsWith("json: ")) << bad;
    EXPECT_THAT(r.error().message(), ::testing::Not(HasSubstr("[json.exception"))) << bad;
  }
  // Columns count from 1: the braces are 1 and 2, the space is 3 and the x is 4.
  EXPECT_THAT(Parse("{} x").error().message(), HasSubstr("line 1, column 4"));
  // The message locates the fault without echoing the input back.
  for (const std::string& big : {"[\"" + std::string(5000, 'a') + "\xff\"]",
                                 std::string(5000, '9') + "e400"}) {
    auto r = Parse(big);
    ASSERT_FALSE(r);
    // nlohmann's own message quotes the token it stopped at, which would be over 5000 characters
    // in both cases. The bound of 200 leaves room for the position but not for that.
    EXPECT_LT(r.error().message().size(), 200u) << r.error().message();
  }
}

TEST(JsonParse, NestingLimit) {
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  // The limit itself is still accepted; the next level is the first to fail.
  EXPECT_TRUE(Parse(nested(kMaxDepth)));
  auto r = Parse(nested(kMaxDepth + 1));
  ASSERT_FALSE(r);
  // The limit is spelled out in this text, so a change of kMaxDepth needs a change here.
  EXPECT_EQ(r.error().message(), "json: nested deeper than 1000 levels");
  // Brackets inside strings do not count.
  EXPECT_TRUE(Parse("\"" + std::string(kMaxDepth + 1, '[') + "\""));
}

// Runs f on a thread whose stack is `bytes`, as small as a server thread's or smaller.
void onSmallStack(size_t bytes, std::function<void()> f) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, bytes);
  pthread_t t;
  // Hands over the address of the parameter f, which stays alive because this function joins the
  // thread before it returns. When the thread cannot be created, ASSERT_EQ leaves this function at
  // once, so the join is not tried on a thread that does not exist.
  ASSERT_EQ(pthread_create(
                &t, &attr, [](void* p) -> void* { (*static_cast<std::function<void()>*>(p))(); return nullptr; }, &f),
            0);
  // Joining also makes what the thread wrote visible to the caller, which reads the results that f
  // stored by reference.
  pthread_join(t, nullptr);
  pthread_attr_destroy(&attr);
}

// Arrays and objects in turn, `depth` levels, around a 1.
std::string alternating(int depth) {
  // Even levels are arrays and odd ones objects, closed in reverse: a depth of 3 gives
  // [{"k":[1]}].
  std::string text;
  for (int i = 0; i < depth; ++i) text += i % 2 ? "{\"k\":" : "[";
  text += "1";
  for (int i = depth - 1; i >= 0; --i) text += i % 2 ? "}" : "]";
  return text;
}

TEST(JsonWrite, DeepValueWritesOnASmallStack) {
  // Ten times as deep as any reader gives, built by code, which the writer must take too.
  constexpr int kDepth = 10 * kMaxDepth;
  nlohmann::ordered_json v = 1;
  // Works from the innermost level outwards, so that i = 0, the outermost, is an array just as in
  // alternating(), whose text the result is compared with.
  for (int i = kDepth - 1; i >= 0; --i) {
    nlohmann::ordered_json outer = i % 2 ? nlohmann::ordered_json::object() : nlohmann::ordered_json::array();
    if (i % 2) {
      outer["k"] = std::move(v);
    } else {
      outer.push_back(std::move(v));
    }
    // Moved and not copied: a copy would walk all the levels built so far, with a call for each,
    // at every step.
    v = std::move(outer);
  }
  const std::string text = alternating(kDepth);
  std::string canonical, indented;
  // 256 KiB for 10,000 levels is about 26 bytes a level, too little for a writer that calls itself
  // once a level. Only the writing runs here; v is built and destroyed on the test's own thread.
  onSmallStack(256 << 10, [&] {
    canonical = Canonical(v);
    indented = Indented(v, "");
  });
  EXPECT_EQ(canonical, text);
  // Even an empty indent breaks lines. The only strings in the value are the keys "k", so dropping
  // newlines and spaces removes layout and nothing else.
  std::string flat = indented;
  std::erase(flat, '\n');
  std::erase(flat, ' ');
  EXPECT_EQ(flat, text);
}

TEST(JsonParse, DeepestValueSurvivesRecursiveUseOnAServerThread) {
  // What the callers of every reader do with a value, on a stack of a server thread's size:
  // copy it, compare it, convert it between the two kinds and dump it, which nlohmann does
  // with a call a level.
  const std::string text = alternating(kMaxDepth);
  // 2 MiB normally and 8 MiB under AddressSanitizer, whose instrumented stack frames are larger.
  const size_t serverStack = (kUnderAddressSanitizer ? 8u : 2u) << 20;
  std::string dumped, converted;
  bool same = false;
  onSmallStack(serverStack, [&] {
    auto v = Parse(text);
    // Leaves same false and both strings empty, so a failed parse shows in the checks after the
    // thread has ended.
    if (!v) return;
    const nlohmann::ordered_json copy = *v;
    const nlohmann::json loose = ParseLoose(text);
    const nlohmann::json plain(copy);
    // Sets values that came by different ways side by side: the copy against its original, the
    // converted value against the one ParseLoose built, and the ordered loose parse against Parse.
    same = copy == *v && plain == loose && ParseLooseOrdered(text) == copy;
    dumped = copy.dump();
    converted = nlohmann::ordered_json(loose).dump();
  });
  EXPECT_TRUE(same);
  // Both dumps can be held against the text itself: each object has a single key, so the key
  // sorting of nlohmann::json changes nothing, and dump() without an indent adds no white space.
  EXPECT_EQ(dumped, text);
  EXPECT_EQ(converted, text);
}

// The escapes are the fine point. In "\"[[[ the quote is escaped, so the string goes on and no
// bracket counts; in "\\"[[ the backslash is the escaped character, the string ends, and two
// brackets count. For ]]]][[ the answer is 2 because the stray closers leave the count at zero.
TEST(JsonLoose, NestingCountsBracketsOutsideStrings) {
  struct Case {
    std::string text;
    int deepest;  // the smallest limit the text is within
  };
  for (const Case& c : std::vector<Case>{{"1", 0},
                                         {"[[]]", 2},
                                         {R"({"a":[{"b":1}],"c":{}})", 3},
                                         {R"("[[[")", 0},
                                         {R"("\"[[[")", 0},
                                         {R"("\\"[[)", 2},
                                         {R"(["]"[[)", 3},
                                         {"]]]][[", 2},
                                         {R"("[[[ unterminated)", 0},
                                         {R"("ends in a backslash\)", 0}}) {
    EXPECT_TRUE(NestedWithin(c.text, c.deepest)) << c.text;
    // Text that opens nothing never reaches the comparison with the limit and would pass even at
    // -1, so the check from below applies only where a bracket counts.
    if (c.deepest > 0) {
      EXPECT_FALSE(NestedWithin(c.text, c.deepest - 1)) << c.text;
    }
  }
}

TEST(JsonLoose, AnythingButOneShallowValueIsDiscarded) {
  auto arrays = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  auto objects = [](int depth) {
    std::string s;
    for (int i = 0; i < depth; ++i) s += R"({"a":)";
    return s + "1" + std::string(depth, '}');
  };
  EXPECT_TRUE(ParseLoose(arrays(kLooseDepth)).is_array());
  EXPECT_TRUE(ParseLoose(objects(kLooseDepth)).is_object());
  EXPECT_TRUE(ParseLooseOrdered(objects(kLooseDepth)).is_object());
  EXPECT_TRUE(ParseLooseFirst(objects(kLooseDepth) + " more").is_object());
  // Covers each way to be refused: one level too deep, far too deep, cut short, empty, followed by
  // more text, a trailing comma and invalid UTF-8.
  for (const std::string& bad : {arrays(kLooseDepth + 1), objects(kLooseDepth + 1), objects(50000), std::string("{\"a\":"),
                                 std::string(""), std::string("{} x"), std::string("[1,]"), std::string("\"\xff\"")}) {
    // Cut to 40 characters for the message, as objects(50000) alone is 300,001 characters long.
    EXPECT_TRUE(ParseLoose(bad).is_discarded()) << bad.substr(0, 40);
    EXPECT_TRUE(ParseLooseOrdered(bad).is_discarded()) << bad.substr(0, 40);
  }
  EXPECT_TRUE(ParseLooseFirst(objects(kLooseDepth + 1)).is_discarded());
  // The depth is fine here; the stream parse throws on the missing value, and parseLooseFirst
  // turns that into a discarded value.
  EXPECT_TRUE(ParseLooseFirst("{\"a\":").is_discarded());
  EXPECT_EQ(ParseLooseFirst(R"({"a":1} and more)"), (nlohmann::json{{"a", 1}}));
  // The ordered kind keeps b before a, where nlohmann::json would sort them.
  EXPECT_EQ(ParseLooseOrdered(R"( {"b":1,"a":2} )").dump(), R"({"b":1,"a":2})");
}

TEST(JsonRaw, FromAcceptsOneValueAndEmbedsVerbatim) {
  for (const char* good : {R"({"a":1})", R"("x")", "null", "[1, 2]", "-1.50", R"({"b":"<"})"}) {
    // Several inputs differ from what the writer would make of the same value: [1, 2] would lose
    // its space, -1.50 its last zero, and "<" would be escaped. Finding them unchanged in the
    // output shows that the bytes are copied.
    auto raw = Raw::From(good);
    ASSERT_TRUE(raw) << good;
    ordered_json o;
    o["body"] = *raw;
    o["after"] = 1;
    EXPECT_EQ(Canonical(o), std::string(R"({"body":)") + good + R"(,"after":1})");
  }
  // From is stricter than Parse about white space: " 1" and "1 " fail, since a Raw holds exactly
  // the bytes of one value.
  for (const char* bad : {"", " 1", "1 ", "{", "{}{}", "[1,]", "\"\xff\"", "\"a"}) {
    EXPECT_FALSE(Raw::From(bad)) << bad;
  }
  ordered_json o;
  // A Raw that was never filled writes as null, which keeps the document around it valid.
  o["body"] = Raw();
  EXPECT_EQ(Canonical(o), R"({"body":null})");

  ordered_json v;
  v["m"] = "<&>";
  v["n"] = 1.0;
  // Encode writes the value anew in canonical form, so 1.0 becomes 1 and the three characters are
  // escaped.
  EXPECT_EQ(Raw::Encode(v).bytes(), R"({"m":"\u003c\u0026\u003e","n":1})");
}

struct Envelope {
  Raw body;
  std::string public_key;
  // Raw needs the source text as well as the parsed value; the decoders give the reader both.
  void ReadJSON(const Reader& r) {
    r.get("body", body);
    r.getBytes("public_key", public_key);
  }
};

TEST(JsonRaw, ExtractsExactSourceBytes) {
  struct Case { const char* text; const char* body; };
  for (const Case& c : std::vector<Case>{
           {R"({"body":{"b":1}})", R"({"b":1})"},
           // White space inside is kept, around it dropped; strings with brackets, quotes
           // and escapes do not end the value early; an escaped name still matches.
           {R"({ "x" : "}\"{" , "b\u006fdy" : { "a" : [1, {"}":"]"}] , "s":"\\" } , "z":[] })",
            R"({ "a" : [1, {"}":"]"}] , "s":"\\" })"},
           {R"({"body"  :  "text\"with\\quote"  })", R"("text\"with\\quote")"},
           {R"({"bodyx":1,"body":-12.5e3})", "-12.5e3"},
           {R"({"body":true,"public_key":"AQI="})", "true"},
           {R"({"body":null})", "null"},
           // The parser keeps the last of repeated names; so does the span.
           {R"({"body":1,"body":[2]})", "[2]"},
       }) {
    Envelope e;
    ASSERT_TRUE(Decode(c.text, e)) << c.text;
    EXPECT_EQ(e.body.bytes(), c.body) << c.text;
  }

  // A missing body leaves the Raw empty, while "body":null above gives the four bytes null:
  // read(Raw&) asks only whether the member exists, not whether it is null.
  Envelope absent;
  ASSERT_TRUE(Decode(R"({"public_key":"AQI="})", absent));
  EXPECT_TRUE(absent.body.empty());
  EXPECT_EQ(absent.public_key, "\x01\x02");
}

TEST(JsonRaw, RoundTripAndNestedSpans) {
  // A signed body travels through an envelope and comes back byte for byte.
  const std::string body = R"({"node":"n1", "load":[1,2.50]})";
  ordered_json env;
  env["body"] = *Raw::From(body);
  env["public_key"] = Bytes("\x01\x02");
  std::string wire = Canonical(env);
  EXPECT_EQ(wire, R"({"body":)" + body + R"(,"public_key":"AQI="})");
  Envelope e;
  ASSERT_TRUE(Decode(wire, e));
  EXPECT_EQ(e.body.bytes(), body);
  EXPECT_EQ(Canonical(ordered_json{{"body", e.body}}), R"({"body":)" + body + "}");

  // Spans of members and elements below the root.
  const std::string text = R"({"outer": {"list": [ {"a" : 1} , "b", [3] ], "body": [ ] }})";
  ordered_json v = *Parse(text);
  // The reader keeps a pointer to v and a view of text, so both must outlive it and the readers
  // taken from it.
  Reader r(v, text);
  Raw raw;
  EXPECT_TRUE(r.member("outer").get("body", raw));
  EXPECT_EQ(raw.bytes(), "[ ]");
  // Both elements read below have this reader's step as their parent, so the span of the list is
  // found once and its elements are scanned once.
  Reader list = r.member("outer").member("list");
  EXPECT_TRUE(list.element(0).read(raw));
  EXPECT_EQ(raw.bytes(), R"({"a" : 1})");
  EXPECT_TRUE(list.element(2).read(raw));
  EXPECT_EQ(raw.bytes(), "[3]");
  EXPECT_TRUE(r.read(raw));
  EXPECT_EQ(raw.bytes(), text);
  EXPECT_TRUE(r.status());

  // Without its source a reader cannot give original bytes, and says so.
  Reader bare(v);
  // span() has nothing to give without a source, and read(Raw&) makes that an error; it does not
  // write the value anew, which could differ from the original.
  EXPECT_FALSE(bare.get("outer", raw));
  EXPECT_EQ(bare.status().error().message(), R"(json: member "outer": its original bytes are not at hand)");
}

// A name counts as known once member() has been asked for it, and it is noted before the value is
// looked at, which is why "tenant":null passes.
TEST(JsonRead, StrictRefusesUnknownMembersOfRecordsOnly) {
  struct Case { const char* text; const char* error; };
  for (const Case& c : std::vector<Case>{
           {R"({"id":"a","more":1})", R"(json: member "more": unknown key)"},
           {R"({"id":"a","items":[{"name":"z"},{"name":"y","extra":1}]})",
            R"(json: member "items[1].extra": unknown key)"},
           // Maps have no fixed members; a null member is still a known one.
           {R"({"id":"a","labels":{"anything":"x"},"tenant":null})", ""},
       }) {
    Record rec;
    auto ok = DecodeStrict(c.text, rec);
    // An empty error marks a text that must decode.
    if (*c.error == '\0') {
      EXPECT_TRUE(ok) << c.text << ": " << ok.error().message();
      continue;
    }
    ASSERT_FALSE(ok) << c.text;
    EXPECT_EQ(ok.error().message(), c.error);
    // The tolerant decode takes the same text, so the refusal is due to strictness alone.
    Record tolerant;
    EXPECT_TRUE(Decode(c.text, tolerant)) << c.text;
  }
  // A value taken whole keeps whatever it holds.
  Envelope env;
  EXPECT_TRUE(DecodeStrict(R"({"body":{"inside":"not checked"},"public_key":""})", env));
  EXPECT_EQ(env.body.bytes(), R"({"inside":"not checked"})");
}

TEST(JsonRead, NotingListsEveryUnknownMemberAndStillReads) {
  Record rec;
  std::vector<std::string> unknown;
  auto ok = DecodeNotingUnknown(
      R"({"id":"a","more":1,"items":[{"name":"z","x":1},{"name":"y","extra":1,"also":2}],"labels":{"any":"x"},"last":0})",
      rec, unknown);
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(rec.id, "a");
  ASSERT_EQ(rec.items.size(), 2u);
  EXPECT_EQ(rec.items[1].name, "y");
  // Each item is checked when its own reading ends, before the record around it, so the items'
  // paths come ahead of "more" although that stands earlier in the text. Within one object the
  // document's order holds.
  EXPECT_EQ(unknown, (std::vector<std::string>{"items[0].x", "items[1].extra", "items[1].also", "more", "last"}));
  // A wrong type still fails the read.
  unknown.clear();
  // The wrong type of id is recorded as the error, and from then on refuseUnaskedMembers returns
  // without adding names.
  EXPECT_FALSE(DecodeNotingUnknown(R"({"id":7,"more":1})", rec, unknown));
}

}  // namespace
}  // namespace base::json

// Parse builds what nlohmann's ordered parse builds (keys in document order, a repeated
// key's last value in its first place) for small objects and for the large ones it finds
// keys in by an index, nested in arrays and objects alike.
TEST(JsonParse, LargeObjectsMatchTheOrderedParse) {
  for (int keys : {3, 15, 16, 17, 200}) {
    std::string text = "{\"list\":[";
    for (int i = 0; i < keys; ++i) text += (i ? "," : "") + std::string("{\"k\":") + std::to_string(i) + "}";
    text += "],\"map\":{";
    // Names count down, so for 3 keys they are z3, z2, z1, and a parser that sorted its keys would
    // be caught.
    for (int i = 0; i < keys; ++i) text += "\"z" + std::to_string(keys - i) + "\":{\"v\":[" + std::to_string(i) + ",true,null,1.5,\"s\"]},";
    // Repeats the last and the first name of the map. For 3 keys, z3 must stay first with {"v":2}
    // and z1 must stay last with "again".
    text += "\"z1\":\"again\",\"z" + std::to_string(keys) + "\":{\"v\":2}},\"last\":-1}";
    auto got = base::json::Parse(text);
    ASSERT_TRUE(got) << keys;
    // nlohmann's own ordered parse is the reference, and the dumps show the order of the keys as
    // well as the values.
    EXPECT_EQ(got->dump(), nlohmann::ordered_json::parse(text).dump()) << keys;
  }
  EXPECT_FALSE(base::json::Parse("{\"a\":1} x"));
  EXPECT_FALSE(base::json::Parse("{\"a\":}"));
}
