// The recorder script that a capture injects into its page, and the prelude
// that hands it the capture's stream id, stylesheet texts and STUN address.
#pragma once

#include <string>
#include <string_view>

#include "common/json/json.hpp"

namespace bridge::dom {

// The recorder bundle, built from packages/remote-recorder and embedded in the
// program: one function expression called at once.
std::string_view recorder_bundle();

// The one expression that sets the page globals and runs the recorder:
// window.__ovStream=<stream>;window.__ovStyles=<styles>;window.__ovVideo={stun:<stun or null>};<bundle>\n;true
// `styles` is written compactly; an empty `stun` is written as null.
std::string recorder_prelude(const common::json::Uuid& stream, const common::json::Value& styles, std::string_view stun,
                             std::string_view bundle = recorder_bundle());

}  // namespace bridge::dom
