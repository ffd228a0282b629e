// Asio, Asio's SSL support and Beast compiled once for the whole program, rather than in every
// translation unit that includes them (BOOST_ASIO_SEPARATE_COMPILATION).
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
