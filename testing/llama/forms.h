// What the real llama-server shows only with a model that has the matching abilities, so
// a test asks for it in the model's behaviour file (see main.cc):
//   "tool_call": {"name": "read", "arguments": ["{\"pa", "th\":\"a.", "txt\"}"]}, or a list
//       of such calls, with "text": "Let me look." beside it when wanted
//       a streamed chat answer is that text, then each tool call: its name, then its
//       arguments in those fragments; finish reason "tool_calls";
//   "big_line_mib": 9
//       a streamed chat or text answer carries one event line of that many MiB after
//       its first piece;
// and "/infill", llama.cpp's fill-in-the-middle form, which the generated test model has
// no tokens for: every request is written to MODEL.infill.json before it is answered with
// "content" pieces and a last chunk with "stop" true ("stop_type" "limit" when the text
// reached "n_predict").
#pragma once

#include <string>

#include <nlohmann/json_fwd.hpp>

#include "base/http/handler.h"

namespace standin::llama {

// `engine` answers everything the behaviour does not ask for.
base::http::Handler WithForms(const nlohmann::json& behaviour, std::string modelFile, base::http::Handler engine);

}  // namespace standin::llama
