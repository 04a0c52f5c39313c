// `garnock catalog-put` and `garnock catalog-delete`: the operator's changes to the model
// catalog of a running controller.
#include <cstdio>

#include "base/flag.h"
#include "base/fs.h"
#include "base/http/url.h"
#include "base/json.h"
#include "garnock/cmd/operator_client.h"
#include "garnock/cmd/subcommands.h"
#include "garnock/cmd/usage.h"
#include "garnock/records/catalog_model.h"

namespace garnock {

int cmdCatalogPut(const Args& args) {
  base::flag::FlagSet fs("catalog-put", base::flag::ErrorPolicy::kExitOnError);
  operatorSettings s;
  operatorFlags(fs, s, true);
  auto& file = fs.String("file", "", "JSON file with one catalog entry: added, or replaces the entry of that name");
  (void)fs.Parse(args);
  if (s.ca.empty() || file.empty()) usage();

  auto text = base::fs::ReadFile(file);
  if (!text) return operatorFailed("catalog-put", text.error());
  // The file's own value is sent, so keys this build does not know still reach the
  // controller, which refuses them; here the entry is read only for its name.
  auto value = base::json::Parse(*text);
  if (!value) return operatorFailed("catalog-put", value.error());
  CatalogModel entry;
  if (auto ok = base::json::Decode(*text, entry); !ok) return operatorFailed("catalog-put", ok.error());
  if (entry.Name.empty()) return operatorFailed("catalog-put", base::Error("the entry has no name"));
  const std::string path = "/v1/catalog/" + base::http::PathEscape(entry.Name);
  if (auto ok = operatorDo(base::Background(), "PUT", s, path, *value); !ok) {
    return operatorFailed("catalog-put", ok.error());
  }
  std::printf("catalog entry saved: %s\n", entry.Name.c_str());
  return 0;
}

int cmdCatalogDelete(const Args& args) {
  base::flag::FlagSet fs("catalog-delete", base::flag::ErrorPolicy::kExitOnError);
  operatorSettings s;
  operatorFlags(fs, s, true);
  auto& name = fs.String("name", "", "catalog entry to remove (its assignments are dropped)");
  (void)fs.Parse(args);
  if (s.ca.empty() || name.empty()) usage();

  const std::string path = "/v1/catalog/" + base::http::PathEscape(name);
  if (auto ok = operatorDo(base::Background(), "DELETE", s, path, nullptr); !ok) {
    return operatorFailed("catalog-delete", ok.error());
  }
  std::printf("catalog entry removed: %s\n", name.c_str());
  return 0;
}

}  // namespace garnock
