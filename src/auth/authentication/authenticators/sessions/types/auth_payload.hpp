// The session record that the token server hands out, and its JSON form,
// which is what the session token encodes.
#pragma once

#include <boost/json/value.hpp>
#include <string>

#include "platform/errors/errors.hpp"

namespace types {

struct AuthPayload {
  std::string UserName;   // "userName"
  std::string Token;      // "token"
  std::string SessionId;  // "sessionId"
};

// {"userName":...,"token":...,"sessionId":...} followed by a line feed,
// every member written, escaped as platform::json::AppendString says.
std::string Encode(const AuthPayload& payload);

// Maps the "data" of a shake response onto an AuthPayload. Null gives empty
// fields. For an object, each field takes the member whose key is the
// field's own name ("UserName", "Token", "SessionId"), else one whose key
// equals that name ignoring case (so the server's "userName", "token" and
// "sessionId" fill the fields); a missing or null member leaves the field
// empty, a string is taken unchanged; other members are ignored.
//
// Errors: data of any other type than object or null ("cannot map session
// data: expects object, found array"); members of any other type than
// string or null, all reported in one error ("cannot map session data:
// field UserName expects string, found number; field Token expects string,
// found object").
platform::errors::Result<AuthPayload> AuthPayloadFromData(const boost::json::value& data);

}  // namespace types
