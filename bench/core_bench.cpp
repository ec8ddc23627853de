// The whole text path (split, argument 1, term, address, UTF-16 for the
// shell) on command lines up to the Windows limit of 32,767 units. The
// linear fit (BigO in ns per unit, RMS its error) shows whether it stays linear.
#include <benchmark/benchmark.h>

#include <string>

#include "launcher/command_line.h"
#include "launcher/utf.h"
#include "search/search_url.h"
#include "search/term.h"

namespace {

std::string CommandLine(std::size_t length) {
  std::string line = "qlookup.exe \"C:\\Data\\";
  while (line.size() + 5 < length) line += "R\xc3\xa9sum\xc3\xa9 & Co #";
  line.resize(length - 5);
  return line + ".txt\"";
}

// Argument 1 -> term -> address -> the UTF-16 the shell gets.
std::u16string AddressForArgument(const std::string& argument) {
  const qlookup::UrlPieces pieces{
      std::string(qlookup::SearchUrlBaseValue()), std::string(qlookup::kQueryPrefix),
      qlookup::TermFromPath(argument), std::string(qlookup::kSubmitSuffix)};
  return qlookup::Utf8ToUtf16(qlookup::ComposeSearchUrl(pieces));
}

void TextPath(benchmark::State& state) {
  const std::string line = CommandLine(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    const auto words = qlookup::SplitCommandLine(line);
    const std::u16string wide = AddressForArgument(words[1]);
    benchmark::DoNotOptimize(wide.data());
  }
  state.SetComplexityN(state.range(0));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void WideTextPath(benchmark::State& state) {
  const std::string narrow = CommandLine(static_cast<std::size_t>(state.range(0)));
  const std::u16string line = qlookup::Utf8ToUtf16(narrow);
  for (auto _ : state) {
    const auto words = qlookup::SplitCommandLine(line);
    const std::u16string wide = AddressForArgument(qlookup::Utf16ToUtf8(words[1]));
    benchmark::DoNotOptimize(wide.data());
  }
  state.SetComplexityN(state.range(0));
}

BENCHMARK(TextPath)->RangeMultiplier(2)->Range(1 << 10, 32767)->Complexity(benchmark::oN);
BENCHMARK(WideTextPath)->RangeMultiplier(2)->Range(1 << 10, 32767)->Complexity(benchmark::oN);

}  // namespace

BENCHMARK_MAIN();
