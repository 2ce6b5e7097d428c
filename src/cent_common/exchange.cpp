/*
 * Builds the two request bodies from key/value pairs and turns a response body into a ShakeResp.
 * Decoding first reads the text into a document, then walks its members once, filling the result
 * as it goes. A field error is held until the walk ends and then replaces the partly filled
 * record.
 */
#include "cent_common/exchange.hpp"

#include "platform/fmt/fmt.hpp"
#include "platform/json/decode.hpp"
#include "platform/json/encode.hpp"
#include "platform/json/read.hpp"

namespace cent_common {

namespace errors = platform::errors;
namespace fmt = platform::fmt;
namespace json = platform::json;

std::string Encode(const HandReqPayload& payload) {
  return json::EncodeTextObject({{"id", payload.Id}});
}

std::string Encode(const ShakeReqPayload& payload) {
  return json::EncodeTextObject({{"id", payload.Id}, {"secret", payload.Secret}});
}

errors::Result<ShakeResp> DecodeShakeResp(std::string_view body) {
  errors::Result<json::Document> doc = json::ReadDocument(body);
  if (!doc) return doc.Err();

  ShakeResp resp;
  if (!doc->IsObject) {
    // A top-level null succeeds with the same empty record that {} gives.
    if (doc->Value.is_null()) return resp;
    return fmt::Errorf("json: cannot decode %s into ShakeResp", json::TypeName(doc->Value));
  }

  enum Field : std::size_t { kId, kData };
  static constexpr std::string_view kNames[] = {"id", "data"};
  // Every member is decoded even after a failure, as the last match of a
  // field must still win; the first failure is the one reported.
  errors::Error failure;
  for (json::Member& m : doc->Members) {
    const std::optional<std::size_t> field = json::MatchName(m.Key, kNames);
    if (!field) continue;
    if (*field == kId) {
      // A null passes both branches, so {"id":"a","id":null} keeps "a".
      if (const boost::json::string* s = m.Value.if_string()) {
        resp.Id.assign(s->data(), s->size());
      } else if (!m.Value.is_null() && !failure) {
        failure = fmt::Errorf("json: cannot decode %s into field id of type string", json::TypeName(m.Value));
      }
    } else {
      // This check has to come before the move below, which empties m.Value.
      if (json::HasOverflowedNumber(m.Value) && !failure) {
        failure = errors::New("json: number out of range in field data");
      }
      resp.Data = std::move(m.Value);
    }
  }
  if (failure) return failure;
  return resp;
}

}  // namespace cent_common
