// SPDX-License-Identifier: Apache-2.0
// Writing and reading the names of the sockets a relay leaves to the next
// process of its service.
#include "storenames.h"

#include <netinet/in.h>

#include <array>
#include <charconv>
#include <cstring>

namespace udpproxy {
namespace {

constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// The forms of a session's two addresses, in the first byte of its name.
enum ClientForm : uint8_t { client4 = 0, clientMapped = 1, client6 = 2, client6Scoped = 3 };
enum LocalForm : uint8_t { localNone = 0, local4 = 1, local6 = 2, local6Scoped = 3 };

// The packed fields: at most a form byte, two 5-byte numbers, 22 bytes of
// client and 20 of local address.
class Packed {
 public:
  void byte(uint8_t b) { bytes_[size_++] = b; }
  void raw(const void* p, std::size_t n) {
    std::memcpy(bytes_.data() + size_, p, n);
    size_ += n;
  }
  // Seven bits a byte, low first; the high bit says another follows.
  void number(uint32_t v) {
    while (v >= 0x80) {
      byte(static_cast<uint8_t>(v | 0x80));
      v >>= 7;
    }
    byte(static_cast<uint8_t>(v));
  }
  std::string_view bytes() const { return {reinterpret_cast<const char*>(bytes_.data()), size_}; }

 private:
  std::array<uint8_t, 53> bytes_{};
  std::size_t size_ = 0;
};

class Reader {
 public:
  explicit Reader(std::string_view bytes) : bytes_(bytes) {}
  bool raw(void* p, std::size_t n) {
    if (bytes_.size() - at_ < n) return false;
    std::memcpy(p, bytes_.data() + at_, n);
    at_ += n;
    return true;
  }
  bool byte(uint8_t& b) { return raw(&b, 1); }
  bool number(uint32_t& v) {
    v = 0;
    for (int shift = 0; shift < 35; shift += 7) {
      uint8_t b;
      if (!byte(b)) return false;
      const uint64_t part = static_cast<uint64_t>(b & 0x7f) << shift;
      if ((part >> 32) != 0) return false;
      v |= static_cast<uint32_t>(part);
      // The shortest form only, so that each value has one name.
      if ((b & 0x80) == 0) return b != 0 || shift == 0;
    }
    return false;
  }
  bool done() const { return at_ == bytes_.size(); }

 private:
  std::string_view bytes_;
  std::size_t at_ = 0;
};

// Base64 without padding, after `prefix`.
std::string encode(char prefix, std::string_view bytes) {
  std::string out(1, prefix);
  out.reserve(1 + (bytes.size() * 4 + 2) / 3);
  uint32_t bits = 0;
  int count = 0;
  for (const char c : bytes) {
    bits = (bits << 8) | static_cast<uint8_t>(c);
    count += 8;
    while (count >= 6) {
      count -= 6;
      out += alphabet[(bits >> count) & 0x3f];
    }
  }
  if (count > 0) out += alphabet[(bits << (6 - count)) & 0x3f];
  return out;
}

// The bytes of `text`, or nullopt when it is not what encode writes.
std::optional<std::string> decode(std::string_view text) {
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  uint32_t bits = 0;
  int count = 0;
  for (const char c : text) {
    const auto v = alphabet.find(c);
    if (v == std::string_view::npos) return std::nullopt;
    bits = (bits << 6) | static_cast<uint32_t>(v);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out += static_cast<char>((bits >> count) & 0xff);
    }
  }
  // The bits left over are padding, which encode leaves zero.
  if ((bits & ((1u << count) - 1)) != 0) return std::nullopt;
  return out;
}

}  // namespace

std::string listenerName(unsigned index) {
  std::string name(1, 'l');
  name += std::to_string(index);
  return name;
}

