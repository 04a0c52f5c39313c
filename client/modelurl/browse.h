// Browsing lists of GGUF models: the Hugging Face models API and the Ollama site's search
// page, with a rough memory estimate per row and a short-lived cache, for the "find
// models" page (GET "/api/modelbrowse").
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/context.h"
#include "base/error.h"
#include "base/http/client.h"
#include "base/http/handler.h"
#include "base/time.h"
#include "client/gpu/machine.h"

namespace client {

struct browseItem {
  std::string Repo{};
  std::string Source{};
  std::string URL{};
  std::string Size{};
  bool Dealigned = false;
  int64_t Downloads = 0;
  std::string DlSpan{};
  int64_t Likes = 0;
  std::string Created{};
  std::vector<std::string> Kinds{};
  std::string Desc{};
  int64_t Versions = 0;
  double NeedGB = 0;
  std::string Fit{};
  std::string group{};
};

nlohmann::ordered_json ToJSON(const browseItem& it);

// Gigabytes a 4-bit version of a model of this size label roughly needs; 0 when unknown.
double needGB(const std::string& label);

// Rows of one search answer, publishers' copies of one model grouped into one row.
std::vector<browseItem> hfRows(const nlohmann::json& listed, const std::string& sort);
std::vector<browseItem> ollamaRows(const std::string& page);

base::Result<std::vector<browseItem>> browseHF(const base::Context& ctx, base::http::Client& http,
                                               const std::string& sort, const std::string& q);
base::Result<std::vector<browseItem>> browseOllama(const base::Context& ctx, base::http::Client& http,
                                                   const std::string& sort, const std::string& q);

base::http::Handler modelBrowse(std::shared_ptr<machineCache> machine, const base::Clock& clock = base::SystemClock());

}  // namespace client
