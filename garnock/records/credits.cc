// The arithmetic of credits: rounding, the buckets of an account, and prices.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>

#include "garnock/records/state_records_ledger.h"
#include "garnock/records/usage.h"

namespace garnock {
namespace {
constexpr size_t kLogEntries = 200;
}  // namespace

// Rounds the shortest decimal form of the amount, not its binary value: 0.0000005 is
// stored just below one half millionth, yet it reads, and must round, as one half.
double round6(double credits) { return roundPlaces(credits, 6); }

double roundPlaces(double credits, int places) {
  // Every charge rounds a few amounts under the controller mutex: a table, not pow, and the
  // digits in a buffer on the stack.
  static constexpr double kScales[] = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8};
  const double scale = places >= 0 && places < int(std::size(kScales)) ? kScales[places] : std::pow(10.0, places);
  if (!std::isfinite(credits) || std::fabs(credits) >= 1e9) return std::round(credits * scale) / scale;
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, credits, std::chars_format::scientific);
  std::string_view text(buf, size_t(res.ptr - buf));
  const bool negative = !text.empty() && text[0] == '-';
  if (negative) text.remove_prefix(1);
  const size_t e = text.find('e');
  char digits[sizeof buf];
  int count = 0;
  for (char ch : text.substr(0, e)) {
    if (ch != '.') digits[count++] = ch;
  }
  int exp10 = 0;
  std::from_chars(text.data() + e + 1 + (text[e + 1] == '+' ? 1 : 0), text.data() + text.size(), exp10);
  // Digits down to the last place kept.
  const int keep = exp10 + 1 + places;
  if (keep >= count) return credits;
  if (keep < 0) return negative ? -0.0 : 0.0;
  int64_t n = 0;
  for (int i = 0; i < keep; ++i) n = n * 10 + (digits[i] - '0');
  if (digits[keep] >= '5') ++n;
  const double out = double(n) / scale;
  return negative ? -out : out;
}

void Account::log(AccountEntry e) {
  if (sink) sink(e);
  Log.push_back(std::move(e));
  if (Log.size() > kLogEntries) {
    if (trimmed) trimmed(std::move(Log.front()));
    Log.erase(Log.begin());
  }
}

void Account::credit(const std::string& source, double amount) {
  const double paid = std::min(Owed, amount);
  Owed -= paid;
  const double rest = amount - paid;
  if (source == "gift") {
    Gift += rest;
  } else if (source == "purchase") {
    Purchased += rest;
  }
}

void Account::spend(double cost) {
  double x = cost;
  for (double* bucket : {&Gift, &Purchased, &Earned}) {
    // A negative bucket is a shortfall: it is set to 0 and paid with the cost.
    const double take = std::min(*bucket, x);
    *bucket = round6(*bucket - take);
    x -= take;
  }
  Owed = round6(Owed + x);
}

double Account::spendOnlyCost(double cost) const {
  const double g = std::max(Gift, 0.0), p = std::max(Purchased, 0.0), e = std::max(Earned, 0.0);
  const double covered = std::min(std::max(cost - g, 0.0), p + e);
  return round6(std::max(cost - covered, 0.0));
}

double Account::Balance() const { return round6(Gift + Purchased + Earned - Owed); }

double Account::Payable() const { return round6(std::max(Earned - Owed, 0.0)); }

double Account::PendingTotal() const {
  double sum = 0;
  for (const Earning& e : Pending) sum += e.Credits;
  return round6(sum);
}

double Account::PendingVerifiedTotal() const {
  double sum = 0;
  for (const Earning& e : Pending) sum += e.Verified;
  return round6(sum);
}

void Account::lock(double amount) {
  double left = amount;
  for (auto [bucket, part] : {std::pair{&Gift, &Deposit.Gift}, std::pair{&Purchased, &Deposit.Purchased},
                              std::pair{&Earned, &Deposit.Earned}}) {
    const double take = std::min(std::max(*bucket, 0.0), left);
    if (take <= 0) continue;
    *bucket = round6(*bucket - take);
    *part = round6(*part + take);
    left -= take;
  }
}

double Account::unlockAll() {
  const double total = Deposit.Total();
  Gift = round6(Gift + Deposit.Gift);
  Purchased = round6(Purchased + Deposit.Purchased);
  Earned = round6(Earned + Deposit.Earned);
  Deposit = {};
  return total;
}

double Deposit::Total() const { return round6(Gift + Purchased + Earned); }

const ModelPrice& Prices::of(const std::string& model) const {
  auto it = Models.find(model);
  return it == Models.end() ? Default : it->second;
}

double Prices::Cost(const Usage& u, double multiplier) const {
  const ModelPrice& p = of(u.Model);
  const double metered = double(u.InputTokens) * p.InPerM / 1e6 + double(u.OutputTokens) * p.OutPerM / 1e6;
  return round6((metered + double(u.Images) * p.PerImage + u.VideoSeconds * p.PerVideoSecond +
                 u.AudioSeconds * p.PerAudioSecond + u.Fixed) *
                multiplier);
}

}  // namespace garnock
