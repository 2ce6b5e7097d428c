/*
 * Checks byte for byte what Encode writes for the two request payloads, and what DecodeShakeResp
 * makes of a response body. Each test walks a table of cases: the accepted bodies are compared by
 * Id and by Data written back to text, the refused ones by the exact error text. The tables are
 * thus the contract of the JSON layer, and a change of wording, escaping or field matching shows
 * up as one failed row.
 */
#include "cent_common/exchange.hpp"

#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>
#include <string>

namespace cent_common {
namespace {

TEST(EncodeTest, ExactBodies) {
  struct Case {
    std::string got, want;
  } cases[] = {
      {Encode(HandReqPayload{"key-1"}), "{\"id\":\"key-1\"}\n"},
      {Encode(HandReqPayload{""}), "{\"id\":\"\"}\n"},
      {Encode(HandReqPayload{"a&b"}), "{\"id\":\"a\\u0026b\"}\n"},
      {Encode(ShakeReqPayload{"key-1", "s3cret"}), "{\"id\":\"key-1\",\"secret\":\"s3cret\"}\n"},
      {Encode(ShakeReqPayload{"", ""}), "{\"id\":\"\",\"secret\":\"\"}\n"},
      {Encode(ShakeReqPayload{"a&b", std::string("\x01\xfe\xc3\xa9\x00", 5)}),
       "{\"id\":\"a\\u0026b\",\"secret\":\"\\u0001\\ufffd\xc3\xa9\\u0000\"}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(c.got, c.want);
  }
}

// Only the first JSON value of the body counts, so text after it is ignored, even when it is not
// JSON. Missing members and a bare null leave Id empty and Data null.
TEST(DecodeShakeRespTest, Accepted) {
  struct Case {
    std::string body;
    std::string wantId;
    // Compared as text because Boost.JSON writes doubles in exponent form: 12.5 comes back as
    // 1.25E1.
    std::string wantData;  // serialized
  } cases[] = {
      {"{}", "", "null"},
      {"null", "", "null"},
      {"  \n null <html>", "", "null"},
      {R"({"id":"sess","data":{"userName":"u","token":"t"}})", "sess", R"({"userName":"u","token":"t"})"},
      {R"({"data":"text"})", "", R"("text")"},
      {R"({"data":12.5})", "", "1.25E1"},
      {R"({"data":false})", "", "false"},
      {R"({"data":[1,{"a":null}]})", "", R"([1,{"a":null}])"},
      {R"({"data":null})", "", "null"},
      {R"({"id":null})", "", "null"},
      {R"({"ID":"x","Data":[1]})", "x", "[1]"},
      {R"({"iD":"x","DATA":{}})", "x", "{}"},
      // Every match of a field is assigned in turn: the last one wins,
      // whatever its spelling.
      {R"({"id":"a","ID":"b"})", "b", "null"},
      {R"({"ID":"b","id":"a"})", "a", "null"},
      {R"({"data":1,"data":2})", "", "2"},
      {R"({"data":1,"DATA":2,"data":3})", "", "3"},
      {R"({"data":{"a":1},"data":null})", "", "null"},
      {R"({"data":{"k":1,"k":2}})", "", R"({"k":2})"},
      {R"({"id":"a","id":null})", "a", "null"},  // null leaves the text
      // Members that match no field are not looked at.
      {R"({"ids":5,"other":[1e400],"data":1})", "", "1"},
      {R"({"id":"x"} {"id":5})", "x", "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    platform::errors::Result<ShakeResp> r = DecodeShakeResp(c.body);
    // Must be an ASSERT: the lines below reach into the result, which holds a value only on
    // success.
    ASSERT_TRUE(r.Ok()) << r.Err().Text();
    EXPECT_EQ(r->Id, c.wantId);
    EXPECT_EQ(boost::json::serialize(r->Data), c.wantData);
  }
}

// Incomplete input is reported at the offset where it ends: the eight characters of {"data": give
// offset 8. Errors about a field name it in lower case, whatever spelling the body used.
TEST(DecodeShakeRespTest, Refused) {
  struct Case {
    std::string body, want;
  } cases[] = {
      {"", "json: incomplete JSON at offset 0"},
      {"<html><body>Unauthorized</body></html>", "json: syntax error at offset 0"},
      {R"({"data":)", "json: incomplete JSON at offset 8"},
      {"[]", "json: cannot decode array into ShakeResp"},
      {R"("data")", "json: cannot decode string into ShakeResp"},
      {"1", "json: cannot decode number into ShakeResp"},
      {"true", "json: cannot decode bool into ShakeResp"},
      {R"({"id":1})", "json: cannot decode number into field id of type string"},
      {R"({"Id":[],"data":{}})", "json: cannot decode array into field id of type string"},
      {R"({"id":{"a":"b"}})", "json: cannot decode object into field id of type string"},
      {R"({"id":true})", "json: cannot decode bool into field id of type string"},
      // A later member does not undo the failure of an earlier one.
      {R"({"id":5,"id":"x"})", "json: cannot decode number into field id of type string"},
      {R"({"data":{"n":[-1e400]}})", "json: number out of range in field data"},
      {R"({"data":1e999,"data":{}})", "json: number out of range in field data"},
      // The first failure is reported.
      {R"({"id":1,"data":1e400})", "json: cannot decode number into field id of type string"},
      {R"({"data":1e400,"ID":false})", "json: number out of range in field data"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    platform::errors::Result<ShakeResp> r = DecodeShakeResp(c.body);
    ASSERT_FALSE(r.Ok());
    EXPECT_EQ(r.Err().Text(), c.want);
  }
}

}  // namespace
}  // namespace cent_common
