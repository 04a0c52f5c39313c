/*
 * Decides whether the TCB behind a TDX quote is at an accepted level, using two signed documents
 * of Intel's provisioning service: the platform's TCB info and the quoting enclave's identity.
 * Check obtains both through get, which keeps one entry per path under a lock and turns to fetch
 * and read when an entry is due. read verifies the certificate chain and the signature over the
 * exact bytes received before it takes a date from them. The decoders turn those bytes into
 * structs, and evalTDX holds them against the quote and the PCK certificate, giving three statuses
 * that Check looks up in Accept.
 */
#include <algorithm>
#include <cctype>

#include <nlohmann/json.hpp>

#include "attestation/fetch.h"
#include "attestation/tdx.h"
#include "base/crypto/der.h"
#include "base/crypto/hash.h"
#include "base/encoding.h"
#include "base/json_loose.h"
#include "base/http/client.h"
#include "base/http/url.h"
#include "base/log.h"

namespace attestation {

namespace {

// Also the span from which get works out fetchDeadline, so the client, the body fetch and that
// deadline have to share one value.
constexpr base::Duration kFetchTimeout = base::kSecond * 30;
constexpr size_t kBodyLimit = 4 << 20;
constexpr char kTCBPath[] = "/tdx/certification/v4/tcb?fmspc=";
constexpr char kQEPath[] = "/tdx/certification/v4/qe/identity";
// The closing dot is part of the prefix: without it an arc ending in 1.20 would match too, and the
// rest would not be a bare component number.
constexpr char kTCBArc[] = "1.2.840.113741.1.13.1.2.";

// Member names in lower case, so a record reads its members without regard to case.
nlohmann::json lowerKeys(const nlohmann::json& j) {
  if (j.is_array()) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& v : j) out.push_back(lowerKeys(v));
    return out;
  }
  if (!j.is_object()) return j;
  nlohmann::json out = nlohmann::json::object();
  for (const auto& [k, v] : j.items()) {
    std::string key = k;
    std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    // Names that differ only in case fall into one member and the later visited wins. Objects
    // iterate in byte order, so of "ID" and "id" the latter stays.
    out[key] = lowerKeys(v);
  }
  return out;
}

// Thrown by the member readers and caught in decode, so the readers can be nested freely without
// passing errors up by hand.
struct decodeError {};

// Absent and JSON null both give nullptr, so both read as the caller's default; a j that is no
// object throws. name has to be in lower case, since decode hands over lowered names. The pointer
// goes into j and must not outlive it.
const nlohmann::json* collateralField(const nlohmann::json& j, const char* name) {
  if (!j.is_object()) throw decodeError{};
  auto it = j.find(name);
  if (it == j.end() || it->is_null()) return nullptr;
  return &*it;
}

std::string str(const nlohmann::json& j, const char* name) {
  const auto* v = collateralField(j, name);
  if (!v) return "";
  if (!v->is_string()) throw decodeError{};
  return v->get<std::string>();
}

// Absent gives 0. A number written with a fraction, such as 3.0, is the wrong type and is not
// rounded.
int64_t num(const nlohmann::json& j, const char* name) {
  const auto* v = collateralField(j, name);
  if (!v) return 0;
  if (!v->is_number_integer() && !v->is_number_unsigned()) throw decodeError{};
  return v->get<int64_t>();
}

// Absent or empty gives the zero Time, while text that is not RFC 3339 fails the whole document.
base::Time when(const nlohmann::json& j, const char* name) {
  std::string text = str(j, name);
  if (text.empty()) return {};
  auto t = base::ParseRFC3339(text);
  if (!t) throw decodeError{};
  return *t;
}

// The element type follows from what each returns, so this one reader serves numbers, levels and
// modules. Absent gives an empty vector; one bad element fails the document.
template <typename F>
auto list(const nlohmann::json& j, const char* name, F each) {
  std::vector<decltype(each(j))> out;
  const auto* v = collateralField(j, name);
  if (!v) return out;
  if (!v->is_array()) throw decodeError{};
  for (const auto& e : *v) out.push_back(each(e));
  return out;
}

