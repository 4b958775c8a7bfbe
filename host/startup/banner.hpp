// The start-up banner of host mode: the device code, password and links, with the invite
// link as a QR code.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "host/formats/host_files.hpp"

namespace startup {

// The banner text.
std::string banner(const host_files::ConnectionRecord& record);
// The QR code of `text` drawn with half blocks; none when the text does not fit any QR
// version at level M.
std::optional<std::string> qr_blocks(std::string_view text);
// Writes the banner to standard output.
void print_banner(const host_files::ConnectionRecord& record);

}  // namespace startup
