// The generic JSON value (nlohmann::json) and its text forms, for callers that
// need the value alone: no records, no codec machinery.
#pragma once

#include <nlohmann/json.hpp>

#include "common/json/value_fwd.hpp"
