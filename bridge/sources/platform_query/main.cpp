// orvella-platform-query QUERY [ARGUMENT]
//
// Answers one question of the desktop about this computer: reads one JSON
// document (or nothing) on stdin, prints the answer on stdout and exits 0, or
// exits 1 with a line on stderr. Run by the desktop by absolute path.
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <iostream>
#include <iterator>
#include <map>
#include <string>

#include "bridge/sources/platform_query/discovery.hpp"
#include "bridge/sources/platform_query/queries.hpp"
#include "bridge/sources/platform_query/windows.hpp"

using namespace bridge::platform_query;

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fputs("usage: orvella-platform-query QUERY [ARGUMENT]\n", stderr);
    return 2;
  }
  const std::string query = argv[1];
  const std::string argument = argc > 2 ? argv[2] : "";
  // The whole input is read before anything is written.
  std::string input((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());

  const auto context = Context::current();
  using Handler = std::function<common::Result<std::string>()>;
  const std::map<std::string, Handler> handlers = {
      {"app-window-verify", [&] { return app_window_verify(context, input); }},
      {"browser-process-query", [&] { return browser_process_query(context, input); }},
      {"process-info", [&] { return process_info(context, input); }},
      {"app-stop", [&] { return app_stop(context, input); }},
      {"host-process-count", [&] { return host_process_count(context, argument); }},
      {"window-list-by-ids", [&] { return window_list_by_ids(context, input); }},
      {"host-window-metadata", [&] { return host_window_metadata(context); }},
      {"app-discovery", [&] { return app_discovery(DiscoverySettings::current()); }},
      {"app-icons", [&] { return app_icons(DiscoverySettings::current(), input); }},
      {"app-launch", [&] { return app_launch(DiscoverySettings::current(), input); }},
  };
  auto it = handlers.find(query);
  if (it == handlers.end()) {
    std::fprintf(stderr, "unknown query: %s\n", query.c_str());
    return 2;
  }
  auto answer = it->second();
  if (!answer.ok()) {
    std::fprintf(stderr, "%s\n", answer.error().chain().c_str());
    return 1;
  }
  std::fwrite(answer->data(), 1, answer->size(), stdout);
  return std::fflush(stdout) == 0 ? 0 : 1;
}
