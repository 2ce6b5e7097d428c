// A registry connection between the I/O threads: which io_context waits
// for its socket, and which idle one a request is given.
#include "platform/http/conn.hpp"

#include <gtest/gtest.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "platform/http/pool.hpp"

namespace platform::http {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

// A connected pair of plain sockets: `client` on `context`, `peer` on a
// context of its own that nobody runs (it is used synchronously only).
struct SocketPair {
  explicit SocketPair(asio::io_context& context) : client(context), peer(peerContext) {
    tcp::acceptor acceptor(peerContext, {asio::ip::address_v4::loopback(), 0});
    client.connect(acceptor.local_endpoint());
    acceptor.accept(peer);
  }
  asio::io_context peerContext;
  tcp::socket client;
  tcp::socket peer;
};

// An io_context run by a thread of its own for the test's length.
struct RunningContext {
  RunningContext() : thread([this] { context.run(); }) {}
  ~RunningContext() {
    work.reset();
    thread.join();
  }
  asio::io_context context{1};
  asio::executor_work_guard<asio::io_context::executor_type> work{context.get_executor()};
  std::thread thread;
};

// Writes "ping" on `conn` and gives what it reads back, or the error.
asio::awaitable<std::string> pingPong(std::shared_ptr<Conn> conn) {
  const std::array<asio::const_buffer, 3> ping{asio::buffer(std::string_view("ping")),
                                               asio::const_buffer(), asio::const_buffer()};
  auto [writeError, written] = co_await conn->Write(ping);
  if (writeError) co_return "write: " + writeError.message();
  std::string got(4, '\0');
  auto [readError, n] = co_await conn->ReadSome(asio::buffer(got));
  if (readError) co_return "read: " + readError.message();
  got.resize(n);
  co_return got;
}

TEST(ConnTest, AdoptedPlainConnectionIsWaitedForByTheAdoptersContext) {
  // Nothing runs `dialer`: a read still registered with its reactor would
  // never complete.
  asio::io_context dialer;
  RunningContext adopter;
  SocketPair pair(dialer);
  auto conn =
      std::make_shared<Conn>(asio::make_strand(dialer), std::move(pair.client), "http://x:80");
  const auto strand = asio::make_strand(adopter.context);
  conn->Adopt(strand);
  EXPECT_EQ(&conn->home(), &adopter.context);

  auto answer = asio::co_spawn(strand, pingPong(conn), asio::use_future);
  std::string asked(4, '\0');
  asio::read(pair.peer, asio::buffer(asked));
  EXPECT_EQ(asked, "ping");
  asio::write(pair.peer, asio::buffer(std::string_view("pong")));
  ASSERT_EQ(answer.wait_for(10s), std::future_status::ready)
      << "the read waited on the dialer's reactor";
  EXPECT_EQ(answer.get(), "pong");
  asio::post(strand, [conn] { conn->Close(); });
}

TEST(IdlePoolTest, TakeGivesAConnectionAtHomeOnTheCallersContextFirst) {
  asio::io_context here;
  asio::io_context there;
  SocketPair a(here);
  SocketPair b(there);
  SocketPair c(there);
  IdlePool pool(10);
  const std::string key = "http://x:80";
  auto home = std::make_shared<Conn>(asio::make_strand(here), std::move(a.client), key);
  auto away = std::make_shared<Conn>(asio::make_strand(there), std::move(b.client), key);
  auto newest = std::make_shared<Conn>(asio::make_strand(there), std::move(c.client), key);
  pool.Put(home);
  pool.Put(away);
  pool.Put(newest);

  EXPECT_EQ(pool.Take(key, here), home) << "the one at home, though idled first";
  EXPECT_EQ(pool.Take(key, here), newest) << "none at home: the most recently idled";
  EXPECT_EQ(pool.Take(key, there), away);
  EXPECT_EQ(pool.Take(key, here), nullptr);
}

TEST(IdlePoolTest, AWarmConnectionComesFirstFromWhicheverHome) {
  using Direction = Conn::Direction;
  constexpr std::uint64_t kBulk = Conn::kBulkBytes;
  asio::io_context here;
  asio::io_context there;
  SocketPair a(here), b(there), c(there), d(here), e(there);
  IdlePool pool(10);
  const std::string key = "http://x:80";
  auto cold = std::make_shared<Conn>(asio::make_strand(here), std::move(a.client), key);
  auto downloaded = std::make_shared<Conn>(asio::make_strand(there), std::move(b.client), key);
  auto downloadedLater = std::make_shared<Conn>(asio::make_strand(there), std::move(c.client), key);
  auto small = std::make_shared<Conn>(asio::make_strand(here), std::move(d.client), key);
  auto uploaded = std::make_shared<Conn>(asio::make_strand(there), std::move(e.client), key);
  downloaded->NoteExchange(0, kBulk);
  std::this_thread::sleep_for(2ms);  // so that the clock tells the two apart
  downloadedLater->NoteExchange(100, 64 * kBulk);
  small->NoteExchange(kBulk - 1, kBulk - 1);
  uploaded->NoteExchange(32 * kBulk, 200);
  for (const auto& conn : {downloadedLater, downloaded, uploaded, cold, small}) pool.Put(conn);

  EXPECT_EQ(pool.Take(key, here, Direction::Sending), uploaded) << "a large upload: the one that sent most recently";
  EXPECT_EQ(pool.Take(key, here, Direction::Receiving), downloadedLater)
      << "the most recent download, though away and idled early";
  EXPECT_EQ(pool.Take(key, here, Direction::Sending), small) << "none warm that way: the most recent at home";
  EXPECT_EQ(pool.Take(key, here, Direction::Receiving), downloaded);
  EXPECT_EQ(pool.Take(key, here, Direction::Receiving), cold);
  EXPECT_EQ(pool.Take(key, there, Direction::Receiving), nullptr);

  // Taken and put back, a warm connection stays warm.
  pool.Put(downloadedLater);
  pool.Put(small);
  EXPECT_EQ(pool.Take(key, here, Direction::Receiving), downloadedLater);
}

}  // namespace
}  // namespace platform::http
