#include "agent/tools/tools.h"

namespace agent {

constexpr std::string_view kShell =
    R"json({"type":"function","function":{"name":"shell","description":"Run a shell command in the working directory. Files there are kept between commands; running processes are not.","parameters":{"type":"object","properties":{"command":{"type":"string","description":"The command, run with /bin/sh -c"}},"required":["command"]}}})json";

constexpr std::string_view kImage =
    R"json({"type":"function","function":{"name":"image","description":"Make a picture from a prompt (English works best) and save it as a PNG in the working directory.","parameters":{"type":"object","properties":{"prompt":{"type":"string"},"size":{"type":"string","description":"WIDTHxHEIGHT, like 768x1344 (portrait) or 1344x768; default 1024x1024"},"file":{"type":"string","description":"file name ending in .png, like scene1.png"}},"required":["prompt","file"]}}})json";

constexpr std::string_view kSpeech =
    R"json({"type":"function","function":{"name":"speech","description":"Read a text aloud and save it as a WAV file in the working directory. At most 600 characters per call.","parameters":{"type":"object","properties":{"text":{"type":"string"},"voice":{"type":"string","description":"optional voice name"},"file":{"type":"string","description":"file name ending in .wav, like scene1.wav"}},"required":["text","file"]}}})json";

constexpr std::string_view kSleep =
    R"json({"type":"function","function":{"name":"sleep","description":"Stop working and carry on later, after the given number of seconds (at least 60, at most 30 days), or sooner if the person sends you a message. Nothing runs while you wait; files in the working directory are kept. Use it to check something again later, not to wait for a command.","parameters":{"type":"object","properties":{"seconds":{"type":"integer","description":"How long to wait"}},"required":["seconds"]}}})json";

constexpr std::string_view kSpawn =
    R"json({"type":"function","function":{"name":"spawn","description":"Hand part of the work to a helper agent that works at the same time on another machine. It does not see this conversation: give it a complete task on its own, and the files from the working directory it needs. Several spawn calls in one answer run together (up to 4; 8 in all). You wait until all of them are over, then get each helper's answer, and its files under helpers/<name>/. What a helper spends comes out of your own token budget; each gets a share of what you have left, or less if you say so. Use it for parts that do not depend on each other.","parameters":{"type":"object","properties":{"name":{"type":"string","description":"A short name for the helper, letters, digits and dashes (its folder under helpers/)"},"task":{"type":"string","description":"What the helper should do, complete on its own"},"files":{"type":"array","description":"Files or folders in the working directory the helper gets (under input/)","items":{"type":"string"}},"max_tokens":{"type":"integer","description":"At most this many tokens for the helper (optional)"}},"required":["name","task"]}}})json";

constexpr std::string_view kNotify =
    R"json({"type":"function","function":{"name":"notify","description":"Tell the person who gave you this task something now, while you carry on: a finding they are waiting for, or how far you are. One or two plain sentences, at most 500 characters. Do not use it for the final answer.","parameters":{"type":"object","properties":{"text":{"type":"string","description":"What to tell them"}},"required":["text"]}}})json";

constexpr std::string_view kRemember =
    R"json({"type":"function","function":{"name":"remember","description":"Keep a short note about the person you work for, for your later tasks with them: a preference, a fact about their work, what they liked or did not. One note per call, at most 300 characters. Do not keep passwords, keys or other secrets.","parameters":{"type":"object","properties":{"text":{"type":"string","description":"The note"}},"required":["text"]}}})json";

constexpr std::string_view kRecall =
    R"json({"type":"function","function":{"name":"recall","description":"Read your notes about this person from earlier tasks. Give a few words to look for; with none you get the latest notes.","parameters":{"type":"object","properties":{"query":{"type":"string","description":"Words to look for"}}}}})json";

constexpr std::string_view kSearch =
    R"json({"type":"function","function":{"name":"search","description":"Search the documents in your workspace (the files you were given under input/, and files you wrote) for passages about something, instead of reading whole files; text files, Word and PowerPoint files (.docx, .pptx) and PDF files (.pdf, text only, not scanned pages) are read. Give the words to look for; you get the best passages with their file and line numbers. Narrow it with dir, a folder in the workspace.","parameters":{"type":"object","properties":{"query":{"type":"string","description":"Words to look for"},"dir":{"type":"string","description":"Only this folder, e.g. input"}},"required":["query"]}}})json";

constexpr std::string_view kHistory =
    R"json({"type":"function","function":{"name":"history","description":"Look up your own earlier steps of this task that were summarized away (what you ran and what came back), when the summary lacks a detail you need. Give words to look for; you get the best matching steps in full.","parameters":{"type":"object","properties":{"query":{"type":"string","description":"Words to look for"}},"required":["query"]}}})json";

const std::string_view kShellTool = kShell;
const std::string_view kImageTool = kImage;
const std::string_view kSpeechTool = kSpeech;
const std::string_view kSleepTool = kSleep;
const std::string_view kSpawnTool = kSpawn;
const std::string_view kNotifyTool = kNotify;
const std::string_view kRememberTool = kRemember;
const std::string_view kRecallTool = kRecall;
const std::string_view kSearchTool = kSearch;
const std::string_view kHistoryTool = kHistory;

std::vector<std::string> tools(const Manifest* manifest, const ToolOffer& offer) {
  std::vector<std::string> out{std::string(kShell)};
  auto add = [&](std::string_view def) { out.emplace_back(def); };
  if (names(manifest, "media") && offer.media) add(kImage), add(kSpeech);
  if (offer.canSleep && names(manifest, "sleep")) add(kSleep);
  if (offer.spawner && names(manifest, "spawn")) add(kSpawn);
  if (names(manifest, "notify")) add(kNotify);
  if (names(manifest, "memory")) add(kRemember), add(kRecall);
  if (names(manifest, "search")) add(kSearch);
  if (names(manifest, "fetch") && !offer.fetch.empty()) add(offer.fetch);
  if (names(manifest, "mcp") && offer.mcp && offer.mcpDefs) {
    for (const auto& def : *offer.mcpDefs) out.push_back(def);
  }
  return out;
}

}  // namespace agent
