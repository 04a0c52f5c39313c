// The catalog routes of the controller API.
#include <nlohmann/json.hpp>

#include "garnock/controller/api_answers.h"
#include "garnock/controller/controller.h"

namespace garnock {

void Controller::catalogList(base::http::ResponseWriter& w, base::http::Request&) {
  std::string answer;
  {
    std::lock_guard lock(mu);
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const CatalogModel& m : Catalog) list.push_back(m.ToJSON());
    answer = encodeJSONResp(list);
  }
  writeEncodedJSON(w, answer);
}

}  // namespace garnock
