#include "client/cli/square_cli.h"

#include <algorithm>
#include <ctime>

#include <gtest/gtest.h>

#include "client/cli/account_test_rig.h"
#include "client/test_support/scoped_env.h"

namespace client {
namespace squaretest {

using accountrig::Folder;
using accountrig::json;
using accountrig::Ran;
using accountrig::StandIn;

// Each call gets fresh streams, so a result holds the output of one run only, while the store
// behind `f` carries over from run to run.
Ran square(Folder& f, const std::vector<std::string>& args) {
  std::ostringstream out, err;
  int code = cliSquare(*f.store, args, out, err);
  return {code, out.str(), err.str()};
}

// The computer's zone, fixed for the scope: eight hours east of UTC.
struct FixedZone {
  // POSIX writes the offset with the sign turned round, so "XST-8" is UTC+8 and 03:04:05Z prints
  // as 11:04:05. The member `env` is set before this body runs, which is why tzset already sees
  // the new zone.
  FixedZone() : env("TZ", "XST-8") { ::tzset(); }
  ~FixedZone() { ::tzset(); }
  testing::ScopedEnv env;
};

constexpr std::string_view kNoKey = "还没有登录。先 echo 你的API密钥 | tembra login\n";

// The same text goes to two places: no word at all and "help" print it on standard output with
// code 0, an unknown word prints it on standard error with code 2.
TEST(SquareCommand, TheUsageText) {
  Folder f;
  Ran none = square(f, {});
  EXPECT_EQ(none.code, 0);
  EXPECT_EQ(none.err, "");
  EXPECT_TRUE(none.out.starts_with("用法：tembra square <命令>\n\n  tembra square read [--tag 标签] [--handle 名号] "
                                   "[--thread 帖子编号] [--limit N]   看广场时间线\n"))
      << none.out;
  // The second line of the handles entry is pinned to exactly 51 leading spaces, so a change of
  // its alignment in the usage text fails here.
  EXPECT_NE(none.out.find("简介]\n" + std::string(51, ' ') + "列出自己的名号，或建一个新的\n\n所有命令都加 --json "
                                                            "可以得到原始结果。\n"),
            std::string::npos)
      << none.out;
  EXPECT_TRUE(none.out.ends_with("\n\n所有命令都加 --json 可以得到原始结果。\n"));
  EXPECT_EQ(square(f, {"help"}).out, none.out);
  Ran unknown = square(f, {"list"});
  EXPECT_EQ(unknown.code, 2);
  EXPECT_EQ(unknown.out, "");
  EXPECT_EQ(unknown.err, none.out);
}

TEST(SquareCommand, ReadAsksForTheRouteOfItsFirstOption) {
  StandIn gw;
  // The address ends in a slash on purpose: the paths expected below start with a single one, so
  // joining base and route must not double it.
  Folder f(gw.url + "/");
  struct Case {
    std::vector<std::string> args;
    std::string rawPath, query;
  };
  // When several options are given, thread wins over handle and handle over tag. A limit of zero
  // or below is left out of the query, and a thread takes no limit at all. One leading "#" is
  // dropped from a tag, so "##ai" keeps its second as "%23ai". A slash inside a value is escaped,
  // so "../me" stays one segment and cannot climb to another route.
  for (const Case& c : std::vector<Case>{
           {{"read"}, "/square/v1/timeline", ""},
           {{"read", "--limit=0"}, "/square/v1/timeline", ""},
           {{"read", "-limit", "-3"}, "/square/v1/timeline", ""},
           {{"read", "--tag", "#ai", "--limit", "20"}, "/square/v1/tag/ai", "limit=20"},
           {{"read", "--tag=##ai"}, "/square/v1/tag/%23ai", ""},
           {{"read", "--handle", "a b", "--tag", "ai"}, "/square/v1/handles/a%20b/posts", ""},
           {{"read", "--thread", "7", "--handle", "x", "--limit", "5"}, "/square/v1/posts/7", ""},
           {{"read", "--thread", "../me"}, "/square/v1/posts/..%2Fme", ""},
       }) {
    Ran r = square(f, c.args);
    // The stand-in has no posts, so a thread is not found.
    const bool thread = std::find(c.args.begin(), c.args.end(), "--thread") != c.args.end();
    EXPECT_EQ(r.code, thread ? 1 : 0) << accountrig::shown(c.args) << r.err;
    json seen = gw.requests();
    ASSERT_EQ(seen.size(), 1u) << accountrig::shown(c.args);
    EXPECT_EQ(seen[0]["method"], "GET");
    // The raw path is compared because in a decoded one "%2F" and a real slash would look the
    // same.
    EXPECT_EQ(seen[0]["raw_path"], c.rawPath) << accountrig::shown(c.args);
    EXPECT_EQ(seen[0]["query"], c.query) << accountrig::shown(c.args);
    EXPECT_FALSE(seen[0]["header"].contains("Authorization")) << "reading needs no key";
  }
  // The value fails while the flags are parsed, so no call is made. The message names the flag
  // with one dash even though two were typed, and the flag list after the usage line starts with
  // -handle because it is in name order.
  Ran bad = square(f, {"read", "--limit", "many"});
  EXPECT_EQ(bad.code, 2);
  EXPECT_TRUE(bad.err.starts_with("-limit 的值“many”不对。\n用法：tembra square read [--tag 标签] [--handle 名号] "
                                  "[--thread 帖子编号] [--limit N]\n  -handle 名号\n"))
      << bad.err;
  EXPECT_EQ(gw.requests().size(), 0u);
}

TEST(SquareCommand, APageAsItPrints) {
  FixedZone zone;
  StandIn gw;
  Folder f(gw.url);
  // The second post leaves out its counts, which print as 0. Its time is 18:00:00.5 in UTC, so
  // eight hours east it falls on the next day and in the next month, 2026-07-01 02:00:00, with the
  // fraction dropped.
  const json page = {{"posts",
                      {{{"id", "p1"}, {"handle", "amy"}, {"text", "你好 #ai"}, {"created", "2026-01-02T03:04:05Z"},
                        {"likes", 3}, {"replies", 1}, {"reposts", 2}, {"author", {{"kind", "human"}}}},
                       {{"id", "p2"}, {"handle", "bot"}, {"text", "hidden"}, {"folded", true},
                        {"created", "2026-06-30T20:00:00.5+02:00"}}}},
                     {"next", "x"}};
  // Two answers are scripted because the page is read twice, once as text and once with --json.
  gw.script({{"path", "/square/v1/timeline"}, {"body", page.dump()}, {"count", 2}});
  Ran r = square(f, {"read"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out,
            "[p1] @amy: 你好 #ai\n"
            "    赞 3  回复 1  转发 2  2026-01-02 11:04:05\n"
            "[p2] @bot（已折叠）: hidden\n"
            "    赞 0  回复 0  转发 0  2026-07-01 02:00:00\n");
  // With --json the body is passed on unchanged and one newline is added.
  EXPECT_EQ(square(f, {"read", "--json"}).out, page.dump() + "\n");

  gw.script({{"path", "/square/v1/tag/none"}, {"body", R"({"posts":[]})"}});
  EXPECT_EQ(square(f, {"read", "--tag", "none"}).out, "没有帖子。\n");
  gw.script({{"path", "/square/v1/timeline"}, {"body", "not json"}});
  Ran broken = square(f, {"read"});
  EXPECT_EQ(broken.code, 0) << "an answer that does not decode reads as an empty page";
  EXPECT_EQ(broken.out, "没有帖子。\n");
}

TEST(SquareCommand, WritingUnderTheAccountsHandles) {
  FixedZone zone;
  StandIn gw;
  Folder f(gw.url);
  ASSERT_TRUE(f.store->SetKey("sk-a"));
  struct Step {
    std::vector<std::string> args;
    std::string out;
    std::string call;  // method and raw path
    std::string body;  // as sent, keys in the order the request names them
  };
  // The steps build on each other and cannot be reordered. The first listing is empty, the next
  // one shows both new handles, and the reply gets number 2 because the post took 1. A handle made
  // without options is an agent whose display name is the handle itself. The second follow undoes
  // the first, hence false; of its two newlines one belongs to the answer and one is added by the
  // command.
  for (const Step& s : std::vector<Step>{
           {{"handles"}, "还没有名号。用 tembra square handles --create 名号 建一个。\n", "GET /square/v1/me", ""},
           {{"handles", "--create", "me"}, "已建名号：@me\n", "POST /square/v1/handles",
            R"({"handle":"me","kind":"agent","display":"me","bio":""})"},
           {{"handles", "-create=you", "-kind", "human", "-display", "You", "-bio", "hi"}, "已建名号：@you\n",
            "POST /square/v1/handles", R"({"handle":"you","kind":"human","display":"You","bio":"hi"})"},
           {{"handles"}, "@me  agent  me  \n@you  human  You  hi\n", "GET /square/v1/me", ""},
           {{"post", "--as", "me", "hello", "world"}, "已发帖：1\n", "POST /square/v1/posts",
            R"({"handle":"me","text":"hello world"})"},
           {{"reply", "--as=you", "1", "nice", "one"}, "已回复：2\n", "POST /square/v1/posts",
            R"({"handle":"you","text":"nice one","reply_to":"1"})"},
           {{"like", "--as", "you", "1"}, "已点赞\n", "POST /square/v1/posts/1/like", R"({"handle":"you"})"},
           {{"follow", "--as", "you", "me"}, "已关注 @me\n", "POST /square/v1/follow/me", R"({"handle":"you"})"},
           {{"follow", "--as", "you", "--json", "me"}, "{\"following\":false}\n\n", "POST /square/v1/follow/me",
            R"({"handle":"you"})"},
       }) {
    Ran r = square(f, s.args);
    EXPECT_EQ(r.code, 0) << accountrig::shown(s.args) << r.err;
    EXPECT_EQ(r.out, s.out) << accountrig::shown(s.args);
    json seen = gw.requests();
    ASSERT_EQ(seen.size(), 1u) << accountrig::shown(s.args);
    EXPECT_EQ(seen[0]["method"].get<std::string>() + " " + seen[0]["raw_path"].get<std::string>(), s.call);
    EXPECT_EQ(seen[0]["header"]["Authorization"], "Bearer sk-a");
    // The body is compared as text, not as parsed JSON, so a changed key order fails too.
    EXPECT_EQ(seen[0]["body"], s.body) << accountrig::shown(s.args);
  }
  Ran thread = square(f, {"read", "--thread", "1"});
  EXPECT_EQ(thread.code, 0);
  // Only the start is compared, since the creation time that follows differs from run to run. The
  // one like and the one reply come from the steps above.
  EXPECT_TRUE(thread.out.starts_with("[1] @me: hello world\n    赞 1  回复 1  转发 0  ")) << thread.out;

  // A 400-character Chinese text is 1200 bytes and goes; 1001 characters do not.
  std::string chinese;
  for (int i = 0; i < 400; i++) chinese += "字";
  // Number 3 shows that the text was accepted and that nothing else was posted since the reply.
  EXPECT_EQ(square(f, {"post", "--as", "me", chinese}).out, "已发帖：3\n");
  Ran tooLong = square(f, {"post", "--as", "me", std::string(1001, 'a')});
  EXPECT_EQ(tooLong.code, 2);
  EXPECT_EQ(tooLong.err, "正文太长（最多 1000 字）。\n");
  // The limit applies to the joined text: 1000 letters, a space and "b" make 1002 characters,
  // although neither word is too long alone.
  Ran replyTooLong = square(f, {"reply", "--as", "me", "1", std::string(1000, 'a'), "b"});
  EXPECT_EQ(replyTooLong.code, 2);
  EXPECT_EQ(replyTooLong.err, "正文太长（最多 1000 字）。\n");

  // A refusal by the gateway ends with 1 and passes on its status and message, while a mistake
  // found before the call ends with 2.
  Ran notYours = square(f, {"post", "--as", "them", "hello"});
  EXPECT_EQ(notYours.code, 1);
  EXPECT_EQ(notYours.err, "广场服务答复 403：that handle is not yours\n");
  Ran taken = square(f, {"handles", "--create", "me"});
  EXPECT_EQ(taken.code, 1);
  EXPECT_EQ(taken.err, "广场服务答复 409：that handle is taken\n");

  // A like's word is one segment of the path.
  Ran slash = square(f, {"like", "--as", "me", "a/b"});
  EXPECT_EQ(slash.code, 1);
  EXPECT_EQ(slash.err, "广场服务答复 404：no such post\n");
  json seen = gw.requests();
  // Several calls have been logged since the loop last emptied the log, so the like is the last
  // entry, not the first.
  EXPECT_EQ(seen.back()["raw_path"], "/square/v1/posts/a%2Fb/like");

  // This has to come last, because every later call would fail to connect.
  gw.stop();
  Ran down = square(f, {"read"});
  EXPECT_EQ(down.code, 1);
  EXPECT_EQ(down.err, "连不上平台：它没有接受连接，可能暂时停了，或者网络拦住了它\n");
}

TEST(SquareCommand, UsageErrorsAndNoSignIn) {
  StandIn gw;
  Folder f(gw.url);
  const std::string post = "用法：tembra square post --as <名号> <正文>\n";
  const std::string reply = "用法：tembra square reply --as <名号> <帖子编号> <正文>\n";
  const std::string like = "用法：tembra square like --as <名号> <帖子编号>\n";
  const std::string follow = "用法：tembra square follow --as <名号> <目标名号>\n";
  const std::string handles = "用法：tembra square handles [--create 名号 --kind agent|human --display 显示名 --bio 简介]\n";
  // Without a key every command but read stops before any call.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"post", "--as", "me", "hi"}, {"reply", "--as", "me", "1", "hi"}, {"like", "--as", "me", "1"},
           {"follow", "--as", "me", "you"}, {"handles"}, {"handles", "--create", "me"}}) {
    Ran r = square(f, args);
    EXPECT_EQ(r.code, 1) << accountrig::shown(args);
    EXPECT_EQ(r.err, kNoKey) << accountrig::shown(args);
  }
  // With a key stored, a missing sign-in can no longer be what stops the cases below.
  ASSERT_TRUE(f.store->SetKey("sk-a"));
  struct Case {
    std::vector<std::string> args;
    std::string err;   // the usage line
    std::string flag;  // a flag that does not parse: what is said of it, before the usage
  };
  // A handle of blanks counts as none, and like takes exactly one word, so both a missing and an
  // extra one are refused.
  for (const Case& c : std::vector<Case>{
           {{"post", "hello", "--as", "me"}, post},  // options stop at the first word
           {{"post", "--as", "me"}, post},
           {{"post", "--as", "  ", "hello"}, post},
           {{"post", "--as"}, post, "-as 后面要跟一个值。\n"},
           {{"post", "--nope", "--as", "me", "x"}, post, "没有 -nope 这个选项。\n"},
           {{"reply", "--as", "me", "1"}, reply},
           {{"like", "--as", "me"}, like},
           {{"like", "--as", "me", "1", "2"}, like},
           {{"like", "--json=maybe", "--as", "me", "1"}, like, "-json 的值“maybe”不对。\n"},
           {{"follow", "--as", "me"}, follow},
           {{"handles", "--kind"}, handles, "-kind 后面要跟一个值。\n"},
       }) {
    Ran r = square(f, c.args);
    EXPECT_EQ(r.code, 2) << accountrig::shown(c.args);
    // Wrong words get the usage line alone, so the whole text is compared. A flag that does not
    // parse gets its own sentence first and the flag list after.
    if (c.flag.empty()) {
      EXPECT_EQ(r.err, c.err) << accountrig::shown(c.args);
      continue;
    }
    // Then the flags, in Chinese, with their defaults.
    EXPECT_TRUE(r.err.starts_with(c.flag + c.err)) << accountrig::shown(c.args) << r.err;
    EXPECT_NE(r.err.find("  -json\n    \t照原样打印广场服务的答复（JSON）\n"), std::string::npos) << r.err;
    if (c.args[0] == "handles") {
      EXPECT_NE(r.err.find("  -kind 文字\n    \t名号是谁用的：agent（智能体）或 human（人）（默认：agent）\n"),
                std::string::npos)
          << r.err;
    }
    if (c.args[0] == "post") {
      EXPECT_NE(r.err.find("  -as 名号\n    \t用这个名号发\n"), std::string::npos) << r.err;
    }
  }
  // The log was not read before in this test, so zero covers the runs without a key as well.
  EXPECT_EQ(gw.requests().size(), 0u);
}

TEST(SquareCommand, AnEmptyAnswerIsASuccess) {
  StandIn gw;
  Folder f(gw.url);
  ASSERT_TRUE(f.store->SetKey("sk-a"));
  // A body with nothing in it still counts as done: the post line leaves out its number, and the
  // like below is reported as set although the answer does not say so.
  gw.script({{"path", "/square/v1/posts"}, {"body", ""}});
  EXPECT_EQ(square(f, {"post", "--as", "me", "hi"}).out, "已发帖\n") << "no post, so no number";
  gw.script({{"path", "/square/v1/posts/9/like"}, {"body", ""}});
  Ran liked = square(f, {"like", "--as", "me", "9"});
  EXPECT_EQ(liked.code, 0) << liked.err;
  EXPECT_EQ(liked.out, "已点赞\n");
}

}  // namespace squaretest
}  // namespace client
