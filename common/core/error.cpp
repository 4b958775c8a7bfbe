#include "common/core/error.hpp"

#include <cstring>

namespace common {

std::string os_error_reason(int error_number) {
  char buf[256];
  // GNU strerror_r: returns a pointer to the text (which may or may not be buf).
  return ::strerror_r(error_number, buf, sizeof buf);
}

std::string os_error_text(int error_number) {
  return os_error_reason(error_number) + " (os error " + std::to_string(error_number) + ")";
}

}  // namespace common
