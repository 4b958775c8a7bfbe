#include "bridge/sources/devtools/style_capture.hpp"
