// The hive dispatcher's host routes and the library server, beside the blob store in the
// same stand-in program. A test plays the task owner: it queues tasks it sealed itself,
// sets what hello, poll, beat, peers and children answer, and reads back every request
// with its body.
//
//   POST /hive/v1/host/enroll           bearer: the stand-in's token; {"public","facts",
//                                       "protocol"} -> {"id","token","state","why"}, the token
//                                       a fresh host token sealed to "public" under the
//                                       associated data of the host ID and "enrol"
//   POST /hive/v1/host/hello            bearer: a host token -> {"refusal","nonce"}
//   POST /hive/v1/host/attest           -> {}
//   POST /hive/v1/host/poll             -> {"tasks":[...],"refusal","release_report"}; the
//                                       queued tasks go out once
//   POST /hive/v1/host/tasks/{id}/beat  -> {"cancel","permit"}
//   POST .../result, /sleep, /wait, /defer, /spawn -> {}
//   GET  .../peers?bytes=N[&free=1]     -> {"hosts":[...]} from the table
//   GET  .../children/{child}           -> the table's answer, 404 when it has none
//   GET  /library/blobs/{id}            bearer: the chunk's capability -> the chunk's bytes
//
// Tests in other processes steer it over HTTP with the same setters, each a POST whose body
// is a JSON object:
//
//   /standin/hive/enrolment   {"id","state","why","seal_for"}
//   /standin/hive/host_token  {"token"}
//   /standin/hive/hello       {"refusal","nonce"}
//   /standin/hive/queue       {"tasks":[HostTask...]}
//   /standin/hive/poll        {"refusal","release_report"}
//   /standin/hive/beat        {"cancel","permit"}
//   /standin/hive/peers       {"hosts":[HostPublic...]}
//   /standin/hive/child       {"id","answer":{...}}
//   /standin/hive/chunk       {"id","data":"<base64>","cap"}
//   /standin/hive/old_sleep   {"refuse":true}
//
// A task queued with a "permit" makes the blob routes accept that permit as bearer for
// requests whose X-Hive-Task names the task.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/http/request.h"

namespace standin::hive_store {

class Dispatcher {
 public:
  static bool owns(std::string_view path);

  // Enrolment answers with this host ID, state and why; the token is sealed to the host
  // ID named by sealFor when it is set (a host that must fail to open it).
  void SetEnrolment(std::string hostID, std::string state, std::string why, std::string sealFor = "");
  void AddHostToken(std::string token);
  std::vector<std::string> HostTokens() const;
  void SetHello(std::string refusal, std::string nonce);
  // Tasks as a JSON array of HostTask records, handed out by the next poll.
  void QueuePoll(std::string tasksJSON);
  void SetPollAnswer(std::string refusal, bool releaseReport);
  void SetBeatAnswer(bool cancel, std::string permit);
  // Hosts as a JSON array of HostPublic records.
  void SetPeers(std::string hostsJSON);
  void SetChild(std::string childID, std::string answerJSON);
  // A dispatcher of the older kind: a sleep that carries "keys" or "seen" is refused with
  // 400 naming the unknown field.
  void RefuseSleepKeys(bool refuse);
  void PutChunk(std::string id, std::string bytes, std::string cap);

  // A status and body when the request may not pass; none when it may.
  std::optional<std::pair<int, std::string>> authorize(base::http::Request& r, const std::string& storeToken);
  // Whether a blob store request carries the permit of the task it names.
  bool permits(base::http::Request& r);
  std::pair<int, std::string> serve(base::http::Request& r, const std::string& body);
  // The "/standin/hive/" routes; none for other paths.
  std::optional<std::pair<int, std::string>> steer(std::string_view path, const std::string& body);

 private:
  mutable std::mutex mu_;
  std::string hostID_ = "host-1", state_ = "active", why_, sealFor_;
  std::set<std::string> hostTokens_;
  std::string helloRefusal_, nonce_ = "nonce-1";
  std::string queued_ = "[]";
  std::string pollRefusal_;
  bool releaseReport_ = false;
  bool cancel_ = false;
  std::string beatPermit_;
  std::string peers_ = "[]";
  std::map<std::string, std::string> children_;
  bool refuseSleepKeys_ = false;
  std::map<std::string, std::pair<std::string, std::string>> chunks_;  // id: bytes, capability
  std::map<std::string, std::string> permits_;                          // task ID: permit
};

}  // namespace standin::hive_store
