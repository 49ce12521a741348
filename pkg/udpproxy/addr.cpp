// SPDX-License-Identifier: Apache-2.0
#include "addr.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netdb.h>

#include <charconv>
#include <cstring>
#include <memory>
#include <optional>

namespace udpproxy {
namespace {

// Errors quote the whole address text, not just the bad part, so each refusal shows what was
// configured.
Error addrError(std::string_view text, std::string_view why) {
  std::string d;
  // The fixed pieces add up to ten characters, so the 12 spare ones let the message grow without
  // reallocating.
  d.reserve(text.size() + why.size() + 12);
  d.append("address ").append(text).append(": ").append(why);
  return Error{std::move(d)};
}

Error lookupError(std::string_view what, std::string_view why) {
  std::string d;
  d.reserve(what.size() + why.size() + 12);
  d.append("lookup ").append(what).append(": ").append(why);
  return Error{std::move(d)};
}

// Both views point into the text that was split, so they last only as long as it does. Neither
// includes the brackets or the separating colon, and either may be empty.
struct HostPort {
  std::string_view host;
  std::string_view port;
};

// Splits "host:port" and "[host]:port". The port starts after the last
// colon; a bracketed host must close just before it.
Result<HostPort> splitHostPort(std::string_view text) {
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::unexpected(addrError(text, "missing port in address"));
  std::string_view host;
  std::size_t noOpen = 0, noClose = 0;  // where stray brackets start to count
  // front() needs a non-empty text, which the colon found above guarantees.
  if (text.front() == '[') {
    const auto end = text.find(']');
    if (end == std::string_view::npos) return std::unexpected(addrError(text, "missing ']' in address"));
    if (end + 1 == text.size()) return std::unexpected(addrError(text, "missing port in address"));
    // In "[::1]:53" the bracket closes at 4 and the last colon is at 5, so they adjoin.
    // "[::1]:5:3" has its last colon at 7 and fails here as too many colons, "[::1]x:53" as a
    // missing port.
    if (end + 1 != colon) {
      if (text[end + 1] == ':') return std::unexpected(addrError(text, "too many colons in address"));
      return std::unexpected(addrError(text, "missing port in address"));
    }
    host = text.substr(1, end - 1);
    noOpen = 1;
    noClose = end + 1;
  } else {
    host = text.substr(0, colon);
    // An IPv6 literal therefore needs brackets: "::1:53" would split into "::1" and "53", but
    // could as well be an address without a port.
    if (host.find(':') != std::string_view::npos) return std::unexpected(addrError(text, "too many colons in address"));
  }
  // For a bracketed host the search skips its own pair; for any other it covers the whole text, so
  // a bracket anywhere is refused.
  if (text.find('[', noOpen) != std::string_view::npos)
    return std::unexpected(addrError(text, "unexpected '[' in address"));
  if (text.find(']', noClose) != std::string_view::npos)
    return std::unexpected(addrError(text, "unexpected ']' in address"));
  return HostPort{host, text.substr(colon + 1)};
}

Result<uint16_t> parsePort(std::string_view text, std::string_view port) {
  // "host:" is accepted and means port 0.
  if (port.empty()) return 0;
  const bool numeric = port.find_first_not_of("0123456789") == std::string_view::npos;
  // A sign followed only by digits is still a number, so "-1" is reported as an invalid port
  // rather than looked up as a service name.
  const bool signedNumber = (port.front() == '-' || port.front() == '+') && port.size() > 1 &&
                            port.find_first_not_of("0123456789", 1) == std::string_view::npos;
  if (numeric || signedNumber) {
    // from_chars reads a minus sign but not a plus, so "+53" is cut to "53" first.
    const auto digits = port.front() == '+' ? port.substr(1) : port;
    long value = 0;
    auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // Digits too many for a long set ec, and so are refused like 65536 is.
    if (ec != std::errc{} || ptr != digits.data() + digits.size() || value < 0 || value > 65535)
      return std::unexpected(addrError(text, "invalid port"));
    return static_cast<uint16_t>(value);
  }
  // A service name from the system's services database.
  const std::string name(port);
  servent entry{}, *found = nullptr;
  char buf[1024];
  // A name that is not in the database can give a zero return with `found` left null, so both are
  // tested.
  if (::getservbyname_r(name.c_str(), "udp", &entry, buf, sizeof buf, &found) != 0 || found == nullptr)
    return std::unexpected(addrError(text, "unknown port"));
  return ntohs(static_cast<uint16_t>(found->s_port));
}

// Names that a resolver may be asked about: dot-separated labels of letters,
// digits, '-' and '_', as DNS allows them. Anything else cannot resolve and
// is refused before it reaches the resolver, which might otherwise wait on
// the network for an answer that cannot come.
bool isDomainName(std::string_view s) {
  // The limit is 253 characters, plus one for a closing dot that marks the name as fully
  // qualified.
  if (s.empty() || s.size() > 254 || (s.size() == 254 && s.back() != '.')) return false;
  std::size_t label = 0;
  // Starting as if after a dot makes the first label obey the same rules as later ones: a leading
  // '.' or '-' is refused.
  char last = '.';
  for (char c : s) {
    if (c == '.') {
      // Refuses an empty label, as in "a..b", and one that ends in a hyphen, as in "a-.b".
      if (last == '.' || last == '-') return false;
      label = 0;
    } else if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
               (c == '-' && last != '.')) {
      if (++label > 63) return false;
    } else {
      return false;
    }
    last = c;
  }
  // The last label has no dot after it to trigger the hyphen check above. A closing dot passes.
  return last != '-';
}

// The address comes in network byte order, the port in host order. The length must match the
// family, since it goes with the storage as its socket address size.
void setV4(UdpAddr& a, const in_addr& ip, uint16_t port) {
  auto* sin = reinterpret_cast<sockaddr_in*>(&a.storage);
  sin->sin_family = AF_INET;
  sin->sin_addr = ip;
  sin->sin_port = htons(port);
  a.length = sizeof(sockaddr_in);
}

void setV6(UdpAddr& a, const in6_addr& ip, uint32_t scope, uint16_t port) {
  auto* sin6 = reinterpret_cast<sockaddr_in6*>(&a.storage);
  sin6->sin6_family = AF_INET6;
  sin6->sin6_addr = ip;
  sin6->sin6_scope_id = scope;
  sin6->sin6_port = htons(port);
  a.length = sizeof(sockaddr_in6);
}

// IPv4-mapped IPv6 literals are taken as the IPv4 address they carry.
void setIp(UdpAddr& a, const in6_addr& ip, uint32_t scope, uint16_t port) {
  if (IN6_IS_ADDR_V4MAPPED(&ip)) {
    in_addr v4;
    // The IPv4 address is the last 4 of the 16 bytes, already in network order. The scope is
    // dropped, as IPv4 has none.
    std::memcpy(&v4, ip.s6_addr + 12, 4);
    setV4(a, v4, port);
  } else {
    setV6(a, ip, scope, port);
  }
}

// The interface index that an IPv6 zone names: an interface's name, or its
// number written out; nothing when it is neither.
std::optional<uint32_t> zoneIndex(const std::string& zone) {
  // Names are tried first, so an interface whose name is all digits wins over the index of that
  // number.
  if (const unsigned index = ::if_nametoindex(zone.c_str()); index != 0) return index;
  uint32_t index = 0;
  auto [ptr, ec] = std::from_chars(zone.data(), zone.data() + zone.size(), index);
  // The whole zone must be a number: "3x" and an empty zone give nothing. A number is not checked
  // against the interfaces present.
  if (ec != std::errc{} || ptr != zone.data() + zone.size()) return std::nullopt;
  return index;
}

// An IP literal, or nothing when the host is not one.
std::optional<UdpAddr> parseLiteral(std::string_view host, uint16_t port) {
  UdpAddr a;
  a.hasIp = true;
  const std::string s(host);
  in_addr v4;
  if (::inet_pton(AF_INET, s.c_str(), &v4) == 1) {
    setV4(a, v4, port);
    return a;
  }
  const auto percent = s.find('%');
  const std::string ip = s.substr(0, percent);
  in6_addr v6;
  if (::inet_pton(AF_INET6, ip.c_str(), &v6) != 1) return std::nullopt;
  uint32_t scope = 0;
  if (percent != std::string::npos) {
    a.zone = s.substr(percent + 1);
    // "fe80::1%" is thus no literal. It goes on as a name, which isDomainName refuses for its
    // colons.
    if (a.zone.empty()) return std::nullopt;
    // An unknown zone does not fail the parse; resolveUdpAddr, which needs a real interface,
    // checks it again.
    scope = zoneIndex(a.zone).value_or(0);
  }
  setIp(a, v6, scope, port);
  return a;
}

Result<UdpAddr> lookupHost(std::string_view text, std::string_view host, uint16_t port) {
  if (!isDomainName(host)) return std::unexpected(lookupError(host, "no such host"));
  const std::string name(host);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Naming one socket type keeps the resolver from listing each address once per type.
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* list = nullptr;
  if (const int rc = ::getaddrinfo(name.c_str(), nullptr, &hints, &list); rc != 0) {
    // errno holds the reason only for this code; the others have their own texts.
    if (rc == EAI_SYSTEM) return std::unexpected(lookupError(host, systemReason(errno)));
    if (rc == EAI_NONAME || rc == EAI_NODATA) return std::unexpected(lookupError(host, "no such host"));
    return std::unexpected(lookupError(host, ::gai_strerror(rc)));
  }
  // Frees the list on every return below. `pick` points into it, so its address must be copied out
  // before then.
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owned(list, &::freeaddrinfo);
  // A bracketed host asks for IPv6, any other for IPv4; failing that, the
  // first address of any kind.
  const bool want6 = text.find('[') != std::string_view::npos;
  const addrinfo* pick = nullptr;
  for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
    if (pick == nullptr) pick = ai;
    // True for IPv4 without a bracket and for IPv6 with one. Given an IPv4 then an IPv6 address,
    // "[name]:53" first keeps the IPv4 one as fallback, then takes the IPv6 one and stops.
    if ((ai->ai_family == AF_INET) != want6) {
      pick = ai;
      break;
    }
  }
  if (pick == nullptr) return std::unexpected(lookupError(host, "no such host"));
  UdpAddr a;
  a.hasIp = true;
  if (pick->ai_family == AF_INET) {
    setV4(a, reinterpret_cast<const sockaddr_in*>(pick->ai_addr)->sin_addr, port);
  } else {
    const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(pick->ai_addr);
    setIp(a, sin6->sin6_addr, sin6->sin6_scope_id, port);
  }
  return a;
}

