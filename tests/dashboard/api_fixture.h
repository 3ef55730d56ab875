// A real dashboard on port 0 for API tests, on top of the job fixture (a Git project, a private
// home, and one `codex` executable that plays scripted turns and usage readings). The server starts
// on first use with the fixture's cleared environment: no desktop session (so the folder picker has
// no dialog) and no catalogue download.
#pragma once
#include <memory>

#include "../support/cli_fixture.h"
#include "../support/dashboard_server.h"

namespace vantle::testing {

class ApiFixture : public CliFixture {
 protected:
  DashboardServer& server() {
    if (!server_) {
      DashboardOptions options;
      options.cwd = project();
      options.env = environment();
      options.clearEnv = true;
      server_ = std::make_unique<DashboardServer>(options);
    }
    return *server_;
  }

  std::unique_ptr<DashboardServer> server_;
};

}  // namespace vantle::testing
