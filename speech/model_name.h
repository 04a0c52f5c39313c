// The model's name as the servers print and serve it: the last component of the model
// folder, with trailing separators ignored ("/m/kokoro-int8-multi-lang-v1_1/" names
// "kokoro-int8-multi-lang-v1_1"). The client core also hands over folders written with
// backslashes, so a trailing "\" counts as a separator too. A bare root names "".
#pragma once

#include <string>
#include <string_view>

namespace speech {

std::string ModelName(std::string_view modelDir);

}  // namespace speech
