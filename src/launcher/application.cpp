#include "launcher/application.h"

#include <ole2.h>

#include "launcher/startup/dll_search.h"
#include "launcher/utf.h"
#include "launcher/wide_cast.h"

namespace qlookup {
namespace {

HICON LoadMainIcon(HINSTANCE instance, int metric_x, int metric_y, UINT flags) {
  // Width first, then height: one order of calls on every compiler.
  const int width = GetSystemMetrics(metric_x);
  const int height = GetSystemMetrics(metric_y);
  return static_cast<HICON>(LoadImageW(instance, L"MAINICON", IMAGE_ICON, width, height, flags));
}

// comctl32 is no known DLL, so it is not imported: it is loaded once the DLL
// search is restricted. The manifest still sends it to common controls 6.
void InitCommonControlsFromSystem() {
  const auto init =
      ProcAddress<void(WINAPI*)()>(LoadSystemLibrary(L"comctl32.dll"), "InitCommonControls");
  if (init != nullptr) init();
}

}  // namespace

TApplication::TApplication(HINSTANCE instance, const ArgumentList& arguments,
                           MessageBoxCall message_box)
    : instance_(instance), arguments_(arguments), message_box_(message_box) {}

TApplication::~TApplication() {
  if (window_ != nullptr) DestroyWindow(window_);
  if (window_class_ != 0) UnregisterClassW(kApplicationWindowClass, instance_);
  if (small_icon_ != nullptr) DestroyIcon(small_icon_);  // the window and class no longer use it
  if (ole_initialized_) OleUninitialize();               // a failure skipped Terminate
}

void TApplication::SetTitle(std::string title) { title_ = std::move(title); }

void TApplication::Initialize() {
  const HRESULT ole = OleInitialize(nullptr);
  ole_initialized_ = SUCCEEDED(ole);  // S_FALSE too: each success needs its uninitialize
  InitCommonControlsFromSystem();

  // The big icon is shared: the system owns it. The small one is not: a
  // shared load hands back whichever image of MAINICON was loaded first,
  // whatever size is asked for, so it would be the big one again.
  const HICON icon = LoadMainIcon(instance_, SM_CXICON, SM_CYICON, LR_SHARED);
  small_icon_ = LoadMainIcon(instance_, SM_CXSMICON, SM_CYSMICON, 0);
  WNDCLASSEXW window_class{};
  window_class.cbSize = sizeof(window_class);
  window_class.lpfnWndProc = DefWindowProcW;
  window_class.hInstance = instance_;
  window_class.hIcon = icon;
  window_class.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  window_class.lpszClassName = kApplicationWindowClass;
  window_class.hIconSm = small_icon_;
  window_class_ = RegisterClassExW(&window_class);

  // Zero size and no WS_VISIBLE: never shown, so no taskbar button.
  const std::u16string caption = Utf8ToUtf16(title_);
  window_ = CreateWindowExW(0, kApplicationWindowClass, AsWide(caption.c_str()), WS_POPUP, 0, 0, 0,
                            0, nullptr, nullptr, instance_, nullptr);
  if (window_ != nullptr) {
    if (icon != nullptr) {
      SendMessageW(window_, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(icon));
    }
    if (small_icon_ != nullptr) {
      SendMessageW(window_, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(small_icon_));
    }
  }
  state_ = State::kInitialized;
}

std::string TApplication::Parameter(std::int32_t n) const { return ProgramArgument(arguments_, n); }

void TApplication::Terminate() {
  state_ = State::kTerminated;
  if (ole_initialized_) {
    OleUninitialize();
    ole_initialized_ = false;
  }
}

int TApplication::HandleFailure(const std::string& message) {
  if (state_ != State::kInitialized) return kExitUnhandledFailure;
  const std::u16string text = Utf8ToUtf16(message);
  const std::u16string caption = Utf8ToUtf16(title_);
  const int answer = message_box_(nullptr, AsWide(text.c_str()), AsWide(caption.c_str()),
                                  MB_OKCANCEL | MB_ICONERROR);
  return answer == IDCANCEL ? 0 : kExitUnhandledFailure;
}

}  // namespace qlookup
