// The SHELLEXECUTEINFO that reaches ShellExecuteEx, member by member: the
// core's hand-off runs as in the product, and a stand-in for the shell call
// builds the structure the product's Windows layer builds, then keeps it.
#include <gtest/gtest.h>

#include <string>

#include "shell/shell_win32.h"

namespace qlookup {
namespace {

SHELLEXECUTEINFOW g_wide;
SHELLEXECUTEINFOA g_ansi;
std::wstring g_wide_verb, g_wide_file;
std::string g_ansi_verb, g_ansi_file;
int g_wide_calls = 0, g_ansi_calls = 0;

int KeepW(const ShellExecuteRequest<char16_t>& request) {
  g_wide = ShellExecuteInfo(request);
  g_wide_verb = g_wide.lpVerb ? g_wide.lpVerb : L"(null)";
  g_wide_file = g_wide.lpFile ? g_wide.lpFile : L"(null)";
  ++g_wide_calls;
  return TRUE;
}

int KeepA(const ShellExecuteRequest<char>& request) {
  g_ansi = ShellExecuteInfo(request);
  g_ansi_verb = g_ansi.lpVerb ? g_ansi.lpVerb : "(null)";
  g_ansi_file = g_ansi.lpFile ? g_ansi.lpFile : "(null)";
  ++g_ansi_calls;
  return TRUE;
}

int Latin1(unsigned, std::uint32_t, const char16_t* text, int length, char* buffer, int size,
           const char*, int*) {
  if (buffer == nullptr) return length;
  for (int i = 0; i < length && i < size; ++i) buffer[i] = static_cast<char>(text[i]);
  return length;
}

// Everything but the members the hand-off sets is zero.
template <class Info>
void ExpectTheRestZero(const Info& info) {
  EXPECT_EQ(info.hInstApp, nullptr);
  EXPECT_EQ(info.lpIDList, nullptr);
  EXPECT_EQ(info.lpClass, nullptr);
  EXPECT_EQ(info.hkeyClass, nullptr);
  EXPECT_EQ(info.dwHotKey, 0u);
  EXPECT_EQ(info.hIcon, nullptr);  // shares its place with hMonitor
  EXPECT_EQ(info.hProcess, nullptr);
}

// Microsoft's layout: 60 bytes for a 32-bit process, 112 for a 64-bit one.
constexpr DWORD kExpectedSize = sizeof(void*) == 4 ? 60 : 112;

TEST(ShellExecuteInfo, EveryMemberOnBothPaths) {
  const ShellCalls calls{KeepW, KeepA, Latin1};
  const char address[] = "https://h.example/cse?cx=x&ie=UTF-8&q=R%C3%A9sum%C3%A9&sa=Search";

  ASSERT_TRUE(OpenInBrowser(address, 2, calls));  // the NT family
  ASSERT_EQ(g_wide_calls, 1);
  EXPECT_EQ(g_wide.cbSize, kExpectedSize);
  EXPECT_EQ(g_wide.fMask, static_cast<ULONG>(SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI));
  EXPECT_EQ(g_wide.fMask, 0x500u);
  EXPECT_EQ(g_wide.hwnd, nullptr);
  EXPECT_EQ(g_wide_verb, L"open");
  EXPECT_EQ(g_wide_file, L"https://h.example/cse?cx=x&ie=UTF-8&q=R%C3%A9sum%C3%A9&sa=Search");
  EXPECT_EQ(g_wide.lpParameters, nullptr);
  EXPECT_EQ(g_wide.lpDirectory, nullptr);
  EXPECT_EQ(g_wide.nShow, SW_SHOWNORMAL);
  ExpectTheRestZero(g_wide);

  ASSERT_TRUE(OpenInBrowser(address, 1, calls));  // the ANSI family
  ASSERT_EQ(g_ansi_calls, 1);
  EXPECT_EQ(g_wide_calls, 1);
  EXPECT_EQ(g_ansi.cbSize, kExpectedSize);
  EXPECT_EQ(g_ansi.fMask, 0x500u);
  EXPECT_EQ(g_ansi.hwnd, nullptr);
  EXPECT_EQ(g_ansi_verb, "open");
  EXPECT_EQ(g_ansi_file, address);
  EXPECT_EQ(g_ansi.lpParameters, nullptr);
  EXPECT_EQ(g_ansi.lpDirectory, nullptr);
  EXPECT_EQ(g_ansi.nShow, SW_SHOWNORMAL);
  ExpectTheRestZero(g_ansi);
}

}  // namespace
}  // namespace qlookup