// One struct serves three kinds of level: evalTDX reads the component lists and PCESVN of platform
// levels, and ISVSVN of module and QE levels.
tcbStatusLevel level(const nlohmann::json& j) {
  tcbStatusLevel l;
  l.Status = str(j, "tcbstatus");
  if (const auto* tcb = collateralField(j, "tcb")) {
    auto svn = [](const nlohmann::json& c) { return num(c, "svn"); };
    l.SGX = list(*tcb, "sgxtcbcomponents", svn);
    l.TDX = list(*tcb, "tdxtcbcomponents", svn);
    l.PCESVN = num(*tcb, "pcesvn");
    l.ISVSVN = num(*tcb, "isvsvn");
  }
  return l;
}

tdxModuleID moduleID(const nlohmann::json& j) {
  if (!j.is_object()) throw decodeError{};
  return {.ID = str(j, "id"),
          .MRSIGNER = str(j, "mrsigner"),
          .Attr = str(j, "attributes"),
          .AttrMask = str(j, "attributesmask"),
          .Levels = list(j, "tcblevels", level)};
}

// Turns the readers' exceptions into a Result. The lowered JSON lives only while read runs, so
// read has to return copies and no pointers into it.
template <typename F>
auto decode(std::string_view text, F read) -> base::Result<decltype(read(nlohmann::json()))> {
  nlohmann::json j = base::json::ParseLoose(text);
  if (j.is_discarded() || !j.is_object()) return base::Error("not a JSON object");
  try {
    return read(lowerKeys(j));
  } catch (const decodeError&) {
    return base::Error("a member has the wrong type");
  } catch (const nlohmann::json::exception&) {
    return base::Error("a member has the wrong type");
  }
}

// The end of the JSON value starting at `at`, without judging it: the whole body is
// checked by the parser first.
size_t skipValue(std::string_view s, size_t at) {
  if (s[at] == '"') {
    for (size_t i = at + 1; i < s.size(); i++) {
      if (s[i] == '\\') {
        // Steps over the escaped character, so an escaped quote does not end the string.
        i++;
      } else if (s[i] == '"') {
        return i + 1;
      }
    }
    return s.size();
  }
  if (s[at] == '{' || s[at] == '[') {
    // One counter serves both kinds of bracket, which is enough once the parser has shown that
    // they pair up. For [1, {"b":"}"}] it goes 1, 2, 1, 0, as the brace inside the string is
    // skipped.
    int depth = 0;
    for (size_t i = at; i < s.size(); i++) {
      if (s[i] == '"') {
        // Minus one, because the loop's own i++ then lands on the first character after the
        // string.
        i = skipValue(s, i) - 1;
      } else if (s[i] == '{' || s[i] == '[') {
        depth++;
      } else if (s[i] == '}' || s[i] == ']') {
        if (--depth == 0) return i + 1;
      }
    }
    return s.size();
  }
  size_t i = at;
  while (i < s.size() && s[i] != ',' && s[i] != '}' && s[i] != ']' && !std::isspace((unsigned char)s[i])) i++;
  return i;
}

size_t skipBlanks(std::string_view s, size_t at) {
  while (at < s.size() && std::isspace((unsigned char)s[at])) at++;
  return at;
}

}  // namespace

// Gives the top-level members as slices of the received text, because the signature covers the
// bytes as sent and writing parsed JSON out again could change blanks or order. The views point
// into body, which must outlive the map. In {"a":1} the name takes bytes 1 to 3, the colon is byte
// 4 and the value byte 5. Of two equal names the later stays.
std::optional<std::map<std::string, std::string_view>> jsonMembers(std::string_view body) {
  // Has to come first: the scan below takes colons, commas and the closing brace as given, and
  // only a full parse shows that they are there.
  if (base::json::ParseLoose(body).is_discarded()) return std::nullopt;
  size_t i = skipBlanks(body, 0);
  if (i >= body.size() || body[i] != '{') return std::nullopt;
  std::map<std::string, std::string_view> out;
  i = skipBlanks(body, i + 1);
  if (body[i] == '}') return out;
  while (true) {
    const size_t nameEnd = skipValue(body, i);
    auto name = base::json::ParseLoose(body.substr(i, nameEnd - i));
    if (!name.is_string()) return std::nullopt;
    i = skipBlanks(body, nameEnd);
    i = skipBlanks(body, i + 1);  // past ':'
    const size_t valueEnd = skipValue(body, i);
    out[name.get<std::string>()] = body.substr(i, valueEnd - i);
    i = skipBlanks(body, valueEnd);
    if (body[i] == '}') return out;
    i = skipBlanks(body, i + 1);  // past ','
  }
}

