// The client against the test server: redirects, the overall time limit and
// calls from many threads at once.
#include "platform/http/client.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "fetch.hpp"
#include "platform/runtime/runtime.hpp"
#include "test_server.hpp"

namespace platform::http {
namespace {

using namespace std::chrono_literals;
using test_support::ReceivedRequest;
using test_support::Reply;
using test_support::TestServer;
using testing::Fetch;
using testing::FetchUrl;
using testing::MakeRequest;
using testing::NewClient;

// "/redirect/<code>" answers <code> towards "/target"; "/target" tells what
// it got.
Reply redirector(const ReceivedRequest& r) {
  Reply reply;
  if (r.target.rfind("/redirect/", 0) == 0) {
    reply.status = std::stoi(r.target.substr(10));
    // The prefix is 10 characters long, so "/redirect/301" leaves "301". Repeating the code in the
    // query ties the second request to the case that caused it.
    reply.fields.emplace_back("Location", "/target?from=" + r.target.substr(10));
    reply.body = "moved";
    return reply;
  }
  reply.body = r.method + " " + r.target + " body=" + r.body;
  return reply;
}

// 301, 302 and 303 turn POST and PUT into a GET without a body, while HEAD stays HEAD; 307 and 308
// repeat both method and body.
TEST(ClientRedirectTest, FollowsByStatusAndMethod) {
  TestServer server(redirector);
  auto client = NewClient();
  const struct {
    std::string method;
    int code;
    const char* body;  // sent with the first request; "" for none
    int status;        // of the final answer
    std::string got;   // what /target saw; "" when not reached
  } cases[] = {
      {"GET", 301, "", 200, "GET /target?from=301 body="},
      {"POST", 301, "data", 200, "GET /target?from=301 body="},
      {"POST", 302, "data", 200, "GET /target?from=302 body="},
      {"PUT", 303, "data", 200, "GET /target?from=303 body="},
      {"HEAD", 302, "", 200, ""},
      {"GET", 307, "", 200, "GET /target?from=307 body="},
      {"POST", 307, "data", 200, "POST /target?from=307 body=data"},
      {"PUT", 308, "data", 200, "PUT /target?from=308 body=data"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + std::to_string(c.code));
    // The server is shared by all cases and its count keeps growing, so each case checks for
    // exactly two more requests than before it.
    const std::size_t before = server.RequestCount();
    auto request = MakeRequest(c.method, server.Url("/redirect/" + std::to_string(c.code)),
                               *c.body ? NewStringBody(c.body) : nullptr);
    const auto f = Fetch(*client, request);
    ASSERT_FALSE(f.error) << f.error.Text();
    EXPECT_EQ(f.status, c.status);
    const auto received = server.Received();
    ASSERT_EQ(received.size(), before + 2);
    EXPECT_EQ(received.back().target, "/target?from=" + std::to_string(c.code));
    // The expected method is the first word of got. A HEAD answer carries no body to compare, so
    // its got is empty and the method is given directly.
    EXPECT_EQ(received.back().method, c.method == "HEAD" ? "HEAD" : c.got.substr(0, c.got.find(' ')));
    if (!c.got.empty()) {
      EXPECT_EQ(f.body, c.got);
    }
  }
  // Redirect bodies are small: drained, their connection served them all.
  EXPECT_EQ(server.Accepted(), 1);
}

// Here the 307 or 308 itself becomes the final answer, with its Location and body readable and no
// error. The difference from the POST 307 case above, which is sent again, lies in the kind of
// body passed.
TEST(ClientRedirectTest, BodyThatCannotGoAgainStopsAt307And308) {
  TestServer server(redirector);
  auto client = NewClient();
  for (const int code : {307, 308}) {
    SCOPED_TRACE(code);
    const std::size_t before = server.RequestCount();
    auto request = MakeRequest("POST", server.Url("/redirect/" + std::to_string(code)), testing::PatternBody(100));
    const auto f = Fetch(*client, request);
    ASSERT_FALSE(f.error) << f.error.Text();
    EXPECT_EQ(f.status, code);
    EXPECT_EQ(f.header->Get("Location"), "/target?from=" + std::to_string(code));
    EXPECT_EQ(f.body, "moved");
    EXPECT_EQ(server.RequestCount(), before + 1);
  }
}

// Without a Location, 301, 302 and 303 fail with an error naming the URL, but 307 and 308 are
// handed to the caller as ordinary answers.
TEST(ClientRedirectTest, MissingLocation) {
  TestServer server([](const ReceivedRequest& r) {
    Reply reply;
    reply.status = std::stoi(r.target.substr(1));
    reply.body = "no location";
    return reply;
  });
  auto client = NewClient();
  for (const int code : {301, 302, 303}) {
    SCOPED_TRACE(code);
    const std::string url = server.Url("/" + std::to_string(code));
    EXPECT_EQ(FetchUrl(*client, "GET", url).error.Text(),
              "Get \"" + url + "\": " + std::to_string(code) + " response missing Location header");
  }
  for (const int code : {307, 308}) {
    SCOPED_TRACE(code);
    const auto f = FetchUrl(*client, "GET", server.Url("/" + std::to_string(code)));
    ASSERT_FALSE(f.error) << f.error.Text();
    EXPECT_EQ(f.status, code);
    EXPECT_EQ(f.body, "no location");
  }
}

// Each answer to /n points to /n+1. Starting at /1, the tenth request is for /10, and its redirect
// to /11 is refused. The error names the method of the first call, Post, although a 302 turns the
// later requests into GET, together with the last URL that was requested.
TEST(ClientRedirectTest, StopsAfterTenRequests) {
  TestServer server([](const ReceivedRequest& r) {
    const int n = std::stoi(r.target.substr(1));
    Reply reply;
    reply.status = 302;
    reply.fields.emplace_back("Location", "/" + std::to_string(n + 1));
    return reply;
  });
  auto client = NewClient();
  const auto f = FetchUrl(*client, "POST", server.Url("/1"));
  EXPECT_EQ(f.error.Text(), "Post \"" + server.Url("/10") + "\": stopped after 10 redirects");
  EXPECT_EQ(server.RequestCount(), 10u);
}

// Relative locations resolve against /rt/2/deep: "../x6" drops "deep" and then "2", which gives
// /rt/x6. "../../../x3" goes up one level more than there is and stays at the root, giving /x3. In
// "/..x/../z" the segment "..x" is an ordinary name, which the ".." after it removes.
TEST(ClientRedirectTest, DotSegmentsNeverClimbAboveTheRoot) {
  const struct {
    std::string location;  // "ORIGIN" stands for "http://" and the server's authority
    const char* want;      // the target of the follow-up request
  } cases[] = {
      {"/../x1", "/x1"},
      {"/a/../../x2", "/x2"},
      {"../../../x3", "/x3"},
      {"ORIGIN/a/b/../../../x4", "/x4"},
      {"/a/../..", "/"},
      {"/../../x5/../y?q=1", "/y?q=1"},
      {"/..", "/"},
      {"/../", "/"},
      {"../x6", "/rt/x6"},
      {"/..x/../z", "/z"},
  };
  // "/rt/2/deep?<n>" answers with the Location of case n.
  TestServer server([&](const ReceivedRequest& r) {
    Reply reply;
    // Only the first request of a case matches this prefix of 11 characters, after which the case
    // number follows. The follow-up request falls through to the default reply, so the chain ends
    // after one redirect.
    if (r.target.rfind("/rt/2/deep?", 0) == 0) {
      std::string location = cases[std::stoi(r.target.substr(11))].location;
      // The server's authority is taken from the request's Host field, as the table cannot hold it
      // in advance.
      if (location.rfind("ORIGIN", 0) == 0) location.replace(0, 6, "http://" + r.Field("Host"));
      reply.status = 302;
      reply.fields.emplace_back("Location", location);
    }
    return reply;
  });
  auto client = NewClient();
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].location);
    const auto f = FetchUrl(*client, "GET", server.Url("/rt/2/deep?" + std::to_string(i)));
    ASSERT_FALSE(f.error) << f.error.Text();
    EXPECT_EQ(f.status, 200);
    EXPECT_EQ(server.Received().back().target, cases[i].want);
  }
}

