// SPDX-License-Identifier: Apache-2.0
// The figures as a Prometheus scrape reads them: the text format and
// OpenMetrics, each figure under its metric's name, type and help.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "process.h"
#include "stats.h"

namespace udpproxy {

enum class MetricsForm {
  text,         // Prometheus's text format, version 0.0.4
  openMetrics,  // OpenMetrics 1.0.0, which ends in "# EOF"
};

// The Content-Type that each form is served with; a literal, so its text
// ends in a NUL as a C interface wants.
constexpr std::string_view metricsContentType(MetricsForm form) {
  return form == MetricsForm::openMetrics ? "application/openmetrics-text; version=1.0.0; charset=utf-8"
                                          : "text/plain; version=0.0.4; charset=utf-8";
}

// What the relay tells of itself after its figures: the engine its loops
// serve with, fixed once the relay is made, and the process's figures, read
// when a scrape asks.
struct Own {
  std::string_view engine;  // "io_uring" or "epoll", as Client::engine names it
  ProcessFigures process;
};

// The longest text of either form: its metadata, at most 20 digits for
// each figure, and the relay's own.
std::size_t metricsTextMost();

// The figures in `form`, over what `text` held, and with `own` the relay's
// own metrics (tarnwick_build_info, tarnwick_engine_info, process_*). In
// room kept from before (metricsTextMost) it allocates nothing.
void metricsText(const Stats& s, MetricsForm form, std::string& text, const Own* own = nullptr);
std::string metricsText(const Stats& s, MetricsForm form, const Own* own = nullptr);

}  // namespace udpproxy
