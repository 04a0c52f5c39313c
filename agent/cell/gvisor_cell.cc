/*
 * Runs each command through runsc on a bundle written for it alone, and clears away what
 * unfinished runs left. Exec makes an ID, writes the bundle and gives runCommand two hooks: one
 * records the sandbox at the start, the other kills it on a stop. Reset joins the recorded IDs
 * with those runsc lists, removes them all and lists again to check. Apart from the command
 * counter, what links Exec to Reset lies on disk under StateDir, and both must name the same state
 * root for runsc to find the containers.
 */
#include "agent/cell/gvisor_cell.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "agent/cell/runner.h"
#include "base/fs.h"
#include "base/strings.h"

namespace agent {

namespace {

using nlohmann::ordered_json;

std::string lower(std::string s) {
  // The parameter is unsigned because std::tolower is undefined for negative values, which a plain
  // char above 127 may have.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return s;
}

// The white-space-separated words of a listing, in order.
std::vector<std::string> words(std::string_view text) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    size_t start = i;
    while (i < text.size() && !std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    // Trailing white space leaves an empty stretch at the end, which is not a word: "a b\n" gives
    // "a" and "b".
    if (i > start) out.emplace_back(text.substr(start, i - start));
  }
  return out;
}

ordered_json mount(std::string_view destination, std::string_view type, std::string_view source,
                   std::vector<std::string> options) {
  ordered_json m;
  m["destination"] = destination;
  if (!options.empty()) m["options"] = options;
  m["source"] = source;
  m["type"] = type;
  return m;
}

}  // namespace

std::string defaultRunscPlatform(const std::string& osrelease) {
  if (const char* v = std::getenv("TEMBRA_RUNSC_PLATFORM")) {
    std::string_view p = base::TrimSpace(v);
    if (!p.empty()) return std::string(p);
  }
  // A release text that cannot be read counts as no match, so the choice stays with runsc.
  if (auto text = base::fs::ReadFile(osrelease); text && lower(*text).find("microsoft") != std::string::npos) {
    return "ptrace";
  }
  return "";
}

std::string GVisorCell::stateRoot() const { return base::fs::Join(StateDir, "state"); }

std::string GVisorCell::recordDir() const { return base::fs::Join(StateDir, "running"); }

std::vector<std::string> GVisorCell::globalArgs(const std::string& root) const {
  std::vector<std::string> args{"--root", root, "--rootless", "--ignore-cgroups", "--network", Net ? "host" : "none"};
  if (std::string platform = defaultRunscPlatform(osReleasePath); !platform.empty()) {
    args.push_back("--platform=" + platform);
  }
  // The model proxy listens on a socket in ModelDir, which the sandbox may only reach with
  // host sockets opened.
  if (!ModelDir.empty()) args.push_back("--host-uds=open");
  return args;
}

base::Result<std::string> GVisorCell::spec(const std::string& command) const {
  // A bind mount needs its source to exist, so the folder is made before a spec that names it is
  // returned.
  if (!ModelDir.empty()) {
    if (auto ok = base::fs::MkdirAll(ModelDir, 0700); !ok) return ok.error();
  }
  // Members are inserted in alphabetical order at every level: runsc does not care, but
  // the bytes stay the same from one build to the next.
  ordered_json process;
  // The command is a single argument to the sandbox's shell, so nothing on the host splits or
  // expands it.
  process["args"] = {"/bin/sh", "-c", command};
  process["cwd"] = "/workspace";
  // With HOME at /workspace, tools would by default put their caches among the agent's files;
  // these variables send them to /tmp, which vanishes with the sandbox, and stop Python from
  // writing bytecode files.
  process["env"] = {"PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
                    "HOME=/workspace",
                    "TERM=dumb",
                    "LANG=C.UTF-8",
                    "PYTHONDONTWRITEBYTECODE=1",
                    "MPLCONFIGDIR=/tmp/matplotlib",
                    "XDG_CACHE_HOME=/tmp/cache"};
  process["terminal"] = false;
  process["user"] = ordered_json{{"gid", 0}, {"uid", 0}};

  ordered_json mounts = ordered_json::array();
  mounts.push_back(mount("/proc", "proc", "proc", {}));
  mounts.push_back(mount("/dev", "tmpfs", "tmpfs", {"nosuid", "strictatime", "mode=755", "size=65536k"}));
  // Sizes are in KiB: 1048576k lets /tmp grow to 1 GiB, and 65536k above allows /dev 64 MiB.
  mounts.push_back(mount("/tmp", "tmpfs", "tmpfs", {"nosuid", "nodev", "size=1048576k"}));
  mounts.push_back(mount("/workspace", "bind", Workspace, {"rbind", "rw"}));
  if (!ModelDir.empty()) mounts.push_back(mount("/run/tembra-agent", "bind", ModelDir, {"rbind", "ro"}));

  ordered_json namespaces = ordered_json::array();
  for (const char* ns : {"pid", "ipc", "uts", "mount", "network"}) namespaces.push_back(ordered_json{{"type", ns}});

  ordered_json doc;
  doc["linux"] = ordered_json{{"namespaces", namespaces}};
  doc["mounts"] = mounts;
  doc["ociVersion"] = "1.0.2";
  doc["process"] = process;
  doc["root"] = ordered_json{{"path", RootFS}, {"readonly", true}};
  return base::json::Indented(doc, " ");
}

ordered_json GVisorCell::Record::ToJSON() const { return ordered_json{{"id", id}, {"pid", pid}}; }

void GVisorCell::Record::ReadJSON(const base::json::Reader& r) {
  r.get("id", id);
  r.get("pid", pid);
}