base::Result<tdxTCBInfo> decodeTCBInfo(std::string_view text) {
  return decode(text, [](const nlohmann::json& j) {
    tdxTCBInfo t;
    t.ID = str(j, "id");
    t.Version = num(j, "version");
    t.NextUpdate = when(j, "nextupdate");
    t.FMSPC = str(j, "fmspc");
    if (const auto* m = collateralField(j, "tdxmodule")) t.Module = moduleID(*m);
    t.Modules = list(j, "tdxmoduleidentities", moduleID);
    t.Levels = list(j, "tcblevels", level);
    return t;
  });
}

base::Result<qeIdentity> decodeQEIdentity(std::string_view text) {
  return decode(text, [](const nlohmann::json& j) {
    qeIdentity q;
    q.ID = str(j, "id");
    q.NextUpdate = when(j, "nextupdate");
    // The hex members stay text here; evalTDX decodes them when it compares.
    q.MiscSelect = str(j, "miscselect");
    q.MiscMask = str(j, "miscselectmask");
    q.Attr = str(j, "attributes");
    q.AttrMask = str(j, "attributesmask");
    q.MRSIGNER = str(j, "mrsigner");
    q.ISVProdID = num(j, "isvprodid");
    q.Levels = list(j, "tcblevels", level);
    return q;
  });
}

bool hexEq(std::string_view hex, std::string_view bytes) {
  auto b = base::HexDecode(hex);
  return b && *b == bytes;
}

// Compares only the bits set in the mask: value 11 with mask FB takes the byte 15, since both
// sides give 11, but not 19, which stays 19. Value and mask both empty make no demand. Otherwise
// each must decode to the length of bytes, so a value without its mask fails.
bool masked(std::string_view valueHex, std::string_view maskHex, std::string_view bytes) {
  if (valueHex.empty() && maskHex.empty()) return true;
  auto v = base::HexDecode(valueHex);
  auto m = base::HexDecode(maskHex);
  if (!v || !m || v->size() != bytes.size() || m->size() != bytes.size()) return false;
  for (size_t i = 0; i < bytes.size(); i++) {
    if ((uint8_t(bytes[i]) & uint8_t((*m)[i])) != (uint8_t((*v)[i]) & uint8_t((*m)[i]))) return false;
  }
  return true;
}

// Reads the OID and value pairs of the PCK certificate's TCB element. Under kTCBArc, arcs 1 to 16
// are SGX component SVNs and 17 is the PCE SVN: 3 goes to SGX[2], 17 to PCESVN. Other arcs, such
// as 18, are passed over.
base::Result<pckTCB> parsePCKTCB(std::string_view element) {
  base::crypto::DERReader outer(element);
  auto seq = outer.Sequence();
  if (!seq || !outer.empty()) return base::Error("PCK TCB is not readable");
  pckTCB out;
  out.SGX.assign(16, 0);
  int count = 0;
  while (!seq->empty()) {
    auto pair = seq->Sequence();
    if (!pair) return base::Error("PCK TCB is not readable");
    auto oid = pair->OID();
    if (!oid) return base::Error("PCK TCB is not readable");
    // A second reader over the value, since Any below moves pair past it. The value is read as an
    // integer only once its arc turns out to be wanted.
    base::crypto::DERReader value = *pair;
    if (!pair->Any() || !pair->empty()) return base::Error("PCK TCB is not readable");
    if (!oid->starts_with(kTCBArc)) continue;
    const std::string arc = oid->substr(std::string_view(kTCBArc).size());
    int n = 0;
    // Two digits at most, so stoi cannot overflow.
    if (arc.empty() || arc.size() > 2 || !std::all_of(arc.begin(), arc.end(), ::isdigit)) continue;
    n = std::stoi(arc);
    if (n < 1 || n > 17) continue;
    auto v = value.Integer();
    if (!v || !value.empty()) return base::Error("PCK TCB value is not an integer");
    count++;
    (n == 17 ? out.PCESVN : out.SGX[n - 1]) = *v;
  }
  if (count != 17) return base::Errorf("PCK TCB has {} of 17 values", count);
  return out;
}

