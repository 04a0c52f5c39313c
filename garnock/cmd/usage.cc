/*
 * Maps the first command-line argument to a subcommand function and prints the help that lists
 * those subcommands. Two tables carry the same words: kUsage feeds UsageText, and the list inside
 * group feeds Lookup. Nothing ties them together, so a new subcommand needs a row in both, or it
 * runs unlisted or is listed but unknown. Main answers help and version words first, then asks
 * Lookup; a null result becomes the UnknownWordText error and exit code 2, anything else runs with
 * the remaining arguments.
 */
#include "garnock/cmd/usage.h"

#include <array>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "base/strconv.h"
#include "garnock/cmd/subcommands.h"

namespace garnock {
namespace {

// One row of the usage text. A synopsis may be empty, as for list-gpus, but no pointer may be
// null: UsageText reads through description and builds strings from all three.
struct UsageLine {
  const char* word;
  const char* synopsis;
  const char* description;  // empty: none
};

// Every subcommand this build runs, in the order people read them. Words whose roles are
// not built are left out, so the list never offers a word that only answers "not
// available in this build".
constexpr std::array<UsageLine, 31> kUsage{{
    {"probe", "-engine name=dir ... -ref-model m.gguf", "print the capability descriptor"},
    {"conformance", "-specs engines.json -id ENGINE -engine-dir DIR -model FILE",
     "check a described engine before it is given to anyone"},
    {"list-gpus", "", "list the NVIDIA cards and their MIG instances, with the -devices value for each"},
    {"serve", "-controller URL -engine name=dir ... -ref-model m.gguf -key node.key [-name N] [-port P]", ""},
    {"verifier", "-id NAME -listen :18600 [-snp-roots amd.pem] [-tdx-roots intel.pem] [-nras-keys keys.json]",
     "an attestation verifier service"},
    {"controller", "-listen :18000 -catalog catalog.json [-tls-dir D -join-tokens role=tok,... -cert-ttl 720h]", ""},
    {"id", "-key node.key", "print this key's identity ID"},
    {"catalog-put", "-ca ca.pem -file entry.json", "add a catalog entry, or replace the one of its name"},
    {"catalog-delete", "-ca ca.pem -name MODEL", "remove a catalog entry and its assignments"},
    {"machines", "-ca ca.pem", "the GPU memory of each machine: total, placed, free"},
    {"trust", "-ca ca.pem -id NODE -level volunteer|partner|owned [-owner A]", "set a node's trust level"},
    {"audits", "-ca ca.pem", "spot-check results and quarantines per node"},
    {"presence", "-ca ca.pem [-log DIR -every 5m]", "sample the nodes online per trust class (monthly reports)"},
    {"orgs", "-ca ca.pem [-account A -org O [-note N] | -usage [-from D -to D -org O]]",
     "institutions: record a membership (from now), list them, or the per-institution daily usage"},
    {"monthly-report", "-presence DIR [-month YYYY-MM] [-usage FILE] [-exclude T,...] [-json]",
     "the monthly report's figures, with their denominators"},
    {"api-share", "-api-key-file F -upstream URL -upstream-key-file F -model name=id:tier[:family] ...",
     "lend an upstream chat API to the network"},
    {"api-fingerprint", "-upstream URL -key-file F -model ID -family NAME", "print a model's tokenizer fingerprint"},
    {"apikey", "-ca ca.pem -tenant T [-class internal] [-rpm 60] | -disable ID", "issue or disable a user API key"},
    {"invite", "-ca ca.pem [-credits 1000 -uses 1 -ttl 168h -rpm 60 -note N]", "print a sign-up invite code"},
    {"limits", "-ca ca.pem [-tenant T -rpm N -tpm N -tpd N]", "list the tenants' limits, or set one tenant's"},
    {"credits", "-ca ca.pem [-tenant T [-add N -source gift -note N]]", "balances, one account, or a credit to it"},
    {"payouts", "-ca ca.pem [-status S [-csv] | -approve ID | -reject ID | -paid ID -ref R | -kyc K -tenant T]",
     "payout requests: list or export them, decide one, record a payment, or set KYC"},
    {"manifest", "-in m.gguf [-model NAME -root root.pem -root-shares a,b,c]",
     "print sha256/size (and a root-signed manifest)"},
    {"root-init", "-shares 5 -threshold 3 -out DIR", "create the offline root CA, key split into shares"},
    {"intermediate", "-root root.pem -root-shares a,b,c -out TLSDIR [-ttl 2160h]", "issue the controller's CA"},
    {"kek-init", "-shares 5 -threshold 3 -out DIR", "split a new master key into shares"},
    {"scaling", "-ca ca.pem [-controller URL -key operator.key]", "what the autoscaler sees and decided"},
    {"simulate", "-trace gateway-trace.jsonl [-slots 4 -nodes 3 ...]",
     "replay a request stream under several scaling policies (or -gen diurnal -o file to make one)"},
    {"seal", "-in m.gguf -out m.smf -model NAME -kek-shares a,b,c", "encrypt a model for the catalog"},
    {"token", "-ca ca.pem [-join-token OPERATOR_TOKEN] -role node -ttl 1h [-bind ID] [-note N]",
     "print a one-time join token"},
    {"revoke", "-ca ca.pem [-join-token OPERATOR_TOKEN] -id IDENTITY [-reason R]", ""},
}};

// The one subcommand whose synopsis is too long to share its line with the description.
constexpr std::string_view kContinued = "token";

constexpr std::string_view kProgram = "garnock";
// Words shorter than this are padded to it so that their synopses line up; longer ones push theirs
// to the right.
constexpr size_t kWordWidth = 10;
constexpr size_t kMinGap = 3;

// The view points at a string literal, which lives as long as the program, so copying an Entry
// into the static groups leaves nothing dangling.
struct Entry {
  std::string_view word;
  Subcommand run;
};

// Every subcommand, grouped by the length of its word; no word has length 3 or 13.
const std::vector<Entry>& group(size_t length) {
  // Built once, on the first call, and kept until exit, so the returned reference stays valid.
  // Sixteen slots cover lengths 0 to 15, the longest being api-fingerprint.
  static const std::array<std::vector<Entry>, 16> groups = [] {
    std::array<std::vector<Entry>, 16> g;
    for (const Entry& e : std::initializer_list<Entry>{
             {"id", cmdID},
             {"orgs", cmdOrgs}, {"seal", cmdSeal},
             {"token", cmdToken}, {"trust", cmdTrust}, {"probe", cmdProbe}, {"serve", cmdServe},
             {"invite", cmdInvite}, {"limits", cmdLimits}, {"revoke", cmdRevoke}, {"apikey", cmdAPIKey},
             {"audits", cmdAudits},
             {"credits", cmdCredits}, {"payouts", cmdPayouts}, {"scaling", cmdScaling},
             {"presence", cmdPresence}, {"simulate", cmdSimulate}, {"verifier", cmdVerifier},
             {"kek-init", cmdKEKInit}, {"machines", cmdMachines}, {"manifest", cmdManifest},
             {"api-share", cmdAPIShare}, {"list-gpus", cmdListGPUs}, {"root-init", cmdRootInit},
             {"controller", cmdController},
             {"catalog-put", cmdCatalogPut}, {"conformance", cmdConformance},
             {"intermediate", cmdIntermediate},
             {"catalog-delete", cmdCatalogDelete}, {"monthly-report", cmdMonthlyReport},
             {"api-fingerprint", cmdAPIFingerprint},
         }) {
      // Indexes without a check: a word of 16 or more characters needs a larger array here and a
      // higher limit in Lookup.
      g[e.word.size()].push_back(e);
    }
    return g;
  }();
  return groups[length];
}

}  // namespace

std::string UsageText() {
  // Gives the start of a line up to where the synopsis begins. For probe that is 2 + 7 + 1 + 5
  // characters and 5 blanks, 20 in all; catalog-delete is past the width and gets one blank, 25 in
  // all.
  auto lead = [](std::string_view word) {
    std::string line = fmt::format("  {} {}", kProgram, word);
    line.append(word.size() < kWordWidth ? kWordWidth - word.size() : 1, ' ');
    return line;
  };
  // Descriptions share one column: three blanks after the longest synopsis that has one
  // on its own line.
  size_t column = 0;
  for (const UsageLine& u : kUsage) {
    // Rows without a description, such as serve, take no part: their long synopses would push the
    // shared column right for nothing.
    if (*u.description && u.word != kContinued) {
      column = std::max(column, lead(u.word).size() + std::string_view(u.synopsis).size() + kMinGap);
    }
  }
  std::string out = "usage:\n";
  for (const UsageLine& u : kUsage) {
    std::string line = lead(u.word) + u.synopsis;
    if (*u.description) {
      if (u.word == kContinued) {
        out += line + "\n";
        // The description goes on the next line, indented by the 20 characters of the lead so that
        // it starts under the synopsis.
        line = std::string(lead(u.word).size(), ' ');
      } else {
        // Cannot underflow: column is at least this line's length plus kMinGap, as the first loop
        // measured this same row.
        line.append(column - line.size(), ' ');
      }
      line += u.description;
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    out += line + "\n";
  }
  out += "Each word lists its own flags with -h; -version prints the version.";
  return out;
}

void usage() {
  std::string text = UsageText();
  std::fputs(text.c_str(), stderr);
  std::fputs("\n", stderr);
  // Ends the process here, which lets Main use argv[1] after its argument count test.
  std::exit(2);
}

std::string UnknownWordText(std::string_view word) {
  // The first line names the word, so a misspelling is seen before the list is read.
  return fmt::format("{} is not a garnock subcommand; {}", base::Quote(word), UsageText());
}

namespace {

bool helpWord(std::string_view w) { return w == "-h" || w == "-help" || w == "--help" || w == "help"; }
bool versionWord(std::string_view w) { return w == "-version" || w == "--version"; }

}  // namespace

Subcommand Lookup(std::string_view word) {
  // Keeps the index inside the sixteen groups; an empty word ends here too.
  if (word.size() < 2 || word.size() > 15) return nullptr;
  // For token this compares at most the four words of length 5 instead of all 31.
  for (const Entry& e : group(word.size())) {
    if (e.word == word) return e.run;
  }
  return nullptr;
}

int Main(int argc, char** argv) {
  if (argc < 2) usage();
  // Asked for, the usage text is an answer, not a complaint.
  if (helpWord(argv[1])) {
    std::printf("%s\n", UsageText().c_str());
    return 0;
  }
  if (versionWord(argv[1])) {
    // printf needs a terminated string; data() gives one because kProgram views a whole literal.
    std::printf("%s %s\n", kProgram.data(), TEMBRA_VERSION);
    return 0;
  }
  Subcommand run = Lookup(argv[1]);
  if (run == nullptr) {
    std::fprintf(stderr, "%s\n", UnknownWordText(argv[1]).c_str());
    return 2;
  }
  // With no further arguments the two pointers are equal and the subcommand gets an empty list.
  return run(std::vector<std::string>(argv + 2, argv + argc));
}

}  // namespace garnock
