// The mark on a transport error whose request never reached a server: the host name did
// not resolve or no connection could be opened. The client's own text for a person tells
// "cannot reach" apart from an answer that said "not found" by it.
//
//   if (resp.error().is(base::http::ErrUnreachable)) ...
#pragma once

#include "base/error.h"

namespace base::http {

inline const Error& ErrUnreachable = Sentinel("the server could not be reached");

}  // namespace base::http