// Judges platform, module and quoting enclave apart from each other. An error means the inputs
// cannot be judged; a poor level is a status instead, and so are texts like "no matching TCB
// level", which Check refuses unless Accept lists them.
base::Result<tdxStatuses> evalTDX(const tdxTCBInfo& info, const qeIdentity& qe, const TDXCollateralInput& in) {
  auto lower = [](std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return s;
  };
  if (info.ID != "TDX" || info.Version < 3 || lower(info.FMSPC) != lower(in.FMSPC)) {
    return base::Error("TCB info is not TDX TCB info for this platform");
  }
  auto pck = parsePCKTCB(in.PCKTCB);
  if (!pck) return pck.error();
  const std::string& t = in.TEETCBSVN;
  // A byte past the end reads as 0, and 0x80 reads as 128, not as a negative number.
  auto tb = [&](size_t i) { return i < t.size() ? int64_t(uint8_t(t[i])) : 0; };
  tdxStatuses out;

  // With byte 1 set, bytes 0 and 1 are left to the module identity below, so a level asking 9 at
  // index 1 can still match a platform that has 3 there.
  const size_t from = tb(1) != 0 ? 2 : 0;
  out.platform = "no matching TCB level";
  // The first level met decides, even if a later one has a better status, so the document's order
  // must be kept. The check for 16 values also keeps the indexing in range.
  for (const auto& l : info.Levels) {
    if (l.SGX.size() != 16 || l.TDX.size() != 16 || pck->PCESVN < l.PCESVN) continue;
    bool meets = true;
    for (size_t i = 0; i < 16 && meets; i++) meets = pck->SGX[i] >= l.SGX[i];
    for (size_t i = from; i < 16 && meets; i++) meets = tb(i) >= l.TDX[i];
    if (meets) {
      out.platform = l.Status;
      break;
    }
  }

  tdxModuleID module;
  if (tb(1) == 0) {
    module = info.Module;
    // Without an identity to look up, only the signer and attribute check below can change this.
    out.module = "UpToDate";
  } else {
    const std::string id = fmt::format("TDX_{:02X}", tb(1));
    const tdxModuleID* found = nullptr;
    for (const auto& m : info.Modules) {
      if (lower(m.ID) == lower(id)) found = &m;
    }
    if (found) {
      module = *found;
      out.module = "no matching TDX module level";
      for (const auto& l : found->Levels) {
        if (l.ISVSVN <= tb(0)) {
          out.module = l.Status;
          break;
        }
      }
    } else {
      out.module = "unknown TDX module " + id;
    }
  }
  // Comes last, so that a wrong signer overrides even an UpToDate level. For an unknown module the
  // members are still empty and demand nothing, so that message stays.
  if ((!module.MRSIGNER.empty() && !hexEq(module.MRSIGNER, in.MRSIGNERSEAM)) ||
      !masked(module.Attr, module.AttrMask, in.SEAMAttr)) {
    out.module = "TDX module signer or attributes differ";
  }

  auto hex32 = [](const std::string& s) -> std::optional<uint32_t> {
    if (s.empty() || s.size() > 8 || !std::all_of(s.begin(), s.end(), ::isxdigit)) return std::nullopt;
    return uint32_t(std::stoul(s, nullptr, 16));
  };
  const std::string_view r = in.QEReport;
  if (qe.ID != "TD_QE") {
    out.qe = "QE identity is not for the TD quoting enclave";
  } else {
    auto misc = hex32(qe.MiscSelect);
    auto mask = hex32(qe.MiscMask);
    // The length is settled before a byte is read, since the offsets below reach up to 259.
    bool intels = r.size() == 384 && misc && mask;
    if (intels) {
      uint32_t reported = 0;
      // Lowest byte first: 01 02 00 00 reads as 0x201.
      for (int i = 0; i < 4; i++) reported |= uint32_t(uint8_t(r[16 + i])) << (8 * i);
      const int64_t prodID = uint8_t(r[256]) | (uint8_t(r[257]) << 8);
      intels = (reported & *mask) == (*misc & *mask) && masked(qe.Attr, qe.AttrMask, r.substr(48, 16)) &&
               hexEq(qe.MRSIGNER, r.substr(128, 32)) && prodID == qe.ISVProdID;
    }
    if (!intels) {
      out.qe = "quoting enclave is not Intel's TD quoting enclave";
    } else {
      const int64_t isvsvn = uint8_t(r[258]) | (uint8_t(r[259]) << 8);
      out.qe = "no matching QE level";
      for (const auto& l : qe.Levels) {
        if (l.ISVSVN <= isvsvn) {
          out.qe = l.Status;
          break;
        }
      }
    }
  }
  return out;
}

