#include "garnock/node/engines/sdcpp.h"

namespace garnock {

std::pair<bool, std::string> sdInstallFor(const std::string&, const std::string&, bool, base::Time&, base::Time) {
  return {false, kSDUnavailable};
}

std::tuple<bool, std::string, std::optional<base::Error>> ensureAux(const base::Context&, modelFetcher&,
                                                                    const Assignment&) {
  return {false, "", base::Error(kSDUnavailable)};
}

base::Result<std::unique_ptr<engineProc>> startSD(const std::string&, int, const Assignment&) {
  return base::Error(kSDUnavailable);
}

}  // namespace garnock
