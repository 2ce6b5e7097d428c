#include "platform/http/wire.hpp"

#include <gtest/gtest.h>

#include "platform/url/url.hpp"

namespace platform::http {
namespace {

Request requestFor(std::string method, std::string_view url) {
  Request r;
  r.method = std::move(method);
  r.url = url::Parse(url).Value();
  return r;
}

TEST(EndpointOfTest, HostsPortsAndKeys) {
  const struct {
    const char* url;
    const char* key;
    const char* host;
    bool tls;
  } cases[] = {
      {"http://Example.COM/x", "http://example.com:80", "example.com", false},
      {"https://example.com/", "https://example.com:443", "example.com", true},
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080", "127.0.0.1", false},
      {"https://[::1]:8443/", "https://[::1]:8443", "::1", true},
      {"http://user:pw@h:1/", "http://h:1", "h", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto e = EndpointOf(url::Parse(c.url).Value());
    ASSERT_TRUE(e) << e.Err().Text();
    EXPECT_EQ(e->Key(), c.key);
    EXPECT_EQ(e->host, c.host);
    EXPECT_EQ(e->tls, c.tls);
  }
  EXPECT_EQ(EndpointOf(url::Parse("ftp://h/").Value()).Err().Text(), "unsupported protocol scheme \"ftp\"");
  EXPECT_EQ(EndpointOf(url::Parse("http:///x").Value()).Err().Text(), "http: no Host in request URL");
}

TEST(EndpointOfTest, PortsFitSixteenBitsOrFail) {
  const struct {
    const char* url;
    int port;  // -1: the URL is refused
    const char* text;  // the key, or the error's text
  } cases[] = {
      {"http://h/", 80, "http://h:80"},
      {"https://h:/", 443, "https://h:443"},
      {"http://h:0/", 0, "http://h:0"},
      {"http://h:0080/", 80, "http://h:80"},
      {"http://h:65535/", 65535, "http://h:65535"},
      {"http://[::1]:65535/", 65535, "http://[::1]:65535"},
      // Wrapped to 0 and to 34463 where a narrowing conversion took it.
      {"http://h:65536/", -1, "dial tcp: address 65536: invalid port"},
      {"http://127.0.0.1:99999/", -1, "dial tcp: address 99999: invalid port"},
      // Too large even for an unsigned long.
      {"http://127.0.0.1:123456789012345678901234567890/", -1,
       "dial tcp: address 123456789012345678901234567890: invalid port"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto e = EndpointOf(url::Parse(c.url).Value());
    if (c.port < 0) {
      ASSERT_FALSE(e);
      EXPECT_EQ(e.Err().Text(), c.text);
      continue;
    }
    ASSERT_TRUE(e) << e.Err().Text();
    EXPECT_EQ(e->port, c.port);
    EXPECT_EQ(e->Key(), c.text);
  }
}

TEST(RequestTargetTest, EncodedPathAndQueryAsWritten) {
  const struct {
    const char* url;
    const char* want;
  } cases[] = {
      {"http://h", "/"},
      {"http://h/a%2Fb/c?x=1&y=%20", "/a%2Fb/c?x=1&y=%20"},
      {"http://h/p?", "/p?"},
      {"http://h/p#frag", "/p"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(RequestTarget(url::Parse(c.url).Value()), c.want);
  }
}

TEST(RequestHeadTest, FramingAndFieldsOnTheWire) {
  auto body = NewStringBody("hello");
  const struct {
    const char* name;
    std::string method;
    std::int64_t length;
    std::vector<std::string> transferEncoding;
    bool withBody;
    bool gzip;
    std::string want;
  } cases[] = {
      {"plain GET", "GET", 0, {}, false, true,
       "GET /p?q=1 HTTP/1.1\r\nHost: h:81\r\nUser-Agent: slp/1.0\r\nX-A: 1\r\nAccept-Encoding: gzip\r\n\r\n"},
      {"known length", "PUT", 5, {}, true, false,
       "PUT /p?q=1 HTTP/1.1\r\nHost: h:81\r\nUser-Agent: slp/1.0\r\nContent-Length: 5\r\nX-A: 1\r\n\r\n"},
      {"unknown length", "POST", -1, {}, true, false,
       "POST /p?q=1 HTTP/1.1\r\nHost: h:81\r\nUser-Agent: slp/1.0\r\nTransfer-Encoding: chunked\r\nX-A: 1\r\n\r\n"},
      {"chunked though length known", "POST", 5, {"chunked"}, true, false,
       "POST /p?q=1 HTTP/1.1\r\nHost: h:81\r\nUser-Agent: slp/1.0\r\nTransfer-Encoding: chunked\r\nX-A: 1\r\n\r\n"},
      {"POST without body", "POST", 0, {}, false, false,
       "POST /p?q=1 HTTP/1.1\r\nHost: h:81\r\nUser-Agent: slp/1.0\r\nContent-Length: 0\r\nX-A: 1\r\n\r\n"},
      {"DELETE without body", "DELETE", 0, {}, false, false,
       "DELETE /p?q=1 HTTP/1.1\r\nHost: h:81\r\nUser-Agent: slp/1.0\r\nX-A: 1\r\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Request r = requestFor(c.method, "http://h:81/p?q=1");
    r.header->Set("x-a", "1");
    // Framing fields of the map never reach the wire: the request's own
    // framing decides.
    r.header->Set("Content-Length", "999");
    r.header->Set("Transfer-Encoding", "gzip");
    r.contentLength = c.length;
    r.transferEncoding = c.transferEncoding;
    if (c.withBody) r.body = body;
    auto head = RequestHead(r, c.gzip);
    ASSERT_TRUE(head) << head.Err().Text();
    EXPECT_EQ(*head, c.want);
  }
}

TEST(RequestHeadTest, HostAndUserAgent) {
  Request r = requestFor("GET", "http://h:81/");
  r.header->Set("Host", "evil");
  r.header->Set("User-Agent", "tool/2");
  EXPECT_EQ(RequestHead(r, false).Value(), "GET / HTTP/1.1\r\nHost: h:81\r\nUser-Agent: tool/2\r\n\r\n");
  r.host = "override:9";
  r.header->Set("User-Agent", "");
  EXPECT_EQ(RequestHead(r, false).Value(), "GET / HTTP/1.1\r\nHost: override:9\r\n\r\n");
}

TEST(RequestHeadTest, UserInformationBecomesBasicAuthentication) {
  const struct {
    const char* url;
    const char* authorization;  // set by the caller; "" for none
    const char* want;           // the Authorization line; "" for none
  } cases[] = {
      {"http://aladdin:open%20sesame@h/", "", "Authorization: Basic YWxhZGRpbjpvcGVuIHNlc2FtZQ==\r\n"},
      {"http://ab@h/", "", "Authorization: Basic YWI6\r\n"},
      {"http://u:p@h/", "Bearer x", "Authorization: Bearer x\r\n"},
      {"http://h/", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    Request r = requestFor("GET", c.url);
    if (*c.authorization) r.header->Set("Authorization", c.authorization);
    const std::string head = RequestHead(r, false).Value();
    if (*c.want) {
      EXPECT_NE(head.find(c.want), std::string::npos) << head;
      EXPECT_EQ(head.find("Authorization"), head.rfind("Authorization")) << head;
    } else {
      EXPECT_EQ(head.find("Authorization"), std::string::npos) << head;
    }
  }
}

TEST(RequestHeadTest, TrailerNamesAnnounced) {
  Request r = requestFor("POST", "http://h/");
  r.body = NewStringBody("x");
  r.contentLength = -1;
  r.trailer = std::make_shared<Header>();
  r.trailer->Set("x-sum", "abc");
  r.trailer->Set("x-count", "1");
  EXPECT_EQ(RequestHead(r, false).Value(),
            "POST / HTTP/1.1\r\nHost: h\r\nUser-Agent: slp/1.0\r\nTransfer-Encoding: chunked\r\n"
            "Trailer: X-Count,X-Sum\r\n\r\n");
  EXPECT_EQ(LastChunk(r.trailer.get()), "0\r\nX-Count: 1\r\nX-Sum: abc\r\n\r\n");
  EXPECT_EQ(LastChunk(nullptr), "0\r\n\r\n");
  EXPECT_EQ(ChunkHeader(32768), "8000\r\n");
}

TEST(ValidHeaderFieldValueTest, EveryByteCountsWhereverItStands) {
  // Lengths whose last bytes fill no whole word: 9 (one word and one byte)
  // and 300 (a bearer token's).
  for (const std::size_t size : {9u, 300u})
    for (const std::size_t at : {0u, 5u, 7u, 8u, 15u, 16u, 150u, 299u}) {
      if (at >= size) continue;
      const std::string token(size, 'a');
      const std::size_t last = size - 1;
      for (const char bad : {'\0', '\r', '\n', '\x1f', '\x7f'}) {
        SCOPED_TRACE(::testing::Message() << "byte " << int(bad) << " at " << at << " of " << size);
        std::string value = token;
        value[at] = bad;
        EXPECT_FALSE(ValidHeaderFieldValue(value));
        // A tab and bytes above 0x7f are allowed, and a tab before a bad
        // byte does not hide it.
        value[at] = '\t';
        EXPECT_TRUE(ValidHeaderFieldValue(value));
        value[at] = '\x80';
        EXPECT_TRUE(ValidHeaderFieldValue(value));
        value[at] = '\t';
        value[last - at / 2] = bad;
        if (last - at / 2 != at) {
          EXPECT_FALSE(ValidHeaderFieldValue(value));
        }
      }
    }
  EXPECT_TRUE(ValidHeaderFieldValue(""));
  EXPECT_TRUE(ValidHeaderFieldValue("Bearer \xff\x80 ~!"));
}

TEST(RequestHeadTest, RefusesWhatWouldBreakTheHead) {
  const struct {
    const char* name;
    std::string method;
    std::string field;
    std::string value;
    std::string want;
  } cases[] = {
      {"value with CRLF", "GET", "X-A", "1\r\nInjected: yes", "net/http: invalid header field value for \"X-A\""},
      {"name with space", "GET", "Bad Name", "1", "net/http: invalid header field name \"Bad Name\""},
      {"method with space", "GE T", "X-A", "1", "net/http: invalid method \"GE T\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Request r = requestFor(c.method, "http://h/");
    r.header->Add(c.field, c.value);
    EXPECT_EQ(RequestHead(r, false).Err().Text(), c.want);
  }
}

}  // namespace
}  // namespace platform::http

#include "platform/http/deadline.hpp"

namespace platform::http {
namespace {

TEST(DeadlineAfterTest, NoneForZeroNegativeAndTooFar) {
  using std::chrono::nanoseconds;
  EXPECT_EQ(DeadlineAfter(nanoseconds::zero()), kNoDeadline);
  EXPECT_EQ(DeadlineAfter(nanoseconds(-5)), kNoDeadline);
  EXPECT_EQ(DeadlineAfter(nanoseconds::max()), kNoDeadline);
  const auto before = std::chrono::steady_clock::now();
  const auto d = DeadlineAfter(std::chrono::seconds(15));
  EXPECT_GE(d, before + std::chrono::seconds(15));
  EXPECT_LT(d, kNoDeadline);
}

}  // namespace
}  // namespace platform::http
