// SPDX-License-Identifier: Apache-2.0
// Fuzzes the metrics listener's answer to a request: its method, path and
// Accept header, as three lines of the input. No input may crash it, only
// GET and HEAD of /metrics are served, and OpenMetrics only to a header
// that names it.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "scrape.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

std::string_view next(std::string_view& rest) {
  const std::size_t eol = rest.find('\n');
  const std::string_view line = rest.substr(0, eol);
  rest = eol == std::string_view::npos ? std::string_view() : rest.substr(eol + 1);
  return line;
}

bool namesOpenMetrics(std::string_view accept) {
  constexpr std::string_view name = "openmetrics-text";
  for (std::size_t i = 0; i + name.size() <= accept.size(); ++i) {
    bool same = true;
    for (std::size_t j = 0; j < name.size() && same; ++j) {
      char c = accept[i + j];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      same = c == name[j];
    }
    if (same) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  const std::string_view method = next(rest), url = next(rest), accept = rest;
  const scrape::Answer a = scrape::answer(method, url, accept);
  const bool metrics = url.substr(0, url.find('?')) == scrape::path;
  const bool read = method == "GET" || method == "HEAD";
  check(a.status == (!metrics ? 404u : read ? 200u : 405u));
  const udpproxy::MetricsForm form = scrape::negotiate(accept);
  if (a.status == 200) check(a.form == form);
  if (!namesOpenMetrics(accept)) check(form == udpproxy::MetricsForm::text);
  return 0;
}
