/*
 * Mirrors an identity's certificate, revoked IDs and last contact to disk, and rebuilds the
 * identity from there when enrolment fails without a refusal. Persist attaches the shared
 * persister; persistCert and persistRevoked then change its copy and force a save, while an
 * unforced save may be skipped. EnrollOrResume asks the controller first and turns to Resume only
 * afterwards. Once an identity exists, a failed write is logged by these callers and does not take
 * the identity away.
 */
#include "pki/identity_file.h"

#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "base/log.h"
#include "pki/enroll.h"

namespace pki {

namespace {
constexpr base::Duration kContactSaveEvery = base::kMinute * 5;
// Equals the grace that checkPeer gives expired peers; a longer limit here would resume an
// identity its peers refuse.
constexpr base::Duration kResumeGrace = base::kHour * 24 * 14;
}  // namespace

nlohmann::ordered_json savedIdentity::ToJSON() const {
  nlohmann::ordered_json o;
  o["role"] = role;
  o["id"] = id;
  o["cert_pem"] = certPEM;
  o["contact"] = contact;
  if (!revoked.empty()) o["revoked"] = revoked;
  return o;
}

void savedIdentity::ReadJSON(const base::json::Reader& r) {
  r.get("role", role);
  r.get("id", id);
  r.get("cert_pem", certPEM);
  r.get("contact", contact);
  r.get("revoked", revoked);
}

base::Result<void> Identity::Persist(const std::string& path, std::string_view certPEM) {
  auto p = std::make_shared<persister>();
  p->path = path;
  p->certPEM = std::string(certPEM);
  p->revoked = RevokedIDs();
  persist_.store(std::move(p));
  return save(true);
}

base::Result<void> Identity::save(bool force) {
  std::shared_ptr<persister> p = persist_.load();
  if (!p) return base::Ok();
  // Held through the file write, so two savers cannot put an older record over a newer one.
  std::lock_guard lock(p->mu);
  base::Time now = clock_.Now();
  // With a write at 12:00, a contact at 12:04 is skipped and still returns Ok; at exactly 12:05 it
  // is written.
  if (!force && !p->lastWrite.IsZero() && now - p->lastWrite < kContactSaveEvery) return base::Ok();
  savedIdentity rec{Self.Role, Self.ID, p->certPEM, LastContact(), p->revoked};
  BASE_RETURN_IF_ERROR(base::fs::WriteAtomic(p->path, base::json::Canonical(rec.ToJSON()), 0600));
  // Set only after a successful write, so a failed one does not start a new five-minute wait.
  p->lastWrite = now;
  return base::Ok();
}

void Identity::persistCert(std::string_view certPEM) {
  std::shared_ptr<persister> p = persist_.load();
  if (!p) return;
  {
    // The inner scope must end before save, which locks the same non-recursive mutex.
    std::lock_guard lock(p->mu);
    p->certPEM = std::string(certPEM);
  }
  if (auto ok = save(true); !ok) base::log::Warn("identity not saved", {{"err", ok.error()}});
}

void Identity::persistRevoked(const std::vector<std::string>& ids) {
  std::shared_ptr<persister> p = persist_.load();
  if (!p) return;
  {
    std::lock_guard lock(p->mu);
    p->revoked = ids;
  }
  if (auto ok = save(true); !ok) base::log::Warn("identity not saved", {{"err", ok.error()}});
}

base::Result<std::shared_ptr<Identity>> Resume(const std::string& path, std::string_view key, std::string_view role,
                                               std::string_view caPEM, const base::Clock& clock) {
  auto data = base::fs::ReadFile(path);
  if (!data) return data.error();
  savedIdentity saved;
  if (auto ok = base::json::Decode(*data, saved); !ok) return ok.error();
  auto id = NewIdentity(key, saved.certPEM, caPEM, clock);
  if (!id) return id.error();
  const Peer& self = (*id)->Self;
  if (self.Role != role || self.ID != saved.id) {
    return base::Errorf("saved identity is {}/{}, want role {}", self.Role, self.ID, role);
  }
  // ControllerLost stays false without a contact, so such an identity would never grant peers the
  // expiry grace.
  if (saved.contact.IsZero()) return base::Error("saved identity has no controller contact");
  // Negative while the certificate is still valid, which passes; exactly 336 hours passes too.
  base::Duration expiredFor = clock.Now() - (*id)->Cert()->leaf.notAfter();
  if (expiredFor > kResumeGrace) {
    return base::Errorf("saved certificate expired {} ago, beyond the {} grace",
                        expiredFor.Round(base::kHour).String(), kResumeGrace.String());
  }
  (*id)->restoreContact(saved.contact);
  (*id)->SetRevoked(saved.revoked);
  // Comes after the contact and revoked set are restored, because Persist writes both at once and
  // would otherwise overwrite them with empty values.
  if (auto ok = (*id)->Persist(path, saved.certPEM); !ok) base::log::Warn("identity not saved", {{"err", ok.error()}});
  return id;
}

base::Result<std::shared_ptr<Identity>> EnrollOrResume(const base::Context& ctx, std::string_view url,
                                                       std::string_view caPEM, std::string_view role,
                                                       std::string_view key, std::string_view token,
                                                       const std::string& path, const base::Clock& clock) {
  auto enrolled = enrollPEM(ctx, url, caPEM, role, key, token, clock);
  if (enrolled) {
    if (auto ok = enrolled->identity->Persist(path, enrolled->certPEM); !ok) {
      base::log::Warn("identity not saved; a restart during a controller outage will not resume",
                      {{"err", ok.error()}});
    }
    return std::move(enrolled->identity);
  }
  const base::Error& err = enrolled.error();
  // A refusal is the controller's own answer, so a saved identity must not override it.
  if (err.is(ErrEnrollRefused)) return err;
  auto resumed = Resume(path, key, role, caPEM, clock);
  if (!resumed) {
    return base::Wrapf(err, "{} (and no saved identity to resume: {})", err.message(), resumed.error().message());
  }
  base::log::Warn("controller unreachable; resuming the saved identity",
                  {{"err", err},
                   {"id", (*resumed)->Self.ID},
                   {"expires", (*resumed)->Cert()->leaf.notAfter()},
                   {"last_contact", (*resumed)->LastContact()}});
  return resumed;
}

}  // namespace pki
