// GPU evidence from the operator's attestation command.
#include <sys/mman.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "base/errno_text.h"
#include "base/json_loose.h"
#include "base/proc.h"
#include "base/strings.h"
#include "garnock/node/attest/attestor.h"

namespace garnock {
namespace {

constexpr base::Duration kGPUCommandLimit = base::kSecond * 60;
// Enough for any message worth showing; a command that floods standard error is cut.
constexpr size_t kMaxStderr = 64 << 10;

// A memory file the child's standard error goes to, read once the child has ended: two
// pipes read in turn could fill one while the other is waited on.
struct stderrFile {
  int fd = ::memfd_create("gpu-evidence-stderr", MFD_CLOEXEC);
  ~stderrFile() {
    if (fd >= 0) ::close(fd);
  }
  std::string text() const {
    std::string out(kMaxStderr, '\0');
    ssize_t n = fd >= 0 ? ::pread(fd, out.data(), out.size(), 0) : 0;
    out.resize(n > 0 ? size_t(n) : 0);
    return out;
  }
};

}  // namespace

attestation::GPUEvidence CommandGPUEvidence(std::string command) {
  return [command = std::move(command)](const base::Context& ctx,
                                        std::string_view gpuNonce) -> base::Result<attestation::Evidence> {
    stderrFile errors;
    if (errors.fd < 0) return base::Errorf("memfd_create: {}", base::ErrnoText(errno));
    base::proc::Command cmd{.path = "sh", .args = {"-c", command}};
    cmd.extraEnv = {"DUVRA_GPU_NONCE=" + std::string(gpuNonce)};
    cmd.errorFd = errors.fd;
    auto [limited, cancel] = base::WithTimeout(ctx, kGPUCommandLimit);
    base::proc::RunResult r = base::proc::Run(limited, cmd);
    cancel();
    if (r.err) return base::Errorf("{}: {}", r.err->message(), base::TrimSpace(errors.text()));
    if (base::json::ParseLoose(r.output).is_discarded()) return base::Error("command did not print JSON");
    return attestation::Evidence{.Kind = attestation::kKindNvidiaGPU, .Blob = std::string(base::TrimSpace(r.output))};
  };
}

}  // namespace garnock
