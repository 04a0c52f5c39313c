// `garnock monthly-report`: the monthly report's figures from the presence sampler's files
// and the controller's daily usage file, as Markdown or JSON. It calls no server.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/flag.h"
#include "base/json.h"
#include "base/strings.h"
#include "garnock/cmd/subcommands.h"
#include "garnock/cmd/usage.h"
#include "garnock/ledger/monthly_report.h"

namespace garnock {
namespace {

// Builds one month's report from presence samples and, when given, a usage file, and writes it to
// standard output in one piece. The exclusion times are parsed first, then the samples are read,
// the usage file is opened and monthlyReport combines them, so a failure at any of these steps
// leaves standard output empty. An unreadable exclusion time returns 2; failures after that go
// through the helper here, which prints the text to standard error and returns 1.
int failed(const std::string& text) {
  std::fprintf(stderr, "%s\n", text.c_str());
  return 1;
}

}  // namespace

int cmdMonthlyReport(const Args& args) {
  const base::Time::Civil now = base::SystemClock().Now().UTC();
  base::flag::FlagSet fs("monthly-report", base::flag::ErrorPolicy::kExitOnError);
  auto& presence = fs.String("presence", "", "the presence sampler's -log directory (presence-YYYY-MM.jsonl)");
  // The padding matters because the month is matched as YYYY-MM text: March gives 03, not 3.
  auto& month = fs.String("month", fmt::format("{:04}-{:02}", now.year, now.month), "UTC month, YYYY-MM");
  auto& usagePath =
      fs.String("usage", "", "the controller's daily usage file (<state>.usage.jsonl); empty: presence only");
  auto& exclude = fs.String("exclude", "", "comma-separated sample times (RFC 3339) to set aside");
  auto& every = fs.Duration("every", base::kMinute * 5, "the sampler's interval");
  auto& asJSON = fs.Bool("json", false, "print JSON instead of Markdown");
  (void)fs.Parse(args);
  // The expected count divides by the interval, so one of zero or less is refused too.
  if (presence.empty() || every <= base::Duration()) usage();

  std::vector<base::Time> aside;
  for (std::string_view piece : base::Split(exclude, ",")) {
    piece = base::TrimSpace(piece);
    // Skipping blanks lets an unset flag, a doubled comma or a trailing one through: "a, ,b" holds
    // two times.
    if (piece.empty()) continue;
    auto t = base::ParseRFC3339(piece);
    if (!t) {
      std::fprintf(stderr, "-exclude: %s\n", t.error().message().c_str());
      return 2;
    }
    aside.push_back(*t);
  }
  auto samples = readPresence(presence, month);
  if (!samples) return failed(samples.error().message());
  // Declared outside the branch because monthlyReport reads through a pointer to it later.
  std::ifstream usageFile;
  if (!usagePath.empty()) {
    usageFile.open(usagePath, std::ios::binary);
    // errno still belongs to the open here; a call placed in between could overwrite it.
    if (!usageFile) return failed(fmt::format("open {}: {}", usagePath, std::strerror(errno)));
  }
  auto report = monthlyReport(month, *samples, every, aside, usagePath.empty() ? nullptr : &usageFile);
  if (!report) return failed(report.error().message());
  // The JSON text gets a newline added, while the Markdown is written just as it comes.
  const std::string text = asJSON ? base::json::Indented(report->ToJSON(), "  ") + "\n" : report->Markdown();
  std::fwrite(text.data(), 1, text.size(), stdout);
  return 0;
}

}  // namespace garnock
