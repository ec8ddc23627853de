/*
 * Cuts the name out of a path with two searches from the end, one for the folder, one for the
 * extension.
 */
#include "search/term.h"

namespace qlookup {

std::string TermFromPath(std::string_view path) {
  const std::size_t folder_end = path.find_last_of("\\:");
  const std::size_t name_start = folder_end == std::string_view::npos ? 0 : folder_end + 1;
  const std::string_view name = path.substr(name_start);
  // With no full stop rfind gives npos, and substr then keeps the whole name.
  return std::string(name.substr(0, name.rfind('.')));
}

}  // namespace qlookup
