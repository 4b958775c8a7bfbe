// Where the one-shot modes put what they print: the standard streams, or a file given by
// --output.
#pragma once

#include <filesystem>
#include <string_view>

namespace startup {

// Writes `text` to standard output and flushes it.
void write_stdout(std::string_view text);
// Writes `text` and a line feed to standard error and flushes it.
void write_stderr_line(std::string_view text);

// Writes a one-shot mode's output to `path`, creating its folders first, and replaces any
// earlier content whole. A private file is readable by its owner only. False when the file
// could not be written.
bool write_output(const std::filesystem::path& path, std::string_view text, bool private_file);

}  // namespace startup
