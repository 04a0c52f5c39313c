/*
 * Takes an assignment from a missing program to a running stable-diffusion.cpp engine. The install
 * check and the further downloads are polled: a call that finds something missing reports it and
 * returns, and the caller tries again later. The start comes last, because sdArgs hands the files'
 * local paths straight to the program. For a picture model, one sdProc ends up owning the child
 * process, the adapter and the front.
 */
#include "garnock/node/engines/sdcpp.h"

#include "base/fs.h"
#include "base/strconv.h"
#include "garnock/node/engines/install_requests.h"
#include "garnock/node/engines/sd_adapter.h"
#include "garnock/node/engines/sd_video.h"
#include "garnock/node/models/model_fetcher.h"
#include "garnock/records/sd_roles.h"

namespace garnock {

std::pair<bool, std::string> sdInstallFor(const std::string& installDir, const std::string& dir, bool video,
                                          base::Time& since, base::Time now) {
  const bool present = video ? sdVideoReady(dir).first : programAt(base::fs::Join(dir, "sd-server"));
  // `since` must survive between passes: it holds the start of the wait that `.limit` is measured
  // against.
  return installFor(installDir, present, since, now,
                    {.need = "need-sdcpp",
                     .failed = "failed-sdcpp",
                     .limit = base::kMinute * 30,
                     .notConfigured = "stable-diffusion.cpp is not installed on this node",
                     .late = "the client did not install stable-diffusion.cpp in time"});
}

std::tuple<bool, std::string, std::optional<base::Error>> ensureAux(const base::Context& ctx, modelFetcher& fetcher,
                                                                    const Assignment& a) {
  for (const AuxFile& aux : a.Aux) {
    Assignment file;
    // Each file gets a model name of its own, such as "wan/vae" for the role "vae" of the model
    // "wan".
    file.Model = a.Model + "/" + aux.Role;
    file.File = aux.File;
    file.URL = aux.URL;
    readiness r = fetcher.Ensure(ctx, aux.SHA256, aux.Size, file);
    std::string progress = aux.Role + " " + r.progress;
    if (r.err) return {false, std::move(progress), r.err};
    // A later file is not requested until the ones before it are ready, and the next call walks
    // the list from its start again.
    if (!r.ready) return {false, std::move(progress), std::nullopt};
  }
  return {true, "", std::nullopt};
}

int64_t sdMaxSide(const Assignment& a) { return a.SD && a.SD->MaxSide > 0 ? a.SD->MaxSide : 1024; }

std::vector<std::string> sdArgs(int port, const Assignment& a) {
  std::vector<std::string> args = {"--diffusion-model", a.File};
  for (const AuxFile& aux : a.Aux) {
    // A role without an option is skipped together with its file, so neither reaches the command
    // line.
    if (auto arg = sdRoleArg(aux.Role)) {
      args.push_back(*arg);
      args.push_back(aux.File);
    }
  }
  const SDParams sd = a.SD.value_or(SDParams{});
  if (sd.FlashAttn) args.push_back("--diffusion-fa");
  // Zero or negative settings fall back to a scale of 1 and 8 steps.
  args.insert(args.end(), {"--cfg-scale", base::FormatFloat(sd.CFG > 0 ? sd.CFG : 1), "--steps",
                           std::to_string(sd.Steps > 0 ? sd.Steps : 8), "-l", "127.0.0.1", "--listen-port",
                           std::to_string(port)});
  return args;
}

base::Result<std::unique_ptr<engineProc>> startSD(const std::string& dir, int port, const Assignment& a) {
  if (a.SD && a.SD->Mode == "video") return startSDVideo(dir, port, a);
  const int enginePort = port + 1000;
  auto adapter = std::make_shared<sdAdapter>(a.Model, "http://127.0.0.1:" + std::to_string(enginePort),
                                             sdMaxSide(a), nullptr);
  auto front = std::make_unique<base::http::Server>(adapter->handler(),
                                                    base::http::ServerOptions{.headerTimeout = base::kSecond * 10});
  // Listening comes before the child is started, so a port that is already taken is reported with
  // no process to clean up.
  if (auto ok = front->Listen("127.0.0.1:" + std::to_string(port)); !ok) return ok.error();
  // The engine needs none of the node's secrets, so it does not get the variables they
  // were read from.
  base::proc::Command cmd{
      .path = base::fs::Join(dir, "sd-server"), .args = sdArgs(enginePort, a), .env = engineEnvironment({})};
  auto proc = startExec(std::move(cmd), 2048);
  if (!proc) {
    (void)front->Shutdown(base::Duration());
    return proc.error();
  }
  return std::unique_ptr<engineProc>(
      std::make_unique<sdProc>(std::move(*proc), std::move(adapter), std::move(front)));
}

}  // namespace garnock
