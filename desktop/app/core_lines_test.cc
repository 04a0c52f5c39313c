/*
 * Checks the text rules that sit between the core's output and the shell: bytes from a pipe become
 * lines, lines become kinds with a text or number, and a notify payload becomes a note. Script
 * quoting, shell options, the hidden start and the language choice are checked beside them. The
 * tests share no state; the option test sets one environment variable and removes it at its end.
 */
#include "desktop/app/core_lines.h"

#include <stdlib.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "desktop/app/line_reader.h"

namespace desktop {
namespace {

TEST(ClassifyCoreLine, EachKindAndWhatIsIgnored) {
  struct Case {
    std::string_view line;
    CoreLine::Kind kind;
    std::string text;
    uint64_t number;
  };
  // Blanks around a whole line are dropped, but words must match exactly: a capital letter or a
  // doubled blank inside "auto-update on" makes the line ignored. A request number ends at a
  // blank, so "7 later" gives 7 while "7a" gives nothing. 18446744073709551615 is the largest
  // 64-bit value; one more is ignored, not wrapped to 0.
  const Case cases[] = {
      {"page http://127.0.0.1:18650/", CoreLine::kPage, "http://127.0.0.1:18650", 0},
      {"page    http://127.0.0.1:18651///  ", CoreLine::kPage, "http://127.0.0.1:18651", 0},
      {"page", CoreLine::kIgnored, "", 0},
      {"page   ", CoreLine::kIgnored, "", 0},
      {"notify {\"title\":\"a\"}", CoreLine::kNotify, "{\"title\":\"a\"}", 0},
      {"  auto-update on  ", CoreLine::kAutoUpdateOn, "", 0},
      {"auto-update off", CoreLine::kAutoUpdateOff, "", 0},
      {"Auto-update on", CoreLine::kIgnored, "", 0},
      {"auto-update  on", CoreLine::kIgnored, "", 0},
      {"drain-ready", CoreLine::kDrainReady, "", 0},
      {"drain-busy 3", CoreLine::kDrainBusy, " 3", 0},
      {"health-ok", CoreLine::kHealthOk, "", 0},
      {"core-updated 0.5.1", CoreLine::kCoreUpdated, "0.5.1", 0},
      {"core-updated    ", CoreLine::kIgnored, "", 0},
      {"update check 7", CoreLine::kUpdateCheck, "", 7},
      {"update check +7", CoreLine::kUpdateCheck, "", 7},
      {"update check 7 later", CoreLine::kUpdateCheck, "", 7},
      {"update install 4", CoreLine::kUpdateInstall, "", 4},
      {"update check -7", CoreLine::kIgnored, "", 0},
      {"update check 7a", CoreLine::kIgnored, "", 0},
      {"update check +", CoreLine::kIgnored, "", 0},
      {"update check", CoreLine::kIgnored, "", 0},
      {"update check 18446744073709551616", CoreLine::kIgnored, "", 0},
      {"update check 18446744073709551615", CoreLine::kUpdateCheck, "", 18446744073709551615u},
      {"update fly 3", CoreLine::kIgnored, "", 0},
      {"something else", CoreLine::kIgnored, "", 0},
  };
  for (const auto& c : cases) {
    CoreLine got = ClassifyCoreLine(c.line);
    EXPECT_EQ(got.kind, c.kind) << c.line;
    EXPECT_EQ(got.text, c.text) << c.line;
    EXPECT_EQ(got.number, c.number) << c.line;
  }
}

TEST(ReadNote, TitleRequiredBodyOptionalNothingAfterOrTwice) {
  auto full = ReadNote(R"({"title":"Ready","body":"qwen","extra":1})");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->title, "Ready");
  EXPECT_EQ(full->body, "qwen");
  // A null body counts as absent, unlike a body of another wrong type, which spoils the note.
  auto titleOnly = ReadNote(R"({"title":"Ready","body":null})");
  ASSERT_TRUE(titleOnly);
  EXPECT_FALSE(titleOnly->body);
  for (std::string_view bad : {R"({"body":"x"})", R"({"title":3})", R"({"title":"a","body":2})",
                               R"({"title":"a"} trailing)", R"({"title":"a","title":"b"})", "[]", "", "{"})
    EXPECT_FALSE(ReadNote(bad)) << bad;
  // A repeated key inside a nested value is the same fault.
  EXPECT_FALSE(ReadNote(R"({"title":"a","x":{"k":1,"k":2}})"));
  // Names need to be unique only within their own object, so "k" may appear in both "x" and "y".
  EXPECT_TRUE(ReadNote(R"({"title":"a","x":{"k":1},"y":{"k":2}})"));
}

TEST(QuoteScriptString, EscapesMarkupAndControls) {
  // Escaping "<" keeps a message from closing the script element around it. The line feed has a
  // short escape, while the carriage return and tab take the four-digit form; ">" stays as it is.
  EXPECT_EQ(QuoteScriptString("a<b>\r\t\n\"\\c\x01"), R"("a\u003cb>\u000d\u0009\n\"\\c\u0001")");
  EXPECT_EQ(QuoteScriptString("核心程序没有启动"), "\"核心程序没有启动\"");
  EXPECT_EQ(SplashErrorScript("x"),
            "document.querySelector('.bar').style.display='none';var e=document.getElementById('err');"
            "e.style.display='block';e.textContent=\"x\";");
}

TEST(OptionValue, ArgumentThenEnvironment) {
  ::setenv("TEMBRA_TEST_DATA", "/env", 1);
  EXPECT_EQ(OptionValue({"prog", "--data", "/arg"}, "--data", "TEMBRA_TEST_DATA"), "/arg");
  // A word at the very end has no argument, so the environment decides.
  EXPECT_EQ(OptionValue({"prog", "--data"}, "--data", "TEMBRA_TEST_DATA"), "/env");
  // An empty argument is still an answer: it gives nothing and hides the environment value.
  EXPECT_EQ(OptionValue({"prog", "--data", ""}, "--data", "TEMBRA_TEST_DATA"), std::nullopt);
  // The "--data=/x" form is not recognised as the option.
  EXPECT_EQ(OptionValue({"prog", "--data=/x"}, "--data", "TEMBRA_TEST_DATA"), "/env");
  EXPECT_EQ(OptionValue({"prog", "--data", "/a", "--data", "/b"}, "--data", "TEMBRA_TEST_DATA"), "/a");
  ::setenv("TEMBRA_TEST_DATA", "", 1);
  EXPECT_EQ(OptionValue({"prog"}, "--data", "TEMBRA_TEST_DATA"), std::nullopt);
  ::unsetenv("TEMBRA_TEST_DATA");
}

TEST(HiddenStart, ExactWordsOnly) {
  EXPECT_TRUE(HiddenStartRequested({"prog", "x", "--hidden"}));
  EXPECT_TRUE(HiddenStartRequested({"prog", "-no-browser"}));
  EXPECT_TRUE(HiddenStartRequested({"--hidden"}));
  for (const char* no : {"--hidden=1", "-hidden", "--HIDDEN", "--no-browser", "-No-browser"})
    EXPECT_FALSE(HiddenStartRequested({"prog", no})) << no;
}

TEST(ChineseLanguage, FirstNameBeginsWithZh) {
  for (const char* zh : {"zh", "zh_CN", "zh-TW", "ZH-Hant", "zh_CN.UTF-8"}) EXPECT_TRUE(ChineseLanguage(zh)) << zh;
  for (const char* en : {"en_US", "C", "", "z", "ja"}) EXPECT_FALSE(ChineseLanguage(en)) << en;
}

// Sends the bytes through a pipe and collects what ReadLines reports. A second thread writes
// because a pipe holds a limited amount: the 100000-byte line could block a writer with no reader
// running. Closing the write end gives the reader its end of input.
std::vector<std::string> readAll(const std::string& bytes) {
  int p[2];
  EXPECT_EQ(::pipe(p), 0);
  std::thread writer([&] {
    (void)!::write(p[1], bytes.data(), bytes.size());
    ::close(p[1]);
  });
  std::vector<std::string> lines;
  // The view points into the reader's buffer, so each line is copied before the callback returns.
  ReadLines(p[0], [&](std::string_view l) { lines.emplace_back(l); });
  writer.join();
  ::close(p[0]);
  return lines;
}

TEST(ReadLines, CarriageReturnsLongLinesAndInvalidText) {
  std::string longLine(100000, 'x');
  // The long line is larger than the reader's 8192-byte buffer, so it must be joined from several
  // reads; "last" arrives without a line feed.
  EXPECT_EQ(readAll("a\r\nb\n\n" + longLine + "\nlast"), (std::vector<std::string>{"a", "b", "", longLine, "last"}));
  // Reading stops at a line that is not UTF-8.
  EXPECT_EQ(readAll("ok\nbad\xff\nnever\n"), (std::vector<std::string>{"ok"}));
  // The bytes ED A0 80 have the shape of a three-byte character but decode to the surrogate D800,
  // so reading stops there.
  EXPECT_EQ(readAll("ü\xe6\xa0\xb8\n\xed\xa0\x80\nnever\n"), (std::vector<std::string>{"ü\xe6\xa0\xb8"}));
}

}  // namespace
}  // namespace desktop
