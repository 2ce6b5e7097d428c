/*
 * Converts the session record to JSON text and maps parsed JSON back onto it. The two directions
 * spell the keys differently, "userName" against "UserName", and meet because the member lookup
 * falls back to ignoring case.
 */
#include "auth/authentication/authenticators/sessions/types/auth_payload.hpp"

#include <string_view>

#include "platform/fmt/fmt.hpp"
#include "platform/json/decode.hpp"
#include "platform/json/encode.hpp"

namespace types {

namespace errors = platform::errors;
namespace fmt = platform::fmt;
namespace json = platform::json;

std::string Encode(const AuthPayload& payload) {
  return json::EncodeTextObject(
      {{"userName", payload.UserName}, {"token", payload.Token}, {"sessionId", payload.SessionId}});
}

errors::Result<AuthPayload> AuthPayloadFromData(const boost::json::value& data) {
  constexpr std::string_view kPrefix = "cannot map session data: ";
  AuthPayload payload;
  if (data.is_null()) return payload;
  const boost::json::object* object = data.if_object();
  if (object == nullptr) return fmt::Errorf("%sexpects object, found %s", kPrefix, json::TypeName(data));

  // Matched by the field names, not the JSON keys: the session data is
  // decoded as a generic map, whose keys are compared with the names.
  const struct {
    // Each row ties a name to a field of the local payload, so the loop fills the record in place.
    std::string_view name;
    std::string* field;
  } fields[] = {
      {"UserName", &payload.UserName},
      {"Token", &payload.Token},
      {"SessionId", &payload.SessionId},
  };
  std::string failures;
  for (const auto& f : fields) {
    const boost::json::value* v = json::FindMember(*object, f.name);
    if (v == nullptr || v->is_null()) continue;
    if (const boost::json::string* s = v->if_string()) {
      f.field->assign(s->data(), s->size());
      continue;
    }
    // Collected rather than returned at once, so one error names each mistyped field; fields
    // already filled are then discarded with the payload.
    if (!failures.empty()) failures += "; ";
    failures += fmt::Sprintf("field %s expects string, found %s", f.name, json::TypeName(*v));
  }
  if (!failures.empty()) return errors::New(std::string(kPrefix) + failures);
  return payload;
}

}  // namespace types
