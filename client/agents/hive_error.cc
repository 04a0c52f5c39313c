/*
 * Packs a refusal's code, Chinese message and English text into a chain of base::Error causes, and
 * reads them back however often the error was wrapped on its way. Errors are made with the English
 * text looked up by code or given by the caller, and both ways end in the same chain. For a reply
 * the chain is unpacked again, and the code alone decides the HTTP status.
 */
#include "client/agents/hive_error.h"

#include <map>

#include <nlohmann/json.hpp>

#include "client/agents/hive_agent.h"
#include "client/api/reply.h"

namespace client {
namespace {

// The English texts by code; filled once, only read afterwards.
const std::map<std::string, std::string, std::less<>>& texts() {
  // A function's static is set up once even when several threads come first together. std::less<>
  // lets find take a string_view without building a string. HIVE_ROOTFS_SIZE has to be a string
  // literal, as it is joined to its neighbours by the compiler.
  static const std::map<std::string, std::string, std::less<>> t = {
      {"not_signed_in", "Not signed in yet. Open Tembra to sign in or register first."},
      {"no_task", "Please describe what you want the bot to do."},
      {"not_linux", "This platform does not yet have a local Linux sandbox enabled."},
      {"no_runsc", "gVisor (runsc) was not found; cannot run agents in a sandbox."},
      {"no_rootfs", "The Linux sandbox image is not installed yet (~" HIVE_ROOTFS_SIZE "). Install it from the Bots page, or run tembra agent setup."},
      {"no_vm", "The local VM helper (tembra-vm) was not found."},
      {"no_vm_image",
       "The local Linux VM image is not downloaded yet. It will be downloaded automatically on first use."},
      {"not_supported", "Intel Macs are not supported for the local bot computer (Apple silicon Mac required)."},
      {"not_found", "Agent not found."},
      {"no_template", "No such scenario."},
      {"bad_name", "Invalid file name."},
      {"too_big", "The file is too large."},
      {"not_new", "Files go in before the task starts; adding files after it has started is not available yet."},
      {"bad_id", "Invalid agent ID."},
      {"bad_decision", "Decision must be rerun or skip."},
      {"not_blocked", "This agent is not waiting for your decision."},
      {"no_local_model",
       "No local model is ready on this computer. Download one on the Local models page (the first download also "
       "installs the local engine), or switch this bot to a network model."},
      {"no_master_key", "The agent master key (hive.key) is missing; existing agents cannot be opened without it."},
      {"no_image", "No sandbox image is available for this processor architecture yet."},
      {"wsl_missing", "wsl.exe was not found. Please install and enable WSL2 on Windows 10/11."},
      {"wsl_feature_off",
       "Windows Virtual Machine Platform (WSL2) is not enabled yet. Administrator approval is required once (a "
       "reboot may be needed)."},
  };
  return t;
}

// The marks under a hive error's text that carry its code and English text, the way a
// held lease carries its holder: text → code → English → mark.
const base::Error& kHiveMark = base::Sentinel("hive error");

}  // namespace

base::Error HiveError::err() const {
  // Built from the inside out. A cause given to the constructor stays out of message(), unlike the
  // prefix that wrap adds, so the error still reads as the Chinese message alone.
  return base::Error(Message, base::Error(Code, base::Error(MessageEn, kHiveMark)));
}

std::string hiveErrorText(std::string_view code) {
  auto it = texts().find(code);
  return it == texts().end() ? std::string() : it->second;
}

base::Error hiveError(std::string_view code, std::string_view message) {
  std::string en = hiveErrorText(code);
  // The view points into en, which lives until hiveErrorEn has copied it into its record.
  return hiveErrorEn(code, message, en.empty() ? message : std::string_view(en));
}

base::Error hiveErrorEn(std::string_view code, std::string_view message, std::string_view english) {
  return HiveError{std::string(code), std::string(message), std::string(english)}.err();
}

// Each link is tried as the message, with the mark expected exactly three causes below. For an
// error wrapped twice, the two wrappers fail because the mark lies five and four below them, and
// the third link matches.
std::optional<HiveError> AsHiveError(const base::Error& err) {
  for (const base::Error* e = &err; e != nullptr; e = e->cause()) {
    const base::Error* code = e->cause();
    const base::Error* en = code ? code->cause() : nullptr;
    if (en == nullptr || en->cause() == nullptr || !(*en->cause() == kHiveMark)) continue;
    // The message comes from the link that matched, so the wrappers' prefixes are left out.
    return HiveError{code->message(), e->message(), en->message()};
  }
  return std::nullopt;
}

void hiveAPIError(base::http::ResponseWriter& w, const base::Error& err) {
  auto h = AsHiveError(err);
  // A record with an empty code gives the pages nothing to act on, so it is answered like an
  // ordinary error.
  if (!h || h->Code.empty()) {
    writeJSON(w, 500, nlohmann::ordered_json{{"error", {{"code", "internal"}, {"message", err.message()}}}});
    return;
  }
  const int status = h->Code == "not_found" ? 404 : h->Code == "not_signed_in" ? 401 : 400;
  std::string en = h->MessageEn;
  if (en.empty()) en = hiveErrorText(h->Code);
  // The last resort is the whole text with its prefixes: "怪" wrapped with "w" gives "w: 怪".
  if (en.empty()) en = err.message();
  // ordered_json writes the members in the order they are set here.
  nlohmann::ordered_json inner;
  inner["code"] = h->Code;
  inner["message"] = h->Message;
  inner["message_en"] = en;
  writeJSON(w, status, nlohmann::ordered_json{{"error", inner}});
}

}  // namespace client
