// SPDX-License-Identifier: Apache-2.0
// The metrics listener in this process, over loopback TCP: the figures it is
// given in the form asked for, HEAD and the refusals, the addresses it
// listens on, connections beyond its limits, and scrapes of a relay across
// a start that fails part way.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <future>
#include <thread>
#include <vector>

#include "addr.h"
#include "exposition.h"
#include "metrics.h"
#include "relay.h"
#include "scraper.h"
#include "support.h"
#include "udpproxy.h"

namespace {

using namespace std::chrono_literals;

// Fixed figures, the same at each call, so that a test can render them again and compare that with
// what was scraped.
udpproxy::Stats figures() { return {.sessions = 3, .created = 7, .in = 11, .inBytes = 1100, .out = 10}; }

std::unique_ptr<metrics::Listener> listening(const std::string& text, const metrics::Limits& limits = {}) {
  auto addr = udpproxy::resolveUdpAddr(text);
  EXPECT_TRUE(addr) << addr.error().description;
  if (!addr) return nullptr;
  auto l = metrics::listen(*addr, figures, "io_uring", limits);
  EXPECT_TRUE(l) << l.error().description;
  return l ? std::move(*l) : nullptr;
}

TEST(MetricsListener, ServesTheFiguresInTheFormAskedFor) {
  auto l = listening("127.0.0.1:0");
  ASSERT_TRUE(l);
  EXPECT_NE(l->port(), 0);
  EXPECT_EQ(l->address(), "127.0.0.1:" + std::to_string(l->port()));
  const auto text = scraper::get("127.0.0.1", l->port());
  ASSERT_TRUE(text);
  EXPECT_EQ(text->status, 200u);
  EXPECT_EQ(text->headers.at("content-type"), udpproxy::metricsContentType(udpproxy::MetricsForm::text));
  EXPECT_EQ(scraper::relayPart(text->body), udpproxy::metricsText(figures(), udpproxy::MetricsForm::text));
  EXPECT_NE(text->body.find("\nprocess_open_fds "), std::string::npos);
  EXPECT_NE(text->body.find("\ntarnwick_engine_info{engine=\"io_uring\"} 1\n"), std::string::npos);
  const auto open = scraper::get("127.0.0.1", l->port(), "/metrics", "application/openmetrics-text;version=1.0.0");
  ASSERT_TRUE(open);
  EXPECT_EQ(open->status, 200u);
  EXPECT_EQ(open->headers.at("content-type"), udpproxy::metricsContentType(udpproxy::MetricsForm::openMetrics));
  EXPECT_EQ(scraper::relayPart(open->body), udpproxy::metricsText(figures(), udpproxy::MetricsForm::openMetrics));
}

TEST(MetricsListener, AnswersHeadWithoutABodyAndRefusesTheRest) {
  auto l = listening("127.0.0.1:0");
  ASSERT_TRUE(l);
  const auto head =
      scraper::exchange("127.0.0.1", l->port(), "HEAD /metrics HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
  ASSERT_TRUE(head);
  const auto h = scraper::parse(*head);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->status, 200u);
  EXPECT_EQ(h->body, "");
  // The body is the 3 bytes that Content-Length announces, so the request is complete and only its
  // method can be the reason for the 405.
  const auto post = scraper::exchange(
      "127.0.0.1", l->port(), "POST /metrics HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\nConnection: close\r\n\r\nabc");
  ASSERT_TRUE(post);
  const auto p = scraper::parse(*post);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->status, 405u);
  EXPECT_EQ(p->headers.at("allow"), "GET, HEAD");
  const auto other = scraper::get("127.0.0.1", l->port(), "/");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->status, 404u);
}

TEST(MetricsListener, ListensOnEveryAddressForNoHost) {
  auto l = listening(":0");
  ASSERT_TRUE(l);
  EXPECT_EQ(l->address(), "[::]:" + std::to_string(l->port()));
  for (const char* ip : {"127.0.0.1", "::1"}) {
    const auto r = scraper::get(ip, l->port());
    ASSERT_TRUE(r) << ip;
    EXPECT_EQ(r->status, 200u) << ip;
  }
}

TEST(MetricsListener, ListensOnIpv6) {
  auto l = listening("[::1]:0");
  ASSERT_TRUE(l);
  EXPECT_EQ(l->address(), "[::1]:" + std::to_string(l->port()));
  const auto r = scraper::get("::1", l->port());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200u);
}

TEST(MetricsListener, FailsOnAnAddressInUse) {
  auto first = listening("127.0.0.1:0");
  ASSERT_TRUE(first);
  auto addr = udpproxy::resolveUdpAddr("127.0.0.1:" + std::to_string(first->port()));
  ASSERT_TRUE(addr);
  auto second = metrics::listen(*addr, figures, "epoll");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().description,
            "listen tcp 127.0.0.1:" + std::to_string(first->port()) + ": Address already in use");
}

