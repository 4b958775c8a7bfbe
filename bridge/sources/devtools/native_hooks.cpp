#include "bridge/sources/devtools/native_hooks.hpp"

namespace bridge::native {

NativeRequests NativeRequests::for_page(std::string_view application_id, std::string main_frame_id,
                                        std::string target_id) {
  NativeRequests requests;
  requests.main_frame_id = std::move(main_frame_id);
  requests.target_id = std::move(target_id);
  requests.hooks_enabled = application_id == "chatgpt";
  return requests;
}

NativeRequests NativeRequests::for_main_process(std::string target_id, std::uint64_t context) {
  NativeRequests requests;
  requests.hook_context = context;
  requests.target_id = std::move(target_id);
  return requests;
}

void NativeRequests::clear(NativeRequests& requests) {
  requests.hook_context.reset();
  requests.main_context.reset();
  requests.pending.clear();
  requests.seen.clear();
  requests.externals.clear();
  requests.attachment_hook_active = false;
}

std::string_view hook_global(NativeRequestKind kind) {
  switch (kind) {
    case NativeRequestKind::file:
      return "__ovNativeFiles";
    case NativeRequestKind::directory:
      return "__ovDirectories";
    case NativeRequestKind::menu:
      return "__ovMenuRequests";
  }
  return "";
}

}  // namespace bridge::native
