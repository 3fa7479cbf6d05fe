// reposerver: serves a repository described in a TOML file on 127.0.0.1 until SIGINT or
// SIGTERM. Prints "reposerver: listening on http://127.0.0.1:PORT" once it answers, and writes
// the port to --port-file when asked, so that scripts can start it on port 0.
#include <signal.h>
#include <stdio.h>

#include <CLI/CLI.hpp>
#include <string>

#include "reposerver/repo_server.h"

int main(int argc, char** argv) {
  CLI::App app{"Serves a test document repository on 127.0.0.1"};
  std::string configPath, portFile;
  int port = -1;
  app.add_option("-c,--config", configPath, "repository description (TOML)")->required();
  app.add_option("-p,--port", port, "port to listen on (0: a free one); overrides the file")
      ->check(CLI::Range(0, 65535));
  app.add_option("--port-file", portFile, "write the port number to this file");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e) == 0 ? 0 : 2;
  }

  sechttp::reposerver::Config config;
  std::string error;
  if (!sechttp::reposerver::LoadConfigFile(configPath, &config, &error)) {
    fprintf(stderr, "reposerver: %s\n", error.c_str());
    return 2;
  }
  if (port >= 0) config.port = static_cast<uint16_t>(port);

  // Block the stop signals before the server's threads start, so that only sigwait sees them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  sechttp::reposerver::RepoServer server(std::move(config));
  if (!server.Start(&error)) {
    fprintf(stderr, "reposerver: %s\n", error.c_str());
    return 1;
  }
  if (!portFile.empty()) {
    FILE* f = fopen(portFile.c_str(), "w");
    if (f == nullptr || fprintf(f, "%u\n", server.port()) < 0 || fclose(f) != 0) {
      fprintf(stderr, "reposerver: cannot write %s\n", portFile.c_str());
      return 1;
    }
  }
  printf("reposerver: listening on %s\n", server.BaseUrl().c_str());
  fflush(stdout);
  int sig = 0;
  sigwait(&stop, &sig);
  server.Stop();
  printf("reposerver: stopped after %zu requests\n", server.TotalRequests());
  return 0;
}
