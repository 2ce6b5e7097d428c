// How a TCP endpoint is written in messages and logs.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <string>

namespace platform::net {

// "127.0.0.1:80", "[::1]:443".
std::string EndpointText(const boost::asio::ip::tcp::endpoint& endpoint);

}  // namespace platform::net
