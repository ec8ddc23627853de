// The search term: a file's name without its folder and its extension.
#pragma once

#include <string>
#include <string_view>

namespace qlookup {

// What follows the last backslash or colon of the path and precedes the last
// full stop after that point. The forward slash has no role. Works on the
// bytes alone; the file system is never asked.
std::string TermFromPath(std::string_view path);

}  // namespace qlookup
