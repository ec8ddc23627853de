# The package target of a build configured with the placeholder engine id:
#   cmake -DZIP=<zip> -P refuse_placeholder.cmake
file(REMOVE "${ZIP}" "${ZIP}.partial")
get_filename_component(name "${ZIP}" NAME)
message(FATAL_ERROR
  "${name} was not made: QLOOKUP_ENGINE_ID is the placeholder, so every search from this "
  "copy would go to an engine that does not exist. Configure with your own engine's "
  "\"Search engine ID\" (README.md, \"Your own search engine\"), then build the package again:\n"
  "  cmake --preset win32 -DQLOOKUP_ENGINE_ID=<your search engine ID>\n"
  "  cmake --build --preset win32 --target package")
