#include "bridge/sources/devtools/native_routing.hpp"
