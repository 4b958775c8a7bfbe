#include "platform/prompt_input.hpp"

#include <array>
#include <vector>

#include "common/core/text.hpp"

namespace tandry_platform {
namespace {

using common::text::trim;
using common::text::trim_end;
using common::text::trim_start;

constexpr std::array<std::string_view, 3> kShellMarkers = {"$ ", "# ", "% "};

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool contains(std::string_view s, std::string_view p) { return s.find(p) != std::string_view::npos; }

// "@", ":" or "~": the signs of a prompt that names the user, the host or a path.
bool names_place(std::string_view s) { return s.find_first_of("@:~") != std::string_view::npos; }

bool is_shell_end(char c) { return c == '$' || c == '#' || c == '%'; }

// The last shell marker lying after the first byte with a naming part before
// it; npos when there is none. Markers are tried in their fixed order.
std::size_t named_shell_marker(std::string_view s) {
  for (auto marker : kShellMarkers) {
    const auto pos = s.rfind(marker);
    if (pos != std::string_view::npos && pos >= 1 && names_place(s.substr(0, pos))) return pos;
  }
  return std::string_view::npos;
}

// A line ending in a bare "$", "#" or "%" after a naming part: a prompt with nothing typed.
bool is_bare_named_prompt(std::string_view e) {
  return e.size() >= 2 && is_shell_end(e.back()) && names_place(e.substr(0, e.size() - 1));
}

bool starts_with_shell_marker(std::string_view s) {
  for (auto marker : kShellMarkers)
    if (starts_with(s, marker)) return true;
  return false;
}

bool is_placeholder(std::string_view trimmed) {
  return starts_with(trimmed, "Ask Codex") || starts_with(trimmed, "Ask Claude") ||
         trimmed == "Ask anything" || trimmed == "Type a command";
}

constexpr std::array<std::string_view, 11> kStopMarkers = {
    "\u00b7", "for shortcuts", "Working (", "Worked for", "deepseek", "claude",
    "anthropic", "gpt-", "warning", "to view", "esc to interrupt"};

bool has_stop_marker(std::string_view trimmed) {
  for (auto marker : kStopMarkers)
    if (contains(trimmed, marker)) return true;
  return starts_with(trimmed, "?");
}

bool is_continuation(std::string_view line) {
  return starts_with(line, "  ") || starts_with(line, "\t") || starts_with(line, "... ");
}

// Lines split at line feeds; a carriage return before a line feed belongs to
// the ending, and a final line feed opens no further line.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string_view::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    auto line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

std::string_view trim_line_end(std::string_view s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

}  // namespace

bool is_prompt_line(std::string_view line) {
  const auto s = trim_start(line);
  const auto e = trim_end(line);
  if (named_shell_marker(s) != std::string_view::npos) return true;              // P1
  if (is_bare_named_prompt(e)) return true;                                      // P2
  if (starts_with(s, "\u203a") || starts_with(s, "\u276f") || starts_with(s, "PS ")) return true;  // P3
  if ((starts_with(s, ">") && !starts_with(s, ">>")) || starts_with(s, ">>> ")) return true;  // P4
  if (contains(line, ":\\") && contains(line, ">")) return true;                 // P5
  return starts_with_shell_marker(s);                                            // P6
}

std::string_view strip_prompt(std::string_view line) {
  const auto t = trim_line_end(line);
  for (std::string_view arrow : {std::string_view("\u203a"), std::string_view("\u276f")})
    if (starts_with(t, arrow)) return trim_start(t.substr(arrow.size()));
  if (starts_with(t, ">")) {
    auto rest = t;
    while (!rest.empty() && rest.front() == '>') rest.remove_prefix(1);
    return trim_start(rest);
  }
  if (starts_with(t, "PS ")) {
    const auto gt = t.find('>');
    if (gt != std::string_view::npos) return trim_start(t.substr(gt + 1));
  }
  if (const auto drive = t.find(":\\"); drive != std::string_view::npos) {
    const auto gt = t.find('>', drive + 2);
    if (gt != std::string_view::npos) return trim_start(t.substr(gt + 1));
  }
  if (const auto pos = named_shell_marker(t); pos != std::string_view::npos) return t.substr(pos + 2);
  if (is_bare_named_prompt(t)) return {};
  if (starts_with_shell_marker(t)) return t.substr(2);
  return t;
}

PromptInput extract_prompt_input(std::string_view document) {
  const auto lines = split_lines(document);
  std::size_t prompt = lines.size();
  for (std::size_t i = lines.size(); i-- > 0;) {
    if (is_prompt_line(lines[i])) {
      prompt = i;
      break;
    }
  }
  if (prompt == lines.size()) return {};
  const auto first = strip_prompt(lines[prompt]);
  if (is_placeholder(trim(first))) return {};

  PromptInput out;
  out.text = std::string(first);
  std::size_t count = 1;
  for (std::size_t i = prompt + 1; i < lines.size(); ++i) {
    const auto line = lines[i];
    const auto trimmed = trim(line);
    if (trimmed.empty() || has_stop_marker(trimmed) || is_prompt_line(line) || !is_continuation(line)) break;
    out.text += '\n';
    out.text += trimmed;
    ++count;
  }
  out.is_multi_line = count >= 2;
  return out;
}

}  // namespace tandry_platform
