// The site of a page's origin: what the session table and the value store share fairly.
// Origins of one registrable domain cost a page nothing to make, so they count as one.
#pragma once

#include <string>
#include <string_view>

// The registrable domain of the origin's host by the public suffix list ("s1.evil.example"
// and "evil.example" are both "evil.example"), in lower case. An IP address, `localhost`, a
// host that is itself a public suffix and a host with one label are each their own site.
// `origin` is "scheme://host[:port]"; anything after the scheme that is no host is used whole.
std::string siteOf(std::string_view origin);
