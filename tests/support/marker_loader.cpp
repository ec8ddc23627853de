// The planting table's positive control: loads the DLL named by argument 1
// the ordinary way, by name, its own folder first and nothing restricted,
// as a program that is not careful does. With the marker planted beside it
// under that name, the marker must load and leave its trace; if it does not,
// the table's rows could not see a planted DLL either.
#include <windows.h>

int wmain(int argc, wchar_t** argv) {
  if (argc != 2) return 2;
  return LoadLibraryW(argv[1]) != nullptr ? 0 : 1;
}