// The file is named after the ID, which recorded() checks when it reads the record back.
void GVisorCell::record(const std::string& id, int64_t pid) const {
  ordered_json doc = Record{.id = id, .pid = pid}.ToJSON();
  if (!base::fs::MkdirAll(recordDir(), 0700)) return;
  (void)base::fs::WriteAtomic(base::fs::Join(recordDir(), id), base::json::Canonical(doc), 0600);
}

std::vector<GVisorCell::Record> GVisorCell::recorded() const {
  std::vector<Record> out;
  std::error_code ec;
  std::filesystem::directory_iterator it(recordDir(), ec), end;
  // The error-code forms keep the listing from throwing. A missing folder sets ec at once, which
  // gives an empty list, and an error midway ends the loop with what was read so far.
  for (; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    auto text = base::fs::ReadFile(it->path().string());
    if (!text) continue;
    Record r;
    // An ID equal to a file name holds no slash, so the path that Reset later builds from it and
    // deletes stays directly under bundles/.
    if (!base::json::Decode(*text, r) || r.id != name) continue;
    out.push_back(std::move(r));
  }
  return out;
}

base::proc::RunResult GVisorCell::runLine(const base::Context& ctx, const std::vector<std::string>& sub) const {
  base::proc::Command cmd{.path = Runsc, .args = globalArgs(stateRoot())};
  cmd.args.insert(cmd.args.end(), sub.begin(), sub.end());
  return base::proc::Run(ctx, cmd);
}

base::Result<ExecResult> GVisorCell::Exec(const base::Context& ctx, const ExecRequest& req) {
  // fetch_add returns the old value, so the first command is 1, and calls running side by side get
  // different numbers: the third command of process 1234 is "agent-1234-3". Each cell object
  // counts from 1, so two cells in one process need different state folders.
  const int64_t n = seq.fetch_add(1) + 1;
  const std::string id = fmt::format("agent-{}-{}", ::getpid(), n);

  const std::string bundle = base::fs::Join(base::fs::Join(StateDir, "bundles"), id);
  if (auto ok = base::fs::MkdirAll(bundle, 0700); !ok) return ok.error();
  // Removes the bundle on every way out of the function, early errors included. It holds a
  // reference, so bundle has to be declared before it.
  struct removeBundle {
    const std::string& path;
    ~removeBundle() { (void)base::fs::RemoveAll(path); }
  } cleanup{bundle};

  auto doc = spec(req.Command);
  if (!doc) return doc.error();
  if (auto ok = base::fs::WriteAtomic(base::fs::Join(bundle, "config.json"), *doc, 0600); !ok) return ok.error();
  const std::string root = stateRoot();
  if (auto ok = base::fs::MkdirAll(root, 0700); !ok) return ok.error();

  // The run line is not tied to the caller's context: the runner ends it, after the stop
  // hook has had the sandbox killed, so nothing inside outlives the call. When its owner
  // dies instead (an executor killed from outside), runsc dies with it, and runsc ends the
  // sandbox it runs attached; the stopped container left under the state root is deleted
  // by the next Reset.
  base::proc::Command run{.path = Runsc, .args = globalArgs(root), .parentDeathSignal = SIGKILL};
  for (const char* a : {"run", "--bundle"}) run.args.push_back(a);
  run.args.push_back(bundle);
  run.args.push_back(id);
  auto onStart = [this, &id](pid_t pid) { record(id, pid); };
  // The stop may come from the end of the caller's context, under which a new runsc line could not
  // run to its end; the kill therefore gets a context of its own.
  auto onStop = [this, &id] { (void)runLine(base::Background(), {"kill", id, "KILL"}); };
  auto res = runCommand(ctx, std::move(run), req.Timeout, onStart, onStop, Limits.guard(Workspace));

  (void)runLine(base::Background(), {"delete", "-force", id});
  (void)base::fs::Remove(base::fs::Join(recordDir(), id));
  // The clean-up does not alter the command's result. The bundle goes last, as the function
  // returns, after the container has been deleted.
  return res;
}

// Must not run beside an Exec on the same state folder: the listing includes running sandboxes,
// which would be killed with the old ones.
base::Result<void> GVisorCell::Reset(const base::Context& ctx) {
  const std::vector<Record> records = recorded();
  // A sandbox may be both recorded and listed; the set makes sure it is handled once.
  std::set<std::string> ids;
  for (const auto& r : records) ids.insert(r.id);

  const std::string root = stateRoot();
  const bool rootExists = base::fs::Exists(root);
  if (rootExists) {
    auto list = runLine(ctx, {"list", "-quiet"});
    // With records at hand there are still IDs to work on, so a failed listing is fatal only
    // without them.
    if (list.err && records.empty()) return list.err->wrap("listing old sandboxes");
    for (auto& w : words(list.output)) ids.insert(std::move(w));
  }
  // Failures are ignored here, as a recorded ID may have no container any more. The kill comes
  // first so that the delete meets a stopped sandbox.
  for (const auto& id : ids) {
    (void)runLine(ctx, {"kill", id, "KILL"});
    (void)runLine(ctx, {"delete", "-force", id});
    // A run that was killed never removed its bundle either.
    (void)base::fs::RemoveAll(base::fs::Join(base::fs::Join(StateDir, "bundles"), id));
  }
  // The records go before the check below, so after a failed Reset the next one finds the
  // remaining sandboxes through runsc's list.
  for (const auto& r : records) (void)base::fs::Remove(base::fs::Join(recordDir(), r.id));

  if (rootExists && !ids.empty()) {
    auto list = runLine(ctx, {"list", "-quiet"});
    std::vector<std::string> left;
    if (!list.err) left = words(list.output);
    // The error names what is left, for example "[agent-12-1 agent-12-2]".
    if (!left.empty()) return base::Error(fmt::format("old sandboxes could not be removed: [{}]", fmt::join(left, " ")));
  }
  return {};
}

}  // namespace agent
