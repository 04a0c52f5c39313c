/*
 * Turns payouts into comma-separated text in two steps. payoutCSV first makes every cell a string,
 * passing the destination, reference and note through csvSafe, and then quotes each cell as needed
 * while joining the row. The apostrophe thus ends up inside the quotes: =1,2 becomes "'=1,2".
 */
#include "garnock/ledger/payout_csv.h"

#include <charconv>

namespace garnock {
namespace {

// Quoted when a reader would otherwise split, join or trim it.
std::string field(std::string_view text) {
  // Outer spaces are quoted too, since some readers trim bare fields.
  const bool quote = text.find_first_of(",\"\r\n") != std::string_view::npos ||
                     (!text.empty() && (text.front() == ' ' || text.back() == ' '));
  if (!quote) return std::string(text);
  std::string out = "\"";
  for (char c : text) {
    // A quote inside a quoted field is doubled.
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

// An unset time gives an empty cell.
std::string timeField(base::Time t) { return t.IsZero() ? "" : t.Truncate(base::kSecond).RFC3339(); }

}  // namespace

std::string plainDecimal(double v) {
  // Fixed notation can need over 300 characters for the largest and smallest doubles, so 512 is
  // ample and the result goes unchecked.
  char buf[512];
  // Fixed notation without a precision: the shortest digits that read back exactly.
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, res.ptr);
}

std::string csvSafe(std::string_view text) {
  if (!text.empty() && std::string_view("=+-@\t\r").find(text.front()) != std::string_view::npos) {
    return "'" + std::string(text);
  }
  return std::string(text);
}

std::string payoutCSV(const std::vector<Payout>& list) {
  std::string out = "id,tenant,credits,fee_credits,net_usd,channel,destination,status,requested,decided,paid,by,ref,note\n";
  for (const Payout& p : list) {
    // The order must match the header line above.
    const std::string cells[] = {p.ID,
                                 p.Tenant,
                                 plainDecimal(p.Credits),
                                 plainDecimal(p.Fee),
                                 plainDecimal(p.NetUSD),
                                 p.Channel,
                                 csvSafe(p.Destination),
                                 p.Status,
                                 timeField(p.Requested),
                                 timeField(p.Decided),
                                 timeField(p.Paid),
                                 p.By,
                                 csvSafe(p.Ref),
                                 csvSafe(p.Note)};
    bool first = true;
    for (const std::string& c : cells) {
      if (!first) out += ',';
      first = false;
      out += field(c);
    }
    out += '\n';
  }
  return out;
}

}  // namespace garnock
