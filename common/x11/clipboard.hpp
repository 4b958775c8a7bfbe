// X11 selections (the CLIPBOARD): reading a selection converted to a target,
// with INCR for large data and a deadline on every wait, and a selection owner
// of our own that serves a fixed set of formats on a thread until another
// client takes the selection.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/core/error.hpp"
#include "common/x11/x11.hpp"

namespace common::x11 {

struct SelectionReadOptions {
  // Conversion requests sent before an owner that never answers counts as busy.
  int tries = 5;
  // How long each request waits for the owner's answer.
  std::chrono::milliseconds answer_deadline{100};
  // How long an INCR transfer waits for each chunk.
  std::chrono::milliseconds chunk_deadline{2000};
  // Bytes kept; a larger selection is cut here (and `truncated` set).
  std::size_t max_bytes = std::size_t{64} << 20;
};

struct SelectionData {
  std::string target;  // the target that converted
  std::string type;    // the type the owner gave the data (UTF8_STRING, STRING, ...)
  std::string bytes;   // format 8 data; format 32 items as 4-byte little-endian values
  bool truncated = false;
};

// Reads `selection` converted to the first of `targets` that its owner provides.
// Errors: kind timed_out when the owner never answers within the tries (busy);
// kind none when there is no owner, no target converts, or the display cannot
// be opened.
Result<SelectionData> read_selection(const std::string& display, std::string_view selection,
                                     const std::vector<std::string>& targets,
                                     const SelectionReadOptions& options = {});

// The names of the targets the owner of `selection` offers (its TARGETS).
Result<std::vector<std::string>> selection_targets(const std::string& display, std::string_view selection,
                                                   const SelectionReadOptions& options = {});

// The window owning `selection` now; 0 without an owner.
Result<WindowId> selection_owner(const std::string& display, std::string_view selection);

struct SelectionFormat {
  std::string target;  // e.g. "image/png"
  std::string bytes;
};

struct SelectionOwnerOptions {
  // Data larger than this goes in INCR chunks of this size.
  std::size_t chunk_bytes = 256 * 1024;
  // An INCR transfer whose requestor takes no chunk for this long is dropped.
  std::chrono::milliseconds stalled_transfer{5000};
};

// Owns a selection with TARGETS, TIMESTAMP and the given formats. The thread
// serves requests until another client takes the selection (then it ends once
// transfers in flight are done) or the owner is dropped.
class SelectionOwner {
public:
  static Result<std::unique_ptr<SelectionOwner>> start(const std::string& display, std::string selection,
                                                       std::vector<SelectionFormat> formats,
                                                       const SelectionOwnerOptions& options = {});
  ~SelectionOwner();
  SelectionOwner(const SelectionOwner&) = delete;
  SelectionOwner& operator=(const SelectionOwner&) = delete;

  // The window that holds the selection.
  WindowId window() const noexcept;
  // False once another client has taken the selection.
  bool owns() const noexcept;

  struct Impl;

private:
  explicit SelectionOwner(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace common::x11
