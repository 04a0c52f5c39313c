#include "garnock/node/weights.h"

#include "base/fs.h"
#include "base/log.h"
#include "garnock/node/models/bundle.h"

namespace garnock {

base::Result<std::unique_ptr<weights>> newWeights(std::string_view caPEM, weights::KeyFetcher fetch,
                                                  const Assignment& a) {
  auto w = std::unique_ptr<weights>(new weights());
  w->a_ = a;
  w->fetch_ = std::move(fetch);
  if (a.Manifest) {
    auto m = artifact::Verify(*a.Manifest, caPEM);
    if (!m) return m.error();
    if (m->Model != a.Model) return base::Errorf("manifest is for {}, assignment for {}", m->Model, a.Model);
    w->m_ = *m;
  } else if (!caPEM.empty()) {
    return base::Error("assignment carries no signed manifest");
  }
  return w;
}

base::Result<weights::opened> weights::open(const base::Context&) {
  if (!m_) return opened{a_.File, false};
  if (a_.Bundle) {
    if (m_->Encrypted) return base::Error("a folder model cannot be encrypted");
    if (auto ok = checkBundleFolder(a_.File, m_->SHA256); !ok) {
      return base::Wrapf(ok.error(), "{} does not match the signed manifest of {}: {}", a_.File, m_->Model,
                         ok.error().message());
    }
    return opened{a_.File, false};
  }
  BASE_RETURN_IF_ERROR(m_->CheckFile(a_.File));
  if (!m_->Encrypted) return opened{a_.File, false};
  // Sealed weights need the data-key release, which this build does not have: refuse
  // before anything is decrypted.
  return base::Error("model key: not available in this build");
}

bool weights::dropPlaintext() {
  std::lock_guard lock(mu_);
  if (plain_.empty() || removed_) return true;
  if (auto ok = base::fs::Remove(plain_); !ok && !ok.error().is(base::fs::ErrNotExist)) return false;
  removed_ = true;
  base::log::Info("decrypted weights removed from disk; the model now lives only in the engine's memory",
                  {{"model", a_.Model}});
  return true;
}

void weights::close() {
  (void)dropPlaintext();
  std::lock_guard lock(mu_);
  if (!dir_.empty()) (void)base::fs::RemoveAll(dir_);
}

}  // namespace garnock
