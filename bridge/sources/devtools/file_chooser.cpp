#include "bridge/sources/devtools/file_chooser.hpp"
