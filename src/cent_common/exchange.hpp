// The records of the hand/shake exchange with the registry's token server,
// and their JSON forms.
#pragma once

#include <boost/json/value.hpp>
#include <string>
#include <string_view>

#include "platform/errors/errors.hpp"

namespace cent_common {

// Body of the hand request.
struct HandReqPayload {
  std::string Id;  // "id": the API key id
};

// Body of the shake request.
struct ShakeReqPayload {
  std::string Id;      // "id": the API key id
  std::string Secret;  // "secret": the deciphered secret, taken as bytes
};

// Answer to the shake request.
struct ShakeResp {
  std::string Id;           // "id": checked for its type, otherwise unused
  boost::json::value Data;  // "data": the session data; null when absent
};

// The exact request bodies: {"id":...} and {"id":...,"secret":...} followed
// by a line feed, escaped as platform::json::AppendString says.
std::string Encode(const HandReqPayload& payload);
std::string Encode(const ShakeReqPayload& payload);

// Decodes the first JSON value of a shake response body; what follows it is
// ignored. The value must be an object or null (null gives empty fields).
// Members are matched to the fields "id" and "data" by key, exactly or else
// ignoring case, and assigned in the order written, so the last member that
// matches a field wins; other members are ignored. "id" takes a string, or
// null which leaves it unchanged; "data" takes any value.
//
// Errors, the first one met being returned: the reader's error for a body
// that is no JSON (platform::json::ReadDocument); "json: cannot decode
// <type> into ShakeResp" for another top-level value; "json: cannot decode
// <type> into field id of type string" for any "id" member that is not a
// string or null, even one a later member overrides; "json: number out of
// range in field data" for a "data" member holding a number beyond a double.
platform::errors::Result<ShakeResp> DecodeShakeResp(std::string_view body);

}  // namespace cent_common
