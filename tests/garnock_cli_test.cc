// `garnock` as a program: the dispatch, the usage text, exit codes and `id`.
#include <sys/stat.h>

#include <filesystem>
#include <regex>

#include <gtest/gtest.h>

#include "base/crypto/hash.h"
#include "base/encoding.h"
#include "base/fs.h"
#include "base/proc.h"

namespace {

struct Outcome {
  std::string out;
  int code;
};

// Runs the built program to its end and returns its text and exit code. Under the default mode
// `out` mixes standard output and standard error, so a test that compares exact text, as the `id`
// tests do, asks for kStdout. Relative names such as node.key resolve in `dir`, so tests that look
// for them pass a temporary one.
Outcome garnock(std::vector<std::string> args, base::proc::Output mode = base::proc::Output::kCombined,
                std::string dir = "") {
  base::proc::Command cmd;
  cmd.path = GARNOCK_PATH;
  cmd.args = std::move(args);
  cmd.output = mode;
  cmd.dir = std::move(dir);
  auto r = base::proc::Run(base::Background(), cmd);
  return {r.output, r.status.code};
}

// Collects the first word after "  garnock " on each line that starts with exactly that indent;
// multiline lets ^ match after a newline. A line "  garnock token ..." gives "token", a
// deeper-indented description gives nothing. Order and repeats are kept, so comparing with kWords
// also checks the order and that no word is listed twice.
std::vector<std::string> usageWords(const std::string& text) {
  std::vector<std::string> words;
  std::regex line(R"(^  garnock (\S+))", std::regex::multiline);
  for (auto it = std::sregex_iterator(text.begin(), text.end(), line); it != std::sregex_iterator(); ++it) {
    words.push_back((*it)[1]);
  }
  return words;
}

// Every subcommand, in the order of the usage text.
const std::vector<std::string> kWords = {
    "probe", "conformance", "list-gpus", "serve", "verifier", "controller", "id", "catalog-put", "catalog-delete",
    "machines", "trust", "audits", "presence", "orgs", "monthly-report", "api-share", "api-fingerprint", "apikey",
    "invite", "limits", "credits", "payouts", "manifest", "root-init", "intermediate", "kek-init", "scaling",
    "simulate", "seal", "token", "revoke"};

TEST(Garnock, UnusableFirstArgumentPrintsUsageAndExits2) {
  // The near misses show that words match whole and case-sensitively: "controllerx" extends one,
  // "list-gpu" cuts one short, "Controller" changes its case. The empty list stands for a bare
  // call.
  for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
           {}, {"x"}, {"abcdefghijklmnop"}, {"controllerx"}, {"Controller"}, {"list-gpu"}}) {
    Outcome o = garnock(args);
    SCOPED_TRACE(args.empty() ? "(none)" : args[0]);
    EXPECT_EQ(o.code, 2);
    // A word that is none is named first, so a misspelling shows before the list.
    const std::string first = args.empty() ? "usage:\n" : "\"" + args[0] + "\" is not a garnock subcommand; usage:\n";
    EXPECT_TRUE(o.out.starts_with(first)) << o.out;
    EXPECT_EQ(usageWords(o.out), kWords);
  }
  // The description of "token" stands alone on the line after its synopsis.
  Outcome o = garnock({});
  auto at = o.out.find("  garnock token ");
  ASSERT_NE(at, std::string::npos);
  // `at` is the start of the synopsis line, so the next newline ends that line and `next` begins
  // with the one below it.
  std::string next = o.out.substr(o.out.find('\n', at) + 1);
  EXPECT_TRUE(std::regex_search(next, std::regex(R"(^ {12,}print a one-time join token\n)"))) << next;
}

// Every word the usage text lists is built: none answers "not available in this build".
TEST(Garnock, UsageListsExactlyTheBuiltWords) {
  // The words come from the usage text and not from kWords, so a word added to the text alone is
  // checked as well.
  for (const std::string& word : usageWords(garnock({}).out)) {
    Outcome o = garnock({word, "-h"});
    EXPECT_EQ(o.out.find("not available in this build"), std::string::npos) << word << ": " << o.out;
  }
}

// Help asked for is an answer: exit 0, for the program as for each word.
TEST(Garnock, HelpExits0) {
  struct Case {
    std::vector<std::string> args;
    std::string has;
  };
  const Case cases[] = {
      {{"-h"}, "usage:\n"},
      {{"help"}, "usage:\n"},
      {{"-help"}, "  garnock simulate "},
      {{"--help"}, "Each word lists its own flags with -h; -version prints the version."},
      {{"simulate", "-h"},
       "-policies string\n    \tJSON file with the policies to compare (default: fixed-floor, fixed-max, default, eager, "
       "lazy); see the README\n"},
      {{"controller", "-h"}, "-tls-dir"},
      {{"serve", "-h"}, "-controller"},
      {{"serve", "-h"}, "-tunnel-listen string\n"},
      {{"machines", "-h"}, "-ca"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : ""));
    Outcome o = garnock(c.args);
    EXPECT_EQ(o.code, 0) << o.out;
    EXPECT_NE(o.out.find(c.has), std::string::npos) << o.out;
    // The trailing space lets the heading "Usage of simulate:" pass, since a line break follows
    // it, while an error line that begins with the word would be caught.
    EXPECT_EQ(o.out.find("simulate: "), std::string::npos) << "no error line: " << o.out;
  }
  // The program's own help is on standard output, where a pager reads it.
  EXPECT_TRUE(garnock({"-h"}, base::proc::Output::kStdout).out.starts_with("usage:\n"));
}

