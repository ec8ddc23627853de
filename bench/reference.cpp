// The floor for the launcher's cost: only the calls no launcher can skip.
#include <windows.h>

#include <ole2.h>
#include <shellapi.h>

int WINAPI WinMain(HINSTANCE /*instance*/, HINSTANCE /*previous*/, LPSTR /*command_line*/,
                   int /*show*/) {
  OleInitialize(nullptr);
  ShellExecuteW(nullptr, L"open",
                L"https://www.google.com/cse?cx=quorvane-placeholder-0000000%3A0000000000"
                L"&ie=UTF-8&q=Some%20Title&sa=Search",
                nullptr, nullptr, SW_SHOWNORMAL);
  OleUninitialize();
  return 0;
}
