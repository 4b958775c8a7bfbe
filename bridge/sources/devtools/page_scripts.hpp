// The scripts built from packages/remote-recorder besides the recorder, as the
// program embeds them.
#pragma once

#include <string_view>

namespace bridge::page_scripts {

std::string_view files_hook();
std::string_view directories_hook();
std::string_view menus_hook();
std::string_view attachments_hook();
std::string_view probe_hook();
std::string_view ipc_hook();
std::string_view dialog_hook();
std::string_view styles_bundle();

}  // namespace bridge::page_scripts
