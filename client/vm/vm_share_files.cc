// The worker's files under <data>/hive. The key and the enrolment outlive every worker: a
// new dispatcher address enrols again with the same key.
#include <nlohmann/json.hpp>

#include "base/encoding.h"
#include "base/fs.h"
#include "base/json_loose.h"
#include "base/strings.h"
#include "client/vm/vm_share.h"

namespace client {

namespace {

std::string hiveDir(const std::string& dataDir) { return base::fs::Join(dataDir, "hive"); }
std::string statsPath(const std::string& dataDir) { return base::fs::Join(hiveDir(dataDir), "share-stats.json"); }
std::string sealPath(const std::string& dataDir) { return base::fs::Join(hiveDir(dataDir), "share-host.seal"); }
std::string enrolmentPath(const std::string& dataDir) { return base::fs::Join(hiveDir(dataDir), "share-host.json"); }

// A missing member or one of another type, such as "3" or 3.0, counts as 0, so a damaged file
// can't make get() throw.
int64_t intMember(const nlohmann::json& doc, const char* key) {
  auto it = doc.find(key);
  return it != doc.end() && it->is_number_integer() ? it->get<int64_t>() : 0;
}
std::string textMember(const nlohmann::json& doc, const char* key) {
  auto it = doc.find(key);
  return it != doc.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

std::pair<int64_t, int64_t> loadVMShareStatsDisk(const std::string& dataDir) {
  auto text = base::fs::ReadFile(statsPath(dataDir));
  if (!text) return {0, 0};
  auto doc = base::json::ParseLoose(*text);
  if (!doc.is_object()) return {0, 0};
  return {intMember(doc, "tasks_served"), intMember(doc, "last_task_at")};
}

std::pair<int64_t, int64_t> recordVMShareTask(const std::string& dataDir, base::Time at) {
  // Starts from what is on disk, so the count goes on across restarts; an unreadable file makes
  // this task number 1.
  auto [served, last] = loadVMShareStatsDisk(dataDir);
  served++;
  last = at.UnixSeconds();
  nlohmann::ordered_json doc;
  doc["tasks_served"] = served;
  if (last != 0) doc["last_task_at"] = last;
  // The returned count includes this task even if the write fails. With 4 on disk the call returns
  // 5, but after a failed write the next call reads 4 and returns 5 again.
  if (base::fs::MkdirAll(hiveDir(dataDir), 0700)) (void)base::fs::WriteAtomic(statsPath(dataDir), doc.dump(), 0600);
  return {served, last};
}

base::Result<agent::SealKey> loadOrCreateShareSealKey(const std::string& dataDir) {
  // A failure to read, decode or accept the key falls through to making a new one. Trimming
  // removes the newline that the write below adds.
  if (auto text = base::fs::ReadFile(sealPath(dataDir))) {
    if (auto raw = base::Base64URLDecode(base::TrimSpace(*text))) {
      if (auto key = agent::SealKeyFromBytes(*raw)) return std::move(*key);
    }
  }
  auto key = agent::NewSealKey();
  if (!key) return key.error();
  if (auto ok = base::fs::MkdirAll(hiveDir(dataDir), 0700); !ok) return ok.error();
  // The key is handed out only once it is stored; a write error is returned instead, so no caller
  // enrols with a key that the next start couldn't load.
  if (auto ok = base::fs::WriteAtomic(sealPath(dataDir), base::Base64URLEncode(key->Bytes()) + "\n", 0600); !ok) {
    return ok.error();
  }
  return std::move(*key);
}

// Unlike the statistics, a missing file is an error here. Missing members come back as empty
// strings without an error, so callers have to check the fields they need.
base::Result<shareEnrolment> loadShareEnrolment(const std::string& dataDir) {
  auto text = base::fs::ReadFile(enrolmentPath(dataDir));
  if (!text) return text.error();
  auto doc = base::json::ParseLoose(*text);
  if (!doc.is_object()) return base::Error("share-host.json is not a JSON object");
  return shareEnrolment{.HostID = textMember(doc, "host_id"),
                        .Token = textMember(doc, "token"),
                        .Dispatcher = textMember(doc, "dispatcher"),
                        .State = textMember(doc, "state")};
}

base::Result<void> saveShareEnrolment(const std::string& dataDir, const shareEnrolment& e) {
  nlohmann::ordered_json doc;
  doc["host_id"] = e.HostID;
  doc["token"] = e.Token;
  doc["dispatcher"] = e.Dispatcher;
  // An empty state is left out and loads back as empty, so saving and loading agree.
  if (!e.State.empty()) doc["state"] = e.State;
  if (auto ok = base::fs::MkdirAll(hiveDir(dataDir), 0700); !ok) return ok.error();
  // The file holds the host token, hence mode 0600; the atomic write keeps a reader from seeing
  // half an enrolment.
  return base::fs::WriteAtomic(enrolmentPath(dataDir), doc.dump(2) + "\n", 0600);
}

}  // namespace client
