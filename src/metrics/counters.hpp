// The process's metrics: counts kept per thread, summed when scraped. A
// count is a plain load and store on the thread's own shard, no locked
// instruction and no cache line shared with another thread, so counting
// stays off the cost of a request.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace metrics {

// The standard methods; any other collapses into Other, so that what a
// client sends cannot grow the set of label values.
enum class Method { Get, Head, Post, Put, Delete, Connect, Options, Trace, Patch, Other };
inline constexpr std::size_t kMethods = 10;
Method MethodOf(std::string_view method);
// "GET" ... "PATCH", and "other".
std::string_view MethodLabel(Method method);

enum class ExchangeCause { FirstUse, Refusal };
enum class AuthRetry { Retried, Replayed, HandedBack };
enum class ErrorStage { Dial, Tls, Token, Send, Copy };

// Turns counting on for good; `version` goes into slp_build_info. Counting
// calls made while it is off are not looked at by anybody (nothing scrapes),
// so callers check Enabled() only where that spares work.
void Enable(std::string version);
bool Enabled();

// From any thread, any number of times.
void RequestStarted();
// `status` is the one sent to the client (0: none was sent; not counted by
// code then); `elapsed` runs from the head's arrival to the last byte sent.
void RequestFinished(Method method, int status, std::chrono::nanoseconds elapsed);
void LocalBytesReceived(std::size_t n);
void LocalBytesSent(std::size_t n);
void LocalConnectionOpened();
void LocalConnectionClosed();
void RegistryConnectionOpened(bool tls);
void RegistryRequest(bool reused);
void TokenExchange(ExchangeCause cause, bool ok);
void AuthRetried(AuthRetry outcome);
void ProxyError(ErrorStage stage);

// Where slp_registry_idle_connections is read at each scrape; none: 0.
void SetIdleConnectionsSource(std::function<std::size_t()> source);

// Every metric in the text exposition format.
std::string Scrape();

// The histogram's upper bounds, in seconds.
inline constexpr double kDurationBounds[] = {0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005, 0.01,
                                             0.025,  0.05,    0.1,    0.25,  0.5,    1,     2.5,
                                             5,      10,      30,     60,    300};

}  // namespace metrics