// Writes no terminator and returns the position after the last digit, so calls can be chained. Ten
// digits hold the largest 32-bit value, 4294967295.
char* writeDecimal(char* out, unsigned v) {
  char digits[10];
  int n = 0;
  // Digits come out lowest first, 53 as '3' then '5', and are copied back reversed. The body runs
  // at least once so that 0 is written as "0".
  do {
    digits[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  while (n > 0) *out++ = digits[--n];
  return out;
}

}  // namespace

uint16_t UdpAddr::port() const {
  return ntohs(family() == AF_INET6 ? reinterpret_cast<const sockaddr_in6*>(&storage)->sin6_port
                                    : reinterpret_cast<const sockaddr_in*>(&storage)->sin_port);
}

bool UdpAddr::isUnspecified() const {
  if (!hasIp) return true;
  if (family() == AF_INET6) return IN6_IS_ADDR_UNSPECIFIED(&reinterpret_cast<const sockaddr_in6*>(&storage)->sin6_addr);
  return reinterpret_cast<const sockaddr_in*>(&storage)->sin_addr.s_addr == INADDR_ANY;
}

std::string UdpAddr::String() const {
  // The family is tested as well because a mapped literal with a zone is stored as IPv4 while its
  // zone text remains. A real IPv6 zone is written below as configured, where addrString would
  // give its index.
  if (hasIp && (family() != AF_INET6 || zone.empty())) return addrString(sa());
  std::string s;
  if (hasIp) {
    char ip[INET6_ADDRSTRLEN];
    ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&storage)->sin6_addr, ip, sizeof ip);
    s.append("[").append(ip).append("%").append(zone).append("]");
  }
  s.append(":").append(std::to_string(port()));
  return s;
}

