#include "dashboard/job_routes.h"

namespace vantle::dashboard {

void addJobRoutes(Router&, ServerContext&, boost::asio::io_context&) {}

}  // namespace vantle::dashboard
