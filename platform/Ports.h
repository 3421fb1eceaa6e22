// The kernel's TCP socket tables (/proc/net/tcp and /proc/net/tcp6): whether a loopback
// port is taken, and the rows for finding who owns a socket.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

// True when a listening socket holds the port on 127.0.0.1 (or [::1] with `ipv6`) or on the
// wildcard address, so that a listener cannot bind there: the bind is tried, and the socket
// tables (/proc/net/tcp, /proc/net/tcp6) show the listener. Connections that merely use
// the port at one of their ends do not count.
bool isLoopbackPortInUse(uint16_t port, bool ipv6);

// Whether a listener's bind to the loopback address of the family and `port` is refused
// as the address being in use.
bool loopbackBindRefused(uint16_t port, bool ipv6);

// Whether such a table's text has a listening socket on the loopback address of its family
// or on its wildcard address, at `port`.
bool socketTableHasListener(std::string_view table, uint16_t port, bool ipv6);

// An address in network byte order (IPv4 in the first four bytes) and a port.
struct SocketEndpoint {
    std::array<unsigned char, 16> address{};
    uint16_t port = 0;
    bool operator==(const SocketEndpoint&) const = default;
};

struct SocketRow {
    SocketEndpoint local;
    SocketEndpoint remote;
    unsigned state = 0;
    std::optional<uint32_t> owner;  // the uid column, when the row has one
};

// Calls `visit` on each well-formed row of a table's text until it returns true; true
// when one did.
bool findSocketRow(std::string_view table, bool ipv6,
                   const std::function<bool(const SocketRow&)>& visit);

// The text of /proc/net/tcp (/proc/net/tcp6 with `ipv6`); empty when it cannot be read.
std::string readSocketTable(bool ipv6);
