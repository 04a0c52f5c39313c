// Recognising a pasted model: the base model it is a version of, and a pick for the
// pasted model itself. A GGUF repository names the model it quantises in its tags, and a
// de-aligned model names the one it was made from, so the base is followed through both.
//
//   auto ref = client::parseModelRef(text);
//   auto id = client::identify(ctx, http, result, machine, ref->Source, ref->Repo, ref->Quant, ref->Tag);
#pragma once

#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/http/client.h"
#include "client/modelurl/pick.h"
#include "fit/gguf.h"

namespace client {

struct identified {
  std::string base;
  std::optional<urlPick> submitted;
};

base::Result<identified> identify(const base::Context& ctx, base::http::Client& http, urlResult& res,
                                  const fit::Machine& m, const std::string& source, const std::string& repo,
                                  const std::string& quant, const std::string& tag);

std::string olBaseName(const std::string& repo, const std::string& tag, const fit::Meta& head);

}  // namespace client
