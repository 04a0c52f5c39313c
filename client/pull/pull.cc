/*
 * Carries one model name from resolution to a recorded entry. The plan gives the files, `filesFor`
 * picks their paths, and a `pulledEntry` is filled in along the way and saved only after the files
 * and the engine are in place, so a failure before that leaves at most files on disk and no new
 * entry. One lock per resolved name covers the run from naming to recording, while the shared list
 * is locked just for its own update.
 */
#include "client/pull/pull.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/crypto/hash.h"
#include "base/encoding.h"
#include "base/fs.h"
#include "base/http/client.h"
#include "client/models/hash_cache.h"
#include "client/models/pulled.h"
#include "client/pull/endpoints.h"
#include "client/pull/library.h"
#include "client/system/filelock.h"

namespace client {
namespace {

// Without a slash `rfind` gives npos, and npos + 1 wraps to 0, so the whole path comes back.
std::string baseName(const std::string& path) { return path.substr(path.rfind('/') + 1); }

bool uses(const pulledEntry& e, const std::string& path) {
  return e.File == path || e.MMProj == path || std::find(e.Parts.begin(), e.Parts.end(), path) != e.Parts.end();
}

// The files of one pull, named after the model. Two names can sanitise to one file name
// ("a-b/c" and "a/b-c"); when another model with another digest already holds one of
// these paths, this model's files get the first 8 hex digits of its name's digest.
struct pullFiles {
  std::string main, projector;
  std::vector<std::string> parts;  // all n parts of a split set, part 1 first
};

// `Main` counts as part 1, hence the + 1: two entries in `Parts` give n = 3 and names from
// `-00001-of-00003.gguf` on. llama.cpp finds the further parts of a set by this pattern.
pullFiles namesFor(const std::string& dir, const pullPlan& plan, std::string_view tag) {
  const size_t n = plan.Parts.size() + 1;
  auto path = [&](std::string_view suffix) { return pulledFile(dir, plan.Name, std::string(tag) + std::string(suffix)); };
  pullFiles out;
  out.main = path(".gguf");
  if (n > 1) {
    for (size_t i = 1; i <= n; ++i) out.parts.push_back(path(fmt::format("-{:05d}-of-{:05d}.gguf", i, n)));
    out.main = out.parts.front();
  }
  if (plan.MMProj) out.projector = path(".mmproj.gguf");
  return out;
}

pullFiles filesFor(const std::string& dir, const pullPlan& plan) {
  pullFiles plain = namesFor(dir, plan, "");
  std::vector<std::string> mine = plain.parts;
  mine.push_back(plain.main);
  if (!plain.projector.empty()) mine.push_back(plain.projector);
  for (const pulledEntry& e : loadPulled(dir)) {
    // An entry of the same name is this model's earlier pull, and one with the same digest has the
    // same main file, so sharing a path with either does not count as a collision.
    if (e.Name == plan.Name || e.SHA256 == plan.Main.SHA256) continue;
    for (const std::string& p : mine) {
      if (uses(e, p)) return namesFor(dir, plan, "-" + base::HexEncode(base::crypto::SHA256(plan.Name)).substr(0, 8));
    }
  }
  return plain;
}

}  // namespace

Fetcher NewPullFetcher() {
  Fetcher f = NewFetcher();
  f.Client = std::make_shared<base::http::Client>(endpointsForPulls().client);
  return f;
}

base::Result<LocalModel> Pull(LocalRunner& runner, const base::Context& ctx, Fetcher& f, std::string_view name,
                              const PullProgress& progress) {
  // Calling an empty `std::function` throws, so a missing callback becomes one that does nothing.
  const PullProgress say = progress ? progress : [](const std::string&, int64_t, int64_t) {};
  say("pulling manifest", 0, 0);
  if (!f.Client) f.Client = std::make_shared<base::http::Client>(endpointsForPulls().client);
  f.Redirects = kHubRedirects;
  auto plan = resolvePull(ctx, *f.Client, name, [&](const std::string& line) { say(line, 0, 0); });
  if (!plan) return plan.error();
  const std::string folder = base::fs::Join(runner.Dir, "local-models");
  if (auto r = base::fs::MkdirAll(folder, 0700); !r) return r.error();

  // The lock goes by the resolved name, not the text that was typed, so two spellings of one model
  // wait for each other.
  auto lock = lockFile(ctx, pulledFile(runner.Dir, plan->Name, ".lock"),
                       [&] { say("另一个下载正在进行，等它完成", 0, 0); });
  if (!lock) return lock.error();

  pulledEntry entry{.Name = plan->Name, .SHA256 = plan->Main.SHA256, .Size = plan->Main.Size, .From = plan->From,
                    .At = base::SystemClock().Now()};
  const pullFiles files = filesFor(runner.Dir, *plan);

  auto download = [&](const std::string& dest, const asset& a) -> base::Result<void> {
    const std::string status = "pulling " + a.SHA256.substr(0, 12);
    say(status, 0, a.Size);  // a file quicker than the fetcher's first report still shows
    int64_t have = 0;
    f.Progress = [&](int64_t got, int64_t total) {
      have = got;
      say(status, got, total);
    };
    // A host's wait shows where the progress stands, in place of the progress line.
    f.Notice = [&](const std::string& line) { say(line, have, a.Size); };
    auto got = f.GetAny(ctx, dest, a);
    // Both callbacks refer to locals of this call, and `f` outlives it, so they are cleared before
    // either return.
    f.Progress = nullptr;
    f.Notice = nullptr;
    if (!got) return got.error();
    say("verifying sha256 digest", a.Size, a.Size);
    return base::Ok();
  };

  bool reused = false;
  if (plan->Parts.empty()) {
    for (const LocalModel& m : runner.Models()) {
      // Size is compared first because it costs nothing; a file is hashed only when its size fits
      // and no digest is known. A file that cannot be hashed just fails to match.
      if (m.Source == "pulled" || m.Size != plan->Main.Size) continue;
      std::string digest = m.SHA256;
      if (digest.empty()) {
        say("checking " + baseName(m.File), 0, 0);
        digest = fileSHA256(ctx, m.File).value_or("");
      }
      if (digest == plan->Main.SHA256) {
        // The entry points at the file where it already lies, and `Owned` is left unset.
        entry.File = m.File;
        reused = true;
        break;
      }
    }
  }
  if (!reused) {
    entry.File = files.main;
    entry.Owned = true;
    entry.Parts = files.parts;
    for (const asset& p : plan->Parts) entry.Size += p.Size;
    if (auto r = base::fs::MkdirAll(folder, 0700); !r) return r.error();
    if (auto r = download(entry.File, plan->Main); !r) return r.error();
    // `files.parts[0]` belongs to `Main`, so `Parts[i]` goes to slot i + 1.
    for (size_t i = 0; i < plan->Parts.size(); ++i) {
      if (auto r = download(files.parts[i + 1], plan->Parts[i]); !r) return r.error();
    }
  }
  if (plan->MMProj) {
    entry.MMProj = files.projector;
    if (auto r = download(entry.MMProj, *plan->MMProj); !r) return r.error();
  }

  // On failure the downloads stay on disk, so a later pull of the name finds them complete.
  auto engine = runner.EnsureEngine(ctx, [&](const std::string& text) { say(text, 0, 0); });
  if (!engine) return base::Wrapf(engine.error(), "模型已下载，但本机引擎装不上：{}", engine.error().message());

  say("writing manifest", 0, 0);
  {
    // The mutex keeps out other threads and the file lock other processes. The list is read again
    // inside both, or an entry saved by another pull in the meantime would be overwritten.
    std::lock_guard guard(pulledMu);
    auto held = lockPulledFile(ctx, runner.Dir);
    if (!held) return held.error();
    std::vector<pulledEntry> entries = loadPulled(runner.Dir);
    std::erase_if(entries, [&](const pulledEntry& e) { return e.Name == entry.Name; });
    entries.push_back(entry);
    if (auto r = savePulled(runner.Dir, entries); !r) return r.error();
  }
  runner.rescan();
  auto model = runner.Lookup(entry.Name);
  // The files vanished between the write and the lookup: not a success to report.
  if (!model) return base::Errorf("{} was recorded, but its files are not on this computer any more", entry.Name);
  say("success", 0, 0);
  return *model;
}

}  // namespace client
