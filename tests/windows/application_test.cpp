// The application object on a real (wine) Windows: its hidden window, OLE on
// the thread, and the exit codes of its failure handling.
#include "launcher/application.h"

#include <objbase.h>

#include <gtest/gtest.h>

#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "launcher/platform_win32.h"
#include "launcher/startup/dll_search.h"

namespace qlookup {
namespace {

// Both constants must spell the same text: the narrow one sets the title, the wide one finds the
// window and checks the message box caption.
constexpr char kTitle[] = "Google Search for Quorvane";
constexpr wchar_t kTitleW[] = L"Google Search for Quorvane";

// Reads the real command line on first use and keeps the list in a static, so the reference stays
// valid for every test that builds an application object from it.
const ArgumentList& Arguments() {
  static const ArgumentList list =
      ArgumentList::Read(PlatformFamily(Win32ArgumentCalls()), Win32ArgumentCalls());
  return list;
}

// FindWindowW searches the top-level windows of all processes. The process check keeps a window of
// the same class and title in another program from being taken for ours.
HWND FindApplicationWindow() {
  const HWND window = FindWindowW(kApplicationWindowClass, kTitleW);
  if (window == nullptr) return nullptr;
  DWORD process = 0;
  GetWindowThreadProcessId(window, &process);
  return process == GetCurrentProcessId() ? window : nullptr;
}

bool OleInitializedOnThisThread() {
  APTTYPE type;
  APTTYPEQUALIFIER qualifier;
  // The call fails on a thread without COM. The type is checked as well because OLE needs a
  // single-threaded apartment, and the first one in a process reports itself as the main one.
  return CoGetApartmentType(&type, &qualifier) == S_OK &&
         (type == APTTYPE_STA || type == APTTYPE_MAINSTA);
}

// The inner block ends the application object's life before the last check, which shows that the
// destructor and not Terminate removes the window.
TEST(Application, HiddenWindowLivesFromInitializeToTheEnd) {
  {
    TApplication app(GetModuleHandleW(nullptr), Arguments());
    app.SetTitle(kTitle);
    // The constructor and SetTitle alone must not create the window.
    EXPECT_EQ(FindApplicationWindow(), nullptr);
    app.Initialize();
    const HWND window = FindApplicationWindow();
    ASSERT_NE(window, nullptr) << "no top-level window of class Window with the title";
    EXPECT_EQ(window, app.Window());
    EXPECT_FALSE(IsWindowVisible(window));
    EXPECT_EQ(GetParent(window), nullptr);
    RECT rect{};
    ASSERT_TRUE(GetWindowRect(window, &rect));
    EXPECT_EQ(rect.right - rect.left, 0);
    EXPECT_EQ(rect.bottom - rect.top, 0);
    EXPECT_NE(GetClassLongPtrW(window, GCLP_HICON), 0) << "MAINICON not loaded for the class";
    app.Terminate();
    EXPECT_TRUE(app.Terminated());
    EXPECT_EQ(FindApplicationWindow(), window) << "terminate must not close the window";
  }
  EXPECT_EQ(FindApplicationWindow(), nullptr) << "the window outlived the application object";
}

// The size of an icon's own colour bitmap.
SIZE IconSize(HICON icon) {
  // GetIconInfo hands out new bitmaps that belong to the caller, so both are deleted below once
  // the size has been read. A null or dead icon gives 0 by 0.
  ICONINFO info{};
  if (icon == nullptr || !GetIconInfo(icon, &info)) return {0, 0};
  BITMAP bitmap{};
  GetObjectW(info.hbmColor != nullptr ? info.hbmColor : info.hbmMask, sizeof(bitmap), &bitmap);
  if (info.hbmColor != nullptr) DeleteObject(info.hbmColor);
  DeleteObject(info.hbmMask);
  // An icon without a colour bitmap stacks two masks in one bitmap, so a 16x16 icon has a mask 32
  // high and the height is halved.
  return {bitmap.bmWidth, info.hbmColor != nullptr ? bitmap.bmHeight : bitmap.bmHeight / 2};
}

TEST(Application, IconsAreMainIconsOwnImages) {
  // Declared outside the block so that the handle's value can still be tested after the
  // application object is gone.
  HICON small = nullptr;
  {
    TApplication app(GetModuleHandleW(nullptr), Arguments());
    app.SetTitle(kTitle);
    app.Initialize();
    ASSERT_NE(app.Window(), nullptr);
    // MAINICON has 16x16 and 24x24 images: the small icon is the 16x16 one,
    // not the big one stretched or handed back again.
    small = reinterpret_cast<HICON>(GetClassLongPtrW(app.Window(), GCLP_HICONSM));
    const SIZE small_size = IconSize(small);
    EXPECT_EQ(small_size.cx, 16);
    EXPECT_EQ(small_size.cy, 16);
    const auto big = reinterpret_cast<HICON>(GetClassLongPtrW(app.Window(), GCLP_HICON));
    EXPECT_NE(big, small);
    // Asks the window itself, whereas the lines above read the window class. Both must name the
    // same small icon.
    const auto window_small =
        reinterpret_cast<HICON>(SendMessageW(app.Window(), WM_GETICON, ICON_SMALL, 0));
    EXPECT_EQ(window_small, small);
    app.Terminate();
  }
  // The small icon is the application's own, not a shared one (a shared load
  // hands back whichever image was cached first, whatever the size asked
  // for): it goes with the application object.
  ICONINFO info{};
  // GetIconInfo fails on a destroyed handle, which is how the test sees that the icon was
  // released.
  EXPECT_FALSE(GetIconInfo(small, &info)) << "the small icon outlived the application object";
}

TEST(Application, OleIsInitializedFromInitializeToTerminate) {
  TApplication app(GetModuleHandleW(nullptr), Arguments());
  app.SetTitle(kTitle);
  EXPECT_FALSE(OleInitializedOnThisThread());
  app.Initialize();
  EXPECT_TRUE(OleInitializedOnThisThread());
  // OLE ends here, while the object still exists. The window, by contrast, stays until
  // destruction.
  app.Terminate();
  EXPECT_FALSE(OleInitializedOnThisThread());
}

// A command line and module path of our choosing, as the system would give them.
struct KnownSystem {
  static const char16_t* CommandLineW() {
    return u"qlookup.exe \"C:\\Data\\R\u00e9sum\u00e9 1.bin\" second";
  }
  static std::uint32_t ModuleFileNameW(void*, char16_t* buffer, std::uint32_t size) {
    const std::u16string path = u"C:\\Tools\\qlookup.exe";
    // Needs room for the terminator too: the path has 20 characters, so a size of 20 gives 0 and
    // 21 is enough. The result does not count the terminator.
    if (size <= path.size()) return 0;
    path.copy(buffer, path.size());
    buffer[path.size()] = u'\0';
    return static_cast<std::uint32_t>(path.size());
  }
  // The ANSI functions give nothing useful, so the expected arguments can only come from the wide
  // ones.
  static const char* CommandLineA() { return ""; }
  static std::uint32_t ModuleFileNameA(void*, char*, std::uint32_t) { return 0; }
  static unsigned Acp() { return 1252; }
  static int MultiByteToWide(unsigned, std::uint32_t, const char*, int, char16_t*, int) {
    return 0;
  }
  static std::uint32_t LastError() { return 0; }
};

TEST(Application, ParameterIsTheProgramArgument) {
  static const ArgumentCalls calls{KnownSystem::CommandLineW, KnownSystem::ModuleFileNameW,
                                   KnownSystem::CommandLineA, KnownSystem::ModuleFileNameA,
                                   KnownSystem::Acp,          KnownSystem::MultiByteToWide,
                                   KnownSystem::LastError};
  // Platform 2 selects the wide functions, as in the browser tests.
  const ArgumentList arguments = ArgumentList::Read(2, calls);
  TApplication app(GetModuleHandleW(nullptr), arguments);
  // The quoted argument loses its quotes but keeps its space and arrives as UTF-8. An index below
  // zero or past the last argument gives an empty text, not a failure.
  const struct {
    std::int32_t n;
    const char* expected;
  } cases[] = {
      {0, "C:\\Tools\\qlookup.exe"},  // the module path, not the first word
      {1, "C:\\Data\\R\xc3\xa9sum\xc3\xa9 1.bin"},
      {2, "second"},
      {3, ""},
      {-1, ""},
      {1000, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(app.Parameter(c.n), c.expected) << c.n;
}

// A message box that records its calls and gives a set answer.
struct FakeMessageBox {
  struct Call {
    bool owner_is_null;
    std::wstring text, caption;
    UINT type;
  };
  static inline std::vector<Call> calls;
  static inline int answer = IDOK;
  // Copies both texts, so the record does not depend on how long the caller keeps its strings.
  static int WINAPI Show(HWND owner, LPCWSTR text, LPCWSTR caption, UINT type) {
    calls.push_back({owner == nullptr, text, caption, type});
    return answer;
  }
};

// The box appears only between Initialize and Terminate. The exit code is 217 except when the user
// answers that box with Cancel, which gives 0; an answer set for a box that is never shown has no
// effect.
TEST(Application, UnhandledFailureExitCodes) {
  enum class Stage { kBeforeInitialize, kInitialized, kTerminated };
  const struct {
    Stage stage;
    int answer;
    bool box_shown;
    int exit_code;
  } cases[] = {
      {Stage::kBeforeInitialize, IDOK, false, 217},
      {Stage::kBeforeInitialize, IDCANCEL, false, 217},
      {Stage::kInitialized, IDOK, true, 217},
      {Stage::kInitialized, IDCANCEL, true, 0},
      {Stage::kInitialized, 0, true, 217},  // the box itself failed
      {Stage::kTerminated, IDOK, false, 217},
      {Stage::kTerminated, IDCANCEL, false, 217},
  };
  for (const auto& c : cases) {
    FakeMessageBox::calls.clear();
    FakeMessageBox::answer = c.answer;
    TApplication app(GetModuleHandleW(nullptr), Arguments(), FakeMessageBox::Show);
    app.SetTitle(kTitle);
    if (c.stage != Stage::kBeforeInitialize) app.Initialize();
    if (c.stage == Stage::kTerminated) app.Terminate();
    // The exception must not escape this call. It comes back as an exit code, with its text shown
    // in the box if there is one.
    const int exit_code = RunWithFailureHandling(
        app, [] { throw std::runtime_error("Out of memory while joining the address \xc3\xa9"); });
    EXPECT_EQ(exit_code, c.exit_code)
        << "stage " << static_cast<int>(c.stage) << ", answer " << c.answer;
    ASSERT_EQ(FakeMessageBox::calls.size(), c.box_shown ? 1u : 0u);
    if (c.box_shown) {
      const auto& call = FakeMessageBox::calls[0];
      // The exception's text is read as UTF-8: the bytes C3 A9 must show as one character.
      EXPECT_EQ(call.text, L"Out of memory while joining the address \u00e9");
      EXPECT_EQ(call.caption, kTitleW);
      EXPECT_EQ(call.type, static_cast<UINT>(MB_OKCANCEL | MB_ICONERROR));
    }
  }
  // Whatever the failure skipped, the application object undid OLE.
  EXPECT_FALSE(OleInitializedOnThisThread());
}

TEST(Application, FailureBetweenInitializeAndTerminateStillUndoesOle) {
  FakeMessageBox::answer = IDOK;
  {
    TApplication app(GetModuleHandleW(nullptr), Arguments(), FakeMessageBox::Show);
    app.SetTitle(kTitle);
    app.Initialize();
    ASSERT_TRUE(OleInitializedOnThisThread());
    // Terminate is never reached here, so OLE is still up when the block ends and the destructor
    // has to undo it.
    EXPECT_EQ(RunWithFailureHandling(app, [] { throw std::bad_alloc(); }), 217);
  }
  EXPECT_FALSE(OleInitializedOnThisThread());
  EXPECT_EQ(FindApplicationWindow(), nullptr);
}

// The DLL search restriction's calls, recorded, with set answers.
struct FakeLoader {
  // One list serves all the recorded functions, so comparing it checks their order as well as
  // their arguments.
  static inline std::vector<std::wstring> calls;
  static inline BOOL restriction_takes = TRUE;
  static BOOL WINAPI SetDefaultDllDirectories(DWORD flags) {
    // Flags are recorded in decimal, so 0x800 reads as 2048.
    calls.push_back(L"SetDefaultDllDirectories " + std::to_wstring(flags));
    return restriction_takes;
  }
  static BOOL WINAPI SetDllDirectory(LPCWSTR path) {
    calls.push_back(L"SetDllDirectory \"" + std::wstring(path) + L"\"");
    return TRUE;
  }
  static UINT WINAPI GetSystemDirectory(LPWSTR buffer, UINT size) {
    const std::wstring folder = L"C:\\windows\\system32";
    // Follows the Windows convention: a buffer that is too small gets the size needed with the
    // terminator, 20 here, while success gives the length without it, 19.
    if (size <= folder.size()) return static_cast<UINT>(folder.size() + 1);
    folder.copy(buffer, folder.size());
    buffer[folder.size()] = L'\0';
    return static_cast<UINT>(folder.size());
  }
  static HMODULE WINAPI LoadLibraryEx(LPCWSTR name, HANDLE, DWORD flags) {
    calls.push_back(L"LoadLibraryEx " + std::wstring(name) + L" " + std::to_wstring(flags));
    // Each load reports failure. The full list expected below therefore also shows that one
    // missing DLL does not stop the rest.
    return nullptr;
  }
};

TEST(DllSearch, RestrictedToSystem32WhereTheLoaderCan) {
  FakeLoader::calls.clear();
  FakeLoader::restriction_takes = TRUE;
  const DllSearchCalls calls{FakeLoader::SetDefaultDllDirectories, FakeLoader::SetDllDirectory,
                             FakeLoader::GetSystemDirectory, FakeLoader::LoadLibraryEx};
  EXPECT_TRUE(RestrictDllSearch(calls));
  // Exactly one entry: once the restriction takes, neither the folder call nor any preload may
  // follow.
  EXPECT_EQ(FakeLoader::calls, std::vector<std::wstring>{L"SetDefaultDllDirectories 2048"});
}

TEST(DllSearch, ElsewhereTheCurrentFolderGoesAndSystemDllsArePreloaded) {
  // Windows 7 without KB2533623 lacks the call; a refusal is treated alike.
  for (const bool present : {false, true}) {
    FakeLoader::calls.clear();
    FakeLoader::restriction_takes = FALSE;
    // A null pointer stands for a system without the function and must be skipped, not called.
    // With the function present, its refusal is recorded first and the same fallback follows.
    const DllSearchCalls calls{present ? FakeLoader::SetDefaultDllDirectories : nullptr,
                               FakeLoader::SetDllDirectory, FakeLoader::GetSystemDirectory,
                               FakeLoader::LoadLibraryEx};
    EXPECT_FALSE(RestrictDllSearch(calls));
    std::vector<std::wstring> expected;
    if (present) expected.push_back(L"SetDefaultDllDirectories 2048");
    // An empty path takes the current folder out of the DLL search. It has to come before the
    // preloads, and the comparison below enforces that order.
    expected.push_back(L"SetDllDirectory \"\"");
    // LOAD_WITH_ALTERED_SEARCH_PATH (8): each one's own imports come from System32 too.
    for (const wchar_t* name :
         {L"uxtheme.dll", L"dwmapi.dll", L"cryptbase.dll", L"cryptsp.dll", L"propsys.dll",
          L"profapi.dll", L"userenv.dll", L"version.dll", L"apphelp.dll", L"sspicli.dll"}) {
      // The full path is built from the reported system folder, so the lookup does not depend on
      // the search order. That makes 11 entries without the restricting function and 12 with it.
      expected.push_back(L"LoadLibraryEx C:\\windows\\system32\\" + std::wstring(name) + L" 8");
    }
    EXPECT_EQ(FakeLoader::calls, expected) << "SetDefaultDllDirectories present: " << present;
  }
}

TEST(Application, NoFailureMeansExitCodeZeroAndNoBox) {
  FakeMessageBox::calls.clear();
  FakeMessageBox::answer = IDOK;
  TApplication app(GetModuleHandleW(nullptr), Arguments(), FakeMessageBox::Show);
  app.Initialize();
  EXPECT_EQ(RunWithFailureHandling(app, [] {}), 0);
  // A thrown int carries no message, yet it must be caught and lead to the same box and exit code.
  EXPECT_EQ(RunWithFailureHandling(app, [] { throw 42; }), 217);  // not a std::exception
  // The single box belongs to the second run; the run without a failure showed none.
  EXPECT_EQ(FakeMessageBox::calls.size(), 1u);
}

}  // namespace
}  // namespace qlookup
