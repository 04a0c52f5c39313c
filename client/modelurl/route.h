// The page server's model-address route, POST "/api/modelurl": {"url": pasted text} in,
// the recommendation for this computer out.
#pragma once

#include <memory>

#include "base/http/handler.h"
#include "base/time.h"
#include "client/gpu/machine.h"

namespace client {

// How long one recommendation may take in all; tests shorten it.
base::Duration& modelURLLimit();

base::http::Handler modelURL(std::shared_ptr<machineCache> machine);

}  // namespace client
