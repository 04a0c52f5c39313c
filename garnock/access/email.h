// E-mail addresses and machines as the controller keys them: the one normal form of an
// address, and the digest that binds an API key (and an install) to a client's device.
#pragma once

#include <string>
#include <string_view>

namespace garnock {

// The address in lower case when the text, trimmed, is one plain address of at most 254
// characters; otherwise empty, which every caller refuses.
std::string normalizeEmail(std::string_view text);

// True for a device ID as installed clients send it: 32 to 64 lower-case hex digits.
bool validDeviceID(std::string_view id);

// The `Device` of a key bound to `deviceID`, and the key of its install: the digest of
// the device label and the ID. Every place that binds or finds a device calls this.
std::string deviceBinding(std::string_view deviceID);

// The digest under which the e-mail code `code` for `email` (normalised) is stored.
std::string emailCodeDigest(std::string_view email, std::string_view code);

}  // namespace garnock
