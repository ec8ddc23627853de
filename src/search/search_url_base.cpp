// A file of its own, so that each program links the settings it is built with.
#include "search/build_settings.h"
#include "search/search_url.h"

namespace qlookup {

std::string_view SearchUrlBaseValue() { return kBuiltInSearchUrlBase; }

}  // namespace qlookup
