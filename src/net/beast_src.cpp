// Compiles Asio and Beast once for the whole program instead of in every user.
#include <boost/asio/impl/src.hpp>
#include <boost/beast/src.hpp>
