#include "TessarollSession/Site.h"

#include <arpa/inet.h>
#include <libpsl.h>
#include <netinet/in.h>

#include <algorithm>
#include <cctype>

namespace {

// The system's list (kept current by its package) when it is newer than the one built into
// the library, else the built-in one; loaded once.
const psl_ctx_t* suffixList() {
    static const psl_ctx_t* const list = [] {
        const psl_ctx_t* latest = psl_latest(nullptr);
        return latest ? latest : psl_builtin();
    }();
    return list;
}

// The host of "scheme://host[:port]", brackets of an IPv6 address kept.
std::string_view hostOf(std::string_view origin) {
    if (const std::size_t scheme = origin.find("://"); scheme != std::string_view::npos)
        origin.remove_prefix(scheme + 3);
    if (origin.starts_with('[')) {
        const std::size_t close = origin.find(']');
        return close == std::string_view::npos ? origin : origin.substr(0, close + 1);
    }
    return origin.substr(0, origin.find(':'));
}

bool isIpv4(const std::string& host) {
    in_addr address{};
    return inet_pton(AF_INET, host.c_str(), &address) == 1;
}

}  // namespace

std::string siteOf(std::string_view origin) {
    std::string host(hostOf(origin));
    std::transform(host.begin(), host.end(), host.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (host.starts_with('[') || isIpv4(host) || host == "localhost") return host;
    while (host.ends_with('.')) host.pop_back();  // "bank.example." is bank.example
    const psl_ctx_t* list = suffixList();
    const char* registrable = list ? psl_registrable_domain(list, host.c_str()) : nullptr;
    return registrable ? std::string(registrable) : host;
}
