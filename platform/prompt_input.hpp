// Reduces a terminal's whole text (scroll-back and screen) to what the user is
// typing at the last prompt: POSIX shells that name user, host or path,
// PowerShell, the Windows command prompt, interpreters' ">>> ", and the input
// boxes of command-line agents (whose placeholders count as empty input and
// whose status and hint lines end the input).
#pragma once

#include <string>
#include <string_view>

namespace tandry_platform {

struct PromptInput {
  std::string text;
  bool is_multi_line = false;
  friend bool operator==(const PromptInput&, const PromptInput&) = default;
};

// The input at the lowest prompt line of `document`; empty without one.
PromptInput extract_prompt_input(std::string_view document);

// Whether one line (without its line ending) shows a prompt.
bool is_prompt_line(std::string_view line);

// The text after a prompt line's marker.
std::string_view strip_prompt(std::string_view line);

}  // namespace tandry_platform
