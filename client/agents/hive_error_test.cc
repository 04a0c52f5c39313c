// The hive's error records and their JSON replies.
#include "client/agents/hive_error.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace client {
namespace {

using nlohmann::json;

TEST(HiveError, FoundThroughWrappingWithItsOwnTexts) {
  const base::Error e = hiveError("not_found", "没有这个智能体。");
  EXPECT_EQ(e.message(), "没有这个智能体。");
  const base::Error wrapped = e.wrap("starting the agent").wrap("run");
  // Wrapping puts its prefix before the text, yet the Message found below is the bare one, as it
  // is taken from the inner link.
  EXPECT_EQ(wrapped.message(), "run: starting the agent: 没有这个智能体。");
  auto h = AsHiveError(wrapped);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->Code, "not_found");
  EXPECT_EQ(h->Message, "没有这个智能体。");
  EXPECT_EQ(h->MessageEn, "Agent not found.");
  // The same words alone are not a hive error; what counts is the chain beneath them.
  EXPECT_FALSE(AsHiveError(base::Error("没有这个智能体。")));
  // A code as the cause is not enough either: the chain ends before an English text and the mark.
  EXPECT_FALSE(AsHiveError(base::Error("x", base::Error("not_found"))));
  // A code outside the table carries its Chinese message as the English one.
  EXPECT_EQ(AsHiveError(hiveError("odd", "怪"))->MessageEn, "怪");
}

TEST(HiveError, Replies) {
  struct replyCase {
    std::string name;
    base::Error err;
    int status;
    std::string body;
  };
  // The cases cover the three statuses for hive errors and the steps by which an empty English
  // text is filled: first from the table, then from the whole error text. The row with an empty
  // code is a complete hive error and still gets 500, without its English text.
  const std::vector<replyCase> cases = {
      {"wrapped not_found", hiveError("not_found", "没有这个智能体。").wrap("starting the agent"), 404,
       R"({"error":{"code":"not_found","message":"没有这个智能体。","message_en":"Agent not found."}})"},
      {"not signed in", hiveError("not_signed_in", "还没有登录。先打开Tembra注册或登录。"), 401,
       R"({"error":{"code":"not_signed_in","message":"还没有登录。先打开Tembra注册或登录。","message_en":"Not signed in yet. Open Tembra to sign in or register first."}})"},
      {"a file error", hiveError("bad_name", "文件名不对。"), 400,
       R"({"error":{"code":"bad_name","message":"文件名不对。","message_en":"Invalid file name."}})"},
      {"outside the table", hiveError("odd", "怪"), 400, R"({"error":{"code":"odd","message":"怪","message_en":"怪"}})"},
      {"empty English takes the table's", hiveErrorEn("bad_id", "这不是智能体的编号", ""), 400,
       R"({"error":{"code":"bad_id","message":"这不是智能体的编号","message_en":"Invalid agent ID."}})"},
      {"empty English outside the table takes the whole text", hiveErrorEn("odd", "怪", "").wrap("w"), 400,
       R"({"error":{"code":"odd","message":"怪","message_en":"w: 怪"}})"},
      {"empty code", hiveErrorEn("", "空", "empty"), 500, R"({"error":{"code":"internal","message":"空"}})"},
      {"plain store error", base::Error("store: 500 Internal Server Error: boom"), 500,
       R"({"error":{"code":"internal","message":"store: 500 Internal Server Error: boom"}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::http::ResponseRecorder w;
    hiveAPIError(w, c.err);
    EXPECT_EQ(w.status(), c.status);
    EXPECT_EQ(w.sentHeader().Get("Content-Type"), "application/json");
    // The body is compared as text, so the order of the members counts, and so does the line break
    // that ends the reply.
    EXPECT_EQ(w.body(), c.body + "\n");
  }
}

}  // namespace
}  // namespace client