std::string sessionName(const SessionName& s) {
  Packed p;
  uint8_t clientForm = client4;
  const sockaddr_in6& c6 = s.client.in6;
  if (s.client.sa.sa_family == AF_INET6)
    clientForm = IN6_IS_ADDR_V4MAPPED(&c6.sin6_addr) ? clientMapped : c6.sin6_scope_id != 0 ? client6Scoped : client6;
  // No destination and an IPv4 one share the level (IPPROTO_IP is 0); an
  // IPv4 one has an address.
  uint8_t localForm = localNone;
  if (s.local.level == IPPROTO_IP && s.local.v4.ipi_spec_dst.s_addr != 0) localForm = local4;
  if (s.local.level == IPPROTO_IPV6) localForm = s.local.v6.ipi6_ifindex != 0 ? local6Scoped : local6;
  p.byte(static_cast<uint8_t>(clientForm | (localForm << 2)));
  p.number(s.loop);
  p.number(s.quietSince);
  switch (clientForm) {
    case client4:
      p.raw(&s.client.in4.sin_addr, 4);
      p.raw(&s.client.in4.sin_port, 2);
      break;
    case clientMapped:
      p.raw(c6.sin6_addr.s6_addr + 12, 4);
      p.raw(&c6.sin6_port, 2);
      break;
    default:
      p.raw(&c6.sin6_addr, 16);
      p.raw(&c6.sin6_port, 2);
      if (clientForm == client6Scoped) p.raw(&c6.sin6_scope_id, 4);
  }
  if (localForm == local4) p.raw(&s.local.v4.ipi_spec_dst, 4);
  if (localForm == local6 || localForm == local6Scoped) p.raw(&s.local.v6.ipi6_addr, 16);
  if (localForm == local6Scoped) p.raw(&s.local.v6.ipi6_ifindex, 4);
  return encode('s', p.bytes());
}

namespace {

StoreName parseListener(std::string_view digits) {
  unsigned index = 0;
  const auto* end = digits.data() + digits.size();
  // Decimal without leading zeros, as listenerName writes it.
  if (digits.empty() || (digits.size() > 1 && digits[0] == '0')) return {};
  const auto r = std::from_chars(digits.data(), end, index);
  if (r.ec != std::errc{} || r.ptr != end) return {};
  return ListenerName{index};
}

StoreName parseSession(std::string_view text) {
  const auto bytes = decode(text);
  if (!bytes) return {};
  Reader r(*bytes);
  SessionName s;
  uint8_t form;
  if (!r.byte(form) || form >= 16 || !r.number(s.loop) || !r.number(s.quietSince)) return {};
  const uint8_t clientForm = form & 3;
  const uint8_t localForm = form >> 2;
  bool ok;
  if (clientForm == client4) {
    s.client.in4.sin_family = AF_INET;
    s.clientLength = sizeof(sockaddr_in);
    ok = r.raw(&s.client.in4.sin_addr, 4) && r.raw(&s.client.in4.sin_port, 2);
  } else {
    auto& c6 = s.client.in6;
    c6.sin6_family = AF_INET6;
    s.clientLength = sizeof(sockaddr_in6);
    if (clientForm == clientMapped) {
      c6.sin6_addr.s6_addr[10] = 0xff;
      c6.sin6_addr.s6_addr[11] = 0xff;
      ok = r.raw(c6.sin6_addr.s6_addr + 12, 4) && r.raw(&c6.sin6_port, 2);
    } else {
      ok = r.raw(&c6.sin6_addr, 16) && r.raw(&c6.sin6_port, 2) &&
           (clientForm != client6Scoped || (r.raw(&c6.sin6_scope_id, 4) && c6.sin6_scope_id != 0));
      // Each address has one form: a mapped one is written short.
      ok = ok && !IN6_IS_ADDR_V4MAPPED(&c6.sin6_addr);
    }
  }
  if (!ok) return {};
  if (localForm == local4) {
    s.local.level = IPPROTO_IP;
    ok = r.raw(&s.local.v4.ipi_spec_dst, 4) && s.local.v4.ipi_spec_dst.s_addr != 0;
  } else if (localForm != localNone) {
    s.local.level = IPPROTO_IPV6;
    ok = r.raw(&s.local.v6.ipi6_addr, 16) &&
         (localForm != local6Scoped || (r.raw(&s.local.v6.ipi6_ifindex, 4) && s.local.v6.ipi6_ifindex != 0));
  }
  if (!ok || !r.done()) return {};
  return s;
}

}  // namespace

StoreName parseStoreName(std::string_view name) {
  if (name.empty() || name.size() > maxStoreName) return {};
  if (name[0] == 'l') return parseListener(name.substr(1));
  if (name[0] == 's') return parseSession(name.substr(1));
  return {};
}

}  // namespace udpproxy
