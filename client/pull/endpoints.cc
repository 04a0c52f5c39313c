/*
 * Keeps the one pullEndpoints of the process, built on first call and shared by reference.
 */
#include "client/pull/endpoints.h"

namespace client {

pullEndpoints& endpointsForPulls() {
  static pullEndpoints e;
  return e;
}

}  // namespace client
