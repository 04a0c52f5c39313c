// The replies both speech servers give: "/health", "/v1/models" and the JSON error body
// that every refusal of a work route carries.
#pragma once

#include <string>
#include <string_view>

namespace httplib {
struct Response;
}

namespace speech {

// 200 {"status":"ok"}
void HealthReply(httplib::Response& res);
// 200 {"object":"list","data":[{"id":<name>,"object":"model","owned_by":"node"}]}
void ModelListReply(httplib::Response& res, std::string_view modelName);
// <status> {"error":{"message":<message>}}
void ErrorReply(httplib::Response& res, int status, std::string_view message);

// Seconds with `digits` digits after the point: FixedSeconds(2.45, 6) == "2.450000".
std::string FixedSeconds(double seconds, int digits);

}  // namespace speech
