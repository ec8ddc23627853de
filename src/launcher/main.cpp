// qlookup: opens a web search for the name of the file given as argument 1.
#include <windows.h>

#include <cstdint>
#include <string>

#include "launcher/application.h"
#include "launcher/command_line.h"
#include "launcher/platform_win32.h"
#include "search/search_url.h"
#include "search/term.h"
#include "shell/open_in_browser.h"
#include "shell/shell_win32.h"

namespace {

constexpr char kApplicationTitle[] = "Google Search for Quorvane";

// Filled once by the launch sequence and kept to the end of the process.
qlookup::UrlPieces g_url_pieces;

void LaunchSequence(qlookup::TApplication& app, std::uint32_t platform_id) {
  app.SetTitle(kApplicationTitle);
  app.Initialize();
  g_url_pieces.SearchUrlBase = qlookup::SearchUrlBaseValue();
  g_url_pieces.QueryPrefix = qlookup::kQueryPrefix;
  {
    const std::string argument = app.Parameter(1);
    g_url_pieces.SearchTerm = qlookup::TermFromPath(argument);
  }
  g_url_pieces.SubmitSuffix = qlookup::kSubmitSuffix;
  // Whether the browser opens changes nothing: the run ends the same way.
  qlookup::OpenSearchInBrowser(g_url_pieces, platform_id, qlookup::Win32ShellCalls());
  app.Terminate();
}

}  // namespace

int WINAPI WinMain(HINSTANCE instance, HINSTANCE /*previous*/, LPSTR /*command_line*/,
                   int /*show*/) {
  try {
    const std::uint32_t platform_id = qlookup::PlatformFamily(qlookup::Win32ArgumentCalls());
    const qlookup::ArgumentList arguments =
        qlookup::ArgumentList::Read(platform_id, qlookup::Win32ArgumentCalls());
    int exit_code = 0;
    {
      qlookup::TApplication app(instance, arguments);
      exit_code = qlookup::RunWithFailureHandling(app, [&] { LaunchSequence(app, platform_id); });
      // Our own finalization comes before the application object (and its
      // window) goes.
      g_url_pieces = {};
    }
    return exit_code;
  } catch (...) {
    return qlookup::kExitUnhandledFailure;  // before the application object exists: silent
  }
}
