// The floor for the launcher's cost: every step its launch sequence requires
// and nothing more. OLE and the common controls on the thread, the "Window"
// class with the icon, one hidden zero-size window, the shell's "open" of a
// fixed address, then the window and OLE go. It carries the launcher's
// resources, so the manifest binds the same common controls and the icon is
// there to load. No argument is read and no address is built: those are the
// launcher's own work, and what it costs is the difference.
#include <windows.h>

#include <commctrl.h>
#include <ole2.h>
#include <shellapi.h>

int WINAPI WinMain(HINSTANCE instance, HINSTANCE /*previous*/, LPSTR /*command_line*/,
                   int /*show*/) {
  OleInitialize(nullptr);
  InitCommonControls();
  const auto icon =
      static_cast<HICON>(LoadImageW(instance, L"MAINICON", IMAGE_ICON, GetSystemMetrics(SM_CXICON),
                                    GetSystemMetrics(SM_CYICON), LR_SHARED));
  const auto small_icon = static_cast<HICON>(LoadImageW(instance, L"MAINICON", IMAGE_ICON,
                                                        GetSystemMetrics(SM_CXSMICON),
                                                        GetSystemMetrics(SM_CYSMICON), LR_SHARED));
  WNDCLASSEXW window_class{};
  window_class.cbSize = sizeof(window_class);
  window_class.lpfnWndProc = DefWindowProcW;
  window_class.hInstance = instance;
  window_class.hIcon = icon;
  window_class.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  window_class.lpszClassName = L"Window";
  window_class.hIconSm = small_icon;
  RegisterClassExW(&window_class);
  const HWND window = CreateWindowExW(0, L"Window", L"Google Search for Quorvane", WS_POPUP, 0, 0,
                                      0, 0, nullptr, nullptr, instance, nullptr);
  SendMessageW(window, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(icon));
  SendMessageW(window, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(small_icon));
  SHELLEXECUTEINFOW execute{};
  execute.cbSize = sizeof(execute);
  execute.fMask = SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
  execute.lpVerb = L"open";
  execute.lpFile =
      L"https://www.google.com/cse?cx=quorvane-placeholder-0000000%3A0000000000"
      L"&ie=UTF-8&q=Some%20Title&sa=Search";
  execute.nShow = SW_SHOWNORMAL;
  ShellExecuteExW(&execute);
  OleUninitialize();
  DestroyWindow(window);
  UnregisterClassW(L"Window", instance);
  return 0;
}
