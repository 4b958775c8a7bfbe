#include "common/core/error.hpp"
