// The marks on a transport error, so the client's own text for a person can say what went
// wrong in plain words and tell "cannot reach" apart from an answer that said "not found".
//
// ErrUnreachable: the request never reached a server. Under it, ErrNoSuchHost (the host
// name did not resolve) and ErrRefused (the computer there answered that nothing listens
// on the port) say which; a connection never set up for other reasons (no route, an
// unreachable network, a connect that timed out) carries ErrUnreachable alone. The
// others mark a request that got further: ErrTimedOut (the request's own time limit ran
// out; a context's deadline stays ErrDeadlineExceeded), ErrTLS (the secure connection
// could not be set up; under it, ErrCertificate for a certificate not trusted, while a
// handshake that failed otherwise, as with a port that speaks no TLS, carries ErrTLS
// alone) and ErrCutOff (the connection broke before the whole answer came). A redirect
// that the request would not follow carries ErrRedirect: ErrRedirectNotHTTPS for one that
// leaves https, ErrTooManyRedirects for one past the limit.
//
//   if (resp.error().is(base::http::ErrUnreachable)) ...
#pragma once

#include "base/error.h"

namespace base::http {

inline const Error& ErrUnreachable = Sentinel("the server could not be reached");
inline const Error& ErrNoSuchHost = Sentinel("the host name did not resolve", ErrUnreachable);
inline const Error& ErrRefused = Sentinel("no connection could be opened", ErrUnreachable);
inline const Error& ErrTimedOut = Sentinel("the server did not answer in time");
inline const Error& ErrTLS = Sentinel("the secure connection could not be set up");
inline const Error& ErrCertificate = Sentinel("the server's certificate was not accepted", ErrTLS);
inline const Error& ErrCutOff = Sentinel("the connection broke off");
inline const Error& ErrRedirect = Sentinel("a redirect was not followed");
inline const Error& ErrRedirectNotHTTPS = Sentinel("a redirect left https", ErrRedirect);
inline const Error& ErrTooManyRedirects = Sentinel("too many redirects", ErrRedirect);

}  // namespace base::http
