// The clipboard as another X client sees it, through xclip: for the tests of
// our own selection owners and readers.
#pragma once

#include "common/process/process.hpp"

#include <optional>
#include <string>

namespace test_support::xclip {

// The clipboard's content as `target` (TARGETS lists the targets), or nothing
// when xclip could not read it (no owner, a target not offered).
std::optional<std::string> try_read(const std::string& target);

// The same where the content must be there: fails the test (and gives "") when it is not.
std::string read(const std::string& target);

// xclip in the foreground owning the clipboard with `text` as `target`, until
// the child is dropped; returns once the clipboard offers `target`.
common::process::Child own(const std::string& text, const std::string& target = "UTF8_STRING");

}  // namespace test_support::xclip
