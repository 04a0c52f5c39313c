// The files that go into a hive task's workspace before its run and come out after it.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "agent/cell/paths.h"
#include "agent/hive/task_run.h"
#include "agent/loop/chat_model.h"
#include "base/fs_root.h"
#include "base/strconv.h"

namespace agent {

base::Result<void> writeInputs(const std::string& workspace, const std::vector<TaskFile>& files) {
  if (files.empty()) return {};
  auto root = base::fs::Root::Open(workspace);
  if (!root) return root.error();
  for (const TaskFile& f : files) {
    std::string_view rest = f.Name;
    // The prefix is optional: "a.txt" and "input/a.txt" both become input/a.txt.
    if (rest.size() > 5 && rest.starts_with("input/")) rest.remove_prefix(6);
    const std::string path = cleanPath("input/" + std::string(rest));
    // "." cannot come out of a join below "input", so safeRel's one exception never applies.
    if (path == "." || !safeRel(path)) {
      return base::Errorf("input file {} is not a plain relative path", base::Quote(f.Name));
    }
    if (const size_t slash = path.rfind('/'); slash != std::string::npos) {
      if (auto ok = mkdirAllRoot(*root, path.substr(0, slash), 0700); !ok) return ok.error();
    }
    // Exclusive creation makes a second input with the same path an error instead of silently
    // replacing the first.
    auto file = root->Create(path, 0600, /*exclusive=*/true);
    if (!file) return file.error();
    if (auto ok = file->WriteAll(f.Data); !ok) return ok.error();
    // release() gives up ownership so the descriptor is not closed twice, and closing by hand lets
    // a late write error be reported.
    if (::close(file->release()) != 0) return base::Errorf("closing {}: {}", path, std::strerror(errno));
  }
  return {};
}

// Only a ChatModel carries a service class; other models are left as they are.
void classed(Model& model, std::string_view serviceClass) {
  if (serviceClass.empty()) return;
  if (auto* chat = dynamic_cast<ChatModel*>(&model)) chat->Class = std::string(serviceClass);
}

// Falls back to the whole workspace only if output is missing, is no real directory, or gave
// neither files nor an error. Lstat keeps a link named output from being followed.
Collected collectResults(const std::string& workspace, int64_t budget) {
  auto root = base::fs::Root::Open(workspace);
  if (!root) return Collected{{}, root.error()};
  if (auto st = root->Lstat("output"); st && S_ISDIR(st->st_mode)) {
    Collected got = collectFrom(*root, "output", budget);
    if (!got.files.empty() || got.error) return got;
  }
  return collectFrom(*root, ".", budget);
}

}  // namespace agent
