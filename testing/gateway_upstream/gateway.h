// A stand-in for the platform gateway as the controller and the nodes meet it.
//
// The real gateway is an outside service: clients call it with their API keys, it reads
// the controller's routing table with its gateway certificate, picks a node and calls the
// node's API with the request's header fields. This stand-in does exactly those calls,
// so tests can drive the controller and a node the way the gateway does:
//
//   standin::gateway_upstream::Gateway gw(ctlURL, id->HTTPClient(pki::ExpectRole("controller")),
//                                          id->HTTPClient(pki::ExpectRole("node")), id->Self.ID);
//   auto rows = gw.Clusters(ctx);
//   auto row = standin::gateway_upstream::Route(*rows, "llama-8b", "internal");
//   auto resp = gw.Send(ctx, *row, {.body = R"({"model":"llama-8b"})", .dataClass = "internal"});
//
// Any other route that admits the gateway role is reached with Call.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/http/client.h"
#include "base/time.h"

namespace standin::gateway_upstream {

// The fields of a routing-table row that the gateway chooses by.
struct Row {
  std::string name{};
  std::string url{};
  int64_t tier = 0;
  std::string nodeID{};
  std::string engine{};
  std::string relay{};
  std::string maxClass{};
  std::string trust{};
  std::string attestation{};
  double speed = 0;
  std::string kind{};
  std::map<std::string, std::string> serves{};  // alias -> catalog name
  bool isPrivate = false;
};

// One request to a node.
struct NodeRequest {
  std::string path = "/v1/chat/completions";
  std::string body{};
  std::string dataClass{};    // empty: the header is not sent
  std::string tenant{};
  std::string requestID{};    // empty: a new one
  std::string attestation{};  // the row's attestation reference, when the request needs one
  base::Time at{};          // zero: now
};

class Gateway {
 public:
  Gateway(std::string controllerURL, std::shared_ptr<base::http::Client> controller,
          std::shared_ptr<base::http::Client> nodes, std::string gatewayID);

  // GET /v1/clusters; an answer other than 200 is an error "<status>: <body>".
  base::Result<std::vector<Row>> Clusters(const base::Context& ctx);
  // Any controller route, with a JSON body when one is given.
  base::Result<base::http::ClientResponse> Call(const base::Context& ctx, std::string method, std::string path,
                                                std::string body = "");
  // POSTs the request to the row's node with the gateway's header fields.
  base::Result<base::http::ClientResponse> Send(const base::Context& ctx, const Row& row, const NodeRequest& req);

 private:
  std::string controllerURL_;
  std::shared_ptr<base::http::Client> controller_, nodes_;
  std::string gatewayID_;
};

// The row a request for `model` of `dataClass` goes to: among the rows that serve the
// model (by alias or name) and are cleared for the class, GPU rows first, then the
// fastest; none when no row qualifies.
std::optional<Row> Route(const std::vector<Row>& rows, const std::string& model, const std::string& dataClass);

}  // namespace standin::gateway_upstream
