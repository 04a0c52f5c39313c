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