TEST(MetricsListener, ServesAgainOnceConnectionsBeyondItsLimitsAreGone) {
  auto l = listening("127.0.0.1:0", {.connections = 4, .perAddress = 2, .idleSeconds = 1});
  ASSERT_TRUE(l);
  // Counted once the listener is open, so its own descriptors are in the baseline. It runs in this
  // process, so both ends of a connection count.
  const int before = testing_support::openDescriptors();
  std::vector<int> held;
  for (int i = 0; i < 20; ++i) held.push_back(scraper::connectTo("127.0.0.1", l->port(), false));
  // The kernel completes a TCP handshake before the listener accepts, so connecting succeeds even
  // for those beyond the limits.
  for (const int fd : held) EXPECT_GE(fd, 0);
  // Held beyond the limit, a scrape may be refused; once they are gone it
  // is served.
  for (const int fd : held)
    if (fd >= 0) ::close(fd);
  std::optional<scraper::Response> r;
  // The listener may need a moment to notice the closes: up to 50 tries with 100 ms between them,
  // about 5 s of pauses, ending at the first 200.
  for (int i = 0; i < 50 && !(r && r->status == 200); ++i) {
    r = scraper::get("127.0.0.1", l->port());
    if (!(r && r->status == 200)) std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200u);
  // The listener closes its side of the last connection just after the
  // reply has gone.
  for (int i = 0; i < 200 && testing_support::openDescriptors() != before; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(testing_support::openDescriptors(), before);
}

TEST(MetricsListener, ClosesAQuietConnectionAfterItsIdleLimit) {
  auto l = listening("127.0.0.1:0", {.idleSeconds = 1});
  ASSERT_TRUE(l);
  const int fd = scraper::connectTo("127.0.0.1", l->port());
  ASSERT_GE(fd, 0);
  // Half a request line: there is nothing to answer yet, so only the idle limit of 1 s can end the
  // connection.
  ASSERT_EQ(::send(fd, "GET /met", 8, MSG_NOSIGNAL), 8);
  // Well above the idle limit. If the listener never closes, recv gives up with EAGAIN after 10 s
  // and the check below fails, where the test would otherwise hang.
  timeval wait{.tv_sec = 10, .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  char buf[64];
  const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  // 0 is an orderly close and ECONNRESET an abrupt one; either will do. Bytes received, a reply to
  // the unfinished request, would fail.
  EXPECT_TRUE(n == 0 || (n < 0 && errno == ECONNRESET)) << "not closed within 10 s";
  ::close(fd);
}

// Scrapes, over HTTP and by stats() itself, from before ListenAndServe to
// after it serves, while a loop's thread cannot be started at `failing` (the
// nth start, from 1) and the relay drops that loop and the ones after it.
// Under TSan a scrape that read the loops being dropped is a race.
void scrapeAcrossAShrinkingStart(unsigned threads, unsigned failing) {
  std::atomic<unsigned> calls{0};
  std::atomic<bool> done{false};
  auto starts = std::make_shared<std::atomic<unsigned>>(0);
  std::promise<void> listeningNow;
  udpproxy::Options options;
  options.threads = threads;
  options.onListening = [&listeningNow](const udpproxy::UdpAddr&) { listeningNow.set_value(); };
  options.startThread = [starts, failing, &calls](std::thread& thread, std::function<void()> run) {
    if (++*starts != failing) return udpproxy::startSystemThread(thread, std::move(run));
    // The loops shrink just after this returns: scrapes are under way then.
    const unsigned seen = calls.load();
    for (int i = 0; i < 1'000'000 && calls.load() < seen + 20; ++i) std::this_thread::yield();
    return false;
  };
  auto client = udpproxy::New("127.0.0.1:0", "127.0.0.1:9", std::move(testing_support::onEngine(options)));
  ASSERT_TRUE(client) << client.error().description;
  udpproxy::Client& relay = **client;
  auto addr = udpproxy::resolveUdpAddr("127.0.0.1:0");
  ASSERT_TRUE(addr);
  // The engine is the relay's from New on, before it serves.
  auto l = metrics::listen(
      *addr, [&relay] { return relay.stats(); }, relay.engine());
  ASSERT_TRUE(l) << l.error().description;
  const uint16_t port = (*l)->port();
  std::thread direct([&] {
    for (int i = 0; i < 2'000'000 && !done.load(); ++i) {
      const auto s = relay.stats();
      EXPECT_EQ(s.sessions, 0u);
      ++calls;
    }
  });
  std::atomic<unsigned> served{0}, refused{0};
  std::thread http([&] {
    for (int i = 0; i < 2'000 && !done.load(); ++i) {
      const auto r = scraper::get("127.0.0.1", port);
      ++(r && r->status == 200 ? served : refused);
      ++calls;
    }
  });
  udpproxy::Result<void> result;
  std::thread serving([&] { result = relay.ListenAndServe(); });
  const bool listened = listeningNow.get_future().wait_for(10s) == std::future_status::ready;
  EXPECT_TRUE(listened) << "the relay did not start";
  EXPECT_EQ(starts->load(), failing);
  // Scrapes of the relay as it serves, on the loops it kept.
  const unsigned seen = calls.load();
  for (int i = 0; i < 1'000'000 && calls.load() < seen + 20; ++i) std::this_thread::yield();
  const auto r = scraper::get("127.0.0.1", port);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200u);
  EXPECT_NE(r->body.find("\ntarnwick_engine_info{engine=\"" + std::string(relay.engine()) + "\"} 1\n"),
            std::string::npos);
  // The scraping thread has had one answer at least, however late the
  // system ran it (on two busy cores, after everything else).
  for (int i = 0; i < 500 && served.load() + refused.load() == 0; ++i) std::this_thread::sleep_for(10ms);
  done = true;
  direct.join();
  http.join();
  if (listened) relay.Stop();
  serving.join();
  EXPECT_TRUE(result) << result.error().description;
  EXPECT_GT(served.load(), 0u);
  EXPECT_EQ(refused.load(), 0u);
}

TEST(MetricsOfTheRelay, ScrapesAreSafeWhileLoopsWithoutAThreadAreDropped) { scrapeAcrossAShrinkingStart(4, 2); }

TEST(MetricsOfTheRelay, ScrapesAreSafeWhenOnlyTheFirstLoopKeepsServing) { scrapeAcrossAShrinkingStart(3, 1); }

}  // namespace