// A name is not an error here: it returns with `addr` unset. The result's host is a view into
// `text`, which must outlive it.
Result<ParsedAddr> parseUdpAddr(std::string_view text) {
  auto hp = splitHostPort(text);
  if (!hp) return std::unexpected(hp.error());
  auto port = parsePort(text, hp->port);
  if (!port) return std::unexpected(port.error());
  ParsedAddr p{hp->host, *port, std::nullopt};
  if (hp->host.empty()) {
    p.addr.emplace();
    setV4(*p.addr, in_addr{INADDR_ANY}, *port);
  } else {
    p.addr = parseLiteral(hp->host, *port);
  }
  return p;
}

Result<UdpAddr> resolveUdpAddr(std::string_view text) {
  auto p = parseUdpAddr(text);
  if (!p) return std::unexpected(p.error());
  if (std::optional<UdpAddr>& literal = p->addr; literal.has_value()) {
    // Parsing leaves a zone that names no interface as scope 0, which the
    // system reads as "any interface": refused here, at start-up, instead.
    if (!literal->zone.empty() && !zoneIndex(literal->zone))
      return std::unexpected(addrError(text, "no such network interface " + literal->zone));
    return *std::move(literal);
  }
  return lookupHost(text, p->host, p->port);
}

// The longest form is 64 characters: a bracket, 45 of address, '%' and 10 digits of scope, "]:"
// and 5 digits of port. The result is not null-terminated and lives in `buf`.
std::string_view formatAddr(const sockaddr* sa, AddrText buf) {
  char* out = buf.data();
  unsigned port;
  if (sa->sa_family == AF_INET6) {
    const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(sa);
    port = ntohs(sin6->sin6_port);
    if (IN6_IS_ADDR_V4MAPPED(&sin6->sin6_addr)) {
      const uint8_t* b = sin6->sin6_addr.s6_addr + 12;
      for (int i = 0; i < 4; ++i) {
        out = writeDecimal(out, b[i]);
        *out++ = i < 3 ? '.' : ':';
      }
    } else {
      *out++ = '[';
      ::inet_ntop(AF_INET6, &sin6->sin6_addr, out, INET6_ADDRSTRLEN);
      // inet_ntop does not return the length it wrote; its terminator is found here and then
      // overwritten.
      out += std::strlen(out);
      if (sin6->sin6_scope_id != 0) {
        *out++ = '%';
        out = writeDecimal(out, sin6->sin6_scope_id);
      }
      *out++ = ']';
      *out++ = ':';
    }
  } else {
    const auto* sin = reinterpret_cast<const sockaddr_in*>(sa);
    port = ntohs(sin->sin_port);
    // Network order puts the first octet first in memory, so the bytes are written as they lie.
    const auto* b = reinterpret_cast<const uint8_t*>(&sin->sin_addr);
    for (int i = 0; i < 4; ++i) {
      out = writeDecimal(out, b[i]);
      *out++ = i < 3 ? '.' : ':';
    }
  }
  out = writeDecimal(out, port);
  return {buf.data(), static_cast<std::size_t>(out - buf.data())};
}

std::string addrString(const sockaddr* sa) {
  char buf[maxAddrText];
  return std::string(formatAddr(sa, buf));
}

// Fields are compared one by one, leaving out the IPv6 flow label and any padding. A mapped IPv6
// address differs from its plain IPv4 form here, though formatAddr writes both alike.
bool sameAddress(const sockaddr* a, const sockaddr* b) {
  if (a->sa_family != b->sa_family) return false;
  if (a->sa_family == AF_INET) {
    const auto* x = reinterpret_cast<const sockaddr_in*>(a);
    const auto* y = reinterpret_cast<const sockaddr_in*>(b);
    return x->sin_port == y->sin_port && x->sin_addr.s_addr == y->sin_addr.s_addr;
  }
  const auto* x = reinterpret_cast<const sockaddr_in6*>(a);
  const auto* y = reinterpret_cast<const sockaddr_in6*>(b);
  return x->sin6_port == y->sin6_port && x->sin6_scope_id == y->sin6_scope_id &&
         std::memcmp(&x->sin6_addr, &y->sin6_addr, sizeof x->sin6_addr) == 0;
}

}  // namespace udpproxy
