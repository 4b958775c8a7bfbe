// Reading the clipboard text and pasting an uploaded image over the X11 CLIPBOARD.
#include <algorithm>
#include <mutex>
#include <new>
#include <thread>

#include "common/core/log.hpp"
#include "platform/clipboard_text.hpp"
#include "platform/session_services.hpp"

namespace tandry_platform {

namespace {

std::mutex owner_lock;
std::unique_ptr<common::x11::SelectionOwner> current_owner;  // guarded by owner_lock

void log_paste(const ImageSize& size, std::string_view mime, std::size_t bytes, const std::string& target) {
  auto logger = common::log::logger(common::log::kPlatform);
  if (!logger) return;
  logger->info("Validated uploaded image for clipboard paste width={} height={} mime={} bytes={} target={}",
               size.width, size.height, mime, bytes, target);
}

}  // namespace

std::optional<std::string> read_clipboard_text(const ClipboardReadSettings& settings) {
  common::x11::SelectionReadOptions options;
  options.tries = settings.tries;
  options.answer_deadline = settings.answer_deadline;
  options.max_bytes = kClipboardSelectionBytes;
  auto data = common::x11::read_selection(settings.display, "CLIPBOARD", {"UTF8_STRING", "TEXT", "STRING"}, options);
  if (!data) return std::nullopt;
  const auto encoding = data->type == "STRING" ? SelectionEncoding::latin1 : SelectionEncoding::utf8;
  return clipboard_text_from_selection(data->bytes, encoding);
}

void release_clipboard_owner() {
  std::unique_ptr<common::x11::SelectionOwner> old;
  {
    std::lock_guard lock(owner_lock);
    old = std::move(current_owner);
  }
}

common::Result<void> paste_image(PasteInput& input, std::string_view mime, std::string_view bytes,
                                 const CaptureTarget& target, const PasteSettings& settings) {
  auto size = validate_image(mime, bytes);
  if (!size) return std::move(size).error();
  log_paste(*size, mime, bytes.size(), target.name);

  if (input.release_all) input.release_all();
  if (target.hwnd != 0 && !target.is_screen) {
    const std::uint64_t front = input.foreground_window ? input.foreground_window() : 0;
    const bool in_front = front != 0 && (front == target.hwnd || (input.root_of && input.root_of(front) == target.hwnd));
    if (!in_front && input.activate_window) {
      input.activate_window(target.hwnd, target.pinned);
      std::this_thread::sleep_for(settings.after_activation);
    }
  }

  // Both formats are built before the clipboard is taken, so that a failure
  // here leaves the user's clipboard as it was.
  auto image = decode_image(bytes);
  if (!image) return common::fail("解码上传图片失败");
  std::vector<common::x11::SelectionFormat> formats;
  try {
    constexpr std::string_view kPngSignature("\x89PNG\r\n\x1a\n", 8);
    if (bytes.size() >= 8 && bytes.substr(0, 8) == kPngSignature) {
      formats.push_back({"image/png", std::string(bytes)});
    } else if (auto png = encode_png(*image); png.ok() && !png->empty()) {
      formats.push_back({"image/png", std::move(*png)});
    }  // a failed encode drops the PNG format rather than offering broken data
    formats.push_back({"image/bmp", build_bmp_file(*image)});
  } catch (const std::bad_alloc&) {
    return common::fail("分配剪贴板内存失败");
  }
  image = common::Result<RgbaImage>(RgbaImage{});  // the pixels are no longer needed

  auto owner = common::x11::SelectionOwner::start(settings.display, "CLIPBOARD", std::move(formats), settings.owner);
  if (!owner) return common::fail("无法打开系统剪贴板");
  const common::x11::WindowId window = (*owner)->window();
  {
    std::unique_ptr<common::x11::SelectionOwner> old;
    std::lock_guard lock(owner_lock);
    old = std::move(current_owner);
    current_owner = std::move(*owner);
    // `old` has lost the selection to the new owner; it ends here.
  }

  // Verify from another connection: we own the CLIPBOARD and it offers the bitmap.
  common::x11::SelectionReadOptions check;
  check.tries = 3;
  check.answer_deadline = std::chrono::milliseconds(200);
  const auto holder = common::x11::selection_owner(settings.display, "CLIPBOARD");
  const auto offered = common::x11::selection_targets(settings.display, "CLIPBOARD", check);
  const bool verified = holder.ok() && *holder == window && offered.ok() &&
                        std::find(offered->begin(), offered->end(), "image/bmp") != offered->end();
  if (!verified) return common::fail("写入剪贴板校验失败");

  std::this_thread::sleep_for(settings.before_chord);
  if (input.ctrl_v) input.ctrl_v();
  return {};
}

}  // namespace tandry_platform
