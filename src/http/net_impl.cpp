// Asio and Beast compiled once for the whole program; every other
// translation unit that includes them sees only declarations.
#include <boost/asio/impl/src.hpp>
#include <boost/beast/src.hpp>
