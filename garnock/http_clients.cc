/*
 * Builds the shared client on first call and keeps it until exit.
 */
#include "garnock/http_clients.h"

namespace garnock {

base::http::Client& defaultHTTPClient() {
  static base::http::Client* client = new base::http::Client();
  return *client;
}

}  // namespace garnock
