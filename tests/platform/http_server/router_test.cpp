// Path cleaning and the redirect of unclean paths, without sockets.
#include "platform/http_server/router.hpp"

#include <gtest/gtest.h>

#include <boost/url/parse.hpp>

#include "platform/runtime/runtime.hpp"
#include "recorder.hpp"

namespace platform::http_server {
namespace {

TEST(CleanPathTest, Table) {
  const struct {
    std::string_view path;
    std::string_view clean;
  } cases[] = {
      {"", "/"},
      {"a", "/a"},
      {"a/b/", "/a/b/"},
      {"/", "/"},
      {"//", "/"},
      {"/.", "/"},
      {"/..", "/"},
      {"/a//b", "/a/b"},
      {"/a///b//", "/a/b/"},
      {"/a/./b/../c", "/a/c"},
      {"/../a", "/a"},
      {"/a/../../b", "/b"},
      {"/a/", "/a/"},
      {"/a/.", "/a"},
      {"/a/b/..", "/a"},
      {"/a/b/../", "/a/"},
      {"/a/..", "/"},
      {"/a/../", "/"},
      {"/a/.../b", "/a/.../b"},
      {"/a/..b/.c", "/a/..b/.c"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(CleanPath(c.path), c.clean);
  }
}

boost::urls::url parse(std::string_view text) {
  auto parsed = boost::urls::parse_uri_reference(text);
  EXPECT_TRUE(parsed) << text;
  return parsed ? boost::urls::url(*parsed) : boost::urls::url();
}

TEST(RedirectLocationTest, Table) {
  const struct {
    std::string_view url;
    std::optional<std::string> location;
  } cases[] = {
      {"/a//b?x=1", "/a/b?x=1"},
      {"/a/./b/../c", "/a/c"},
      {"/a/", std::nullopt},
      {"/", std::nullopt},
      {"/a/.../b/..c", std::nullopt},     // dots that are names, not steps
      {"/a/.", "/a"},
      {"/a/b/..", "/a"},
      {"/a%2Fb", std::nullopt},           // clean once decoded: kept as sent
      {"/a%2F%2Fb?q", "/a/b?q"},          // "/a//b" once decoded
      {"/a%2F..%2Fb", "/b"},
      {"/a%20b//c", "/a%20b/c"},          // escapes that must stay escaped do
      {"/x//y%3Fz?k=v%26w", "/x/y%3Fz?k=v%26w"},
      {"/a//b?", "/a/b?"},
      {"/caf%C3%A9//x", "/caf%C3%A9/x"},
      {"/100%25//", "/100%25/"},
      {"/a/..#f", "/#f"},
      {"http://other.example/x/../y?q", "http://other.example/y?q"},
      {"http://other.example", "http://other.example/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(RedirectLocation(parse(c.url)), c.location);
  }
}

struct Routed {
  int code = 0;
  std::string location;
  std::string body;
  int forwarded = 0;
  std::string forwardedUrl;
};

Routed route(std::string_view url, std::string method = "GET") {
  Routed out;
  Handler next = [&out](ResponseWriter& w, ServerRequest& r) -> boost::asio::awaitable<void> {
    ++out.forwarded;
    out.forwardedUrl = std::string(r.url.buffer());
    co_await w.WriteHeader(204);
  };
  Handler router = Route(next);
  test_support::ResponseRecorder recorder;
  ServerRequest request;
  request.method = std::move(method);
  request.url = parse(url);
  runtime::RunSync(router(recorder, request));
  out.code = recorder.Code();
  out.location = recorder.SentHeader().Get("Location");
  out.body = recorder.Body();
  return out;
}

TEST(RouteTest, UncleanPathIsRedirectedAndNotForwarded) {
  for (std::string method : {"GET", "POST", "DELETE"}) {
    SCOPED_TRACE(method);
    const Routed r = route("/a//b?x=1", method);
    EXPECT_EQ(r.code, 301);
    EXPECT_EQ(r.location, "/a/b?x=1");
    EXPECT_EQ(r.body, "");
    EXPECT_EQ(r.forwarded, 0);
  }
}

TEST(RouteTest, CleanPathIsForwardedAsSent) {
  for (std::string_view url : {"/a/", "/", "/a%2Fb?x=%41", "/any/path/at/all"}) {
    SCOPED_TRACE(url);
    const Routed r = route(url);
    EXPECT_EQ(r.forwarded, 1);
    EXPECT_EQ(r.forwardedUrl, url);
    EXPECT_EQ(r.code, 204);
    EXPECT_EQ(r.location, "");
  }
}

}  // namespace
}  // namespace platform::http_server
