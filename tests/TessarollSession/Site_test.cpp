// The site an origin counts for: what an attacker can vary for free (subdomains, scheme,
// port, letter case) stays one site; what belongs to others does not.
#include <gtest/gtest.h>

#include "TessarollSession/Site.h"

TEST(Site, OriginsOfOneRegistrableDomainAreOneSite) {
    struct Case {
        const char* origin;
        const char* site;
    };
    const Case cases[] = {
        {"https://bank.example", "bank.example"},
        {"https://s0.evil.example", "evil.example"},
        {"http://a.b.c.EVIL.example:8443", "evil.example"},
        {"https://www.bbc.co.uk", "bbc.co.uk"},
        {"https://shop.co.uk", "shop.co.uk"},
        {"https://co.uk", "co.uk"},                    // a public suffix is its own site
        {"https://user.github.io", "user.github.io"},  // a suffix that anyone registers under
        {"https://other.github.io", "other.github.io"},
        {"https://intranet", "intranet"},
        {"https://localhost:8000", "localhost"},
        {"https://127.0.0.1:8443", "127.0.0.1"},
        {"https://127.0.0.2", "127.0.0.2"},
        {"https://10.0.0.1", "10.0.0.1"},
        {"https://[::1]:8443", "[::1]"},
        {"https://[fe80::1]", "[fe80::1]"},
    };
    for (const Case& c : cases) EXPECT_EQ(siteOf(c.origin), c.site) << c.origin;
}
