// The tool list a task is offered, and the definitions the model reads.
#include "agent/tools/tools.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace agent {
namespace {

using nlohmann::ordered_json;

// Reduces definitions to their function names in list order, so a test can compare what is
// offered, and in which order, without repeating whole definitions. An entry that is not JSON
// makes parse throw, and one without a name makes get throw, so a broken definition fails the test
// instead of quietly shortening the list.
std::vector<std::string> namesOf(const std::vector<std::string>& defs) {
  std::vector<std::string> out;
  for (const auto& d : defs) out.push_back(ordered_json::parse(d)["function"]["name"].get<std::string>());
  return out;
}

// Runs tools() over pairs of manifest words and offers and compares the complete ordered name
// list, so an extra, a missing and a misplaced tool all fail. A tool other than shell appears only
// when its word is in the manifest and the offer holds the service it depends on, if it has one;
// the cases take away one side at a time.
TEST(Tools, ListFollowsManifestAndServices) {
  // Sets media, sleep and spawn only. The fetch and MCP fields keep their defaults, so a case
  // using this offer cannot expect those tools; they are tested after the table.
  const ToolOffer everything{.media = true, .canSleep = true, .spawner = true};
  struct listCase {
    const char* name;
    // Absent and empty are separate inputs: absent passes a null manifest pointer, empty passes a
    // manifest without words. Both must give just shell.
    std::optional<std::vector<std::string>> words;  // absent: no manifest
    ToolOffer offer;
    std::vector<std::string> want;
  };
  // Words match exactly: "Media" and "media " with a trailing blank add nothing although a client
  // is set. One word can bring two tools: media gives image and speech, memory gives remember and
  // recall. In the case without a reader the mcp flag is true but mcpDefs is null and fetch is
  // empty, so neither word adds anything. The last case names its words in a different order from
  // the wanted tools, which shows that the manifest's order has no influence.
  const std::vector<listCase> cases = {
      {"no manifest", std::nullopt, everything, {"shell"}},
      {"no words", std::vector<std::string>{}, everything, {"shell"}},
      {"media without client", std::vector<std::string>{"media"}, {}, {"shell"}},
      {"client without media", std::vector<std::string>{"notify"}, {.media = true}, {"shell", "notify"}},
      {"media in another case", std::vector<std::string>{"Media", "media "}, {.media = true}, {"shell"}},
      {"media", std::vector<std::string>{"media"}, {.media = true}, {"shell", "image", "speech"}},
      {"sleep not allowed", std::vector<std::string>{"sleep"}, {.spawner = true}, {"shell"}},
      {"spawn without spawner", std::vector<std::string>{"spawn"}, {.canSleep = true}, {"shell"}},
      {"memory", std::vector<std::string>{"memory"}, {}, {"shell", "remember", "recall"}},
      {"fetch without reader", std::vector<std::string>{"fetch", "mcp"}, {.mcp = true}, {"shell"}},
      {"everything, any word order",
       std::vector<std::string>{"search", "memory", "notify", "spawn", "sleep", "media"},
       everything,
       {"shell", "image", "speech", "sleep", "spawn", "notify", "remember", "recall", "search"}},
  };
  for (const auto& c : cases) {
    // Declared outside the condition so that the manifest outlives the call below, which gets only
    // a pointer to it.
    std::optional<Manifest> m;
    if (c.words) m = Manifest{.tools = *c.words};
    EXPECT_EQ(namesOf(tools(m ? &*m : nullptr, c.offer)), c.want) << c.name;
  }

  // The fetch definition the web issue chooses, and the MCP tools after it.
  const std::vector<std::string> mcp = {R"({"type":"function","function":{"name":"mcp_a"}})"};
  // The words stand in the reverse of the expected order, so a list built by walking the manifest
  // would fail here.
  Manifest m{.tools = {"mcp", "fetch", "search"}};
  // The offer only points at the MCP definitions, so the vector has to outlive the call. Its entry
  // shows up under its own name, mcp_a, and not under the manifest word mcp.
  auto defs = tools(&m, {.fetch = R"({"type":"function","function":{"name":"fetch"}})", .mcp = true, .mcpDefs = &mcp});
  EXPECT_EQ(namesOf(defs), (std::vector<std::string>{"shell", "search", "fetch", "mcp_a"}));
}

// Checks each definition in two ways: the raw text by a round trip through the parser, then its
// contents against the table. The model reads these descriptions, so they are compared word for
// word, and changing a constant means changing its row here too.
TEST(Tools, DefinitionsAreCompactAndWordForWord) {
  struct prop {
    // An empty description stands for a property that must have no description key, such as the
    // prompt of image.
    std::string name, type, description;
  };
  struct defCase {
    std::string_view def;
    std::string name, description;
    std::vector<prop> props;
    // Absent means that the parameters must have no required key at all. Only recall uses this,
    // since its query may be left out.
    std::optional<std::vector<std::string>> required;
  };
  const std::vector<defCase> cases = {
      {kShellTool, "shell",
       "Run a shell command in the working directory. Files there are kept between commands; running processes are "
       "not.",
       {{"command", "string", "The command, run with /bin/sh -c"}},
       std::vector<std::string>{"command"}},
      {kImageTool, "image",
       "Make a picture from a prompt (English works best) and save it as a PNG in the working directory.",
       {{"prompt", "string", ""},
        {"size", "string", "WIDTHxHEIGHT, like 768x1344 (portrait) or 1344x768; default 1024x1024"},
        {"file", "string", "file name ending in .png, like scene1.png"}},
       std::vector<std::string>{"prompt", "file"}},
      {kSpeechTool, "speech",
       "Read a text aloud and save it as a WAV file in the working directory. At most 600 characters per call.",
       {{"text", "string", ""},
        {"voice", "string", "optional voice name"},
        {"file", "string", "file name ending in .wav, like scene1.wav"}},
       std::vector<std::string>{"text", "file"}},
      {kSleepTool, "sleep",
       "Stop working and carry on later, after the given number of seconds (at least 60, at most 30 days), or sooner "
       "if the person sends you a message. Nothing runs while you wait; files in the working directory are kept. Use "
       "it to check something again later, not to wait for a command.",
       {{"seconds", "integer", "How long to wait"}},
       std::vector<std::string>{"seconds"}},
      {kSpawnTool, "spawn",
       "Hand part of the work to a helper agent that works at the same time on another machine. It does not see this "
       "conversation: give it a complete task on its own, and the files from the working directory it needs. Several "
       "spawn calls in one answer run together (up to 4; 8 in all). You wait until all of them are over, then get "
       "each helper's answer, and its files under helpers/<name>/. What a helper spends comes out of your own token "
       "budget; each gets a share of what you have left, or less if you say so. Use it for parts that do not depend "
       "on each other.",
       {{"name", "string", "A short name for the helper, letters, digits and dashes (its folder under helpers/)"},
        {"task", "string", "What the helper should do, complete on its own"},
        {"files", "array", "Files or folders in the working directory the helper gets (under input/)"},
        {"max_tokens", "integer", "At most this many tokens for the helper (optional)"}},
       std::vector<std::string>{"name", "task"}},
      {kNotifyTool, "notify",
       "Tell the person who gave you this task something now, while you carry on: a finding they are waiting for, or "
       "how far you are. One or two plain sentences, at most 500 characters. Do not use it for the final answer.",
       {{"text", "string", "What to tell them"}},
       std::vector<std::string>{"text"}},
      {kRememberTool, "remember",
       "Keep a short note about the person you work for, for your later tasks with them: a preference, a fact about "
       "their work, what they liked or did not. One note per call, at most 300 characters. Do not keep passwords, "
       "keys or other secrets.",
       {{"text", "string", "The note"}},
       std::vector<std::string>{"text"}},
      {kRecallTool, "recall",
       "Read your notes about this person from earlier tasks. Give a few words to look for; with none you get the "
       "latest notes.",
       {{"query", "string", "Words to look for"}},
       std::nullopt},
      {kSearchTool, "search",
       "Search the documents in your workspace (the files you were given under input/, and files you wrote) for "
       "passages about something, instead of reading whole files; text files, Word and PowerPoint files (.docx, "
       ".pptx) and PDF files (.pdf, text only, not scanned pages) are read. Give the words to look for; you get the "
       "best passages with their file and line numbers. Narrow it with dir, a folder in the workspace.",
       {{"query", "string", "Words to look for"}, {"dir", "string", "Only this folder, e.g. input"}},
       std::vector<std::string>{"query"}},
      {kHistoryTool, "history",
       "Look up your own earlier steps of this task that were summarized away (what you ran and what came back), when "
       "the summary lacks a detail you need. Give words to look for; you get the best matching steps in full.",
       {{"query", "string", "Words to look for"}},
       std::vector<std::string>{"query"}},
  };
  for (const auto& c : cases) {
    // With exceptions turned off, bad JSON gives a discarded value, which is not an object, so the
    // assertion below stops the test with the tool's name instead of a parse exception.
    auto doc = ordered_json::parse(c.def, nullptr, false);
    ASSERT_TRUE(doc.is_object()) << c.name;
    // ordered_json keeps keys in the order they were read and dump() writes no blanks, so the text
    // comes back identical only if it was compact already. For example, {"a": 1} would come back
    // as {"a":1} and fail.
    EXPECT_EQ(doc.dump(), c.def) << c.name << ": compact, keys as written";
    EXPECT_EQ(doc.begin().key(), "type");
    EXPECT_EQ(doc["type"], "function");
    const auto& f = doc["function"];
    // Collecting the keys lets one comparison cover presence, order and the absence of further
    // keys.
    std::vector<std::string> keys;
    for (auto it = f.begin(); it != f.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"name", "description", "parameters"})) << c.name;
    EXPECT_EQ(f["name"], c.name);
    EXPECT_EQ(f["description"], c.description) << c.name;
    const auto& params = f["parameters"];
    EXPECT_EQ(params["type"], "object");
    const auto& props = params["properties"];
    // Must stop the test on a mismatch, because the loop below uses one index for both sides and
    // would otherwise run past the end of c.props.
    ASSERT_EQ(props.size(), c.props.size()) << c.name;
    size_t i = 0;
    // Walks properties in the order they are written, so swapping two of them in a definition
    // fails even if their contents are right.
    for (auto it = props.begin(); it != props.end(); ++it, ++i) {
      EXPECT_EQ(it.key(), c.props[i].name) << c.name;
      EXPECT_EQ(it.value().begin().key(), "type") << c.name;
      EXPECT_EQ(it.value()["type"], c.props[i].type) << c.name << " " << it.key();
      // Looks for the key itself, so a property written with an empty description string fails as
      // well.
      if (c.props[i].description.empty()) {
        EXPECT_FALSE(it.value().contains("description")) << c.name << " " << it.key();
      } else {
        EXPECT_EQ(it.value()["description"], c.props[i].description) << c.name << " " << it.key();
      }
    }
    // The comparison is between arrays, so the order of the required names counts: image needs
    // prompt before file.
    if (c.required) {
      EXPECT_EQ(params["required"], *c.required) << c.name;
    } else {
      EXPECT_FALSE(params.contains("required")) << c.name;
    }
  }
  // The table holds only type and description for a property, so the element type of the one array
  // property, files, is checked on its own.
  EXPECT_EQ(ordered_json::parse(kSpawnTool)["function"]["parameters"]["properties"]["files"]["items"],
            (ordered_json{{"type", "string"}}));
}

}  // namespace
}  // namespace agent
