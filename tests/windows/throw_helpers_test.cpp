// The launcher's own versions of libstdc++'s throw helpers, linked into this
// program as into the launcher: a broken precondition still ends in a
// catchable exception with the library's text, on both unwinders (DWARF on
// i686, SEH on x86_64).
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <string_view>

namespace {

std::string WhatOf(const std::function<void()>& body) {
  try {
    body();
  } catch (const std::exception& failure) {
    return failure.what();
  }
  return "(nothing thrown)";
}

TEST(ThrowHelpers, MessagesAreLibstdcxxsWithTheirNumbersFilledIn) {
  const std::string abc = "abc";
  const struct {
    const char* name;
    std::function<void()> body;
    const char* what;
  } cases[] = {
      {"substr past the end", [&] { (void)abc.substr(4); },
       "basic_string::substr: __pos (which is 4) > this->size() (which is 3)"},
      {"at past the end", [&] { (void)abc.at(3); },
       "basic_string::at: __n (which is 3) >= this->size() (which is 3)"},
      {"string_view substr", [] { (void)std::string_view("abc").substr(7); },
       "basic_string_view::substr: __pos (which is 7) > __size (which is 3)"},
      {"longer than max_size", [&] { std::string(abc.max_size() + 1, 'x'); },
       "basic_string::_M_create"},
      {"append beyond max_size",
       [&] {
         std::string s = abc;
         s.append(s.max_size(), 'x');
       },
       "basic_string::_M_replace_aux"},
  };
  for (const auto& c : cases) EXPECT_EQ(WhatOf(c.body), c.what) << c.name;
}

TEST(ThrowHelpers, AllocationFailuresKeepTheirStandardTypes) {
  std::allocator<char> bytes;
  EXPECT_THROW((void)bytes.allocate(static_cast<std::size_t>(PTRDIFF_MAX) + 1), std::bad_alloc);
  std::allocator<std::int32_t> words;
  EXPECT_THROW((void)words.allocate(SIZE_MAX / 2), std::bad_array_new_length);
}

}  // namespace
