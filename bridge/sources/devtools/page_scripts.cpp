#include "bridge/sources/devtools/page_scripts.hpp"

#include <cstddef>

namespace bridge::page_scripts {

#define ORVELLA_PAGE_SCRIPT(name)                                               \
  extern const unsigned char name##_bytes[];                                    \
  extern const std::size_t name##_size;                                         \
  std::string_view name() {                                                     \
    return {reinterpret_cast<const char*>(name##_bytes), name##_size};          \
  }

ORVELLA_PAGE_SCRIPT(files_hook)
ORVELLA_PAGE_SCRIPT(directories_hook)
ORVELLA_PAGE_SCRIPT(menus_hook)
ORVELLA_PAGE_SCRIPT(attachments_hook)
ORVELLA_PAGE_SCRIPT(probe_hook)
ORVELLA_PAGE_SCRIPT(ipc_hook)
ORVELLA_PAGE_SCRIPT(dialog_hook)
ORVELLA_PAGE_SCRIPT(styles_bundle)

#undef ORVELLA_PAGE_SCRIPT

}  // namespace bridge::page_scripts
