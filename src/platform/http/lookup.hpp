// Host-name lookups for the dialer. The system's resolver blocks, and a
// stalled one can block for a long time, so each lookup runs on a short-lived
// thread of its own, never on an I/O thread and never queued behind another
// host's lookup; callers that ask for the same host while a lookup of it is
// running share its answer. Internal to the transport.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/errors/errors.hpp"
#include "platform/http/conn.hpp"
#include "platform/http/deadline.hpp"

namespace platform::http {

using Addresses = std::vector<boost::asio::ip::address>;

class Resolver {
 public:
  // Blocks until `host` is looked up. Gives its addresses, in the order to
  // try them, or an error whose text is the reason alone ("no such host").
  using LookupFunction = std::function<errors::Result<Addresses>(const std::string& host)>;

  explicit Resolver(LookupFunction lookup);

  // The process-wide resolver over the system's (getaddrinfo).
  static std::shared_ptr<Resolver> System();

  // Looks `host` up and waits for the answer until `deadline` at most (a
  // lookup that outlasts it runs on and its answer is dropped). Must run on
  // `executor`. Errors: "dial tcp: lookup <host>: <reason>",
  // "dial tcp: lookup <host>: i/o timeout".
  boost::asio::awaitable<errors::Result<Addresses>> Resolve(const Executor& executor,
                                                            std::string host, Deadline deadline);

  struct State;  // shared with the lookup threads, which may outlive this

 private:
  std::shared_ptr<State> state_;
};

// The system's resolver, blocking: getaddrinfo as Asio calls it.
errors::Result<Addresses> SystemLookup(const std::string& host);

}  // namespace platform::http
