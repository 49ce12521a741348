// SPDX-License-Identifier: Apache-2.0
// The figures as a scrape reads them: every figure under its metric's name,
// each metric's HELP and TYPE, OpenMetrics's family names, unit and "# EOF",
// and the form that each Accept header gets.
#include <gtest/gtest.h>

#include <ctime>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "exposition.h"
#include "scrape.h"
#include "stats.h"

namespace {

using udpproxy::MetricsForm;

// Each figure of the stats line and the series it is told in, as the
// operators' dashboards and the alerting rules name them.
const std::map<std::string, std::string> seriesOf = {
    {"sessions", "tarnwick_sessions"},
    {"created", "tarnwick_sessions_created_total"},
    {"pruned", "tarnwick_sessions_pruned_total"},
    {"in", "tarnwick_relayed_datagrams_total{direction=\"in\"}"},
    {"in_bytes", "tarnwick_relayed_bytes_total{direction=\"in\"}"},
    {"in_cut", "tarnwick_cut_datagrams_total{direction=\"in\"}"},
    {"out", "tarnwick_relayed_datagrams_total{direction=\"out\"}"},
    {"out_bytes", "tarnwick_relayed_bytes_total{direction=\"out\"}"},
    {"out_cut", "tarnwick_cut_datagrams_total{direction=\"out\"}"},
    {"dial_failed", "tarnwick_dial_failures_total"},
    {"in_dropped", "tarnwick_dropped_datagrams_total{direction=\"in\"}"},
    {"out_dropped", "tarnwick_dropped_datagrams_total{direction=\"out\"}"},
    {"log_dropped", "tarnwick_log_dropped_lines_total"},
    {"ended_early", "tarnwick_sessions_ended_early_total"},
    {"ring_empty", "tarnwick_ring_empty_total"},
    {"ring_lost", "tarnwick_ring_lost_total"},
    {"kernel_declined", "tarnwick_kernel_declined_sessions_total"},
    {"kernel_passed", "tarnwick_kernel_passed_datagrams_total"},
};

// Each figure a value of its own: 1, 2, 3, ... in the stats line's order.
udpproxy::Stats distinct() {
  udpproxy::Stats s;
  uint64_t n = 0;
// Each expansion assigns the next number to one member, so no two figures share a value and a
// figure printed under another's series shows up as a mismatch. With equal values, such as all
// zeros, a swap would go unseen. The name argument is not used.
#define TARNWICK_TEST_DISTINCT(member, name) s.member = ++n;
  TARNWICK_FIGURES(TARNWICK_TEST_DISTINCT, TARNWICK_TEST_DISTINCT)
#undef TARNWICK_TEST_DISTINCT
  return s;
}

// A final newline adds no empty last element, but a blank line inside the text is kept as an empty
// string.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The samples of a text: series to value.
std::map<std::string, std::string> samples(const std::string& text) {
  std::map<std::string, std::string> out;
  for (const auto& line : lines(text)) {
    if (line.starts_with("#")) continue;
    // The value follows the last space, so spaces inside a label value would stay with the series:
    // `a{b="c d"} 7` splits into `a{b="c d"}` and `7`. A line without a space maps to itself,
    // because npos + 1 wraps to 0.
    const auto space = line.rfind(' ');
    // emplace refuses a key already present, so a series printed twice fails the test here, and
    // the first value is the one kept.
    EXPECT_TRUE(out.emplace(line.substr(0, space), line.substr(space + 1)).second) << "twice: " << line;
  }
  return out;
}

// The figures of the stats line by name.
std::map<std::string, std::string> figures(const udpproxy::Stats& s) {
  std::map<std::string, std::string> out;
  // sizeof("stats") is 6, since it counts the terminating NUL; that skips the word and the one
  // separator after it.
  std::istringstream in(udpproxy::statsLine(s).substr(sizeof("stats")));
  // Tokens are split at the first '=', so "in=4" becomes "in" with "4". A repeated name would
  // overwrite the earlier value without a failure.
  for (std::string pair; in >> pair;) out[pair.substr(0, pair.find('='))] = pair.substr(pair.find('=') + 1);
  return out;
}

// A series without labels has no '{', so find gives npos and the whole name is returned.
std::string familyOf(const std::string& series) { return series.substr(0, series.find('{')); }

class Forms : public ::testing::TestWithParam<MetricsForm> {};

TEST_P(Forms, TellEveryFigureOfTheStatsLineOnceUnderItsName) {
  const auto s = distinct();
  const auto told = samples(udpproxy::metricsText(s, GetParam()));
  const auto line = figures(s);
  // Equal sizes here and on the next line, with every figure then found under its own series,
  // leave no room for an extra or missing sample. A figure added to the stats line stops the test
  // at this point until seriesOf has an entry for it.
  ASSERT_EQ(line.size(), seriesOf.size()) << "a figure is new: name its series here";
  EXPECT_EQ(told.size(), line.size());
  for (const auto& [figure, value] : line) {
    ASSERT_TRUE(seriesOf.contains(figure)) << figure;
    const auto it = told.find(seriesOf.at(figure));
    ASSERT_NE(it, told.end()) << seriesOf.at(figure);
    EXPECT_EQ(it->second, value) << figure;
  }
}

TEST_P(Forms, GiveEachMetricItsHelpAndTypeBeforeItsSamples) {
  const bool open = GetParam() == MetricsForm::openMetrics;
  std::map<std::string, std::string> typeOf, helpOf;
  for (const auto& line : lines(udpproxy::metricsText({}, GetParam()))) {
    std::istringstream in(line);
    std::string hash, kind, name;
    if (line.starts_with("# EOF")) continue;
    // UNIT lines also come through here and are passed over, as their kind matches neither test
    // below.
    if (line.starts_with("# ")) {
      in >> hash >> kind >> name;
      if (kind == "TYPE") in >> typeOf[name];
      // The 3 stands for the spaces after "#", the kind and the name. For tarnwick_sessions the
      // help text starts at 1 + 4 + 17 + 3 = 25.
      if (kind == "HELP") helpOf[name] = line.substr(hash.size() + kind.size() + name.size() + 3);
      continue;
    }
    std::string family = familyOf(line.substr(0, line.rfind(' ')));
    // The maps fill as the lines are read, so a TYPE that came after its sample would not be there
    // yet and the test would stop.
    ASSERT_TRUE(typeOf.contains(family) ||
                (open && family.ends_with("_total") && typeOf.contains(family.substr(0, family.size() - 6))))
        << "no TYPE before " << line;
    // An OpenMetrics counter is declared without the suffix its samples carry:
    // tarnwick_relayed_bytes_total belongs to tarnwick_relayed_bytes. The 6 is the length of
    // "_total". A TYPE declared under the suffixed name passes the assertion above, but fails
    // below, where the shortened name is looked up.
    if (open && family.ends_with("_total")) family.resize(family.size() - 6);
    EXPECT_FALSE(helpOf[family].empty()) << family;
    EXPECT_EQ(typeOf[family], family == "tarnwick_sessions" ? "gauge" : "counter") << family;
  }
  // The 18 series make 14 families, because relayed datagrams, relayed bytes, cut datagrams and
  // dropped datagrams each hold an "in" and an "out" series.
  EXPECT_EQ(typeOf.size(), 14u);
  EXPECT_EQ(helpOf.size(), 14u);
}

TEST_P(Forms, AreFormedInTheRoomKeptForThem) {
  udpproxy::Stats most;
// The largest 64-bit value has 20 digits, so every figure takes its greatest width and the text is
// as long as the figures can make it.
#define TARNWICK_TEST_MOST(member, name) most.member = UINT64_MAX;
  TARNWICK_FIGURES(TARNWICK_TEST_MOST, TARNWICK_TEST_MOST)
#undef TARNWICK_TEST_MOST
  std::string text;
  text.reserve(udpproxy::metricsTextMost());
  // Taken after reserve and compared after the text is written: a string that outgrew its capacity
  // would have moved to another buffer. The size is checked as well, since reserve may allocate
  // more than was asked and hide a bound that is too small.
  const char* room = text.data();
  udpproxy::metricsText(most, GetParam(), text);
  EXPECT_EQ(text.data(), room);
  EXPECT_LE(text.size(), udpproxy::metricsTextMost());
  // All 20 digits must be there; a value passed through a double would be rounded.
  EXPECT_EQ(samples(text).at("tarnwick_sessions"), "18446744073709551615");
}

// The build's, the engine's and the process's own, under the names the
// official client libraries give them, once each after the relay's figures,
// with values the process has; and in the room kept for the whole, with
// either engine.
TEST_P(Forms, TellTheBuildTheEngineAndTheProcessAfterTheFigures) {
  const bool open = GetParam() == MetricsForm::openMetrics;
  for (const std::string engine : {"io_uring", "epoll"}) {
    const udpproxy::Own own{engine, udpproxy::processFigures()};
    std::string text;
    text.reserve(udpproxy::metricsTextMost());
    const char* room = text.data();
    udpproxy::metricsText(distinct(), GetParam(), text, &own);
    EXPECT_EQ(text.data(), room) << engine;
    // "# EOF" and its newline are 6 characters, so the marker must be the last thing in the text
    // even with the process's figures added. The text form has none, and rfind gives npos.
    EXPECT_EQ(text.rfind("# EOF"), open ? text.size() - 6 : std::string::npos);
    const auto told = samples(text);
    EXPECT_EQ(told.at("tarnwick_build_info{version=\"" TARNWICK_VERSION "\"}"), "1");
    EXPECT_EQ(told.at("tarnwick_engine_info{engine=\"" + engine + "\"}"), "1");
    EXPECT_NE(text.find("# TYPE tarnwick_engine_info gauge\n"), std::string::npos);
    // The 7 are the build, the engine, and the process's CPU time, resident memory, open
    // descriptors, descriptor limit and start time.
    EXPECT_EQ(told.size(), seriesOf.size() + 7);
    EXPECT_GE(std::stod(told.at("process_cpu_seconds_total")), 0.0);
    EXPECT_GT(std::stod(told.at("process_resident_memory_bytes")), 1e6);
    EXPECT_GE(std::stod(told.at("process_open_fds")), 3.0);
    EXPECT_GE(std::stod(told.at("process_max_fds")), std::stod(told.at("process_open_fds")));
    // Started since this machine booted, and not after now.
    const double started = std::stod(told.at("process_start_time_seconds"));
    // The start time is in Unix seconds, like std::time below. A time counted from boot would fall
    // far short of this bound, and the extra second above allows for rounding.
    EXPECT_GT(started, 1.6e9);
    EXPECT_LE(started, static_cast<double>(std::time(nullptr)) + 1);
    const std::string type =
        open ? "# TYPE process_cpu_seconds counter\n" : "# TYPE process_cpu_seconds_total counter\n";
    EXPECT_NE(text.find(type), std::string::npos);
    EXPECT_NE(text.find("# TYPE process_resident_memory_bytes gauge\n"), std::string::npos);
    // find gives npos, the largest value, for a missing name, which would satisfy a "less than" on
    // the right-hand side. The lookups with at() above have already shown that the build and
    // engine series exist.
    EXPECT_LT(text.find("tarnwick_log_dropped_lines_total"), text.find("tarnwick_build_info"));
    EXPECT_LT(text.find("tarnwick_build_info"), text.find("tarnwick_engine_info"));
  }
}

// The generator's strings become part of the test names, so they must be unique and hold no spaces
// or punctuation.
INSTANTIATE_TEST_SUITE_P(Both, Forms, ::testing::Values(MetricsForm::text, MetricsForm::openMetrics),
                         [](const auto& info) { return info.param == MetricsForm::text ? "Text" : "OpenMetrics"; });

TEST(OpenMetrics, NamesFamiliesWithoutTotalGivesBytesTheirUnitAndEndsInEof) {
  const std::string text = udpproxy::metricsText(distinct(), MetricsForm::openMetrics);
  EXPECT_TRUE(text.ends_with("\n# EOF\n"));
  // find looks from the front, so a match at the very end also proves that the marker appears just
  // once.
  EXPECT_EQ(text.find("# EOF"), text.size() - 6);
  EXPECT_NE(text.find("# TYPE tarnwick_relayed_datagrams counter\n"), std::string::npos);
  EXPECT_NE(text.find("# UNIT tarnwick_relayed_bytes bytes\n"), std::string::npos);
  EXPECT_EQ(text.find("# TYPE tarnwick_relayed_datagrams_total"), std::string::npos);
  EXPECT_EQ(udpproxy::metricsContentType(MetricsForm::openMetrics),
            "application/openmetrics-text; version=1.0.0; charset=utf-8");
}

TEST(TextFormat, NamesCountersWithTotalAndHasNoEof) {
  const std::string text = udpproxy::metricsText(distinct(), MetricsForm::text);
  EXPECT_NE(text.find("# TYPE tarnwick_relayed_datagrams_total counter\n"), std::string::npos);
  EXPECT_EQ(text.find("# EOF"), std::string::npos);
  EXPECT_EQ(text.find("# UNIT"), std::string::npos);
  EXPECT_TRUE(text.ends_with("\n"));
  EXPECT_EQ(udpproxy::metricsContentType(MetricsForm::text), "text/plain; version=0.0.4; charset=utf-8");
}

// One Accept header and the form it must get. The name is both the test's suffix, so it must be
// unique and alphanumeric, and what PrintTo shows in place of the struct's raw bytes.
struct Accept {
  const char* name;
  const char* header;
  MetricsForm form;
  friend void PrintTo(const Accept& a, std::ostream* os) { *os << a.name; }
};

class Negotiation : public ::testing::TestWithParam<Accept> {};

TEST_P(Negotiation, ServesTheFormTheHeaderRanksFirst) {
  EXPECT_EQ(scrape::negotiate(GetParam().header), GetParam().form) << GetParam().header;
}

INSTANTIATE_TEST_SUITE_P(
    Headers, Negotiation,
    ::testing::Values(
        Accept{"None", "", MetricsForm::text},
        Accept{"Prometheus",
               "application/openmetrics-text;version=1.0.0,application/openmetrics-text;version=0.0.1;q=0.75,"
               "text/plain;version=0.0.4;q=0.5,*/*;q=0.1",
               MetricsForm::openMetrics},
        Accept{"OpenMetricsAlone", "application/openmetrics-text", MetricsForm::openMetrics},
        Accept{"OpenMetricsEarlyVersion", "application/openmetrics-text; version=0.0.1", MetricsForm::openMetrics},
        Accept{"OpenMetricsQuoted", "application/openmetrics-text; version=\"1.0.0\"", MetricsForm::openMetrics},
        Accept{"OpenMetricsAnyCase", "Application/OpenMetrics-Text;Version=1.0.0", MetricsForm::openMetrics},
        Accept{"OpenMetricsUnknownVersion", "application/openmetrics-text;version=2.0.0", MetricsForm::text},
        Accept{"OpenMetricsRefused", "application/openmetrics-text;q=0,*/*", MetricsForm::text},
        Accept{"TextRankedFirst", "application/openmetrics-text;q=0.4, text/plain;q=0.5", MetricsForm::text},
        Accept{"OpenMetricsRankedFirst", "text/plain;q=0.5, application/openmetrics-text;q=0.6",
               MetricsForm::openMetrics},
        Accept{"EqualRanks", "text/plain, application/openmetrics-text", MetricsForm::openMetrics},
        Accept{"Anything", "*/*", MetricsForm::text},
        Accept{"Browser", "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8", MetricsForm::text},
        Accept{"BadQuality", "application/openmetrics-text;q=2", MetricsForm::text},
        Accept{"LongQuality", "application/openmetrics-text;q=0.00001", MetricsForm::text},
        Accept{"Garbage", ";;,,=;q=;version", MetricsForm::text}),
    [](const auto& info) { return info.param.name; });

// A query string does not affect the match, while method and path are compared exactly, case
// included.
TEST(Answer, ServesGetAndHeadOfMetricsOnly) {
  EXPECT_EQ(scrape::answer("GET", "/metrics", "").status, 200u);
  EXPECT_EQ(scrape::answer("HEAD", "/metrics", "").status, 200u);
  EXPECT_EQ(scrape::answer("GET", "/metrics?name[]=x", "").status, 200u);
  EXPECT_EQ(scrape::answer("GET", "/metrics", "application/openmetrics-text").form, MetricsForm::openMetrics);
  // The path is valid here, so the 405 can come from the method alone; the next loop turns this
  // round, with a valid method and paths that must give 404.
  for (const char* method : {"POST", "PUT", "DELETE", "OPTIONS", "get", ""})
    EXPECT_EQ(scrape::answer(method, "/metrics", "").status, 405u) << method;
  for (const char* url : {"/", "", "/metrics/", "/metricsx", "/Metrics", "metrics", "//metrics"})
    EXPECT_EQ(scrape::answer("GET", url, "").status, 404u) << url;
}

}  // namespace
