// SPDX-License-Identifier: Apache-2.0
// The metrics listener's answer to a request, and the Accept header's
// negotiation.
#include "scrape.h"

#include <algorithm>
#include <cstddef>

namespace scrape {
namespace {

// Works out a response from the method, target and Accept text alone, and keeps no state between
// calls. answer settles the status first, and only a 200 goes on to negotiate. That cuts the
// header at commas, has range turn each piece into a kind and a quality, and holds on to the best
// quality seen for each of the two forms. The views point into the caller's text, so nothing is
// copied.
constexpr std::string_view whitespace = " \t";

std::string_view trim(std::string_view s) {
  const std::size_t first = s.find_first_not_of(whitespace);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(whitespace) - first + 1);
}

bool sameNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

// A quality value, "0" to "1" with at most three decimals, in thousandths;
// -1 for anything else.
int quality(std::string_view q) {
  if (q.empty() || (q[0] != '0' && q[0] != '1')) return -1;
  int value = (q[0] - '0') * 1000;
  if (q.size() == 1) return value;
  // Five characters hold at most three decimals, so scale is still at least 1 for each digit read.
  // "0.85" gives 0 + 800 + 50 = 850, while "1.001" reaches 1001 and is refused at the end.
  if (q[1] != '.' || q.size() > 5) return -1;
  int scale = 100;
  for (const char c : q.substr(2)) {
    if (c < '0' || c > '9') return -1;
    value += (c - '0') * scale;
    scale /= 10;
  }
  return value <= 1000 ? value : -1;
}

// A parameter's value, without the quotes it may have.
std::string_view unquoted(std::string_view v) {
  if (v.size() >= 2 && v.front() == '"' && v.back() == '"') return v.substr(1, v.size() - 2);
  return v;
}

// any covers the wildcards, which negotiate counts for text alone: a wildcard by itself does not
// bring OpenMetrics.
enum class Kind { other, openMetrics, text, any };

struct Range {
  Kind kind = Kind::other;
  int q = 1000;
};

// One media range of the header: what it names of ours, and its quality.
Range range(std::string_view item) {
  Range r;
  std::size_t semi = item.find(';');
  const std::string_view type = trim(item.substr(0, semi));
  std::string_view version;
  while (semi != std::string_view::npos) {
    item.remove_prefix(semi + 1);
    semi = item.find(';');
    const std::string_view param = trim(item.substr(0, semi));
    const std::size_t eq = param.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view key = trim(param.substr(0, eq)), value = unquoted(trim(param.substr(eq + 1)));
    // A quality that cannot be read becomes -1, which cannot raise negotiate's starting -1, so the
    // range counts as absent.
    if (sameNoCase(key, "q"))
      r.q = quality(value);
    else if (sameNoCase(key, "version"))
      version = value;
  }
  if (sameNoCase(type, "application/openmetrics-text")) {
    // The form served is 1.0.0, which Prometheus also reads as 0.0.1.
    if (version.empty() || version == "1.0.0" || version == "0.0.1") r.kind = Kind::openMetrics;
  } else if (sameNoCase(type, "text/plain")) {
    if (version.empty() || version == "0.0.4") r.kind = Kind::text;
  } else if (sameNoCase(type, "text/*") || sameNoCase(type, "*/*")) {
    r.kind = Kind::any;
  }
  return r;
}

}  // namespace

udpproxy::MetricsForm negotiate(std::string_view accept) {
  int open = -1, text = -1;
  // The last item sets pos to size + 1, which ends the loop; an empty header gets one pass with an
  // empty item.
  for (std::size_t pos = 0; pos <= accept.size();) {
    std::size_t comma = accept.find(',', pos);
    if (comma == std::string_view::npos) comma = accept.size();
    const Range r = range(accept.substr(pos, comma - pos));
    if (r.kind == Kind::openMetrics) open = std::max(open, r.q);
    if (r.kind == Kind::text || r.kind == Kind::any) text = std::max(text, r.q);
    pos = comma + 1;
  }
  return open > 0 && open >= text ? udpproxy::MetricsForm::openMetrics : udpproxy::MetricsForm::text;
}

Answer answer(std::string_view method, std::string_view url, std::string_view accept) {
  const std::string_view where = url.substr(0, url.find('?'));
  // The path comes before the method, so a POST to another path is 404, not 405.
  if (where != path) return {.status = 404};
  if (method != "GET" && method != "HEAD") return {.status = 405};
  return {.status = 200, .form = negotiate(accept)};
}

}  // namespace scrape
