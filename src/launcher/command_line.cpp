/*
 * Turns the raw command line into words and hands out argument n as UTF-8. The platform family
 * decides which of two lists Read fills, UTF-16 or ANSI, and ProgramArgument later converts from
 * that one. Entry 0 is the module's file name as the system reports it, in place of the line's
 * first word. The list keeps the address of the calls it was read with and uses them again in
 * later conversions, so they must outlive it.
 */
#include "launcher/command_line.h"

#include "launcher/utf.h"

namespace qlookup {
namespace {

// A word is appended as soon as it begins, so nothing is left to flush at the end. For example,
// a"b c"d e gives two words: ab cd, and e.
template <class Char>
std::vector<std::basic_string<Char>> Split(std::basic_string_view<Char> line) {
  std::vector<std::basic_string<Char>> words;
  enum class State { kBetween, kWord, kQuoted } state = State::kBetween;
  // Where char is signed, bytes from 0x80 up are negative; the lower bound keeps them from
  // counting as blanks.
  const auto is_blank = [](Char c) { return c >= 0x01 && c <= 0x20; };
  for (std::size_t i = 0; i < line.size() && line[i] != 0; ++i) {
    const Char c = line[i];
    if (c == '"') {
      if (state == State::kBetween) words.emplace_back();
      if (i + 1 < line.size() && line[i + 1] == '"') {
        ++i;  // a doubled mark adds nothing and toggles nothing
        // The word has begun, so what follows joins it: ""a is the one word a, not an empty word
        // and then a.
        if (state == State::kBetween) state = State::kWord;
      } else {
        state = state == State::kQuoted ? State::kWord : State::kQuoted;
      }
    } else if (is_blank(c) && state != State::kQuoted) {
      state = State::kBetween;
    } else {
      if (state == State::kBetween) {
        words.emplace_back();
        state = State::kWord;
      }
      words.back().push_back(c);
    }
  }
  return words;
}

}  // namespace

std::vector<std::string> SplitCommandLine(std::string_view line) { return Split(line); }

std::vector<std::u16string> SplitCommandLine(std::u16string_view line) { return Split(line); }

std::uint32_t PlatformFamily(const ArgumentCalls& calls) {
  char16_t module[260];
  // Any other failure, or a path cut to 260 units, still counts as NT; the path itself is not
  // used.
  if (calls.get_module_file_name_w(nullptr, module, 260) == 0 &&
      calls.get_last_error() == kErrorCallNotImplemented) {
    return kPlatformWin32Windows;
  }
  return kPlatformWin32Nt;
}

ArgumentList ArgumentList::Read(std::uint32_t platform_id, const ArgumentCalls& calls) {
  ArgumentList list(calls);
  list.wide_ = platform_id == kPlatformWin32Nt;
  if (list.wide_) {
    const char16_t* line = calls.get_command_line_w();
    list.wide_entries_ = SplitCommandLine(line ? std::u16string_view(line) : std::u16string_view());
    if (!list.wide_entries_.empty()) {
      std::u16string module(32768, u'\0');
      const std::uint32_t written = calls.get_module_file_name_w(
          nullptr, module.data(), static_cast<std::uint32_t>(module.size()));
      // A failed call gives 0 and so an empty entry 0; the word count stays the same.
      module.resize(written < module.size() ? written : module.size());
      list.wide_entries_[0] = std::move(module);
    }
  } else {
    const char* line = calls.get_command_line_a();
    list.ansi_entries_ = SplitCommandLine(line ? std::string_view(line) : std::string_view());
    if (!list.ansi_entries_.empty()) {
      std::string module(260, '\0');
      const std::uint32_t written = calls.get_module_file_name_a(nullptr, module.data(), 260);
      module.resize(written < 260 ? written : 260);
      list.ansi_entries_[0] = std::move(module);
    }
  }
  return list;
}

std::int32_t ArgumentList::Count() const {
  return static_cast<std::int32_t>(wide_ ? wide_entries_.size() : ansi_entries_.size());
}

bool ArgumentList::AnsiCodePageIsUtf8() const {
  if (!acp_is_utf8_) acp_is_utf8_ = calls_->get_acp() == kCodePageUtf8;
  return *acp_is_utf8_;
}

std::string ProgramArgument(const ArgumentList& list, std::int32_t n) {
  if (n < 0 || n >= list.Count()) return {};
  const auto index = static_cast<std::size_t>(n);
  if (list.wide_) return Utf16ToUtf8(list.wide_entries_[index]);

  const std::string& entry = list.ansi_entries_[index];
  if (list.AnsiCodePageIsUtf8()) return entry;
  bool ascii = true;
  for (const char c : entry) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  // An empty entry returns here too, so the conversion below never gets length 0.
  if (ascii) return entry;

  const int length = static_cast<int>(entry.size());
  // The first call, without a buffer, only measures; the second fills exactly that many units.
  const int units = list.calls_->multi_byte_to_wide_char(kCodePageAnsi, kMbPrecomposed,
                                                         entry.data(), length, nullptr, 0);
  if (units <= 0) return {};
  std::u16string wide(static_cast<std::size_t>(units), u'\0');
  const int filled = list.calls_->multi_byte_to_wide_char(kCodePageAnsi, kMbPrecomposed,
                                                          entry.data(), length, wide.data(), units);
  wide.resize(filled > 0 ? static_cast<std::size_t>(filled) : 0);
  return Utf16ToUtf8(wide);
}

}  // namespace qlookup
