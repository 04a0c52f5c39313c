/*
 * Builds the process-wide agent catalog from JSON embedded in the program, and converts the
 * catalog's types to and from JSON. StartCatalog picks out catalog.json and the form files and
 * passes them to startCatalogFrom. That calls loadCatalog, which decodes the catalog, validates it
 * and then attaches each form to the agent with its id. The result is moved into one shared object
 * that BuiltInCatalog hands out by reference, so start-up must finish before anyone reads it. An
 * invalid catalog or form ends the process with a message on stderr.
 */
#include "agent/catalog/catalog.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include <re2/re2.h>

#include "agent/catalog/embedded.h"
#include "base/json_write.h"
#include "base/strconv.h"
#include "base/strings.h"

namespace agent {
namespace {

using base::Quote;

// Three to 40 characters: lower-case letters, digits and hyphens, with no hyphen in front. So
// "pdf" passes, while "ab" and "-ab" do not. Categories and agents share the rule. The static is
// compiled once, on first use.
const RE2& idPattern() {
  static const RE2 re("^[a-z0-9][a-z0-9-]{2,39}$");
  return re;
}

// Checks the shape only, so 2026-13-45 would match as well.
const RE2& datePattern() {
  static const RE2 re("^[0-9]{4}-[0-9]{2}-[0-9]{2}$");
  return re;
}

// An exact comparison, entry by entry; the tool lists it serves are short.
bool has(const std::vector<std::string>& list, std::string_view v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

// AgentSpec::check refuses a max_tokens above this value; the value itself is allowed.
constexpr int64_t kMaxTokensCap = 3'000'000;

}  // namespace

// ordered_json keeps insertion order, so the order of the Put calls is the order of keys in the
// output. max_files is the one key that can be left out; the others are written even when false or
// empty.
nlohmann::ordered_json AppUploadSpec::ToJSON() const {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  base::json::Put(o, "enabled", enabled);
  base::json::Put(o, "required", required);
  base::json::Put(o, "accept", accept);
  base::json::PutUnlessEmpty(o, "max_files", max_files);
  base::json::Put(o, "label", label);
  base::json::Put(o, "hint", hint);
  return o;
}

// The key strings repeat those in ToJSON. A key renamed in one place only would no longer survive
// a round trip.
void AppUploadSpec::ReadJSON(const base::json::Reader& r) {
  r.get("enabled", enabled);
  r.get("required", required);
  r.get("accept", accept);
  r.get("max_files", max_files);
  r.get("label", label);
  r.get("hint", hint);
}

nlohmann::ordered_json AppOption::ToJSON() const {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  base::json::Put(o, "value", value);
  base::json::Put(o, "label", label);
  return o;
}

void AppOption::ReadJSON(const base::json::Reader& r) {
  r.get("value", value);
  r.get("label", label);
}

// id, type and label are written every time, while the rest appear only when set, which keeps a
// simple field short.
nlohmann::ordered_json AppField::ToJSON() const {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  base::json::Put(o, "id", id);
  base::json::Put(o, "type", type);
  base::json::Put(o, "label", label);
  base::json::PutUnlessEmpty(o, "placeholder", placeholder);
  base::json::PutUnlessEmpty(o, "required", required);
  // The member cannot be called default, a C++ keyword, so the key and the member differ here and
  // in ReadJSON.
  if (!default_value.empty()) o["default"] = default_value;
  base::json::PutUnlessEmpty(o, "multiple", multiple);
  base::json::PutUnlessEmpty(o, "options", options);
  base::json::PutUnlessEmpty(o, "min", min);
  base::json::PutUnlessEmpty(o, "max", max);
  base::json::PutUnlessEmpty(o, "step", step);
  base::json::PutUnlessEmpty(o, "unit", unit);
  return o;
}

void AppField::ReadJSON(const base::json::Reader& r) {
  r.get("id", id);
  r.get("type", type);
  r.get("label", label);
  r.get("placeholder", placeholder);
  r.get("required", required);
  r.get("default", default_value);
  r.get("multiple", multiple);
  r.get("options", options);
  r.get("min", min);
  r.get("max", max);
  r.get("step", step);
  r.get("unit", unit);
}

nlohmann::ordered_json AppPreset::ToJSON() const {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  base::json::Put(o, "title", title);
  base::json::Put(o, "desc", desc);
  // Starting from an explicit object makes a preset without values write {}; a default-constructed
  // value would be written as null.
  nlohmann::ordered_json v = nlohmann::ordered_json::object();
  for (const auto& [k, raw] : values) v[k] = raw;
  o["values"] = std::move(v);
  return o;
}

void AppPreset::ReadJSON(const base::json::Reader& r) {
  r.get("title", title);
  r.get("desc", desc);
  r.get("values", values);
}

// Only upload may be missing from the output. The lists of fields, presets, steps and output views
// are written even when they are empty.
nlohmann::ordered_json AppUI::ToJSON() const {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  base::json::Put(o, "icon", icon);
  base::json::Put(o, "accent", accent);
  base::json::Put(o, "layout", layout);
  base::json::Put(o, "tagline", tagline);
  base::json::Put(o, "action_label", action_label);
  base::json::PutUnlessEmpty(o, "upload", upload);
  base::json::Put(o, "fields", fields);
  base::json::Put(o, "presets", presets);
  base::json::Put(o, "steps", steps);
  base::json::Put(o, "output_views", output_views);
  return o;
}

void AppUI::ReadJSON(const base::json::Reader& r) {
  r.get("icon", icon);
  r.get("accent", accent);
  r.get("layout", layout);
  r.get("tagline", tagline);
  r.get("action_label", action_label);
  r.get("upload", upload);
  r.get("fields", fields);
  r.get("presets", presets);
  r.get("steps", steps);
  r.get("output_views", output_views);
}

nlohmann::ordered_json AgentCategory::ToJSON() const {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  base::json::Put(o, "id", id);
  base::json::Put(o, "name", name);
  return o;
}

void AgentCategory::ReadJSON(const base::json::Reader& r) {
  r.get("id", id);
  r.get("name", name);
}

// Keys up to publisher are written for each agent, and those from tools onward only when they hold
// something. A new optional setting belongs in the second group, so that agents without it keep
// their output unchanged.
nlohmann::ordered_json AgentSpec::ToJSON() const {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  base::json::Put(o, "id", id);
  base::json::Put(o, "version", version);
  base::json::Put(o, "added", added);
  base::json::Put(o, "category", category);
  base::json::Put(o, "name", name);
  base::json::Put(o, "summary", summary);
  base::json::Put(o, "give", give);
  base::json::Put(o, "get", get);
  base::json::Put(o, "examples", examples);
  base::json::Put(o, "accept", accept);
  base::json::Put(o, "needs_files", needs_files);
  base::json::Put(o, "keywords", keywords);
  base::json::Put(o, "prompt", prompt);
  base::json::Put(o, "model", model);
  base::json::Put(o, "max_steps", max_steps);
  base::json::Put(o, "budget", budget);
  base::json::Put(o, "tier", tier);
  base::json::Put(o, "publisher", publisher);
  base::json::PutUnlessEmpty(o, "tools", tools);
  base::json::PutUnlessEmpty(o, "run_minutes", run_minutes);
  base::json::PutUnlessEmpty(o, "max_tokens", max_tokens);
  base::json::PutUnlessEmpty(o, "next", next);
  base::json::PutUnlessEmpty(o, "pages_per_task", pages_per_task);
  // The key is "override" while the member carries an underscore; ReadJSON pairs them in the same
  // way.
  base::json::PutUnlessEmpty(o, "override", override_);
  base::json::PutUnlessEmpty(o, "engine", engine);
  base::json::PutUnlessEmpty(o, "app_ui", app_ui);
  return o;
}

void AgentSpec::ReadJSON(const base::json::Reader& r) {
  r.get("id", id);
  r.get("version", version);
  r.get("added", added);
  r.get("category", category);
  r.get("name", name);
  r.get("summary", summary);
  r.get("give", give);
  r.get("get", get);
  r.get("examples", examples);
  r.get("accept", accept);
  r.get("needs_files", needs_files);
  r.get("keywords", keywords);
  r.get("prompt", prompt);
  r.get("model", model);
  r.get("max_steps", max_steps);
  r.get("budget", budget);
  r.get("tier", tier);
  r.get("publisher", publisher);
  r.get("tools", tools);
  r.get("run_minutes", run_minutes);
  r.get("max_tokens", max_tokens);
  r.get("next", next);
  r.get("pages_per_task", pages_per_task);
  r.get("override", override_);
  r.get("engine", engine);
  // A form read here is replaced later if the form files hold one for the same agent.
  r.get("app_ui", app_ui);
}

// Checks one agent on its own, apart from its category, which must be in the set passed in. Rules
// that span agents, such as repeated ids and next steps, are left to validate.
base::Result<void> AgentSpec::check(const std::set<std::string>& categories) const {
  // The lambda is called at once and returns the first rule broken, or nullptr if all hold, so the
  // agent's id is added to the message in one place. The reasons are string literals and outlive
  // the call.
  auto reason = [&]() -> const char* {
    if (!RE2::FullMatch(id, idPattern())) return "bad id";
    if (!categories.contains(category)) return "unknown category";
    if (version.empty() || publisher.empty()) return "needs a version and a publisher";
    if (!RE2::FullMatch(added, datePattern())) {
      return "needs added, the YYYY-MM-DD it joined the store (newest are shown first)";
    }
    for (const std::string& t : tools) {
      if (t != "media" && t != "opencode" && t != "skills" && t != "fetch" && t != "mcp") return "unknown tool set";
    }
    const bool opencode = has(tools, "opencode");
    // Skills without opencode is refused, while opencode without skills is fine.
    if (has(tools, "skills") && !opencode) return "the skills tool set runs on the opencode engine";
    // Zero means not set and passes for any agent. A value of 30 passes with the opencode tool set
    // and fails without it, and 61 fails either way.
    if (run_minutes != 0 && !(run_minutes >= 1 && run_minutes <= 60 && opencode)) {
      return "run_minutes is 1-60 and only for opencode agents";
    }
    if (max_tokens < 0 || max_tokens > kMaxTokensCap) return "max_tokens is at most the hosts' cap";
    // Zero again means not set. Otherwise the value must be 5 to 200 and accept must contain
    // ".pdf", in lower case.
    if (pages_per_task != 0 &&
        !(pages_per_task >= 5 && pages_per_task <= 200 && accept.find(".pdf") != std::string::npos)) {
      return "pages_per_task is 5-200 and only for agents that take PDFs";
    }
    if (!name.both() || !summary.both() || !give.both() || !get.both()) {
      return "name, summary, give and get need both languages";
    }
    if (examples.empty()) return "needs an example";
    if (model.empty() || max_steps < 1 || max_steps > 50) return "needs a model and 1-50 steps";
    if (!(budget > 0 && budget <= 20)) return "budget must be above 0 and at most the task key limit";
    if (tier != "public" && tier != "trusted" && tier != "private") return "bad tier";
    // The general agent is the one agent that may have an empty prompt.
    if (prompt.empty() && id != "general") return "needs a prompt";
    // An empty engine is allowed, as the setting is optional.
    if (!engine.empty() && engine != "tembra" && engine != "opencode") return "engine must be tembra or opencode";
    for (const Text& e : examples) {
      if (!e.both()) return "examples need both languages";
    }
    for (std::string_view ext : base::Split(accept, ",")) {
      // Empty pieces are passed over, so an agent that takes no files can leave accept empty.
      // ".pdf,.png" passes, while "pdf" without its dot does not.
      if (!ext.empty() && !ext.starts_with('.')) return "accept is a list of .extensions";
    }
    return nullptr;
  }();
  // The id is quoted because it may be the very thing that is wrong.
  if (reason != nullptr) return base::Errorf("agent {}: {}", Quote(id), reason);
  return {};
}

nlohmann::ordered_json AgentCatalog::ToJSON() const {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  base::json::Put(o, "categories", categories);
  base::json::Put(o, "agents", agents);
  return o;
}

void AgentCatalog::ReadJSON(const base::json::Reader& r) {
  r.get("categories", categories);
  r.get("agents", agents);
}

// Stops at the first problem. Categories come first, since each agent is checked against the set
// of their ids.
base::Result<void> AgentCatalog::validate() const {
  std::set<std::string> cats;
  for (const AgentCategory& c : categories) {
    if (!RE2::FullMatch(c.id, idPattern()) || !c.name.both() || cats.contains(c.id)) {
      return base::Errorf("bad or repeated category {}", Quote(c.id));
    }
    cats.insert(c.id);
  }
  std::set<std::string> ids;
  for (const AgentSpec& a : agents) {
    // Tested before the agent's own rules, so a second agent with the same id is reported as a
    // repeat whatever else it contains.
    if (ids.contains(a.id)) return base::Errorf("agent {}: bad or repeated id", Quote(a.id));
    if (auto ok = a.check(cats); !ok) return ok;
    ids.insert(a.id);
  }
  if (!ids.contains("general")) return base::Error("the catalog needs the general agent");
  // Needs a second pass, once every id is known, because an agent may name a next step that comes
  // later in the catalog.
  for (const AgentSpec& a : agents) {
    for (const std::string& n : a.next) {
      if (!ids.contains(n)) return base::Errorf("agent {}: next step {} is not a store agent", Quote(a.id), Quote(n));
    }
  }
  return {};
}

// Each .json file holds one object that maps agent ids to forms. The result joins all files, and
// an id may occur in only one of them.
base::Result<std::map<std::string, AppUI>> LoadAppUISpecs(std::span<const FormFile> files) {
  std::vector<FormFile> sorted(files.begin(), files.end());
  // Sorting a copy by name makes the outcome independent of the order the files were passed in,
  // including which error is reported first and which file a duplicate message names first.
  std::sort(sorted.begin(), sorted.end(), [](const FormFile& a, const FormFile& b) { return a.name < b.name; });
  std::map<std::string, AppUI> forms;
  std::map<std::string, std::string> from;  // agent id to the file that defined its form
  for (const FormFile& f : sorted) {
    // Other files in the folder are passed over without an error.
    if (!f.name.ends_with(".json")) continue;
    auto doc = base::json::Parse(f.data);
    if (!doc) return base::Wrapf(doc.error(), "parse agents/ui_specs/{}: {}", f.name, doc.error().message());
    if (!doc->is_object()) return base::Errorf("parse agents/ui_specs/{}: not an object of forms", f.name);
    base::json::Reader root(*doc, f.data);
    std::vector<std::string> ids;
    for (auto it = doc->begin(); it != doc->end(); ++it) ids.push_back(it.key());
    // The ids are sorted for the same reason as the files: with several bad forms in one file, the
    // same one is reported each time.
    std::sort(ids.begin(), ids.end());
    for (const std::string& id : ids) {
      base::json::Reader form = root.member(id);
      if (!form.present()) return base::Errorf("agents/ui_specs/{}: agent {} has null AppUI", f.name, Quote(id));
      // The second map exists for this message, which names both files.
      if (auto seen = from.find(id); seen != from.end()) {
        return base::Errorf("duplicate AppUI for agent {} in {} and {}", Quote(id), seen->second, f.name);
      }
      AppUI ui;
      form.read(ui);
      // Read errors are taken from the root reader, and asked for after each form, so a form that
      // failed to read is never stored.
      if (auto ok = root.status(); !ok) {
        return base::Wrapf(ok.error(), "parse agents/ui_specs/{}: {}", f.name, ok.error().message());
      }
      forms.emplace(id, std::move(ui));
      from.emplace(id, f.name);
    }
  }
  return forms;
}

// Agents without a form keep the app_ui they had, and a form whose id matches no agent is dropped
// without an error.
base::Result<void> attachAppUISpecs(AgentCatalog& catalog, std::span<const FormFile> files) {
  auto forms = LoadAppUISpecs(files);
  if (!forms) return forms.error();
  // A validated catalog repeats no id, so each form goes to one agent and can be moved.
  for (AgentSpec& a : catalog.agents) {
    if (auto f = forms->find(a.id); f != forms->end()) a.app_ui = std::move(f->second);
  }
  return {};
}

base::Result<AgentCatalog> loadCatalog(std::string_view catalogJSON, std::span<const FormFile> forms) {
  AgentCatalog c;
  if (auto ok = base::json::Decode(catalogJSON, c); !ok) return ok.error().wrap("agents/catalog.json");
  // Validation has to come before the forms are attached: moving a form out of the map relies on
  // ids that do not repeat. Each step wraps its error with the name of its source.
  if (auto ok = c.validate(); !ok) return ok.error().wrap("agents/catalog.json");
  if (auto ok = attachAppUISpecs(c, forms); !ok) return ok.error().wrap("agents/ui_specs");
  return c;
}

namespace {

// A function-local static exists from its first use on, so it does not depend on the order in
// which other files' globals are built. The reference is not const because startCatalogFrom
// assigns through it.
AgentCatalog& loaded() {
  static AgentCatalog catalog;
  return catalog;
}

}  // namespace

// Can be called from several places or threads: the first call loads, calls made meanwhile wait
// for it, and later ones do nothing.
void StartCatalog() {
  static std::once_flag once;
  std::call_once(once, [] {
    std::string_view catalogJSON;
    std::vector<FormFile> forms;
    constexpr std::string_view kForms = "ui_specs/";
    for (const EmbeddedFile& f : embeddedCatalogFiles()) {
      if (f.path == "catalog.json") catalogJSON = f.data;
      // Only the folder's own files: a sub-folder's are not forms.
      if (f.path.starts_with(kForms) && f.path.find('/', kForms.size()) == std::string_view::npos) {
        // The folder prefix is cut off, so "ui_specs/a.json" is passed on as "a.json".
        // LoadAppUISpecs puts a folder back in its messages.
        forms.push_back({std::string(f.path.substr(kForms.size())), f.data});
      }
    }
    startCatalogFrom(catalogJSON, forms);
  });
}

// Returns only if the catalog loaded. Unlike StartCatalog it has no once guard, so each call
// replaces the catalog.
void startCatalogFrom(std::string_view catalogJSON, std::span<const FormFile> forms) {
  auto c = loadCatalog(catalogJSON, forms);
  if (!c) {
    std::fprintf(stderr, "%s\n", c.error().message().c_str());
    // Not exit: the check may run beside a starting server, whose threads must not see
    // the program's objects destroyed under them.
    std::fflush(nullptr);
    // _Exit runs no exit handlers or destructors and need not flush stdio, which is why the flush
    // comes before it.
    std::_Exit(1);
  }
  // The assignment takes no lock and changes the object that earlier BuiltInCatalog references
  // point to, so it must happen before other threads read the catalog.
  loaded() = std::move(*c);
}

// Before start-up has run this is an empty catalog, not an error. The reference stays valid until
// the program ends.
const AgentCatalog& BuiltInCatalog() { return loaded(); }

}  // namespace agent