// -h after every word lists that word's flags and does nothing else: no word runs its
// role, reads a file or calls a program (list-gpus would run nvidia-smi) before it.
TEST(Garnock, EveryWordAnswersHelpWithItsFlags) {
  base::fs::TempDir dir;
  for (const std::string& word : kWords) {
    SCOPED_TRACE(word);
    Outcome o = garnock({word, "-h"}, base::proc::Output::kCombined, dir.path());
    EXPECT_EQ(o.code, 0) << o.out;
    EXPECT_NE(o.out.find("Usage of " + word + ":"), std::string::npos) << o.out;
  }
  EXPECT_TRUE(std::filesystem::is_empty(dir.path())) << "help wrote nothing";
}

TEST(Garnock, FlagErrorsExit2AndHelpExits0) {
  base::fs::TempDir dir;
  Outcome bad = garnock({"id", "-nope"}, base::proc::Output::kCombined, dir.path());
  EXPECT_EQ(bad.code, 2);
  EXPECT_NE(bad.out.find("flag provided but not defined: -nope"), std::string::npos) << bad.out;
  Outcome help = garnock({"id", "-h"}, base::proc::Output::kCombined, dir.path());
  EXPECT_EQ(help.code, 0);
  EXPECT_NE(help.out.find("-key"), std::string::npos) << help.out;
  // node.key is the file `id` makes when -key is not given, so its absence shows that neither run
  // got as far as making a key.
  EXPECT_FALSE(base::fs::Exists(dir.Path("node.key")));
}

// The public key as an independent Ed25519 implementation derives it from the seed.
std::string independentPublicKey(const std::string& seed) {
  std::string peers = PEERS_DIR;
  // Without the peer modules the helper records a failure and returns an empty string; a fatal
  // ASSERT cannot be used here because the function returns a value.
  if (!base::fs::Exists(peers + "/node_modules/@noble/curves")) {
    ADD_FAILURE() << "test peers are missing: run scripts/install-test-peers " << peers << "/..";
    return "";
  }
  base::proc::Command node;
  node.path = "node";
  node.dir = peers;
  // With -e the first extra argument is process.argv[1]. The seed travels as hex and the key comes
  // back as hex, which keeps raw bytes out of arguments and output.
  node.args = {"--input-type=module", "-e",
               "import {ed25519} from '@noble/curves/ed25519.js';"
               "const seed = Buffer.from(process.argv[1], 'hex');"
               "process.stdout.write(Buffer.from(ed25519.getPublicKey(seed)).toString('hex'));",
               base::HexEncode(seed)};
  auto r = base::proc::Run(base::Background(), node);
  EXPECT_TRUE(r.ok()) << r.output;
  return *base::HexDecode(r.output);
}

TEST(Garnock, IDCreatesAKeyOnceAndPrintsItsIdentity) {
  base::fs::TempDir dir;
  std::string path = dir.Path("k.key");
  Outcome first = garnock({"id", "-key", path}, base::proc::Output::kStdout);
  ASSERT_EQ(first.code, 0) << first.out;
  EXPECT_TRUE(std::regex_match(first.out, std::regex("[0-9a-f]{32}\n"))) << first.out;
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // 64 bytes are the 32-byte seed followed by the 32-byte public key, which is how the file is
  // split below.
  EXPECT_EQ(st.st_size, 64);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A second run finds the file and must print the same identity instead of making another key.
  EXPECT_EQ(garnock({"id", "-key", path}, base::proc::Output::kStdout).out, first.out);

  std::string key = *base::fs::ReadFile(path);
  std::string pub = independentPublicKey(key.substr(0, 32));
  EXPECT_EQ(pub, key.substr(32));
  // The identity is the first 16 bytes of the public key's SHA-256 in hex, which gives the 32
  // digits matched above.
  EXPECT_EQ(base::HexEncode(base::crypto::SHA256(pub).substr(0, 16)) + "\n", first.out);
}

TEST(Garnock, IDRefusesAKeyFileOfTheWrongLength) {
  base::fs::TempDir dir;
  std::string path = dir.Path("k.key");
  // 32 bytes would do for a bare seed but are half of the 64-byte key the command keeps, and the
  // file must come through the refusal unchanged.
  std::string content(32, 'x');
  ASSERT_TRUE(base::fs::WriteAtomic(path, content));
  Outcome o = garnock({"id", "-key", path});
  EXPECT_EQ(o.code, 1);
  EXPECT_TRUE(std::regex_search(o.out, std::regex(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d ERROR id err=)"))) << o.out;
  EXPECT_NE(o.out.find("not an ed25519 private key"), std::string::npos) << o.out;
  EXPECT_EQ(*base::fs::ReadFile(path), content);
}

TEST(Garnock, FlagParsingStopsAtTheFirstNonFlag) {
  base::fs::TempDir dir;
  // Parsing ends at "stray", so "-key other.key" after it is not taken as a flag and the key goes
  // to the default node.key in `dir`.
  Outcome o = garnock({"id", "stray", "-key", "other.key"}, base::proc::Output::kStdout, dir.path());
  EXPECT_EQ(o.code, 0);
  EXPECT_TRUE(base::fs::Exists(dir.Path("node.key")));
  EXPECT_FALSE(base::fs::Exists(dir.Path("other.key")));
}

}  // namespace
