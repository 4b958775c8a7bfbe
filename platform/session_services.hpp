// What a peer session's data-channel handlers call for the clipboard, image
// paste and text sync. Every call blocks its thread (X11 round trips, pauses,
// accessibility queries): run it on a blocking worker, never on an I/O thread.
//
//   remoteClipboardSync  <- read_clipboard_text()        (none: send an empty text)
//   ImageTransfer done   -> validate_image(mime, bytes)  (refuse at once on error)
//   remoteImagePaste     -> paste_image(input, mime, bytes, target)
//   click with position  -> discover_text_sync(x, y, has_window, hwnd)
//                           (a result with is_password set is never sent)
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/core/error.hpp"
#include "common/x11/clipboard.hpp"
#include "platform/capture_sources.hpp"
#include "platform/image_validation.hpp"

namespace tandry_platform {

// ---- clipboard text ----------------------------------------------------------

struct ClipboardReadSettings {
  // An owner that answers none of the tries is busy: no text.
  int tries = 5;
  std::chrono::milliseconds answer_deadline{50};
  std::string display;  // empty: DISPLAY
};

// The CLIPBOARD as UTF-8 text (UTF8_STRING, else TEXT, else STRING), bounded as
// clipboard_text.hpp says. None when there is no owner, no text target, or the
// owner is busy; an empty text when the owner holds an empty text.
std::optional<std::string> read_clipboard_text(const ClipboardReadSettings& settings = {});

// ---- image paste -------------------------------------------------------------

// What a paste needs of the input side. The host wires these to its held-input
// record and injector (HostPlatform::paste_input); empty members do nothing.
struct PasteInput {
  std::function<void()> release_all;
  // The window in front (0 when unknown) and the top-level window holding one.
  std::function<std::uint64_t()> foreground_window;
  std::function<std::uint64_t(std::uint64_t)> root_of;
  std::function<void(std::uint64_t window, bool pinned)> activate_window;
  // Ctrl down (Super, Shift and Alt up), 15 ms, V down, 25 ms, V up, 20 ms, Ctrl up, 25 ms.
  std::function<void()> ctrl_v;
};

struct PasteSettings {
  std::chrono::milliseconds after_activation{30};
  std::chrono::milliseconds before_chord{15};
  std::string display;  // empty: DISPLAY
  common::x11::SelectionOwnerOptions owner;
};

// Validates the upload, brings the target to the front, puts the image on the
// CLIPBOARD as image/png and image/bmp (served by a thread of ours until
// another client takes the clipboard) and presses Ctrl+V. The error's message
// is the sentence for the controller.
common::Result<void> paste_image(PasteInput& input, std::string_view mime, std::string_view bytes,
                                 const CaptureTarget& target, const PasteSettings& settings = {});

// Drops the clipboard owner of the last paste (at exit; tests).
void release_clipboard_owner();

// ---- text sync ---------------------------------------------------------------

struct TextSyncInfo {
  std::string text;
  bool is_password = false;
  bool is_multi_line = false;
  bool append_only = false;  // multi-line and at least 1,025 bytes
  friend bool operator==(const TextSyncInfo&, const TextSyncInfo&) = default;
};

struct TextSyncSettings {
  // Caps on the search below a start element and on the whole probe.
  std::size_t max_descendants = 2000;
  std::chrono::milliseconds deadline{1500};
  // Characters kept from the end of a terminal's text.
  std::size_t terminal_tail_chars = 65'536;
};

// The text of the field at the screen point (x, y), through the accessibility
// bus. With `has_window`, elements that cannot be shown to belong to window
// `target` are not read. None when nothing readable is found.
std::optional<TextSyncInfo> discover_text_sync(std::int32_t x, std::int32_t y, bool has_window,
                                               std::uint64_t target, const TextSyncSettings& settings = {});

}  // namespace tandry_platform
