/*
 * Pins down three things: the rules a catalog must pass, how form files are read and attached to
 * agents, and the exact content of the data built into the program. The rule and loader tests
 * start from small data made in memory, where a valid catalog or form is altered and the resulting
 * message compared, with an empty string standing for success. The content test runs the real
 * start-up first and then reads the shared catalog, so it also covers parsing and checking of the
 * embedded files. Its counts and id lists are exact, so adding, moving or repricing an agent in
 * the data means changing them here too.
 */
#include "agent/catalog/catalog.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>

#include <nlohmann/json.hpp>

#include "agent/catalog/embedded.h"

namespace agent {
namespace {

// Builds an agent that passes validation, so a test case can alter one field and know that this
// field caused the message. The limits sit inside their ranges (20 steps, budget 1), and accept
// includes .pdf because the pages_per_task rows depend on it.
AgentSpec spec(std::string id, std::string category) {
  AgentSpec a;
  a.id = std::move(id);
  a.version = "1.0.0";
  a.added = "2026-11-07";
  a.category = std::move(category);
  a.name = a.summary = a.give = a.get = {"中", "en"};
  a.examples = {{"例", "example"}};
  a.accept = ".pdf,.txt";
  a.prompt = "You are a helper.";
  a.model = "chat-strong";
  a.max_steps = 20;
  a.budget = 1;
  a.tier = "trusted";
  a.publisher = "Duvra";
  return a;
}

// A minimal valid catalog. The order of the agents matters: the tests alter agents[0], "xyz", and
// drop "general" with pop_back, so "general" has to stay last. Its empty prompt is part of the
// check, since the unchanged fixture must pass while the same empty prompt on "xyz" is refused.
AgentCatalog fixture() {
  AgentCatalog c;
  c.categories = {{"tables", {"表格", "Tables"}}, {"general", {"其他", "Other"}}};
  c.agents = {spec("x", "tables"), spec("general", "general")};
  c.agents[0].id = "xyz";
  c.agents[1].prompt = "";
  return c;
}

// Turns success into an empty string, so one string comparison covers both the accepted and the
// refused cases.
std::string errorOf(const AgentCatalog& c) {
  auto r = c.validate();
  return r ? "" : r.error().message();
}

// Each row pairs a change to the fixture with the full message expected from it. Limits are tested
// from both sides where that tells something: 50 steps pass and 51 fail, a budget of 20 passes and
// 20.5 fails, 5 pages pass and 4 fail.
TEST(AgentCatalog, Validation) {
  using Change = std::function<void(AgentCatalog&)>;
  // Lifts a change of one agent to a change of the whole catalog, aimed at agents[0]. The inner
  // lambda captures f by copy because it is stored in the table and called long after this
  // parameter is gone.
  auto agent = [](std::function<void(AgentSpec&)> f) { return [f](AgentCatalog& c) { f(c.agents[0]); }; };
  // These four messages are each shared by several rows, because one rule joins several conditions
  // under a single text.
  const std::string rm = "agent \"xyz\": run_minutes is 1-60 and only for opencode agents";
  const std::string pages = "agent \"xyz\": pages_per_task is 5-200 and only for agents that take PDFs";
  const std::string budget = "agent \"xyz\": budget must be above 0 and at most the task key limit";
  const std::string steps = "agent \"xyz\": needs a model and 1-50 steps";
  const std::vector<std::pair<Change, std::string>> cases = {
      {[](AgentCatalog&) {}, ""},
      {[](AgentCatalog& c) { c.categories[0].id = "ta"; }, R"(bad or repeated category "ta")"},
      {[](AgentCatalog& c) { c.categories[0].id = "-tables"; }, R"(bad or repeated category "-tables")"},
      {[](AgentCatalog& c) { c.categories[0].name.En = ""; }, R"(bad or repeated category "tables")"},
      {[](AgentCatalog& c) { c.categories[1].id = "tables"; }, R"(bad or repeated category "tables")"},
      {[](AgentCatalog& c) { c.agents[1].id = "xyz"; }, R"(agent "xyz": bad or repeated id)"},
      {agent([](AgentSpec& a) { a.id = "X1"; }), R"(agent "X1": bad id)"},
      {agent([](AgentSpec& a) { a.category = "video"; }), R"(agent "xyz": unknown category)"},
      {agent([](AgentSpec& a) { a.publisher = ""; }), R"(agent "xyz": needs a version and a publisher)"},
      {agent([](AgentSpec& a) { a.added = "2026-1-7"; }),
       R"(agent "xyz": needs added, the YYYY-MM-DD it joined the store (newest are shown first))"},
      {agent([](AgentSpec& a) { a.tools = {"media", "web"}; }), R"(agent "xyz": unknown tool set)"},
      {agent([](AgentSpec& a) { a.tools = {"skills"}; }), R"(agent "xyz": the skills tool set runs on the opencode engine)"},
      {agent([](AgentSpec& a) { a.tools = {"opencode", "skills"}; }), ""},
      {agent([](AgentSpec& a) {
         // With opencode among the tools, the range alone is left to refuse 61. The row after this
         // one is the opposite case: 30 is in range, but the agent has no opencode tool set.
         a.tools = {"opencode"};
         a.run_minutes = 61;
       }),
       rm},
      {agent([](AgentSpec& a) { a.run_minutes = 30; }), rm},
      {agent([](AgentSpec& a) { a.run_minutes = -1; }), rm},
      {agent([](AgentSpec& a) {
         // The upper bound itself is accepted: 60 minutes together with the opencode tool set.
         a.tools = {"opencode"};
         a.run_minutes = 60;
       }),
       ""},
      {agent([](AgentSpec& a) { a.max_tokens = 3'000'001; }), R"(agent "xyz": max_tokens is at most the hosts' cap)"},
      {agent([](AgentSpec& a) { a.pages_per_task = 4; }), pages},
      {agent([](AgentSpec& a) { a.pages_per_task = 5; }), ""},
      {agent([](AgentSpec& a) {
         // 30 pages is within 5-200, so the refusal must come from accept no longer listing .pdf.
         a.accept = ".txt";
         a.pages_per_task = 30;
       }),
       pages},
      {agent([](AgentSpec& a) { a.get.En = ""; }), R"(agent "xyz": name, summary, give and get need both languages)"},
      {agent([](AgentSpec& a) { a.examples.clear(); }), R"(agent "xyz": needs an example)"},
      {agent([](AgentSpec& a) { a.max_steps = 50; }), ""},
      {agent([](AgentSpec& a) { a.max_steps = 51; }), steps},
      {agent([](AgentSpec& a) { a.max_steps = 0; }), steps},
      {agent([](AgentSpec& a) { a.budget = 20; }), ""},
      {agent([](AgentSpec& a) { a.budget = 20.5; }), budget},
      {agent([](AgentSpec& a) { a.budget = 0; }), budget},
      {agent([](AgentSpec& a) { a.tier = "open"; }), R"(agent "xyz": bad tier)"},
      {agent([](AgentSpec& a) { a.prompt = ""; }), R"(agent "xyz": needs a prompt)"},
      {agent([](AgentSpec& a) { a.engine = "other"; }), R"(agent "xyz": engine must be tembra or opencode)"},
      {agent([](AgentSpec& a) { a.examples.push_back({"只有中文", ""}); }), R"(agent "xyz": examples need both languages)"},
      {agent([](AgentSpec& a) { a.accept = ".pdf,,.txt"; }), ""},
      {agent([](AgentSpec& a) { a.accept = ".pdf, .txt"; }), R"(agent "xyz": accept is a list of .extensions)"},
      // A next step may name an agent listed after it.
      {agent([](AgentSpec& a) { a.next = {"general"}; }), ""},
      {agent([](AgentSpec& a) { a.next = {"nobody"}; }), R"(agent "xyz": next step "nobody" is not a store agent)"},
      // A catalog without general is refused only after every agent passed its checks.
      {[](AgentCatalog& c) { c.agents.pop_back(); }, "the catalog needs the general agent"},
      {[](AgentCatalog& c) {
         // Two rules are broken here, the missing general agent and the empty tier. The tier
         // message must win, which fixes the order of the checks.
         c.agents.pop_back();
         c.agents[0].tier = "";
       },
       R"(agent "xyz": bad tier)"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    // A new fixture for each row keeps one change from leaking into the next. The index in the
    // failure text counts rows of the table from 0.
    AgentCatalog c = fixture();
    cases[i].first(c);
    EXPECT_EQ(errorOf(c), cases[i].second) << "case " << i;
  }
}

// A complete form shared by the loader tests. The default is a nested object and the preset value
// a bare number, so both show that values of different JSON kinds survive loading.
const char* kForm = R"({"icon":"🧾","accent":"#2F855A","layout":"analyzer","tagline":{"zh":"t","en":"t"},
  "action_label":{"zh":"开始","en":"Go"},"upload":{"enabled":true,"required":false,"accept":".pdf","label":{"zh":"l","en":"l"},"hint":{"zh":"h","en":"h"}},
  "fields":[{"id":"n","type":"slider","label":{"zh":"n","en":"n"},"default":{"a":[1,2]},"min":0,"max":10}],
  "presets":[{"title":{"zh":"p","en":"p"},"desc":{"zh":"d","en":"d"},"values":{"n":3}}],"steps":[{"zh":"s","en":"s"}],"output_views":["files"]})";

// Builds the text of a form file, one object from agent id to form. The forms are spliced in as
// raw text, so a test can pass "null" or a wrongly typed form: {"x": "null"} becomes {"x":null}.
// The map puts the ids in sorted order, which decides which duplicate is met first.
std::string formFile(std::map<std::string, std::string> forms) {
  std::string s = "{";
  // The size is 1 while only the opening brace is there, so the first entry gets no comma and the
  // later ones do.
  for (const auto& [id, f] : forms) s += (s.size() > 1 ? "," : "") + std::string("\"") + id + "\":" + f;
  return s + "}";
}

// Same convention as errorOf: an empty string means that the files loaded.
std::string loadError(std::vector<FormFile> files) {
  auto r = LoadAppUISpecs(files);
  return r ? "" : r.error().message();
}

TEST(AgentForms, Load) {
  const std::string one = formFile({{"x", kForm}}), other = formFile({{"y", kForm}});
  // Files are taken in name order, so the duplicate is reported against the earlier name.
  EXPECT_EQ(loadError({{"b.json", one}, {"a.json", one}}), R"(duplicate AppUI for agent "x" in a.json and b.json)");
  // An explicit null is refused with its own message, so it can't pass for a form with nothing
  // filled in.
  EXPECT_EQ(loadError({{"a.json", formFile({{"x", "null"}})}}), R"(agents/ui_specs/a.json: agent "x" has null AppUI)");
  // rfind with position 0 tests for a prefix. Only our part of the message is pinned, and the
  // parser's wording after it may change.
  EXPECT_EQ(loadError({{"a.json", "{"}}).rfind("parse agents/ui_specs/a.json: ", 0), 0u);
  // This text is valid JSON, but fields is a number instead of a list; a wrong type is reported
  // with the same prefix as a syntax error.
  EXPECT_EQ(loadError({{"a.json", formFile({{"x", R"({"fields":5})"}})}}).rfind("parse agents/ui_specs/a.json: ", 0), 0u);
  // Names not ending in ".json" are not forms.
  auto forms = LoadAppUISpecs(std::vector<FormFile>{{"README.md", "not json"}, {"a.json", one}, {"b.json", other}, {"c.json.bak", one}});
  // An assertion rather than an expectation, because the lines below dereference the result.
  ASSERT_TRUE(forms) << forms.error().message();
  // Two of the four files count. Had "c.json.bak" been read as well, its "x" would have clashed
  // with the one in "a.json".
  ASSERT_EQ(forms->size(), 2u);
  const AppUI& x = forms->at("x");
  EXPECT_EQ(x.layout, "analyzer");
  ASSERT_TRUE(x.upload);
  EXPECT_EQ(x.upload->accept, ".pdf");
  ASSERT_EQ(x.fields.size(), 1u);
  // Values of any kind are kept as written.
  EXPECT_EQ(x.fields[0].default_value.bytes(), R"({"a":[1,2]})");
  EXPECT_EQ(x.presets[0].values.at("n").bytes(), "3");
  // Writing the form gives back what was read. Both sides are parsed again, so spacing and key
  // order don't matter, but an extra key would: optional members that kForm leaves out, such as
  // max_files or unit, must stay out of the output.
  EXPECT_EQ(nlohmann::json::parse(base::json::Canonical(x.ToJSON())), nlohmann::json::parse(kForm));
}

TEST(AgentCatalog, LoadingAttachesFormsAndNamesTheDataSetThatFailed) {
  // The input is the fixture's own JSON, so this test also relies on ToJSON and ReadJSON agreeing
  // on the key names.
  const std::string catalog = base::json::Canonical(fixture().ToJSON());
  // "gone" names no agent of the fixture; the load must succeed and drop that form.
  const std::string forms = formFile({{"xyz", kForm}, {"gone", kForm}});
  auto c = loadCatalog(catalog, std::vector<FormFile>{{"a.json", forms}});
  ASSERT_TRUE(c) << c.error().message();
  ASSERT_TRUE(c->agents[0].app_ui);
  EXPECT_EQ(c->agents[0].app_ui->icon, "🧾");
  // "general" has no entry in the forms, and loading accepts an agent without one.
  EXPECT_FALSE(c->agents[1].app_ui);

  auto fails = [](std::string_view catalog, std::vector<FormFile> forms) {
    auto r = loadCatalog(catalog, forms);
    return r ? "" : r.error().message();
  };
  EXPECT_EQ(fails("{\"agents\":5}", {}).rfind("agents/catalog.json: ", 0), 0u);
  AgentCatalog noGeneral = fixture();
  noGeneral.agents.pop_back();
  EXPECT_EQ(fails(base::json::Canonical(noGeneral.ToJSON()), {}), "agents/catalog.json: the catalog needs the general agent");
  // Both ids are repeated in the second file, and the message names "gone" because it sorts before
  // "xyz". A duplicate is refused even when the catalog has no such agent.
  EXPECT_EQ(fails(catalog, {{"a.json", forms}, {"b.json", forms}}),
            R"(agents/ui_specs: duplicate AppUI for agent "gone" in a.json and b.json)");
}

// EXPECT_EXIT runs the call in a child process, so neither the exit nor the catalog state reaches
// the other tests. The input has no "agents" key at all, and the expected message shows that this
// reads as an empty list and fails on the missing general agent, not on parsing.
TEST(AgentCatalogDeathTest, BadDataStopsTheStart) {
  EXPECT_EXIT(startCatalogFrom("{\"categories\":[]}", {}), testing::ExitedWithCode(1),
              "^agents/catalog.json: the catalog needs the general agent\n$");
}

// The expected agents of each category, in catalog order. The groups hold 14, 20, 13, 5, 5, 14, 8
// and 5 ids, together the 84 agents counted below, so an agent in an unlisted category can't go
// unnoticed.
const std::vector<std::pair<std::string, std::vector<std::string>>> kIDs = {
    {"tables",
     {"receipt-totals", "table-tidy", "table-chart", "list-tidy", "excel-pivot", "sql-analyst", "html-report",
      "finance-ratios", "price-compare", "dataset-profiler", "excel-formula-auditor", "expense-ledger",
      "quant-research-committee", "genbi-sql-analyst"}},
    {"documents",
     {"pdf-to-word", "pdf-tools", "text-find", "summarize", "word-report", "notes-organize", "task-planner", "doc-convert",
      "doc-translate", "contract-points", "paper-compare", "pdf-translate", "study-cards", "paper-card-maker", "doc-diff",
      "lesson-plan-builder", "mindmap-outline", "docu-extract", "notebook-podcast-studio", "paper-to-latex-studio"}},
    {"writing",
     {"letter-writer", "meeting-notes", "resume-polish", "humanize-zh", "slides", "wechat-layout", "article-writer",
      "weekly-report", "faq-reply", "cover-letter", "post-rewriter", "product-copy-writer", "essay-feedback"}},
    {"photos", {"photo-sort", "image-convert", "images-to-pdf", "poster-design", "excalidraw-diagram-studio"}},
    {"video", {"short-video", "podcast-maker", "video-tools", "video-dubbing-studio", "beat-montage-director"}},
    {"code",
     {"code-explain", "code-review", "shell-script", "script-security", "config-writer", "miniprogram-starter",
      "log-triage", "secret-scan-lite", "data-format-toolkit", "readme-writer", "regex-maker", "web-app-builder",
      "pocket-coder", "appsec-proof-auditor"}},
    {"drama",
     {"drama-outline", "drama-characters", "drama-art", "drama-script", "drama-staging", "drama-storyboard", "drama-refs",
      "drama-studio"}},
    {"general", {"general", "trip-planner", "meal-planner", "cn-shopping-advisor", "visual-browser-rpa"}},
};

TEST(BuiltInCatalog, Content) {
  // Must come before BuiltInCatalog, which answers the value that this call loads.
  StartCatalog();
  const AgentCatalog& c = BuiltInCatalog();
  const std::vector<std::pair<std::string, std::string>> cats = {
      {"tables", "表格与单据"}, {"documents", "文档与 PDF"}, {"writing", "写作"}, {"photos", "照片与图片"},
      {"video", "视频"},        {"code", "代码"},           {"drama", "短剧"},   {"general", "其他"}};
  // Stops the test on a wrong size, since the loop below indexes both lists with the same i.
  ASSERT_EQ(c.categories.size(), cats.size());
  for (size_t i = 0; i < cats.size(); ++i) {
    EXPECT_EQ(c.categories[i].id, cats[i].first);
    EXPECT_EQ(c.categories[i].name.Zh, cats[i].second);
  }
  EXPECT_EQ(c.categories[1].name.En, "Documents and PDF");
  ASSERT_EQ(c.agents.size(), 84u);
  // byID points into the agents vector of the shared catalog, so the pointers hold as long as that
  // vector isn't changed.
  std::map<std::string, std::vector<std::string>> byCat;
  std::map<std::string, const AgentSpec*> byID;
  for (const AgentSpec& a : c.agents) {
    byCat[a.category].push_back(a.id);
    byID[a.id] = &a;
  }
  // Vectors are compared, so the order of agents within a category counts as well as their
  // presence.
  for (const auto& [cat, ids] : kIDs) EXPECT_EQ(byCat[cat], ids) << cat;

  // Tallies filled during the loop and compared as whole maps or sums afterwards, so one
  // unexpected model, publisher or layout makes the comparison fail.
  std::map<std::string, int> models, publishers, layouts;
  std::map<double, int> budgets;
  int withNext = 0, uploads = 0;
  for (const AgentSpec& a : c.agents) {
    ++models[a.model];
    ++budgets[a.budget];
    ++publishers[a.publisher];
    EXPECT_EQ(a.version, "1.0.0");
    EXPECT_EQ(a.tier, "trusted");
    // Plain string comparison follows the calendar here because year, month and day have fixed
    // widths and leading zeros: "2026-11-30" sorts before "2026-12-01".
    EXPECT_GE(a.added, "2026-11-07") << a.id;
    EXPECT_LE(a.added, "2026-12-07") << a.id;
    EXPECT_GE(a.max_steps, 10) << a.id;
    EXPECT_LE(a.max_steps, 50) << a.id;
    EXPECT_GE(a.examples.size(), 1u) << a.id;
    EXPECT_LE(a.examples.size(), 3u) << a.id;
    EXPECT_GE(a.keywords.size(), 6u) << a.id;
    EXPECT_LE(a.keywords.size(), 31u) << a.id;
    if (!a.next.empty()) {
      ++withNext;
      EXPECT_LE(a.next.size(), 3u) << a.id;
    }
    // "general" is left out because its prompt is empty, as checked further down. The sizes are in
    // bytes, not characters.
    if (a.id != "general") {
      EXPECT_GE(a.prompt.size(), 200u) << a.id;
      EXPECT_LE(a.prompt.size(), 5300u) << a.id;
      for (const char* must : {"input/", "output/"}) EXPECT_NE(a.prompt.find(must), std::string::npos) << a.id << " " << must;
    }
    // The form is dereferenced on the next line, so an agent without one has to end the test here.
    ASSERT_TRUE(a.app_ui) << a.id << " has no form";
    const AppUI& f = *a.app_ui;
    ++layouts[f.layout];
    uploads += f.upload.has_value();
    EXPECT_EQ(f.steps.size(), 4u) << a.id;
    EXPECT_GE(f.fields.size(), 3u) << a.id;
    EXPECT_LE(f.fields.size(), 5u) << a.id;
    EXPECT_GE(f.presets.size(), 2u) << a.id;
    EXPECT_LE(f.presets.size(), 3u) << a.id;
    EXPECT_NE(std::find(f.output_views.begin(), f.output_views.end(), "files"), f.output_views.end()) << a.id;
  }
  EXPECT_EQ(models, (std::map<std::string, int>{{"chat-strong", 73}, {"deepseek-v4.1-flash", 11}}));
  // 73 + 3 + 8 makes 84, so no agent has another budget. The 11 agents on the flash model are the
  // ones checked below: three with a budget of 5 and eight with 20.
  EXPECT_EQ(budgets[1] + budgets[2], 73);
  EXPECT_EQ(budgets[5], 3);
  EXPECT_EQ(budgets[20], 8);
  EXPECT_EQ(publishers, (std::map<std::string, int>{{"Duvra", 74}, {"Tembra", 9}, {"Tembra OpenCode", 1}}));
  EXPECT_EQ(withNext, 51);
  EXPECT_EQ(uploads, 83);  // general has no upload area

  // at() throws for an unknown id and so fails the test, where operator[] would insert a null
  // pointer and then dereference it.
  const AgentSpec& g = *byID.at("general");
  EXPECT_EQ(g.model, "chat-strong");
  EXPECT_EQ(g.max_steps, 25);
  EXPECT_EQ(g.budget, 1);
  EXPECT_TRUE(g.tools.empty());
  EXPECT_EQ(g.prompt, "");
  EXPECT_EQ(g.accept, "");
  EXPECT_FALSE(g.needs_files);
  for (const char* id : {"short-video", "podcast-maker"}) {
    const AgentSpec& a = *byID.at(id);
    EXPECT_EQ(a.model, "deepseek-v4.1-flash");
    EXPECT_EQ(a.max_steps, 20);
    EXPECT_EQ(a.budget, 5);
    EXPECT_EQ(a.tools, std::vector<std::string>{"media"});
  }
  const AgentSpec& pt = *byID.at("pdf-translate");
  EXPECT_EQ(pt.model, "deepseek-v4.1-flash");
  EXPECT_EQ(pt.max_steps, 50);
  EXPECT_EQ(pt.budget, 5);
  EXPECT_EQ(pt.tools, std::vector<std::string>{"opencode"});
  // Allowed because 30 lies within 5-200 and accept lists .pdf.
  EXPECT_EQ(pt.pages_per_task, 30);
  EXPECT_EQ(pt.accept, ".pdf,.txt,.md");
  // The two larger values, 3'000'000, sit exactly on the cap; the validation test refuses
  // 3'000'001.
  const std::map<std::string, int64_t> dramaTokens = {
      {"drama-outline", 1'000'000}, {"drama-characters", 1'000'000}, {"drama-art", 1'000'000},
      {"drama-script", 1'000'000},  {"drama-staging", 1'000'000},    {"drama-storyboard", 3'000'000},
      {"drama-studio", 3'000'000},  {"drama-refs", 1'000'000}};
  for (const auto& [id, tokens] : dramaTokens) {
    const AgentSpec& a = *byID.at(id);
    EXPECT_EQ(a.model, "deepseek-v4.1-flash") << id;
    EXPECT_EQ(a.max_steps, 50) << id;
    EXPECT_EQ(a.budget, 20) << id;
    EXPECT_EQ(a.run_minutes, 60) << id;
    EXPECT_EQ(a.max_tokens, tokens) << id;
    std::vector<std::string> tools = {"opencode", "skills"};
    // Appended last because the tool lists are compared in order.
    if (id == "drama-refs") tools.push_back("media");
    EXPECT_EQ(a.tools, tools) << id;
  }
  for (const char* canary : {"receipt-totals", "list-tidy", "text-find"}) EXPECT_TRUE(byID.contains(canary)) << canary;

  // The forms folder: nine files, 86 forms, the two for agents outside the catalog ignored.
  std::vector<FormFile> files;
  for (const EmbeddedFile& f : embeddedCatalogFiles()) {
    // "ui_specs/" is 9 characters long, so "ui_specs/tables.json" becomes "tables.json". The name
    // is copied, while data remains a view of the embedded bytes.
    if (f.path.starts_with("ui_specs/")) files.push_back({std::string(f.path.substr(9)), f.data});
  }
  EXPECT_EQ(files.size(), 9u);
  // The forms are loaded directly because attaching them to the catalog drops the two that belong
  // to no agent.
  auto forms = LoadAppUISpecs(files);
  ASSERT_TRUE(forms);
  EXPECT_EQ(forms->size(), 86u);
  for (const char* extra : {"diagram-svg", "expense-claim-audit"}) {
    EXPECT_TRUE(forms->contains(extra));
    EXPECT_FALSE(byID.contains(extra));
    // Adds the two extra forms to the tally of the 84 agents, so the layout counts below sum to
    // 86: 24 + 23 + 15 + 11 + 7 + 6.
    ++layouts[forms->at(extra).layout];
  }
  EXPECT_EQ(layouts, (std::map<std::string, int>{{"studio", 24}, {"analyzer", 23}, {"workbench", 15}, {"converter", 11},
                                                 {"media", 7}, {"planner", 6}}));
}

}  // namespace
}  // namespace agent
