// Our small application object: the title, OLE and common controls for the
// thread, a hidden application window, and what happens to a failure that
// escapes the launch sequence.
#pragma once

#include <windows.h>

#include <cstdint>
#include <exception>
#include <string>

#include "launcher/command_line.h"

namespace qlookup {

// 217 is Free Pascal's run-time error for an unhandled exception, the code
// the desktop-library build of this program has always ended with after such
// a failure: scripts that start qlookup.exe may test for it.
inline constexpr int kExitUnhandledFailure = 217;
// The class that library gives its hidden application window; a tool that
// looks for the program's window (FindWindow, an automation script) finds it
// by this name.
inline constexpr wchar_t kApplicationWindowClass[] = L"Window";

using MessageBoxCall = int(WINAPI*)(HWND owner, LPCWSTR text, LPCWSTR caption, UINT type);

// Named, with its operations, as the desktop library this layer stands in
// for names its application object (Pascal's T for a type), so that the
// launch sequence reads as it always has: SetTitle, Initialize, Parameter,
// Terminate, in that order.
class TApplication {
 public:
  // message_box is replaceable so that tests can answer the failure report.
  TApplication(HINSTANCE instance, const ArgumentList& arguments,
               MessageBoxCall message_box = MessageBoxW);
  ~TApplication();
  TApplication(const TApplication&) = delete;
  TApplication& operator=(const TApplication&) = delete;

  void SetTitle(std::string title);
  // OleInitialize, InitCommonControls, the hidden window of class "Window"
  // and the MAINICON icon, big and small. A window or icon that cannot be had is left out:
  // the window is never shown, and the search does not depend on it.
  void Initialize();
  std::string Parameter(std::int32_t n) const;
  // Marks the application terminated and undoes OleInitialize.
  void Terminate();

  // The exit code after a failure escaped: between Initialize and Terminate
  // the failure is reported in a message box first (Cancel gives 0).
  int HandleFailure(const std::string& message);

  HWND Window() const { return window_; }
  bool Terminated() const { return state_ == State::kTerminated; }

 private:
  enum class State { kCreated, kInitialized, kTerminated };

  HINSTANCE instance_;
  const ArgumentList& arguments_;
  MessageBoxCall message_box_;
  State state_ = State::kCreated;
  std::string title_;
  bool ole_initialized_ = false;
  ATOM window_class_ = 0;
  HWND window_ = nullptr;
  HICON small_icon_ = nullptr;  // ours; the big icon is the system's
};

// Runs body; a C++ exception escaping it goes to the application's failure
// handling, whose answer is the exit code. 0 when body returns.
template <class Body>
int RunWithFailureHandling(TApplication& app, Body&& body) {
  try {
    body();
    return 0;
  } catch (const std::exception& failure) {
    return app.HandleFailure(failure.what());
  } catch (...) {
    return app.HandleFailure("An unknown failure ended the program.");
  }
}

}  // namespace qlookup
