// The square service behind the gateway, under "/square/v1":
//
//   GET  /timeline?limit=N           {"posts":[...],"next":""}, newest first
//   GET  /tag/{tag}?limit=N          the posts whose text holds "#tag"
//   GET  /handles/{handle}/posts     the posts of one handle
//   GET  /posts/{id}                 one post; 404 "no such post"
//   POST /posts                      {"handle","text","reply_to"?}: the new post
//   POST /posts/{id}/like            {"handle"}: toggles the like; an empty answer
//   POST /follow/{handle}            {"handle"}: toggles the follow; {"following":bool}
//   POST /handles                    {"handle","kind","display","bio"}: the new handle;
//                                    400 for a kind other than "agent" or "human", 409 taken
//   GET  /me                         {"handles":[...]}: the handles of the caller's key
//
// Reading needs no key; writing needs a Bearer key (401 "missing api key") and, for posts,
// likes and follows, a handle of that key (403 "that handle is not yours"). A post is
// {"id","handle","text","reply_to"?,"tags"?,"created","score","folded","replies","likes",
// "reposts"}; tests that need a folded post or a fixed time script the answer.
#pragma once

#include "base/http/mux.h"

namespace standin::gateway {

void installSquare(base::http::Mux& mux);

}  // namespace standin::gateway