// Stores nothing in docs_; that is left to get, which calls this with mu_ held, so requests
// arriving together do not each build a defaultClient_.
base::Result<intelCollateral::fetched> intelCollateral::fetch(const base::Context& ctx, const std::string& path,
                                                              std::string_view header, std::string_view member,
                                                              base::Time now) {
  std::shared_ptr<base::http::Client> client = Client;
  if (!client) {
    if (!defaultClient_) defaultClient_ = clientWithTimeout(kFetchTimeout);
    client = defaultClient_;
  }
  std::string base = Base;
  if (base.ends_with("/")) base.pop_back();
  base::http::Header answer;
  auto body = fetchBody(ctx, *client, base + path, kFetchTimeout, kBodyLimit, &answer);
  if (!body) return body.error();
  return read(*body, answer.Get(header), header, member, now);
}

// The order matters: the chain must lead to Roots before its first key is used, and the signature
// must hold before the signed text is read. Whether nextUpdate has already passed is judged in
// get, not here.
base::Result<intelCollateral::fetched> intelCollateral::read(std::string_view body, std::string_view chainHeader,
                                                             std::string_view header, std::string_view member,
                                                             base::Time now) const {
  auto members = jsonMembers(body);
  if (!members) return base::Error("not JSON");
  auto signedIt = members->find(std::string(member));
  auto sigIt = members->find("signature");
  if (signedIt == members->end() || sigIt == members->end() || !sigIt->second.starts_with("\"")) {
    return base::Errorf("no {} or signature", member);
  }
  const std::string_view raw = signedIt->second;
  auto sigText = base::json::ParseLoose(sigIt->second);
  auto sig = base::HexDecode(sigText.is_string() ? sigText.get<std::string>() : "");
  if (!sig || sig->size() != 64) return base::Error("signature is not 64 hex bytes");
  auto pem = base::http::QueryUnescape(chainHeader);
  if (!pem) return pem.error().wrap(std::string(header));
  auto chain = parsePEMs(*pem);
  if (!chain || chain->empty()) return base::Errorf("no certificate chain in {}", header);
  if (!Roots) return base::Error("signing certificate: no root certificate configured");
  // The first certificate is the signing one and the others only help to build the path. A root
  // sent along in the header does not become an anchor.
  base::crypto::VerifyOptions opts{.roots = &*Roots,
                                   .intermediates = std::vector(chain->begin() + 1, chain->end()),
                                   .at = now};
  if (auto ok = base::crypto::VerifyChain(chain->front(), opts); !ok) return ok.error().wrap("signing certificate");
  const auto& key = chain->front().ecdsaPublicKey();
  if (!key || key->curve() != base::crypto::ECCurve::P256 || !verifyRS(*key, raw, *sig)) {
    return base::Error("signature is not valid");
  }
  auto doc = base::json::ParseLoose(raw);
  base::Time next;
  if (doc.is_object()) {
    auto lowered = lowerKeys(doc);
    if (auto it = lowered.find("nextupdate"); it != lowered.end() && it->is_string()) {
      if (auto t = base::ParseRFC3339(it->get<std::string>())) next = *t;
    }
  }
  if (next.IsZero()) return base::Error("no nextUpdate");
  return fetched{std::string(raw), next};
}

