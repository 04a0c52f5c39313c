/*
 * Keeps a task's history as a backward chain of sealed blobs, reached through one sealed head.
 * Every change first stores its blob and then moves the head by compare-and-swap, so a writer that
 * fails in between leaves an unused blob and an intact chain. Recover follows the chain from the
 * newest entry back to the snapshot or to the start, checking numbers and links on the way.
 * Compact stores a snapshot, moves the head to it, and can then prune what it covers. The version
 * and head record held in memory change together, after a successful swap.
 */
#include "agent/store/journal.h"

#include <nlohmann/json.hpp>

namespace agent {
namespace {

// Lets the decoder fill a HeadRecord in place. It borrows the pointer, so the record must outlive
// the decoding.
struct HeadJSON {
  Journal::HeadRecord* h;
  void ReadJSON(const base::json::Reader& r) {
    r.get("seq", h->seq);
    r.get("last", h->last);
    r.get("snap", h->snap);
    r.get("snap_seq", h->snapSeq);
  }
};

std::string encodeHead(const Journal::HeadRecord& h) {
  nlohmann::ordered_json o;
  o["seq"] = h.seq;
  o["last"] = h.last;
  // Left out until there is a snapshot; Recover takes an empty snap to mean that the chain runs
  // back to entry 1.
  if (!h.snap.empty()) o["snap"] = h.snap;
  if (h.snapSeq != 0) o["snap_seq"] = h.snapSeq;
  return base::json::Canonical(o);
}

// The JSON of a caller's value; null stands for none.
base::json::Raw encodeValue(const nlohmann::ordered_json& value) {
  if (value.is_null()) return {};
  base::json::Raw raw = base::json::Raw::Encode(value);
  // A value that is not null can still encode as null, as nlohmann's own dump does for a NaN, so
  // the encoded text is checked as well.
  return raw.bytes() == "null" ? base::json::Raw() : raw;
}

// Losing the swap means that another writer moved the head, which for a journal is a takeover.
// Other errors pass through unchanged.
base::Error moved(const base::Error& err) { return err.is(ErrHeadMoved) ? ErrTakenOver : err; }

}  // namespace

std::string Entry::JSON() const {
  nlohmann::ordered_json o;
  o["seq"] = Seq;
  if (!Prev.empty()) o["prev"] = Prev;
  o["at"] = At;
  o["kind"] = Kind;
  if (!Body.empty()) o["body"] = Body;
  if (Skip) o["skip"] = true;
  return base::json::Canonical(o);
}

void Entry::ReadJSON(const base::json::Reader& r) {
  r.get("seq", Seq);
  r.get("prev", Prev);
  r.get("at", At);
  r.get("kind", Kind);
  r.get("body", Body);
  r.get("skip", Skip);
}

std::string Snapshot::JSON() const {
  nlohmann::ordered_json o;
  o["seq"] = Seq;
  o["last"] = Last;
  o["at"] = At;
  o["state"] = State;
  return base::json::Canonical(o);
}

void Snapshot::ReadJSON(const base::json::Reader& r) {
  r.get("seq", Seq);
  r.get("last", Last);
  r.get("at", At);
  r.get("state", State);
}

base::Result<Journal> OpenJournal(const base::Context& ctx, std::shared_ptr<Store> store,
                                  std::shared_ptr<const Keyring> keys, std::string_view agent,
                                  const base::Clock& clock) {
  // The journal keeps the clock's address, so the clock must outlive it.
  Journal j(std::move(store), std::move(keys), std::string(agent) + ".journal", &clock);
  auto head = j.store_->GetHead(ctx, j.name_);
  if (!head) return head.error();
  // Version and record stay at zero, so the first append writes entry 1 and swaps from version 0.
  if (head->Version == 0) return j;
  auto plain = j.keys_->open("head", head->Data);
  if (!plain) return plain.error();
  HeadJSON rec{&j.head_};
  if (auto ok = base::json::Decode(*plain, rec); !ok) return ok.error().wrap("journal head");
  j.version_ = head->Version;
  return j;
}

base::Result<void> Journal::moveHead(const base::Context& ctx, const HeadRecord& next) {
  // Swaps from the version this value last saw. On an error neither field below changes, so memory
  // still describes the head it knew.
  auto v = store_->CASHead(ctx, name_, version_, keys_->seal("head", encodeHead(next)));
  if (!v) return moved(v.error());
  version_ = *v;
  head_ = next;
  return base::Ok();
}

base::Result<Entry> Journal::append(const base::Context& ctx, std::string_view kind,
                                    const nlohmann::ordered_json& body, bool skip) {
  Entry e;
  e.Seq = head_.seq + 1;
  e.Prev = head_.last;
  e.At = now_->Now();
  e.Kind = std::string(kind);
  e.Body = encodeValue(body);
  e.Skip = skip;
  // The blob must be stored before the head names it; the other order could leave a head pointing
  // at an entry that does not exist. If the swap then fails, the blob stays behind outside the
  // chain.
  auto id = store_->PutBlob(ctx, keys_->seal("entry", e.JSON()));
  if (!id) return id.error();
  HeadRecord next = head_;
  next.seq = e.Seq;
  next.last = *id;
  BASE_RETURN_IF_ERROR(moveHead(ctx, next));
  return e;
}

base::Result<Entry> Journal::readEntry(const base::Context& ctx, const std::string& id) const {
  auto sealed = store_->GetBlob(ctx, id);
  if (!sealed) return sealed.error();
  auto plain = keys_->open("entry", *sealed);
  if (!plain) return plain.error();
  Entry e;
  if (auto ok = base::json::Decode(*plain, e); !ok) return ok.error();
  return e;
}

base::Result<Snapshot> Journal::readSnapshot(const base::Context& ctx, const std::string& id) const {
  // Wrapped in a lambda so that fetching, opening and decoding errors all get the same prefix in
  // one place.
  auto read = [&]() -> base::Result<Snapshot> {
    auto sealed = store_->GetBlob(ctx, id);
    if (!sealed) return sealed.error();
    auto plain = keys_->open("snapshot", *sealed);
    if (!plain) return plain.error();
    Snapshot s;
    if (auto ok = base::json::Decode(*plain, s); !ok) return ok.error();
    return s;
  };
  auto s = read();
  if (!s) return s.error().wrap("journal snapshot");
  return s;
}

base::Result<std::vector<Entry>> Journal::walk(const base::Context& ctx, uint64_t s, const std::string& stop) const {
  // Needs s to be at most head_.seq, or the unsigned subtraction wraps to a huge size; Recover
  // checks this before it passes a snapshot's number.
  std::vector<Entry> out(head_.seq - s);
  std::string id = head_.last;
  for (uint64_t n = head_.seq; n > s; --n) {
    auto e = readEntry(ctx, id);
    if (!e) return base::Wrapf(e.error(), "journal entry {}: {}", n, e.error().message());
    if (e->Seq != n) return base::Errorf("journal entry {} says it is number {}", n, e->Seq);
    // Prev is copied out before the entry is moved away. With the head at 5 and s at 3, entry 5
    // goes to out[1] and entry 4 to out[0], so the result is oldest first.
    id = e->Prev;
    out[n - s - 1] = std::move(*e);
  }
  // By now id is what the oldest entry read names as its predecessor, or the head's newest entry
  // if none was read. It must be the snapshot's last entry, or empty for a walk to the start. That
  // entry itself is not fetched, so it may have been pruned.
  if (id != stop) {
    if (s == 0) return base::Error("the journal's first entry points at something before it");
    return base::Errorf("entry {} does not follow the snapshot", s + 1);
  }
  return out;
}

base::Result<Recovered> Journal::Recover(const base::Context& ctx) const {
  Recovered r;
  if (head_.snap.empty()) {
    auto entries = walk(ctx, 0, "");
    if (!entries) return entries.error();
    r.entries = std::move(*entries);
    return r;
  }
  auto snap = readSnapshot(ctx, head_.snap);
  if (!snap) return snap.error();
  if (snap->Seq != head_.snapSeq || head_.seq < snap->Seq) {
    return base::Errorf("the snapshot says it ends at entry {}, the head says {}", snap->Seq, head_.snapSeq);
  }
  // With no entries after the snapshot, walk would read nothing and blame entry Seq + 1, which
  // does not exist.
  if (snap->Seq == head_.seq && snap->Last != head_.last) {
    return base::Error("the snapshot ends at an entry the journal does not have");
  }
  auto entries = walk(ctx, snap->Seq, snap->Last);
  if (!entries) return entries.error();
  r.snapshot = std::move(*snap);
  r.entries = std::move(*entries);
  return r;
}

base::Result<void> Journal::Compact(const base::Context& ctx, const nlohmann::ordered_json& state, bool prune) {
  base::json::Raw encoded = base::json::Raw::Encode(state);
  // Without entries there is nothing to cover, and a second snapshot at the same entry would add
  // nothing.
  if (head_.seq == 0 || (!head_.snap.empty() && head_.snapSeq == head_.seq)) return base::Ok();
  Snapshot snap{head_.seq, head_.last, now_->Now(), std::move(encoded)};
  auto id = store_->PutBlob(ctx, keys_->seal("snapshot", snap.JSON()));
  if (!id) return id.error();
  // moveHead overwrites head_, and prune still needs the previous snapshot's ID and number.
  const HeadRecord before = head_;
  HeadRecord next = head_;
  next.snap = *id;
  next.snapSeq = snap.Seq;
  // Nothing is deleted until the new head stands; otherwise a failure here would leave the old
  // head naming blobs that are gone.
  BASE_RETURN_IF_ERROR(moveHead(ctx, next));
  if (!prune) return base::Ok();
  // The parameter hides the method of the same name, hence this->.
  return this->prune(ctx, snap.Last, snap.Seq, before.snapSeq, before.snap);
}

base::Result<void> Journal::prune(const base::Context& ctx, std::string id, uint64_t seq, uint64_t prevSeq,
                                  const std::string& prevSnap) const {
  auto* deleter = dynamic_cast<BlobDeleter*>(store_.get());
  if (deleter == nullptr) return base::Ok();
  // Goes from the newest covered entry down to the one after the previous snapshot: with seq 10
  // and prevSeq 6 it visits 10, 9, 8 and 7.
  for (uint64_t n = seq; n > prevSeq && !id.empty(); --n) {
    // Read before it is deleted, because its Prev is the way to the next one.
    auto e = readEntry(ctx, id);
    // Without this entry the chain cannot be followed further, but the previous snapshot is still
    // deleted below.
    if (!e && e.error().is(ErrNotFound)) break;
    if (!e) return e.error();
    auto gone = deleter->DeleteBlob(ctx, id);
    // A store that keeps every blob would refuse the remaining deletions too, so pruning ends here
    // without an error.
    if (!gone && gone.error().is(ErrKeepsEveryBlob)) return base::Ok();
    if (!gone && !gone.error().is(ErrNotFound)) return gone.error();
    id = e->Prev;
  }
  if (prevSnap.empty()) return base::Ok();
  auto gone = deleter->DeleteBlob(ctx, prevSnap);
  if (!gone && !gone.error().is(ErrNotFound) && !gone.error().is(ErrKeepsEveryBlob)) return gone.error();
  return base::Ok();
}

}  // namespace agent
