// `garnock api-share` and `garnock api-fingerprint`: an owner lends an upstream chat API to
// the network, and measures the tokenizer fingerprint of a model behind one. Both keys come
// from files, so neither stands on a command line; the upstream key never leaves this
// machine except toward the upstream.
#include <cstdio>
#include <string>

#include <nlohmann/json.hpp>

#include "base/flag.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/log.h"
#include "base/strings.h"
#include "garnock/apishare/fingerprint.h"
#include "garnock/apishare/models.h"
#include "garnock/apishare/provider.h"
#include "garnock/cmd/role_commands.h"

// The platform gateway a provider connects to when it is given none: a setting of the
// deployment (CMake GARNOCK_GATEWAY).
#ifndef GARNOCK_GATEWAY
#define GARNOCK_GATEWAY "https://gateway.example.com"
#endif

namespace garnock {
namespace {

constexpr const char* kExampleUpstream = "https://api.example.com/v1";

base::Result<std::string> readKey(const std::string& path) {
  auto bytes = base::fs::ReadFile(path);
  if (!bytes) return bytes.error();
  return std::string(base::TrimSpace(*bytes));
}

}  // namespace

base::Result<void> cmdAPIShare(const base::Context& ctx, const std::vector<std::string>& args) {
  base::flag::FlagSet fs("api-share", base::flag::ErrorPolicy::kExitOnError);
  multiModel models;
  auto& gateway = fs.String("gateway", GARNOCK_GATEWAY, "the gateway to connect to");
  auto& keyFile = fs.String("api-key-file", "", "file with your account's API key at the gateway (not a trial account)");
  auto& upstream =
      fs.String("upstream", "", std::string("the upstream OpenAI-compatible API, e.g. ") + kExampleUpstream);
  auto& upstreamKeyFile =
      fs.String("upstream-key-file", "", "file with your key for the upstream; it never leaves this machine");
  auto& parallel = fs.Int("parallel", 2, "requests at once");
  auto& daily = fs.Int64("daily-tokens", 0,
                         "the most tokens to serve in a day (0: no cap); past it nothing is announced until tomorrow");
  fs.Var(models, "model",
         "a model to offer: name=upstream-id:tier[:family] (repeatable); tier 1..4 is how strong you claim it is, and "
         "it is checked");
  (void)fs.Parse(args);

  auto key = readKey(keyFile);
  if (!key) return key.error().wrap("-api-key-file");
  auto upstreamKey = readKey(upstreamKeyFile);
  if (!upstreamKey) return upstreamKey.error().wrap("-upstream-key-file");

  APIProvider p;
  p.Gateway = gateway;
  p.GatewayKey = *key;
  p.Upstream = upstream;
  p.UpstreamKey = *upstreamKey;
  p.Models = models.models;
  p.Parallel = parallel;
  p.DailyTokens = daily;
  base::log::Info("api-share: connecting", {{"gateway", p.Gateway}, {"models", int64_t(p.Models.size())}});
  return p.Run(ctx);
}

base::Result<void> cmdAPIFingerprint(const base::Context& ctx, const std::vector<std::string>& args) {
  base::flag::FlagSet fs("api-fingerprint", base::flag::ErrorPolicy::kExitOnError);
  auto& upstream = fs.String("upstream", "", std::string("the OpenAI-compatible API, e.g. ") + kExampleUpstream);
  auto& keyFile = fs.String("key-file", "", "file with your key for it");
  auto& model = fs.String("model", "", "the model id to measure");
  auto& family = fs.String("family", "", "the name to file the result under (the tokenizer family)");
  (void)fs.Parse(args);

  // An unreadable key file is a missing setting; its read error is not shown.
  auto key = readKey(keyFile);
  if (!key || upstream.empty() || model.empty() || family.empty()) {
    return base::Error("api-fingerprint: -upstream, -key-file, -model and -family are needed");
  }
  base::http::Client http({.timeout = base::kSecond * 120});
  auto fp = measureFingerprint(ctx, http, upstream, *key, model);
  if (!fp) return fp.error();
  nlohmann::ordered_json values = nlohmann::ordered_json::object();
  for (const auto& [name, n] : *fp) values[name] = n;
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out[family] = base::json::SortedObject(std::move(values));
  const std::string text = base::json::Indented(out, "  ") + "\n";
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
  return base::Ok();
}

}  // namespace garnock
