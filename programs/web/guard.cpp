/*
 * Decides, from plain strings, where the server listens and which requests it takes. A listen
 * address and a Host header go through the same splitter, and the part it yields as host must then
 * parse as a numeric address; only the Host header may also say localhost. The Origin check builds
 * on the Host check, and the token check stands by itself. Nothing here keeps state between calls.
 */
#include "guard.h"

#include <arpa/inet.h>
#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "numbers.h"

namespace tarnix::tool::web {
namespace {

constexpr std::size_t kTokenBytes = 32;
constexpr uint16_t kHttpPort = 80;

// inet_pton takes only the full dotted form, so a short form such as "127.1" is refused.
bool is_ipv4(const std::string &text) {
  in_addr address{};
  return ::inet_pton(AF_INET, text.c_str(), &address) == 1;
}

bool is_ipv6(const std::string &text) {
  in6_addr address{};
  return ::inet_pton(AF_INET6, text.c_str(), &address) == 1;
}

bool equal_ignoring_case(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    return lower(x) == lower(y);
  });
}

/// A host and port split at the last colon outside brackets; the port is empty when none.
struct HostPort {
  std::string host;
  std::string port;
  bool bracketed = false;
};

// "[::1]:8080" gives host "::1", port "8080" and bracketed true. Text with an unclosed bracket, or
// with something other than a colon after the bracket, comes back whole as an unbracketed host,
// which the callers' address checks then refuse.
HostPort split_host_port(std::string_view text) {
  HostPort split;
  if (!text.empty() && text.front() == '[') {
    const std::size_t close = text.find(']');
    if (close == std::string_view::npos) return {std::string(text), "", false};
    split.host = std::string(text.substr(1, close - 1));
    split.bracketed = true;
    const std::string_view rest = text.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return {std::string(text), "", false};
      split.port = std::string(rest.substr(1));
      // An empty host marks a colon with no port after it. Otherwise "[::1]:" would look like a
      // header that names no port, which host_allowed() reads as port 80.
      if (split.port.empty()) split.host.clear();
    }
    return split;
  }
  // An IPv6 address without brackets is cut too: "::1" becomes host ":" and port "1", and fails as
  // IPv4.
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return {std::string(text), "", false};
  split.host = std::string(text.substr(0, colon));
  split.port = std::string(text.substr(colon + 1));
  if (split.port.empty()) split.host.clear();
  return split;
}

}  // namespace

ListenAddress parse_listen(std::string_view text) {
  const HostPort split = split_host_port(text);
  const std::string what = "--listen '" + std::string(text) + "'";
  if (split.port.empty() || split.host.empty())
    throw UsageError(what + ": give ADDRESS:PORT, e.g. 127.0.0.1:8080 or [::1]:8080");
  ListenAddress address;
  address.host = split.host;
  address.port = static_cast<uint16_t>(parse_unsigned(split.port, 0xFFFF, "--listen port"));
  if (split.bracketed ? !is_ipv6(split.host) : !is_ipv4(split.host))
    throw UsageError(what + ": the address is no numeric " +
                     (split.bracketed ? std::string("IPv6") : std::string("IPv4")) +
                     " address (an IPv6 address goes in brackets)");
  if (split.bracketed) {
    in6_addr v6{};
    ::inet_pton(AF_INET6, split.host.c_str(), &v6);
    address.loopback = IN6_IS_ADDR_LOOPBACK(&v6);
  } else {
    in_addr v4{};
    ::inet_pton(AF_INET, split.host.c_str(), &v4);
    address.loopback = (ntohl(v4.s_addr) >> 24) == 127;
  }
  return address;
}

std::string authority(std::string_view host, uint16_t port) {
  const bool v6 = host.find(':') != std::string_view::npos;
  return (v6 ? "[" + std::string(host) + "]" : std::string(host)) + ":" + std::to_string(port);
}

// The port must be the one really bound, not the 0 that asks for a free one.
bool host_allowed(std::string_view host_header, uint16_t port) {
  const HostPort split = split_host_port(host_header);
  if (split.host.empty()) return false;
  const bool named = split.bracketed
                         ? is_ipv6(split.host)
                         : is_ipv4(split.host) || equal_ignoring_case(split.host, "localhost");
  if (!named) return false;
  if (split.port.empty()) return port == kHttpPort;
  // At most five digits and nothing else, so stoul can neither throw nor accept a sign or a space.
  // The comparison is made unnarrowed: 65616 does not pass for 80.
  if (split.port.size() > 5 ||
      !std::ranges::all_of(split.port, [](char c) { return c >= '0' && c <= '9'; }))
    return false;
  return std::stoul(split.port) == port;
}

// This only shows that Origin and Host agree, so it means something only for a Host that
// host_allowed() has accepted.
bool origin_allowed(std::string_view origin, std::string_view host_header) {
  if (origin.empty()) return true;
  constexpr std::string_view kScheme = "http://";
  return origin.size() == kScheme.size() + host_header.size() && origin.starts_with(kScheme) &&
         equal_ignoring_case(origin.substr(kScheme.size()), host_header);
}

bool token_matches(std::string_view authorization, std::string_view token) {
  constexpr std::string_view kBearer = "Bearer ";
  if (token.empty() || !authorization.starts_with(kBearer)) return false;
  const std::string_view given = authorization.substr(kBearer.size());
  // Every byte is looked at whatever differs, so the time taken tells nothing of the token.
  unsigned difference = given.size() == token.size() ? 0u : 1u;
  for (std::size_t k = 0; k < token.size(); ++k)
    difference |=
        static_cast<unsigned>(static_cast<unsigned char>(token[k]) ^
                              static_cast<unsigned char>(k < given.size() ? given[k] : 0));
  return difference == 0;
}

std::string new_token() {
  unsigned char bytes[kTokenBytes];
  std::size_t got = 0;
  // getrandom may be interrupted or give fewer bytes than asked, so the rest is asked for again.
  while (got < sizeof bytes) {
    const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::system_error(errno, std::generic_category(), "getrandom");
    got += static_cast<std::size_t>(n);
  }
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string token;
  for (unsigned char b : bytes) {
    token += kDigits[b >> 4];
    token += kDigits[b & 0xF];
  }
  return token;
}

}  // namespace tarnix::tool::web
