// The form login's own rules, beside HttpFormLogin (host/host_http.h): how form data is encoded
// for the body or the query, and where a form may be sent. Declared here for the tests; the
// login itself is in form_login.cpp.
//
// Thread-safe: no shared state. Borrows its arguments for the call only.
#ifndef SECHTTP_HOSTRT_FORM_LOGIN_H_
#define SECHTTP_HOSTRT_FORM_LOGIN_H_

#include <stddef.h>
#include <stdint.h>

#include "host/host_services.h"
#include "hostrt/secret_string.h"

namespace sechttp::hostrt {

// The diagnostics unit of the form login's log lines.
inline constexpr char kUnitFormLogin[] = "hostrt_form";

// Appends `text[0, n)` to *out as application/x-www-form-urlencoded encodes a name or a value,
// as browsers send forms: ASCII letters, digits and "*-._" as they are, a space as '+', a line
// break (CR LF, a lone CR or a lone LF) as "%0D%0A", every other byte as '%' and two upper-case
// hex digits. Throws std::bad_alloc when *out cannot grow.
SECHTTP_HOST_API void AppendFormEncoded(const char* text, size_t n, SecretString* out);

// Where a form read at a page may be sent.
enum class ActionVerdict {
  kAllowed,
  kNotHttp,      // the action is not an http or https URL (javascript:, mailto:, ftp:...)
  kDowngrade,    // an http action for a page reached over https, whatever the origins say
  kOtherOrigin,  // another origin than the page's, and none of the allowed ones
};

// Resolves the form's `action` (as the reader gives it: "" for the page itself) against
// `pageUrl`, the absolute URL the form was read from, into *url: absolute, without fragment
// and without user information. `secure` says the page, or the URL the chain to it started
// at, was https. `origins[0, count)` are further origins ("https://host[:port]", a path after
// them is not read; entries that are no such URL count for nothing) the form may be sent to.
// Origins compare scheme, host (any case) and port, a missing port being the scheme's own.
// *url is "" for kNotHttp. Throws std::bad_alloc.
SECHTTP_HOST_API ActionVerdict ResolveAction(const char* pageUrl, const char* action, bool secure,
                                             const char* const* origins, int32_t count,
                                             SecretString* url);

}  // namespace sechttp::hostrt

#endif  // SECHTTP_HOSTRT_FORM_LOGIN_H_
