// The one translation unit that holds the compiled code of Asio, its SSL
// layer and Beast; everything else sees their declarations only.
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
