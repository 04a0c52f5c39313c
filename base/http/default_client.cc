#include "base/http/default_client.h"

namespace base::http {

Client& DefaultClient() {
  // Never destroyed: threads still sending at exit must not find it gone.
  static Client* client = new Client(ClientOptions{});
  return *client;
}

}  // namespace base::http
