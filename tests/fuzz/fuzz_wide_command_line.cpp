// The NT path: a UTF-16 command line (any units, lone surrogates included)
// -> argument 1 -> UTF-8 -> term -> address.
#include <cstddef>
#include <cstdint>

#include "fuzz_checks.h"
#include "launcher/command_line.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::u16string line = qlookup::fuzz::UnitsFromBytes(data, size);
  const auto words = qlookup::SplitCommandLine(line);
  const std::string argument = words.size() > 1 ? qlookup::Utf16ToUtf8(words[1]) : std::string();
  qlookup::fuzz::Require(qlookup::fuzz::IsWellFormedUtf8(argument), "argument 1 is not UTF-8");
  qlookup::fuzz::CheckArgumentToShell(argument);
  return 0;
}
