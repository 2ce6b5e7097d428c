/*
 * Joins address and port with a colon, bracketing IPv6 addresses so that their own colons stay
 * apart from the port's.
 */
#include "platform/net/endpoint_text.hpp"

namespace platform::net {

std::string EndpointText(const boost::asio::ip::tcp::endpoint& endpoint) {
  const auto address = endpoint.address();
  std::string text = address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
  text += ':';
  text += std::to_string(endpoint.port());
  return text;
}

}  // namespace platform::net
