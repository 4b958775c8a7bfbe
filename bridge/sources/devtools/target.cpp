#include "bridge/sources/devtools/target.hpp"

namespace bridge::devtools {

template <Listing L>
common::Result<std::vector<Target<L>>> Target<L>::list_from_json(std::string_view body) {
  return common::json::from_text<std::vector<Target>>(body);
}

template struct Target<Listing::browser>;
template struct Target<Listing::application>;
template struct Target<Listing::inspector>;

}  // namespace bridge::devtools
