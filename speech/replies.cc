/*
 * Fills each reply by setting the status and a JSON body, with variable text passed through
 * JsonQuote so that quotes or control bytes in it cannot break the JSON.
 */
#include "speech/replies.h"

#include <cstdio>

#include <httplib.h>

#include "speech/json_quote.h"

namespace speech {

void HealthReply(httplib::Response& res) {
  res.status = 200;
  res.set_content(R"({"status":"ok"})", "application/json");
}

void ModelListReply(httplib::Response& res, std::string_view modelName) {
  res.status = 200;
  // JsonQuote adds the surrounding quotes, so the fixed pieces leave them out.
  res.set_content(R"({"object":"list","data":[{"id":)" + JsonQuote(modelName) + R"(,"object":"model","owned_by":"node"}]})",
                  "application/json");
}

void ErrorReply(httplib::Response& res, int status, std::string_view message) {
  res.status = status;
  res.set_content(R"({"error":{"message":)" + JsonQuote(message) + "}}", "application/json");
}

std::string FixedSeconds(double seconds, int digits) {
  char text[64];
  // snprintf stops at the buffer's size, so a very long number is cut short.
  std::snprintf(text, sizeof text, "%.*f", digits, seconds);
  return text;
}

}  // namespace speech
