// Moved to common/json/detail/source.hpp (the machinery behind the record readers).
#pragma once

#include "common/json/detail/source.hpp"
