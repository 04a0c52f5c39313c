// The price list in force.
#include "garnock/controller/controller.h"

namespace garnock {

// The configured list; prices for the models nodes serve as their own are not added yet.
std::shared_ptr<const garnock::Prices> Controller::pricesLocked() const { return Prices; }

}  // namespace garnock
