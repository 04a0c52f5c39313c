// Attestation records by their reference.
#include "garnock/controller/controller.h"

namespace garnock {

const AttestRecord* Controller::attestByRefLocked(const std::string& ref) const {
  auto it = attestRefs.find(ref);
  return it == attestRefs.end() ? nullptr : &it->second;
}

}  // namespace garnock
