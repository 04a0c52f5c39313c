// The built-in agent catalog: ready-made task templates (a system prompt, a model, step and
// budget limits, the tool sets and file types they take) with bilingual store texts and an
// app-style form that tells a page how to ask for the task's inputs. Both data sets,
// "agents/catalog.json" and the forms of "agents/ui_specs", are compiled into the program;
// the core loads and checks them once at start-up, before it serves anything, and stops
// when either is malformed, so there is never a partial catalog.
//
//   agent::StartCatalog();                      // exits with code 1 on bad data
//   const agent::AgentCatalog& c = agent::BuiltInCatalog();
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "agent/catalog/text.h"
#include "base/error.h"
#include "base/json.h"

namespace agent {

struct AppUploadSpec {
  bool enabled = false;
  bool required = false;
  std::string accept;
  int max_files = 0;  // optional
  Text label;
  Text hint;

  nlohmann::ordered_json ToJSON() const;
  void ReadJSON(const base::json::Reader& r);
};

struct AppOption {
  std::string value;
  Text label;

  nlohmann::ordered_json ToJSON() const;
  void ReadJSON(const base::json::Reader& r);
};

struct AppField {
  std::string id;
  std::string type;  // "chips", "textarea", "toggle", "select", "slider", "text", "number"
  Text label;
  std::optional<Text> placeholder;
  bool required = false;
  base::json::Raw default_value;  // "default": any JSON value, kept as written
  bool multiple = false;
  std::vector<AppOption> options;
  std::optional<double> min, max, step;
  std::string unit;

  nlohmann::ordered_json ToJSON() const;
  void ReadJSON(const base::json::Reader& r);
};

struct AppPreset {
  Text title;
  Text desc;
  std::map<std::string, base::json::Raw> values;  // field id to value

  nlohmann::ordered_json ToJSON() const;
  void ReadJSON(const base::json::Reader& r);
};

struct AppUI {
  std::string icon;
  std::string accent;
  std::string layout;  // "studio", "converter", "analyzer", "workbench", "media", "planner"
  Text tagline;
  Text action_label;
  std::optional<AppUploadSpec> upload;
  std::vector<AppField> fields;
  std::vector<AppPreset> presets;
  std::vector<Text> steps;
  std::vector<std::string> output_views;

  nlohmann::ordered_json ToJSON() const;
  void ReadJSON(const base::json::Reader& r);
};

struct AgentCategory {
  std::string id;
  Text name;

  nlohmann::ordered_json ToJSON() const;
  void ReadJSON(const base::json::Reader& r);
};

struct AgentSpec {
  std::string id;
  std::string version;
  std::string added;  // YYYY-MM-DD
  std::string category;
  Text name, summary, give, get;
  std::vector<Text> examples;
  std::string accept;  // ".pdf,.docx"; may be empty
  bool needs_files = false;
  std::vector<std::string> keywords;
  std::string prompt;
  std::string model;
  int max_steps = 0;
  double budget = 0;
  std::string tier;
  std::string publisher;
  std::vector<std::string> tools;  // optional
  int run_minutes = 0;             // optional
  int64_t max_tokens = 0;          // optional
  std::vector<std::string> next;   // optional
  int pages_per_task = 0;          // optional
  bool override_ = false;          // "override", optional; carried
  std::string engine;              // optional
  std::optional<AppUI> app_ui;

  nlohmann::ordered_json ToJSON() const;
  void ReadJSON(const base::json::Reader& r);

  // The first rule the agent breaks: "agent \"id\": reason".
  base::Result<void> check(const std::set<std::string>& categories) const;
};

struct AgentCatalog {
  std::vector<AgentCategory> categories;
  std::vector<AgentSpec> agents;

  nlohmann::ordered_json ToJSON() const;
  void ReadJSON(const base::json::Reader& r);

  base::Result<void> validate() const;
};

// One file of the forms folder, by its name in the folder.
struct FormFile {
  std::string name;
  std::string_view data;
};

// The forms of `files` (taken in name order; names not ending in ".json" are skipped) by
// agent id.
base::Result<std::map<std::string, AppUI>> LoadAppUISpecs(std::span<const FormFile> files);
// Sets each agent's form from `files`; forms of agents the catalog lacks are ignored.
base::Result<void> attachAppUISpecs(AgentCatalog& catalog, std::span<const FormFile> files);

// Parses, checks and fills a catalog from its file and the forms folder; the error is the
// start-up's message ("agents/catalog.json: …", "agents/ui_specs: …").
base::Result<AgentCatalog> loadCatalog(std::string_view catalogJSON, std::span<const FormFile> forms);

// Loads the embedded catalog into the value BuiltInCatalog answers; on bad data prints the
// message on standard error and ends the process with code 1. Runs once; later calls do
// nothing.
void StartCatalog();
const AgentCatalog& BuiltInCatalog();
// StartCatalog over given data instead of the embedded files.
void startCatalogFrom(std::string_view catalogJSON, std::span<const FormFile> forms);

}  // namespace agent
