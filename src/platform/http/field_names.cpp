#include "platform/http/field_names.hpp"

#include <deque>
#include <string>
#include <vector>

#include "platform/http/header.hpp"

namespace platform::http {
namespace bhttp = boost::beast::http;

namespace {

struct canonicalNames {
  canonicalNames() {
    const auto count = static_cast<std::size_t>(bhttp::field::xref) + 1;
    names.resize(count);
    for (std::size_t i = 1; i < count; ++i) {
      const auto known = bhttp::to_string(static_cast<bhttp::field>(i));
      std::string canonical = CanonicalHeaderKey(std::string_view(known.data(), known.size()));
      // Most of the library's own spellings are canonical already and live
      // as long as the program; only the others ("ETag") need storage.
      if (canonical == std::string_view(known.data(), known.size())) {
        names[i] = std::string_view(known.data(), known.size());
      } else {
        names[i] = owned.emplace_back(std::move(canonical));
      }
    }
  }
  std::vector<std::string_view> names;
  // Stable addresses: views of these are handed out.
  std::deque<std::string> owned;
};

}  // namespace

std::string_view CanonicalFieldName(bhttp::field f) {
  static const canonicalNames table;
  const auto i = static_cast<std::size_t>(f);
  return i < table.names.size() ? table.names[i] : std::string_view();
}

}  // namespace platform::http
