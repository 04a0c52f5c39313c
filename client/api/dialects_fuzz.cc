// libFuzzer target for the dialect translations of the local model API: any JSON request
// body of the Anthropic messages form, the Responses form or Ollama's chat and generate
// becomes the OpenAI chat form without a crash or an exception, and that form is an object
// that writes out as JSON.
//
// Input: a byte that picks the dialect and streaming, then the body.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/json_loose.h"
#include "client/api/anthropic_routes.h"
#include "client/api/ollama_chat.h"
#include "client/api/responses.h"

extern "C" const char* __ubsan_default_options() { return "halt_on_error=1:print_stacktrace=1"; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool stream = data[0] & 8;
  const nlohmann::json body = base::json::ParseLoose(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));
  if (!body.is_object()) return 0;
  nlohmann::json out;
  switch (data[0] % 4) {
    case 0:
      out = client::anthropicToOpenAI(body, stream);
      (void)client::anthropicTokens(body);
      break;
    case 1: out = client::responsesChat(body, stream); break;
    case 2: out = client::chatBody(body, client::ollamaMode::chat, stream); break;
    default: out = client::chatBody(body, client::ollamaMode::generate, stream);
  }
  if (!out.is_object()) std::abort();
  (void)out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return 0;
}
