#include "host/startup/banner.hpp"

#include <qrencode.h>

#include "host/startup/output.hpp"

namespace startup {

std::optional<std::string> qr_blocks(std::string_view text) {
  const std::string owned(text);
  QRcode* code = QRcode_encodeString(owned.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1);
  if (!code) return std::nullopt;
  const int n = code->width;
  const int m = n + 8;
  auto filled = [&](int r, int c) {
    if (r < 4 || c < 4 || r >= n + 4 || c >= n + 4) return true;  // quiet zone
    return (code->data[(r - 4) * n + (c - 4)] & 1) == 0;          // light module
  };
  std::string out;
  for (int r = 0; r < m; r += 2) {
    if (r) out += '\n';
    for (int c = 0; c < m; ++c) {
      const bool up = filled(r, c);
      const bool down = r + 1 < m && filled(r + 1, c);
      out += up && down ? "█" : up ? "▀" : down ? "▄" : " ";
    }
  }
  QRcode_free(code);
  return out;
}

std::string banner(const host_files::ConnectionRecord& record) {
  const std::string rule(64, '='), thin(64, '-');
  std::string out = rule + "\n";
  out += "  QvTandry headless host (Boost.Asio runtime, OpenSSL TLS)\n";
  out += rule + "\n";
  out += "  Device Code : " + record.device + "\n";
  out += "  Password    : " + record.password + "\n";
  if (!record.instance_id.empty()) out += "  Instance ID : " + record.instance_id + "\n";
  out += "  Invite URL  : " + record.url + "\n";
  if (record.screen_url) out += "  Screen URL  : " + *record.screen_url + "\n";
  out += thin + "\n";
  if (auto qr = qr_blocks(record.url)) out += *qr + "\n" + thin + "\n";
  return out;
}

void print_banner(const host_files::ConnectionRecord& record) { write_stdout(banner(record)); }

}  // namespace startup
