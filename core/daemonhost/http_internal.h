// Internal to package daemonhost: what the request side of the HTTP layer
// (http.cpp) shares with its connection side (http_server.cpp).
#pragma once

#include <functional>

namespace drovel::daemonhost::detail {

// Set while a streamed answer's provider runs on this connection's thread
// (Exchange::Stream): the stream's writes give up once it turns true.
extern thread_local const std::function<bool()>* t_abandon;

}  // namespace drovel::daemonhost::detail
