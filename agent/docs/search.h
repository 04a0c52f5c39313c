// The document search tool: an agent finds passages about something in its workspace's
// documents instead of reading whole files. The workspace (or one folder of it) is walked
// through a confined handle, text files, Word, PowerPoint and PDF files are read, their
// text is cut into passages of whole lines, and the passages are ranked by the query's
// words (BM25) and, where the task has an embedder, by meaning as well.
//
//   auto r = searchDocuments(ctx, workspace, call, embedder, cache);
//   // r.Output: "2 passages from 3 files searched by words:\n\n--- input/a.md, lines 1-4\n..."
//
// Every call reads the workspace anew; only the embedding cache outlives it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "agent/cell/cell.h"
#include "agent/docs/meaning.h"
#include "agent/task/records.h"
#include "agent/task/services.h"
#include "agent/tools/rank.h"
#include "base/context.h"
#include "base/fs_root.h"

namespace agent {

inline constexpr int kSearchMaxFiles = 2000;
inline constexpr int64_t kSearchMaxFile = 4 * 1024 * 1024;
inline constexpr int64_t kSearchMaxPDF = 32 * 1024 * 1024;
inline constexpr int64_t kSearchMaxText = 64 * 1024 * 1024;
inline constexpr size_t kPassageChars = 800;
inline constexpr size_t kSearchShown = 6;
inline constexpr size_t kShownChars = 1200;

// The folder a "dir" argument names inside the workspace, as a clean relative slash path;
// "." for the workspace itself. Nothing it names can climb out: ".." stops at the top.
std::string searchDir(std::string_view dir);

struct searched {
  std::vector<Passage> passages;  // in walk order
  int files = 0;                  // files read
};
// Walks `dir` under `root` depth first in lexical order and cuts every readable file.
searched searchPassages(const base::fs::Root& root, const std::string& dir);
// The passages of one file's text, in line order.
std::vector<Passage> cutPassages(const std::string& file, std::string_view text);

// The whole tool call; the exit code is -1 for the refusals, 0 otherwise. `embed` may be
// null (words only); `cache` is the runner's and grows with every passage embedded.
ExecResult searchDocuments(const base::Context& ctx, const std::string& workspace, const ToolCall& call,
                           Embedder* embed, embedCache& cache);

}  // namespace agent
