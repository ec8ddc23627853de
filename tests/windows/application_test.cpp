// The application object on a real (wine) Windows: its hidden window, OLE on
// the thread, and the exit codes of its failure handling.
#include "app/application.h"

#include <objbase.h>

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "launcher/platform_win32.h"

namespace qlookup {
namespace {

constexpr char kTitle[] = "Google Search for Quorvane";
constexpr wchar_t kTitleW[] = L"Google Search for Quorvane";

const ArgumentList& Arguments() {
  static const ArgumentList list = ArgumentList::Read(ReadPlatformId(), Win32ArgumentCalls());
  return list;
}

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
  return CoGetApartmentType(&type, &qualifier) == S_OK &&
         (type == APTTYPE_STA || type == APTTYPE_MAINSTA);
}

TEST(Application, HiddenWindowLivesFromInitializeToTheEnd) {
  {
    TApplication app(GetModuleHandleW(nullptr), Arguments());
    app.SetTitle(kTitle);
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

TEST(Application, OleIsInitializedFromInitializeToTerminate) {
  TApplication app(GetModuleHandleW(nullptr), Arguments());
  app.SetTitle(kTitle);
  EXPECT_FALSE(OleInitializedOnThisThread());
  app.Initialize();
  EXPECT_TRUE(OleInitializedOnThisThread());
  app.Terminate();
  EXPECT_FALSE(OleInitializedOnThisThread());
}

TEST(Application, ParameterIsTheProgramArgument) {
  TApplication app(GetModuleHandleW(nullptr), Arguments());
  for (const std::int32_t n : {-1, 0, 1, 2, 1000}) {
    EXPECT_EQ(app.Parameter(n), ProgramArgument(Arguments(), n)) << n;
  }
  EXPECT_FALSE(app.Parameter(0).empty());  // the test program's own path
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
  static int WINAPI Show(HWND owner, LPCWSTR text, LPCWSTR caption, UINT type) {
    calls.push_back({owner == nullptr, text, caption, type});
    return answer;
  }
};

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
    const int exit_code = RunWithFailureHandling(
        app, [] { throw std::runtime_error("Out of memory while joining the address \xc3\xa9"); });
    EXPECT_EQ(exit_code, c.exit_code)
        << "stage " << static_cast<int>(c.stage) << ", answer " << c.answer;
    ASSERT_EQ(FakeMessageBox::calls.size(), c.box_shown ? 1u : 0u);
    if (c.box_shown) {
      const auto& call = FakeMessageBox::calls[0];
      EXPECT_EQ(call.text, L"Out of memory while joining the address \u00e9");
      EXPECT_EQ(call.caption, kTitleW);
      EXPECT_EQ(call.type, static_cast<UINT>(MB_OKCANCEL | MB_ICONERROR));
    }
  }
}

TEST(Application, NoFailureMeansExitCodeZeroAndNoBox) {
  FakeMessageBox::calls.clear();
  FakeMessageBox::answer = IDOK;
  TApplication app(GetModuleHandleW(nullptr), Arguments(), FakeMessageBox::Show);
  app.Initialize();
  EXPECT_EQ(RunWithFailureHandling(app, [] {}), 0);
  EXPECT_EQ(RunWithFailureHandling(app, [] { throw 42; }), 217);  // not a std::exception
  EXPECT_EQ(FakeMessageBox::calls.size(), 1u);
}

}  // namespace
}  // namespace qlookup
