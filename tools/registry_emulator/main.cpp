// registry-emulator: a stand-in for the remote registry that slp forwards
// to, for demos, end-to-end tests and benchmarks. It speaks the hand/shake
// token exchange for one API key, admits requests by the session tokens it
// issued, and stores whatever is uploaded to it.
//
// Usage:
//   registry-emulator -key-id demo -key-file demo-key.pem [-port 0]
//       [-tls-cert cert.pem -tls-key key.pem [-client-ca ca.pem]]
//       [-token-uses N] [-gzip] [-data-dir DIR | -max-memory 256MiB] [-quiet]
//       [-absolute-urls]
//
// Once it accepts connections it prints
// "registry-emulator listening on <scheme>://127.0.0.1:<port>" on standard
// output, so a script can start it with -port 0 and read the port. It runs
// until SIGINT or SIGTERM. -help lists the options and endpoints.
#include <pthread.h>
#include <signal.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "platform/runtime/runtime.hpp"
#include "registry_emulator/authority.hpp"
#include "registry_emulator/blob_store.hpp"
#include "registry_emulator/key.hpp"
#include "registry_emulator/options.hpp"
#include "registry_emulator/server.hpp"

namespace {

namespace asio = boost::asio;
namespace emulator = registry_emulator;

[[noreturn]] void fail(const std::string& message) {
  std::cerr << "registry-emulator: " << message << std::endl;
  std::exit(1);
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) fail("cannot read " + path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

int main(int argc, char** argv) {
  auto commandLine =
      emulator::ParseCommandLine(std::vector<std::string>(argv + 1, argv + argc), std::cerr);
  if (!commandLine) {
    std::cerr << "registry-emulator: " << commandLine.Err().Text() << std::endl;
    return 2;
  }
  if (commandLine->help) return 0;
  const emulator::Options& options = commandLine->options;

  // Blocked before the I/O threads start, which inherit the mask, so that
  // only sigwait below sees these.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  auto settings = std::make_shared<emulator::ServerSettings>();
  auto key = emulator::PublicKeyFromPem(readFile(options.KeyFile));
  if (!key) fail(options.KeyFile + ": " + key.Err().Text());
  settings->publicKey = *key;

  emulator::AuthorityLimits limits;
  limits.TokenUses = options.TokenUses;
  settings->authority = std::make_shared<emulator::Authority>(options.KeyId, limits);

  if (options.DataDir.empty()) {
    settings->store = emulator::NewMemoryStore(options.MaxMemory);
  } else {
    auto store = emulator::OpenDirectoryStore(options.DataDir);
    if (!store) fail(store.Err().Text());
    settings->store = std::move(*store);
  }

  if (!options.TlsCert.empty()) {
    auto tls = emulator::NewTlsContext(options.TlsCert, options.TlsKey, options.ClientCa);
    if (!tls) fail(tls.Err().Text());
    settings->tls = *tls;
  }
  settings->gzip = options.Gzip;
  settings->quiet = options.Quiet;
  settings->absoluteUrls = options.AbsoluteUrls;

  asio::io_context& context = platform::runtime::IoContext();
  asio::ip::tcp::acceptor acceptor(context);
  const asio::ip::tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"),
                                         static_cast<unsigned short>(options.Port));
  boost::system::error_code ec;
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) fail("cannot listen on 127.0.0.1:" + std::to_string(options.Port) + ": " + ec.message());
  const unsigned port = acceptor.local_endpoint().port();

  if (!options.Quiet) {
    std::cerr << "registry-emulator: key id \"" << options.KeyId << "\", blobs "
              << (options.DataDir.empty()
                      ? "in memory up to " + emulator::FormatByteSize(options.MaxMemory)
                      : "in " + options.DataDir)
              << ", token uses "
              << (options.TokenUses == 0 ? std::string("unlimited")
                                         : std::to_string(options.TokenUses))
              << (options.Gzip ? ", gzip downloads" : "")
              << (options.AbsoluteUrls ? ", absolute URLs" : "")
              << (options.ClientCa.empty() ? "" : ", client certificates required") << std::endl;
  }
  asio::co_spawn(context, emulator::Serve(std::move(acceptor), settings),
                 platform::runtime::RethrowOnError{});
  std::printf("registry-emulator listening on %s://127.0.0.1:%u\n",
              settings->tls ? "https" : "http", port);
  std::fflush(stdout);

  int received = 0;
  sigwait(&stopSignals, &received);
  // Connections may be mid-request on the I/O threads: end without running
  // destructors under them. Unfinished uploads leave nothing visible.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(0);
}