TEST(ClientRedirectTest, CredentialsStayWithTheirHost) {
  TestServer server(redirector);
  // The same server under two names: 127.0.0.1 and localhost.
  TestServer hop([&](const ReceivedRequest& r) {
    Reply reply;
    reply.status = 302;
    reply.fields.emplace_back("Location", server.UrlFor(r.target == "/same" ? "127.0.0.1" : "localhost", "/target"));
    return reply;
  });
  auto client = NewClient();
  const struct {
    const char* path;
    bool credentialsKept;
  } cases[] = {{"/same", true}, {"/other", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto request = MakeRequest("GET", hop.Url(c.path));
    request.header->Set("Authorization", "Bearer t");
    request.header->Set("Cookie", "a=b");
    request.header->Set("X-Custom", "kept");
    ASSERT_FALSE(Fetch(*client, request).error);
    // Requests to hop are recorded by hop, so the last one seen by server is the redirected one.
    const auto got = server.Received().back();
    EXPECT_EQ(got.Field("X-Custom"), "kept");
    EXPECT_EQ(got.Has("Authorization"), c.credentialsKept);
    EXPECT_EQ(got.Has("Cookie"), c.credentialsKept);
    EXPECT_EQ(got.Field("Referer"), hop.Url(c.path));
    // The caller's map is left as it was.
    EXPECT_FALSE(request.header->Has("Referer"));
  }
}

TEST(ClientTimeoutTest, ServerThatNeverAnswers) {
  TestServer server([](const auto&) {
    Reply reply;
    reply.never = true;
    return reply;
  });
  auto client = NewClient({}, 200ms);
  const auto started = std::chrono::steady_clock::now();
  const auto f = FetchUrl(*client, "GET", server.Url("/slow"));
  EXPECT_EQ(f.error.Text(), "Get \"" + server.Url("/slow") +
                                "\": context deadline exceeded (Client.Timeout exceeded while awaiting headers)");
  // The bound is fifty times the 200 ms limit, so a slow machine still passes while a call that
  // hangs on much longer fails.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
}

// The status and headers arrive in time, so the call itself succeeds and the limit strikes during
// the body read. That error comes from the body and lacks the method and URL that the
// awaiting-headers error starts with.
TEST(ClientTimeoutTest, LimitRunsOnWhileTheBodyIsRead) {
  TestServer server([](const auto&) {
    Reply reply;
    reply.body = std::string(10000, 'b');
    reply.stallMidBody = true;
    return reply;
  });
  auto client = NewClient({}, 300ms);
  const auto f = FetchUrl(*client, "GET", server.Url());
  EXPECT_TRUE(f.headArrived);
  EXPECT_EQ(f.status, 200);
  EXPECT_EQ(f.error.Text(), "context deadline exceeded (Client.Timeout exceeded while reading body)");
}

// The reply takes 400 ms, so the first call fails under the 100 ms limit. A timeout of zero means
// no limit, and the same client then waits for the same reply.
TEST(ClientTimeoutTest, SetTimeoutRemovesTheLimit) {
  TestServer server([](const auto&) {
    Reply reply;
    reply.delay = 400ms;
    reply.body = "late";
    return reply;
  });
  auto client = NewClient({}, 100ms);
  EXPECT_TRUE(FetchUrl(*client, "GET", server.Url()).error);
  client->SetTimeout(0ns);
  const auto f = FetchUrl(*client, "GET", server.Url());
  EXPECT_FALSE(f.error) << f.error.Text();
  EXPECT_EQ(f.body, "late");
}

TEST(ClientTest, ConvenienceCalls) {
  TestServer server([](const ReceivedRequest& r) {
    Reply reply;
    reply.body = r.method + " " + r.Field("Content-Type") + " " + r.body;
    return reply;
  });
  auto client = NewClient();
  // Folds an error into the returned text, so that failures and bodies can be compared alike. The
  // body is closed whether or not reading it worked.
  auto read = [](errors::Result<Response> r) {
    if (!r) return r.Err().Text();
    auto body = runtime::RunSync(ReadAll(*r->body));
    r->body->Close();
    return body ? *body : body.Err().Text();
  };
  // Two spaces follow GET because both the Content-Type and the body are empty.
  EXPECT_EQ(read(runtime::RunSync(client->Get(server.Url()))), "GET  ");
  EXPECT_EQ(read(runtime::RunSync(client->Head(server.Url()))), "");
  EXPECT_EQ(read(runtime::RunSync(client->Post(server.Url(), "text/plain", NewStringBody("hi")))),
            "POST text/plain hi");
  EXPECT_EQ(read(runtime::RunSync(client->PostForm(server.Url(), {{"a", {"1 2"}}}))),
            "POST application/x-www-form-urlencoded a=1+2");
  // Only the start of the message is compared; rfind with position 0 matches nowhere but at the
  // beginning.
  EXPECT_EQ(read(runtime::RunSync(client->Get("http://[bad"))).rfind("parse \"http://[bad\": ", 0), 0u);
}

TEST(ClientTest, ManyCallsFromManyThreads) {
  TestServer server([](const ReceivedRequest& r) {
    Reply reply;
    // The body is built from the path, so an answer delivered to the wrong call is noticed.
    // "/t0/7" gives 5 + 250 = 255 bytes.
    reply.body = r.target + std::string(r.target.size() * 50, '.');
    // Paths ending in 7 come chunked, 5 of each thread's 50, so both framings take turns on reused
    // connections.
    if (r.target.back() == '7') reply.framing = Reply::Framing::Chunked;
    return reply;
  });
  TransportOptions options;
  // Has to be at least kThreads. With a smaller pool, returned connections could be closed and
  // replaced, and the count of accepted ones could pass 8.
  options.maxIdleConnsPerHost = 8;
  auto client = NewClient(options);
  constexpr int kThreads = 8;
  constexpr int kCalls = 50;
  std::vector<std::thread> threads;
  std::atomic<int> wrong = 0;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it while the threads run.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kCalls; ++i) {
        const std::string path = "/t" + std::to_string(t) + "/" + std::to_string(i);
        const auto f = FetchUrl(*client, "GET", server.Url(path));
        if (f.error || f.body != path + std::string(path.size() * 50, '.')) ++wrong;
      }
    });
  }
  // Joining first makes the counts below final, and client and server must outlive the threads
  // that use them by reference.
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(server.RequestCount(), static_cast<std::size_t>(kThreads * kCalls));
  // Each thread holds one connection at a time and gives it back before its
  // next call, and the pool keeps them all.
  EXPECT_LE(server.Accepted(), kThreads);
}

}  // namespace
}  // namespace platform::http
