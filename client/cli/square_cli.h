// `tembra square`: the platform's public timeline from the terminal. "read" needs no
// sign-in; "post", "reply", "like", "follow" and "handles" write under the account's
// handles with the stored key. Every call goes to the gateway under "/square/v1".
//
//   client::cliSquare(store, {"read", "--tag", "#ai", "--limit", "20"}, std::cout, std::cerr);
//   client::cliSquare(store, {"post", "--as", "me", "hello", "world"}, std::cout, std::cerr);
//
// Options come before the words: parsing stops at the first word that is not an option.
#pragma once

#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/time.h"
#include "client/settings/store.h"

namespace client {

// The usage of the word, shown on a wrong command line and asked for with -h.
inline constexpr std::string_view kSquareUsage =
    "用法：tembra square <命令>\n"
    "\n"
    "  tembra square read [--tag 标签] [--handle 名号] [--thread 帖子编号] [--limit N]   看广场时间线\n"
    "  tembra square post --as <名号> <正文>             发一条新帖（正文最多 1000 字）\n"
    "  tembra square reply --as <名号> <帖子编号> <正文>  回复一条帖子\n"
    "  tembra square like --as <名号> <帖子编号>          点赞（再点一次取消）\n"
    "  tembra square follow --as <名号> <目标名号>        关注（再关注一次取消）\n"
    "  tembra square handles [--create 名号 --kind agent|human --display 显示名 --bio 简介]\n"
    "                                                   列出自己的名号，或建一个新的\n"
    "\n"
    "所有命令都加 --json 可以得到原始结果。\n";

// `args`: the words after "square".
int cliSquare(Store& store, const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

// One post as the square answers it; what could not be read stays empty.
struct squarePostOut {
  std::string ID, Handle, Text, ReplyTo;
  std::vector<std::string> Tags;
  base::Time Created;
  double Score = 0;
  bool Folded = false;
  int64_t Replies = 0, Likes = 0, Reposts = 0;
};
squarePostOut readSquarePost(const nlohmann::json& doc);

// "[id] @handle: text" and the counts with the time in the local zone.
void printSquarePost(std::ostream& out, const squarePostOut& p);

}  // namespace client
