/*
 * Builds errors through one factory that marks them present, even with empty text; wrapping an
 * absent error therefore gives a present one.
 */
#include "platform/errors/errors.hpp"

namespace platform::errors {

Error Error::New(std::string text) {
  Error e;
  e.present_ = true;
  e.text_ = std::move(text);
  return e;
}

Error Error::Wrap(std::string_view prefix) const {
  std::string text(prefix);
  text += text_;
  return New(std::move(text));
}

Error New(std::string text) { return Error::New(std::move(text)); }

}  // namespace platform::errors
