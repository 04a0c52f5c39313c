/*
 * Gives an engine start a model path once the checks its assignment calls for have passed.
 * newWeights verifies the signed manifest and keeps it; open then goes by that manifest: no check
 * without one, a folder check for a bundle, a file hash for unencrypted weights, a decryption into
 * a private folder for sealed ones. In the sealed case the fetcher supplies the key, and both the
 * sealed and the plaintext digest must match before the copy's path is recorded. open and
 * dropPlaintext share that record under one mutex, and a drop makes the next open fetch and
 * decrypt again.
 */
#include "garnock/node/weights.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <nlohmann/json.hpp>

#include "artifact/data_key.h"
#include "artifact/sealed_copy.h"
#include "base/fs.h"
#include "base/http/client.h"
#include "base/http/handler.h"
#include "base/json.h"
#include "base/log.h"
#include "base/strings.h"
#include "pki/enroll.h"
#include "garnock/node/models/bundle.h"

namespace garnock {
namespace {

// Overwrites its bytes when it leaves scope, so the early error returns need no cleanup of their
// own.
struct wipedKey {
  std::string bytes;
  ~wipedKey() { artifact::Wipe(bytes); }
};

// A new folder only this user can enter, in $TMPDIR (else /tmp), for the decrypted copy.
base::Result<std::string> makePrivateDir() {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = base::fs::Join(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp", "tamsel-weights-XXXXXX");
  // mkdtemp replaces the six X characters in place, so the pattern must be a writable string and
  // holds the real path afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) return base::Errorf("mkdtemp {}: {}", pattern, std::strerror(errno));
  return pattern;
}

}  // namespace

base::Result<std::string> fetchDEK(const base::Context& ctx, base::http::Client& client,
                                   const std::string& controller, const std::string& nodeID,
                                   const std::string& model) {
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  body["model"] = model;
  auto resp = client.Post(ctx, pki::routeURL(controller, "/v1/nodes/" + nodeID + "/dek"), "application/json",
                          base::json::Canonical(body));
  if (!resp) return resp.error();
  const int status = resp->status();
  if (status == 200) {
    auto text = resp->ReadAll(1 << 16);
    if (!text) return text.error();
    // Owns the raw reply from here on, so a reply that fails to parse is wiped too.
    wipedKey reply{std::move(*text)};
    auto parsed = base::json::Parse(reply.bytes);
    if (!parsed) return parsed.error();
    std::string dek;
    base::json::Reader r(*parsed);
    r.getBytes("dek", dek);
    // The parsed document holds the key's Base64 text; overwrite it before it is freed.
    if (auto it = parsed->find("dek"); it != parsed->end() && it->is_string()) {
      artifact::Wipe(it->get_ref<std::string&>());
    }
    if (auto ok = r.status(); !ok) {
      artifact::Wipe(dek);
      return ok.error();
    }
    return dek;
  }
  std::string head(256, '\0');
  size_t got = 0;
  // One Read may return fewer bytes than asked for, so this collects up to 256. A read error only
  // ends the loop: the status line is still reported with whatever arrived.
  while (got < head.size()) {
    auto n = resp->Read(head.data() + got, head.size() - got);
    if (!n || *n == 0) break;
    got += *n;
  }
  head.resize(got);
  std::string line = std::to_string(status);
  if (auto text = base::http::StatusText(status); !text.empty()) line += " " + std::string(text);
  return base::Errorf("{}: {}", line, base::TrimSpace(head));
}

base::Result<std::unique_ptr<weights>> newWeights(std::string_view caPEM, weights::KeyFetcher fetch,
                                                  const Assignment& a) {
  auto w = std::unique_ptr<weights>(new weights());
  w->a_ = a;
  w->fetch_ = std::move(fetch);
  if (a.Manifest) {
    auto m = artifact::Verify(*a.Manifest, caPEM);
    if (!m) return m.error();
    // A valid signature is not enough: a manifest signed for another model would otherwise vouch
    // for the wrong file.
    if (m->Model != a.Model) return base::Errorf("manifest is for {}, assignment for {}", m->Model, a.Model);
    w->m_ = *m;
  } else if (!caPEM.empty()) {
    return base::Error("assignment carries no signed manifest");
  }
  return w;
}

base::Result<weights::opened> weights::open(const base::Context& ctx) {
  // newWeights lets a missing manifest through only when there is no CA, so there is nothing to
  // check against here.
  if (!m_) return opened{a_.File, false};
  if (a_.Bundle) {
    if (m_->Encrypted) return base::Error("a folder model cannot be encrypted");
    if (auto ok = checkBundleFolder(a_.File, m_->SHA256); !ok) {
      return base::Wrapf(ok.error(), "{} does not match the signed manifest of {}: {}", a_.File, m_->Model,
                         ok.error().message());
    }
    return opened{a_.File, false};
  }
  // Hashed anew on every start: the stored file may have changed since the last one.
  if (!m_->Encrypted) {
    BASE_RETURN_IF_ERROR(m_->CheckFile(a_.File));
    return opened{a_.File, false};
  }

  std::lock_guard lock(mu_);
  // An open repeated before the drop reuses the copy and asks for no key, but the sealed file is
  // still hashed.
  if (!plain_.empty() && !removed_ && base::fs::Exists(plain_)) {
    BASE_RETURN_IF_ERROR(m_->CheckFile(a_.File));
    return opened{plain_, true};
  }
  // The sealed file is hashed in the same read that decrypts it, so the key comes first;
  // when anything fails, a file that does not match its manifest is still the error.
  const auto refusal = [&](base::Error e) -> base::Error {
    if (auto ok = m_->CheckFile(a_.File); !ok) return ok.error();
    return e;
  };
  // A file of the wrong size is refused without asking for the key.
  if (struct stat st {}; ::stat(a_.File.c_str(), &st) != 0 || st.st_size != m_->Size) {
    BASE_RETURN_IF_ERROR(m_->CheckFile(a_.File));
  }
  if (!fetch_) return refusal(base::Error("model key: no key source"));
  auto key = fetch_(ctx);
  if (!key) return refusal(key.error().wrap("model key"));
  wipedKey dek{std::move(*key)};
  // The folder is made once and kept across drops, so a later decryption lands on the same path.
  if (dir_.empty()) {
    auto made = makePrivateDir();
    if (!made) return made.error();
    dir_ = std::move(*made);
  }
  const std::string out = base::fs::Join(dir_, "model.gguf");
  auto copy = artifact::DecryptCopy(a_.File, out, dek.bytes);
  if (!copy) {
    (void)base::fs::Remove(out);
    return refusal(copy.error());
  }
  // Uses the digest taken during decryption, and comes before the plaintext check so that a wrong
  // sealed file is reported as such.
  if (auto ok = m_->CheckDigest(a_.File, copy->sealed); !ok) {
    (void)base::fs::Remove(out);
    return ok.error();
  }
  if (copy->plainSHA256 != m_->PlainSHA256) {
    (void)base::fs::Remove(out);
    return base::Error("decrypted weights do not match the manifest");
  }
  // Recorded only after both digests matched, so a failed open never leaves plain_ naming its
  // rejected output.
  plain_ = out;
  removed_ = false;
  return opened{plain_, true};
}

bool weights::dropPlaintext() {
  std::lock_guard lock(mu_);
  if (plain_.empty() || removed_) return true;
  // A copy that is already gone counts as removed. On other errors removed_ stays false, so a
  // later call tries again.
  if (auto ok = base::fs::Remove(plain_); !ok && !ok.error().is(base::fs::ErrNotExist)) return false;
  removed_ = true;
  base::log::Info("decrypted weights removed from disk; the model now lives only in the engine's memory",
                  {{"model", a_.Model}});
  return true;
}

// dropPlaintext takes mu_ itself and std::mutex is not recursive, so it must run before the lock
// below.
void weights::close() {
  (void)dropPlaintext();
  std::lock_guard lock(mu_);
  if (!dir_.empty()) (void)base::fs::RemoveAll(dir_);
}

}  // namespace garnock
