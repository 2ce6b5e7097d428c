/*
 * Counts the proxy's work in per-thread shards and renders their sums as text. A counting call
 * finds its thread's Shard through mine(), which registers it in the Store under the lock on the
 * thread's first count; after that, counting takes no lock. Scrape() takes the same lock, adds the
 * shards into a Totals and writes that out through a TextWriter. Shards stay registered after
 * their threads end, so totals keep what finished threads counted.
 */
#include "metrics/counters.hpp"

#include <array>
#include <atomic>
#include <iterator>
#include <memory>
#include <mutex>
#include <vector>

#include "metrics/text_format.hpp"

namespace metrics {

namespace {

using Counter = std::atomic<std::uint64_t>;
using Level = std::atomic<std::int64_t>;

constexpr std::size_t kBounds = std::size(kDurationBounds);
// Codes 100-599 are counted one by one; the rest (a registry may send any
// three digits) share a few slots per hundred below.
constexpr int kFirstCode = 100;
constexpr int kCodes = 500;

// Worked out at compile time, so that RequestFinished compares integers only. Adding 0.5 rounds
// before the cast truncates: a product a hair under 250000 for 0.00025 s still gives 250000.
constexpr std::array<std::int64_t, kBounds> boundsInNanoseconds() {
  std::array<std::int64_t, kBounds> out{};
  for (std::size_t i = 0; i < kBounds; ++i) out[i] = static_cast<std::int64_t>(kDurationBounds[i] * 1e9 + 0.5);
  return out;
}
constexpr auto kBoundsNs = boundsInNanoseconds();

// Written by its own thread only: an increment is a relaxed load and store,
// which a scrape on another thread reads whole (the atomics keep the reads
// free of tearing, not the writes ordered).
struct alignas(64) Shard {
  // A flat table, so a count needs an index and no lookup. 10 methods by 500 codes at 8 bytes make
  // 40,000 bytes for each thread that counts.
  Counter requests[kMethods][kCodes] = {};
  Counter requestsOtherCode[kMethods][10] = {};  // by the code's hundreds, 0-999
  Counter durationBuckets[kBounds + 1] = {};     // not cumulative; the last is above every bound
  Counter durationNs = 0;
  Counter bytesReceived = 0;
  Counter bytesSent = 0;
  // Signed, since one shard's level may be negative: a request started on one thread and finished
  // on another leaves +1 and -1, and only the sum, 0, means anything.
  Level inflight = 0;
  Level connections = 0;
  Counter registryOpened = 0;
  Counter tlsHandshakes = 0;
  Counter registryRequests[2] = {};  // by reused
  Counter exchanges[2][2] = {};      // by cause, then ok
  Counter retries[3] = {};
  Counter errors[5] = {};
};

// Not an atomic increment: two threads adding to one counter could both load 7 and both store 8,
// losing a count. Call it on the shard from mine() only.
void add(Counter& c, std::uint64_t n = 1) { c.store(c.load(std::memory_order_relaxed) + n, std::memory_order_relaxed); }
void move(Level& l, std::int64_t d) { l.store(l.load(std::memory_order_relaxed) + d, std::memory_order_relaxed); }
std::uint64_t read(const Counter& c) { return c.load(std::memory_order_relaxed); }

struct Store {
  std::mutex lock;  // taken when a thread first counts, and by scrapes
  // Never freed: a thread's counts outlive it.
  std::vector<std::unique_ptr<Shard>> shards;
  std::function<std::size_t()> idleSource;
  std::string version;
};

// The store is never destroyed, so a thread that still counts while statics are torn down at exit
// finds it alive.
Store& store() {
  static Store* const s = new Store;
  return *s;
}

// The counting functions do not consult this flag, so whatever was counted before Enable() shows
// up in the first scrape too.
std::atomic<bool> enabled{false};
// Close enough to the process's start: statics are made before main runs.
const double startTime =
    std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();

// The lock is taken once per thread; later calls return the cached pointer. That pointer stays
// valid when the vector grows, because growth moves the unique_ptrs and not the shards they own.
Shard& mine() {
  thread_local Shard* shard = nullptr;
  if (shard == nullptr) {
    auto made = std::make_unique<Shard>();
    shard = made.get();
    std::lock_guard guard(store().lock);
    store().shards.push_back(std::move(made));
  }
  return *shard;
}

// Indexed by the value of Method, so the order must be that of the enum, with "other" last.
constexpr std::array<std::string_view, kMethods> kMethodNames = {
    "GET", "HEAD", "POST", "PUT", "DELETE", "CONNECT", "OPTIONS", "TRACE", "PATCH", "other"};

}  // namespace

// The loop stops before the last name, so a request whose method is literally "other" reaches
// Other through the fallback like any unknown one.
Method MethodOf(std::string_view method) {
  // Methods are case-sensitive: "get" is not GET.
  for (std::size_t i = 0; i + 1 < kMethods; ++i)
    if (method == kMethodNames[i]) return static_cast<Method>(i);
  return Method::Other;
}

std::string_view MethodLabel(Method method) { return kMethodNames[static_cast<std::size_t>(method)]; }

void Enable(std::string version) {
  {
    std::lock_guard guard(store().lock);
    store().version = std::move(version);
  }
  enabled.store(true, std::memory_order_release);
}

bool Enabled() { return enabled.load(std::memory_order_relaxed); }

void RequestStarted() { move(mine().inflight, 1); }

// Call it once for each RequestStarted(), or the in-flight level drifts. The duration is counted
// whatever the status is.
void RequestFinished(Method method, int status, std::chrono::nanoseconds elapsed) {
  Shard& s = mine();
  move(s.inflight, -1);
  const auto m = static_cast<std::size_t>(method);
  // Status 404 goes to requests[m][304], 604 to requestsOtherCode[m][6] and 42 to slot 0, written
  // as "0xx". A status of 0, below 0 or above 999 fits no slot and is skipped, which keeps the
  // indexes in range.
  if (status >= kFirstCode && status < kFirstCode + kCodes)
    add(s.requests[m][status - kFirstCode]);
  else if (status > 0 && status < 1000)
    add(s.requestsOtherCode[m][status / 100]);
  // A negative time counts as 0; cast to unsigned, it would add a huge number to the sum.
  const std::int64_t ns = elapsed.count() < 0 ? 0 : elapsed.count();
  // Finds the first bound not below `ns`, so a bound belongs to its own bucket: both 3 ms and
  // exactly 5 ms land in bucket 5 (0.005 s). Above 300 s the loop ends at kBounds, the extra last
  // bucket.
  std::size_t b = 0;
  while (b < kBounds && ns > kBoundsNs[b]) ++b;
  add(s.durationBuckets[b]);
  add(s.durationNs, static_cast<std::uint64_t>(ns));
}

void LocalBytesReceived(std::size_t n) { add(mine().bytesReceived, n); }
void LocalBytesSent(std::size_t n) { add(mine().bytesSent, n); }
void LocalConnectionOpened() { move(mine().connections, 1); }
void LocalConnectionClosed() { move(mine().connections, -1); }

void RegistryConnectionOpened(bool tls) {
  Shard& s = mine();
  add(s.registryOpened);
  if (tls) add(s.tlsHandshakes);
}

// Slot 0 is a new connection and slot 1 a reused one, the order in which Scrape() labels them.
void RegistryRequest(bool reused) { add(mine().registryRequests[reused ? 1 : 0]); }

void TokenExchange(ExchangeCause cause, bool ok) {
  add(mine().exchanges[static_cast<std::size_t>(cause)][ok ? 1 : 0]);
}

void AuthRetried(AuthRetry outcome) { add(mine().retries[static_cast<std::size_t>(outcome)]); }

void ProxyError(ErrorStage stage) { add(mine().errors[static_cast<std::size_t>(stage)]); }

// Scrape() calls `source` with the store's lock held, so it must not call this function, Enable()
// or Scrape(), nor be a thread's first count: each would lock the same mutex again. An empty
// function brings the gauge back to 0.
void SetIdleConnectionsSource(std::function<std::size_t()> source) {
  std::lock_guard guard(store().lock);
  store().idleSource = std::move(source);
}

namespace {

// The shards' sums.
struct Totals {
  // Plain integers will do here: each scrape fills a Totals of its own.
  std::uint64_t requests[kMethods][kCodes] = {};
  std::uint64_t requestsOtherCode[kMethods][10] = {};
  std::uint64_t durationBuckets[kBounds + 1] = {};
  std::uint64_t durationNs = 0;
  std::uint64_t bytesReceived = 0, bytesSent = 0;
  std::int64_t inflight = 0, connections = 0;
  std::uint64_t registryOpened = 0, tlsHandshakes = 0;
  std::uint64_t registryRequests[2] = {};
  std::uint64_t exchanges[2][2] = {};
  std::uint64_t retries[3] = {};
  std::uint64_t errors[5] = {};
};

// Other threads go on counting meanwhile, so the result is no snapshot: a request that finishes
// during the sum may show in one metric and be missing from another until the next scrape. A
// counter added to Shard needs its line here as well.
void sum(Totals& t, const Shard& s) {
  for (std::size_t m = 0; m < kMethods; ++m) {
    for (int c = 0; c < kCodes; ++c) t.requests[m][c] += read(s.requests[m][c]);
    for (int h = 0; h < 10; ++h) t.requestsOtherCode[m][h] += read(s.requestsOtherCode[m][h]);
  }
  for (std::size_t b = 0; b <= kBounds; ++b) t.durationBuckets[b] += read(s.durationBuckets[b]);
  t.durationNs += read(s.durationNs);
  t.bytesReceived += read(s.bytesReceived);
  t.bytesSent += read(s.bytesSent);
  t.inflight += s.inflight.load(std::memory_order_relaxed);
  t.connections += s.connections.load(std::memory_order_relaxed);
  t.registryOpened += read(s.registryOpened);
  t.tlsHandshakes += read(s.tlsHandshakes);
  for (int i = 0; i < 2; ++i) t.registryRequests[i] += read(s.registryRequests[i]);
  for (int c = 0; c < 2; ++c)
    for (int o = 0; o < 2; ++o) t.exchanges[c][o] += read(s.exchanges[c][o]);
  for (int i = 0; i < 3; ++i) t.retries[i] += read(s.retries[i]);
  for (int i = 0; i < 5; ++i) t.errors[i] += read(s.errors[i]);
}

// Only method and code pairs that have occurred are written; otherwise each scrape would carry 10
// * (500 + 10) = 5,100 samples for this family alone.
void writeRequests(TextWriter& w, const Totals& t) {
  w.Family("slp_requests_total", "counter", "Requests answered on the proxy's listener, by method and status sent.");
  for (std::size_t m = 0; m < kMethods; ++m) {
    const auto method = MethodLabel(static_cast<Method>(m));
    for (int c = 0; c < kCodes; ++c) {
      if (t.requests[m][c] == 0) continue;
      const std::string code = std::to_string(kFirstCode + c);
      w.Sample("slp_requests_total", {{"method", method}, {"code", code}}, t.requests[m][c]);
    }
    // A code outside 100-599 is named by its hundreds: "6xx".
    for (int h = 0; h < 10; ++h) {
      if (t.requestsOtherCode[m][h] == 0) continue;
      const std::string code = std::to_string(h) + "xx";
      w.Sample("slp_requests_total", {{"method", method}, {"code", code}}, t.requestsOtherCode[m][h]);
    }
  }
}

void writeDuration(TextWriter& w, const Totals& t) {
  w.Family("slp_request_duration_seconds", "histogram",
           "Time from a request's head to the last byte of its answer, on the proxy's listener.");
  std::array<std::uint64_t, kBounds> cumulative{};
  std::uint64_t running = 0;
  // Shards keep each bucket apart, while the histogram wants everything up to a bound: buckets 2,
  // 0, 3 become 2, 2, 5.
  for (std::size_t b = 0; b < kBounds; ++b) cumulative[b] = running += t.durationBuckets[b];
  // Taken from the same buckets instead of a counter of its own, so the count can never disagree
  // with them.
  const std::uint64_t count = running + t.durationBuckets[kBounds];
  w.Histogram("slp_request_duration_seconds", kDurationBounds, cumulative,
              static_cast<double>(t.durationNs) / 1e9, count);
}

}  // namespace

std::string Scrape() {
  // Large: summed off the stack.
  auto totals = std::make_unique<Totals>();
  Totals& t = *totals;
  std::size_t idle = 0;
  std::string version;
  {
    std::lock_guard guard(store().lock);
    for (const auto& s : store().shards) sum(t, *s);
    version = store().version;
    if (store().idleSource) idle = store().idleSource();
  }

  // From here on only local copies are used, so formatting does not hold up a thread that waits
  // for the lock to register its shard.
  TextWriter w;
  writeRequests(w, t);
  writeDuration(w, t);
  // Unlike the requests by code, the samples from here on are written even when they are 0.
  w.Family("slp_local_bytes_received_total", "counter", "Bytes of requests read from local clients.");
  w.Sample("slp_local_bytes_received_total", {}, t.bytesReceived);
  w.Family("slp_local_bytes_sent_total", "counter", "Bytes of answers written to local clients.");
  w.Sample("slp_local_bytes_sent_total", {}, t.bytesSent);
  w.Family("slp_inflight_requests", "gauge", "Requests on the proxy's listener being served now.");
  w.Sample("slp_inflight_requests", {}, t.inflight);
  w.Family("slp_local_connections", "gauge", "Connections of local clients open now.");
  w.Sample("slp_local_connections", {}, t.connections);

  w.Family("slp_registry_connections_opened_total", "counter", "Connections the proxy's client opened to the registry.");
  w.Sample("slp_registry_connections_opened_total", {}, t.registryOpened);
  w.Family("slp_registry_requests_total", "counter",
           "Requests the proxy's client sent to the registry, by whether the connection was reused.");
  w.Sample("slp_registry_requests_total", {{"reused", "false"}}, t.registryRequests[0]);
  w.Sample("slp_registry_requests_total", {{"reused", "true"}}, t.registryRequests[1]);
  w.Family("slp_registry_idle_connections", "gauge", "Idle connections of the proxy's client to the registry.");
  w.Sample("slp_registry_idle_connections", {}, static_cast<std::uint64_t>(idle));
  w.Family("slp_tls_handshakes_total", "counter", "TLS handshakes the proxy's client completed with the registry.");
  w.Sample("slp_tls_handshakes_total", {}, t.tlsHandshakes);

  w.Family("slp_token_exchanges_total", "counter",
           "Session token exchanges of the proxy's client, by cause (first_use, or refusal: a 401) and result.");
  // Follows the order of ExchangeCause; in the second index 1 is ok and 0 is error.
  constexpr std::string_view causes[] = {"first_use", "refusal"};
  for (int c = 0; c < 2; ++c) {
    w.Sample("slp_token_exchanges_total", {{"cause", causes[c]}, {"result", "ok"}}, t.exchanges[c][1]);
    w.Sample("slp_token_exchanges_total", {{"cause", causes[c]}, {"result", "error"}}, t.exchanges[c][0]);
  }
  w.Family("slp_auth_retries_total", "counter",
           "What followed a 401: the request sent again, its body replayed, or the 401 handed back.");
  // Follows the order of AuthRetry, whose value is the index into `retries`.
  constexpr std::string_view outcomes[] = {"retried", "replayed", "handed_back"};
  for (int i = 0; i < 3; ++i) w.Sample("slp_auth_retries_total", {{"outcome", outcomes[i]}}, t.retries[i]);
  w.Family("slp_proxy_errors_total", "counter",
           "Failures of the proxy's client, by stage: dial, tls, token (an exchange), send (the exchange with the "
           "registry), copy (an answer's body).");
  // Follows the order of ErrorStage. A new stage needs a name here, a larger `errors` in both
  // Shard and Totals, and a higher limit in this loop and in sum().
  constexpr std::string_view stages[] = {"dial", "tls", "token", "send", "copy"};
  for (int i = 0; i < 5; ++i) w.Sample("slp_proxy_errors_total", {{"stage", stages[i]}}, t.errors[i]);

  w.Family("process_start_time_seconds", "gauge", "Start time of the process since the Unix epoch in seconds.");
  w.Sample("process_start_time_seconds", {}, startTime);
  w.Family("slp_build_info", "gauge", "Always 1; the label names the version.");
  w.Sample("slp_build_info", {{"version", version}}, std::uint64_t{1});
  return w.Text();
}

}  // namespace metrics
