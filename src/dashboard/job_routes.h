// The routes that start, watch and continue jobs. They share the server's loop: child pipes,
// heartbeat timers and event streams all run on it.
#pragma once
#include <string>

#include "dashboard/http.h"

namespace boost::asio {
class io_context;
}

namespace vantle::dashboard {

void addJobRoutes(Router& router, ServerContext& context, boost::asio::io_context& loop);
// Jobs run `jobProgram` instead of this executable (an empty text: this executable).
void addJobRoutes(Router& router, ServerContext& context, boost::asio::io_context& loop,
                  const std::string& jobProgram);

}  // namespace vantle::dashboard