// Returns the held document or fetches it anew. The lock is kept during the fetch, so requests
// that arrive together cause one fetch and the others then find its result.
base::Result<std::string> intelCollateral::get(const base::Context& ctx, const std::string& path,
                                               std::string_view header, std::string_view member, base::Time now) {
  auto held = mu_.Lock(ctx);
  if (!held) return held.error();
  const base::Duration refresh = Refresh > base::Duration() ? Refresh : base::kHour * 12;
  const base::Duration minGap = MinGap > base::Duration() ? MinGap : base::kMinute;
  signedDoc& d = docs_[path];
  // Held at 09:00 with a refresh of 12 hours, a document is due at 21:00, or earlier if its next
  // update comes first.
  const bool due = !d.raw || now - d.at >= refresh || !now.Before(d.next);
  // The gap counts from the last attempt, failed or not, so a service that is down is asked once
  // per gap and not once per request.
  if (due && (d.tried.IsZero() || now - d.tried >= minGap)) {
    const base::Time triedBefore = d.tried;
    d.tried = now;
    const base::Time fetchDeadline = base::SystemClock().Now() + kFetchTimeout;
    auto got = fetch(ctx, path, header, member, now);
    if (!got) {
      // A fetch that the request's own end cut short says nothing of the service: the
      // next request may try at once.
      if (auto ended = requestEnded(ctx, got.error(), fetchDeadline)) {
        d.tried = triedBefore;
        return *ended;
      }
      // raw, next and at stay as they were: the old document goes on serving, and stays due for
      // another attempt after the gap.
      d.lastFailed = got.error();
      base::log::Warn("Intel collateral not fetched; keeping what there is", {{"path", path}, {"err", got.error()}});
    } else {
      d.raw = std::move(got->raw);
      d.next = got->next;
      d.at = now;
      d.lastFailed.reset();
    }
  }
  // Checked after a successful fetch too, so a document that arrives already past its next update
  // is held but not handed out.
  if (d.raw && now.Before(d.next)) return *d.raw;
  if (d.raw) return base::Errorf("Intel collateral {} is past its next update ({})", path, d.next.RFC3339());
  return base::Errorf("Intel collateral {} not fetched: {}", path,
                      d.lastFailed ? d.lastFailed->message() : std::string("no attempt yet"));
}

// Stops at the first failure, so the QE identity is not asked for when the TCB info cannot be had.
base::Result<void> intelCollateral::Check(const base::Context& ctx, base::Time now, const TDXCollateralInput& in) {
  auto tcbRaw = get(ctx, kTCBPath + base::http::QueryEscape(in.FMSPC), "TCB-Info-Issuer-Chain", "tcbInfo", now);
  if (!tcbRaw) return tcbRaw.error();
  auto info = decodeTCBInfo(*tcbRaw);
  if (!info) return info.error();
  auto qeRaw = get(ctx, kQEPath, "SGX-Enclave-Identity-Issuer-Chain", "enclaveIdentity", now);
  if (!qeRaw) return qeRaw.error();
  auto qe = decodeQEIdentity(*qeRaw);
  if (!qe) return qe.error();
  auto st = evalTDX(*info, *qe, in);
  if (!st) return st.error();
  const std::pair<const char*, const std::string*> parts[] = {
      {"platform", &st->platform}, {"TDX module", &st->module}, {"quoting enclave", &st->qe}};
  for (const auto& [part, status] : parts) {
    if (!Accept.contains(*status)) return base::Errorf("{} TCB status is {}", part, *status);
  }
  return base::Ok();
}

// Blanks around an item are cut, but letter case is kept, so an item has to be spelled as the
// status is.
std::set<std::string> tdxAcceptList(std::string_view list) {
  std::set<std::string> out;
  for (std::string_view rest = list;;) {
    const size_t comma = rest.find(',');
    std::string_view item = rest.substr(0, comma);
    while (!item.empty() && std::isspace((unsigned char)item.front())) item.remove_prefix(1);
    while (!item.empty() && std::isspace((unsigned char)item.back())) item.remove_suffix(1);
    out.insert(std::string(item));
    if (comma == std::string_view::npos) return out;
    rest.remove_prefix(comma + 1);
  }
}

// The returned function shares ownership of c, so the cache lives as long as the function does,
// and copies of it use the same cache.
TDXCollateral TDXCollateralCheck(std::shared_ptr<intelCollateral> c) {
  return [c = std::move(c)](const base::Context& ctx, base::Time now, const TDXCollateralInput& in) {
    return c->Check(ctx, now, in);
  };
}

}  // namespace attestation
