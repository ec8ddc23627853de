// The NT path: a UTF-16 command line (any units, lone surrogates included)
// -> argument 1 -> UTF-8 -> term -> address.
#include <cstddef>
#include <cstdint>

#include "fuzz_checks.h"
#include "launcher/command_line.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::u16string line;
  for (std::size_t i = 0; i + 1 < size; i += 2) {
    line.push_back(static_cast<char16_t>(data[i] | (data[i + 1] << 8)));
  }
  const auto words = qlookup::SplitCommandLine(line);
  const std::string argument = words.size() > 1 ? qlookup::Utf16ToUtf8(words[1]) : std::string();
  qlookup::fuzz::Require(qlookup::fuzz::IsWellFormedUtf8(argument), "argument 1 is not UTF-8");
  qlookup::fuzz::CheckArgumentToShell(argument);
  return 0;
}
