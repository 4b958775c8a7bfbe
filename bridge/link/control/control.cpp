#include "bridge/link/control/control.hpp"

#include <cstdio>

namespace bridge::agent {

Console Console::standard() {
  return Console{[](std::string_view s) {
                   std::fwrite(s.data(), 1, s.size(), stdout);
                   std::fflush(stdout);
                 },
                 [](std::string_view s) {
                   std::fwrite(s.data(), 1, s.size(), stderr);
                   std::fflush(stderr);
                 }};
}

}  // namespace bridge::agent
