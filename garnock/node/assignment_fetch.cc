/*
 * Asks the controller for a node's assignment and turns the status of the answer into an
 * assignment, nothing or an error. A separate step then points the file names in it at the local
 * model folder.
 */
#include "garnock/node/assignment_fetch.h"

#include "base/fs.h"
#include "base/http/handler.h"
#include "base/json.h"
#include "base/strings.h"
#include "pki/enroll.h"

namespace garnock {

base::Result<std::optional<Assignment>> fetchAssignment(const base::Context& ctx, base::http::Client& client,
                                                        const std::string& controller, const std::string& nodeID) {
  auto resp = client.Get(ctx, pki::routeURL(controller, "/v1/nodes/" + nodeID + "/assignment"));
  if (!resp) return resp.error();
  const int status = resp->status();
  if (status == 204) return std::optional<Assignment>();
  if (status == 200) {
    auto body = resp->ReadAll(int64_t(16) << 20);
    if (!body) return body.error();
    Assignment a;
    if (auto ok = base::json::Decode(*body, a); !ok) return ok.error();
    return std::optional<Assignment>(std::move(a));
  }
  std::string head(512, '\0');
  size_t got = 0;
  // One Read may bring less than asked, so this goes on until 512 bytes, the end or an error. A
  // failed read keeps what came, and the status still makes the error.
  while (got < head.size()) {
    auto n = resp->Read(head.data() + got, head.size() - got);
    if (!n || *n == 0) break;
    got += *n;
  }
  head.resize(got);
  if (status == 403 && base::TrimSpace(head) == "identity revoked") return errIdentityRevoked;
  std::string line = std::to_string(status);
  if (auto text = base::http::StatusText(status); !text.empty()) line += " " + std::string(text);
  return base::Error("assignment: " + line);
}

std::string localModelPath(const std::string& dir, const std::string& file) {
  if (dir.empty() || file.empty()) return file;
  // Both separators count on every platform: with dir "/m", "C:\models\a.bin" becomes "a.bin"
  // inside "/m".
  const size_t slash = file.find_last_of("/\\");
  return base::fs::Join(dir, slash == std::string::npos ? file : file.substr(slash + 1));
}

void localizeAssignment(Assignment& a, const std::string& dir) {
  a.File = localModelPath(dir, a.File);
  std::vector<AuxFile> aux = a.Aux;
  for (auto& f : aux) f.File = localModelPath(dir, f.File);
  a.Aux = std::move(aux);
}

}  // namespace garnock
