// The market view that node owners read: per catalog model its recent demand, how its
// replicas keep up, and what one more replica could earn its owner per hour.
//
//   GET /v1/market
//   {"updated":"...","node_share":0.7,"min_count":20,"models":[{"model":"llama-8b","thin":false,...}]}
//
// Counts of a model with fewer than kMarketMinCount requests in 24 hours are withheld, so
// the view says nothing about a single tenant's traffic.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/time.h"
#include "garnock/records/state_records_ledger.h"

namespace garnock {

inline constexpr int64_t kMarketMinCount = 20;

// What a node needs to serve a model, copied from its catalog entry.
struct MarketNeed {
  double VRAMGiB = 0;        // "vram_gib"
  int64_t GPUs = 0;          // "gpus", omitted
  std::string Role{};        // "role", omitted
  std::string Class{};       // "class", omitted
  bool VolunteerOK = false;  // "volunteer_ok", omitted
  int64_t Quality = 0;       // "quality", omitted

  nlohmann::ordered_json ToJSON() const;
};

struct MarketRow {
  std::string Model{};              // "model"
  bool Thin = false;                // "thin"
  int64_t Requests1h = 0;           // "requests_1h"
  int64_t Requests24h = 0;          // "requests_24h"
  int64_t Requests7d = 0;           // "requests_7d"
  int64_t Tokens24h = 0;            // "tokens_24h"
  double CreditsPerHour24h = 0;     // "credits_per_hour_24h"
  std::vector<double> Curve{};      // "curve", omitted: 24 values, 1.00 an average hour
  bool TurnedAway = false;          // "turned_away_recently"
  int64_t Replicas = 0;             // "replicas"
  int64_t Starting = 0;             // "starting", omitted
  int64_t Slots = 0;                // "slots"
  double Load = 0;                  // "load"
  double Utilization = 0;           // "utilization"
  int64_t NeededReplicas = 0;       // "needed_replicas"
  double MarginalCreditsPerHour = 0;  // "marginal_credits_per_hour"
  ModelPrice Price{};               // "price"
  MarketNeed Need{};                // "need"

  nlohmann::ordered_json ToJSON() const;
};

struct Market {
  base::Time Updated{};          // "updated"
  double NodeShare = 0;          // "node_share"
  double CreditUSD = 0;          // "credit_usd", omitted
  int64_t MinCount = 0;          // "min_count"
  std::vector<MarketRow> Models{};  // "models"

  nlohmann::ordered_json ToJSON() const;
};

}  // namespace garnock
