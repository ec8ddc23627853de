// The ANSI path: a byte command line -> argument 1 -> term -> address.
#include <cstddef>
#include <cstdint>

#include "fuzz_checks.h"
#include "launcher/command_line.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The view carries its own length, so zero bytes inside the input reach the splitter too.
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  const auto words = qlookup::SplitCommandLine(line);
  for (const auto& word : words) {
    qlookup::fuzz::Require(word.find('"') == std::string::npos, "a quotation mark in a word");
    qlookup::fuzz::Require(word.find('\0') == std::string::npos, "a word runs past the zero byte");
  }
  // With fewer than two words the checks run on an empty argument, which covers the address with
  // an empty q.
  qlookup::fuzz::CheckArgumentToShell(words.size() > 1 ? words[1] : std::string());
  return 0;
}
