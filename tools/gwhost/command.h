// Subcommands of gwhost. Each subcommand lives in its own cmd_*.cpp and registers itself with
// a static GWHOST_COMMAND(...) line; main() builds the command line from the registry.
//
// Thread-safety: registration happens during static initialisation, before main; the registry
// is read only afterwards.
#ifndef SECHTTP_TOOLS_GWHOST_COMMAND_H_
#define SECHTTP_TOOLS_GWHOST_COMMAND_H_

#include <CLI/CLI.hpp>
#include <functional>
#include <vector>

namespace gwhost {

// Options every subcommand sees (set before its action runs).
struct GlobalOptions {
  int logLevel = 1;            // host diagnostics level: 0 off, 1 failures, 2 detail
  bool logLevelGiven = false;  // --log-level was on the command line
};

// One subcommand as added to the command line: its CLI11 node and what runs when it was
// chosen (answers the process exit code). `run` owns the subcommand's parsed options.
struct Subcommand {
  CLI::App* app = nullptr;
  std::function<int()> run;
};

// Adds one subcommand to `parent`. `global` outlives the subcommand.
using CommandSetup = Subcommand (*)(CLI::App& parent, const GlobalOptions& global);

struct CommandEntry {
  const char* name;
  CommandSetup setup;
};

// Every registered subcommand, in registration order.
std::vector<CommandEntry>& Commands();

struct CommandRegistrar {
  CommandRegistrar(const char* name, CommandSetup setup) { Commands().push_back({name, setup}); }
};

#define GWHOST_COMMAND(name, setup) \
  static ::gwhost::CommandRegistrar gwhost_registrar_##setup(name, setup)

}  // namespace gwhost

#endif  // SECHTTP_TOOLS_GWHOST_COMMAND_H_
