// Who may use tarnix web: the address it listens on, the Host and Origin a request may carry
// (so that no page of another site, and no name that someone points at this machine, reaches
// it), and the token that every request that changes something needs.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tarnix::tool::web {

/// Where the server listens: a numeric address and a port (0: a free one).
struct ListenAddress {
  std::string host;  ///< "127.0.0.1", "::1", "0.0.0.0"
  uint16_t port = 0;
  bool loopback = false;  ///< 127.0.0.0/8 or ::1: only this machine can connect
  bool operator==(const ListenAddress &) const = default;
};

/// Reads "ADDRESS:PORT": an IPv4 address, or an IPv6 address in brackets ("[::1]:8080").
/// Throws UsageError for anything else.
ListenAddress parse_listen(std::string_view text);

/// "127.0.0.1:8080", "[::1]:8080": the host and port as a URL writes them.
std::string authority(std::string_view host, uint16_t port);

/// True when a Host header names this server: an IP address or "localhost" (any case), and the
/// server's port (80 when the header names none). Any other name may have been pointed at this
/// machine by someone else's name server, so it is refused.
bool host_allowed(std::string_view host_header, uint16_t port);

/// True when an Origin header is the server's own: "http://" and the request's Host, or none at
/// all (a script). "null" and every other site are refused.
bool origin_allowed(std::string_view origin, std::string_view host_header);

/// True when an Authorization header is "Bearer <token>"; compared in constant time.
bool token_matches(std::string_view authorization, std::string_view token);

/// A new token: 32 bytes from the system's random source as 64 lowercase hex digits. Throws
/// std::system_error when the source fails.
std::string new_token();

}  // namespace tarnix::tool::web
