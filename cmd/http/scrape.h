// SPDX-License-Identifier: Apache-2.0
// What the metrics listener answers a request: from its method, its path
// and its Accept header alone, so that it can be tested and fuzzed without
// a socket.
#pragma once

#include <string_view>

#include "exposition.h"

namespace scrape {

struct Answer {
  unsigned status;  // 200, 404 or 405
  udpproxy::MetricsForm form = udpproxy::MetricsForm::text;
};

// The one path served.
inline constexpr std::string_view path = "/metrics";

// GET or HEAD of /metrics (a query string aside) is 200, in the form the
// Accept header prefers; any other method there is 405, any other path 404.
// HEAD's answer is GET's without its body, which the server leaves out.
Answer answer(std::string_view method, std::string_view url, std::string_view accept);

// OpenMetrics when the Accept header ranks it at least as high as the text
// format, and above nothing; the text format otherwise, and for a header
// that is missing or that names neither.
udpproxy::MetricsForm negotiate(std::string_view accept);

}  // namespace scrape
