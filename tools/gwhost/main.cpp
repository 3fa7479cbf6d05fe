// gwhost: a command-line host for the security module. It loads libsechttp.so as a search
// gateway does and drives it through its tables; each subcommand is in a cmd_*.cpp.
#include <stdio.h>

#include <CLI/CLI.hpp>
#include <string>
#include <vector>

#include "host/host_services.h"
#include "tools/gwhost/command.h"

namespace gwhost {

std::vector<CommandEntry>& Commands() {
  static std::vector<CommandEntry> commands;
  return commands;
}

}  // namespace gwhost

int main(int argc, char** argv) {
  CLI::App app{"gwhost: load the sechttp security module as a search gateway does"};
  app.require_subcommand(1);
  gwhost::GlobalOptions global;
  app.add_option("--log-level", global.logLevel,
                 "host diagnostics level: 0 off, 1 failures, 2 detail (to stderr)")
      ->check(CLI::Range(0, 2));

  std::vector<gwhost::Subcommand> subcommands;
  for (const gwhost::CommandEntry& c : gwhost::Commands()) {
    subcommands.push_back(c.setup(app, global));
  }

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // --help is answered as CLI11 does; any other parse error is one line and status 2, the
    // status of every bad argument.
    if (e.get_exit_code() == static_cast<int>(CLI::ExitCodes::Success)) return app.exit(e);
    std::string what = e.what();
    for (char& c : what) {
      if (c == '\n' || c == '\r') c = ' ';
    }
    fprintf(stderr, "gwhost: %s (see gwhost --help)\n", what.c_str());
    return 2;
  }
  gDiagInfo.logLevel = global.logLevel;
  global.logLevelGiven = app.count("--log-level") > 0;
  for (const gwhost::Subcommand& sub : subcommands) {
    if (sub.app->parsed()) return sub.run();
  }
  fprintf(stderr, "gwhost: no subcommand chosen\n");
  return 2;
}
