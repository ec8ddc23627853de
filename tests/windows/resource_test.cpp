// Reads the built executables the way Windows does: the version block through
// the version functions, the resources through a data-file load.
//
//   resource_tests [gtest flags] <qlookup.exe> [<qlookup.exe> ...] [--no-icon <exe>]
#include <windows.h>

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <tuple>
#include <vector>

namespace {

// One executable named on the command line; has_icon decides whether the resource test demands the
// icon group and its images or demands their absence.
struct Target {
  std::wstring path;
  bool has_icon;
};
// Filled by wmain before the tests run and only read by them. Each test loops over it, so an empty
// list would pass without checking anything; wmain refuses one.
std::vector<Target> g_targets;

// For messages: the paths and keys here are ASCII.
std::string Ascii(const std::wstring& wide) {
  std::string out;
  for (const wchar_t c : wide) out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
  return out;
}

// Every failure comes back as an empty vector, so callers need only check empty(). VerQueryValueW
// returns pointers into this buffer, which must therefore outlive them.
std::vector<unsigned char> VersionBlock(const std::wstring& path) {
  DWORD ignored = 0;
  const DWORD size = GetFileVersionInfoSizeW(path.c_str(), &ignored);
  std::vector<unsigned char> block(size);
  if (size == 0 || !GetFileVersionInfoW(path.c_str(), 0, size, block.data())) block.clear();
  return block;
}

TEST(Resources, VersionBlockFixedPart) {
  for (const Target& target : g_targets) {
    SCOPED_TRACE(Ascii(target.path));
    std::vector<unsigned char> block = VersionBlock(target.path);
    ASSERT_FALSE(block.empty()) << "no version block";
    VS_FIXEDFILEINFO* info = nullptr;
    UINT length = 0;
    ASSERT_TRUE(VerQueryValueW(block.data(), L"\\", reinterpret_cast<void**>(&info), &length));
    ASSERT_EQ(length, sizeof(VS_FIXEDFILEINFO));
    EXPECT_EQ(info->dwSignature, 0xFEEF04BDu);
    EXPECT_EQ(info->dwStrucVersion, 0x00010000u);
    EXPECT_EQ(info->dwFileVersionMS, 0x00010000u);  // 1.0
    EXPECT_EQ(info->dwFileVersionLS, 0u);           // .0.0
    EXPECT_EQ(info->dwProductVersionMS, 0u);
    EXPECT_EQ(info->dwProductVersionLS, 0u);
    EXPECT_EQ(info->dwFileFlagsMask, 0x3Fu);
    EXPECT_EQ(info->dwFileFlags, 0u);
    EXPECT_EQ(info->dwFileOS, 0x00040004u);
    EXPECT_EQ(info->dwFileType, 1u);
    EXPECT_EQ(info->dwFileSubtype, 0u);
    EXPECT_EQ(info->dwFileDateMS, 0u);
    EXPECT_EQ(info->dwFileDateLS, 0u);
  }
}

TEST(Resources, VersionStringsAndTranslation) {
  const struct {
    const wchar_t* key;
    const wchar_t* value;
  } strings[] = {
      {L"Comments", L"Google Search for Quorvane"},
      {L"CompanyName", L"Quorvane Central"},
      {L"ProductName", L"Google Search for Quorvane"},
      {L"InternalName", L"qlookup"},
      {L"FileDescription", L"Google Search for Quorvane"},
      {L"LegalTrademarks", L"Google is a trademark of Google LLC."},
      {L"OriginalFilename", L"qlookup.exe"},
      {L"FileVersion", L"1.0.0.0"},
      {L"LegalCopyright", L""},
      {L"ProductVersion", L""},
  };
  for (const Target& target : g_targets) {
    SCOPED_TRACE(Ascii(target.path));
    std::vector<unsigned char> block = VersionBlock(target.path);
    ASSERT_FALSE(block.empty());
    for (const auto& s : strings) {
      // The middle part is the language 0x0409 followed by the code page 0x04E4, the same pair the
      // Translation check below expects.
      const std::wstring query = std::wstring(L"\\StringFileInfo\\040904E4\\") + s.key;
      wchar_t* value = nullptr;
      UINT length = 0;
      // Must be an ASSERT: on failure value may still be null, and the next statement builds a
      // string from it.
      ASSERT_TRUE(
          VerQueryValueW(block.data(), query.c_str(), reinterpret_cast<void**>(&value), &length))
          << Ascii(s.key) << " is missing";
      EXPECT_EQ(std::wstring(value), s.value) << Ascii(s.key);
    }
    WORD* translation = nullptr;
    UINT length = 0;
    ASSERT_TRUE(VerQueryValueW(block.data(), L"\\VarFileInfo\\Translation",
                               reinterpret_cast<void**>(&translation), &length));
    // Two WORDs make four bytes, so this also guards the two reads that follow.
    ASSERT_EQ(length, 4u) << "exactly one language/code-page pair";
    EXPECT_EQ(translation[0], 0x0409);
    EXPECT_EQ(translation[1], 0x04E4);
  }
}

using Entry = std::tuple<std::wstring, std::wstring, WORD>;  // type, name, language

// An integer id is packed into the pointer itself and must not be dereferenced; it becomes "#" and
// its decimal value, so 16 gives "#16". A real string is copied, so the entry does not depend on
// the enumeration's memory.
std::wstring Name(LPCWSTR name) {
  return IS_INTRESOURCE(name) ? L"#" + std::to_wstring(reinterpret_cast<ULONG_PTR>(name)) : name;
}

// The innermost of three nested enumerations. The LONG_PTR carries the address of the test's set
// through all of them, and TRUE asks for the next language.
BOOL CALLBACK OnLanguage(HMODULE, LPCWSTR type, LPCWSTR name, WORD language, LONG_PTR entries) {
  reinterpret_cast<std::set<Entry>*>(entries)->insert({Name(type), Name(name), language});
  return TRUE;
}
// Returning the inner result lets a failure stop the outer enumeration too and reach the test's
// EXPECT_TRUE.
BOOL CALLBACK OnName(HMODULE module, LPCWSTR type, LPWSTR name, LONG_PTR entries) {
  return EnumResourceLanguagesW(module, type, name, OnLanguage, entries);
}
BOOL CALLBACK OnType(HMODULE module, LPWSTR type, LONG_PTR entries) {
  return EnumResourceNamesW(module, type, OnName, entries);
}

TEST(Resources, ExactlyTheseResourcesAllLanguageNeutral) {
  for (const Target& target : g_targets) {
    SCOPED_TRACE(Ascii(target.path));
    // Maps the file for its resources only: no entry point runs and no imports are resolved, so
    // the target's architecture need not match this program's.
    const HMODULE module = LoadLibraryExW(
        target.path.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
    ASSERT_NE(module, nullptr) << "error " << GetLastError();
    std::set<Entry> entries;
    EXPECT_TRUE(EnumResourceTypesW(module, OnType, reinterpret_cast<LONG_PTR>(&entries)));
    // Types 16 and 24 are RT_VERSION and RT_MANIFEST. Comparing whole sets catches an extra
    // resource or another language as well as a missing one.
    std::set<Entry> expected = {{L"#16", L"#1", 0}, {L"#24", L"#1", 0}};
    if (target.has_icon) {
      expected.insert({{L"#3", L"#1", 0}, {L"#3", L"#2", 0}, {L"#14", L"MAINICON", 0}});
    }
    EXPECT_EQ(entries, expected);

    // The images the icon group lists, each made into an icon at its own
    // size: the sizes come from the images, not from what a load asks for.
    const HRSRC group = FindResourceW(module, L"MAINICON", MAKEINTRESOURCEW(14));
    EXPECT_EQ(group != nullptr, target.has_icon);
    if (group != nullptr) {
      const auto* directory = static_cast<const BYTE*>(LockResource(LoadResource(module, group)));
      ASSERT_NE(directory, nullptr);
      // The group starts with three WORDs, the last being the count; 14-byte entries follow, so
      // entry 1 begins at 6 + 14 = 20. In each, byte 0 is the width and the WORD at 12 is the
      // image's id.
      const WORD count = *reinterpret_cast<const WORD*>(directory + 4);
      std::set<int> sizes;
      for (WORD n = 0; n < count; ++n) {
        const BYTE* entry = directory + 6 + 14 * n;
        const int listed = entry[0];
        const WORD id = *reinterpret_cast<const WORD*>(entry + 12);
        const HRSRC image = FindResourceW(module, MAKEINTRESOURCEW(id), MAKEINTRESOURCEW(3));
        ASSERT_NE(image, nullptr) << "icon " << id;
        auto* bits = static_cast<BYTE*>(LockResource(LoadResource(module, image)));
        // Zero width and height without LR_DEFAULTSIZE keep the image's own size, which makes the
        // comparison with the listed one meaningful.
        const HICON icon = CreateIconFromResourceEx(bits, SizeofResource(module, image), TRUE,
                                                    0x00030000, 0, 0, LR_DEFAULTCOLOR);
        ASSERT_NE(icon, nullptr) << "icon " << id;
        ICONINFO info{};
        ASSERT_TRUE(GetIconInfo(icon, &info));
        BITMAP bitmap{};
        GetObjectW(info.hbmColor, sizeof(bitmap), &bitmap);
        EXPECT_EQ(bitmap.bmWidth, listed) << "icon " << id;
        EXPECT_EQ(bitmap.bmHeight, listed) << "icon " << id;
        sizes.insert(bitmap.bmWidth);
        // GetIconInfo creates both bitmaps for the caller, so destroying the icon does not free
        // them.
        DeleteObject(info.hbmColor);
        DeleteObject(info.hbmMask);
        DestroyIcon(icon);
      }
      EXPECT_EQ(sizes, (std::set<int>{16, 24}));
    }
    // Comes last because the directory and image pointers lead into this mapping.
    FreeLibrary(module);
  }
}

}  // namespace

// InitGoogleTest runs first because it removes its own flags from argv, leaving paths and
// --no-icon for the loop. Exit code 2 marks bad arguments, apart from the 1 of failed tests.
int wmain(int argc, wchar_t** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  bool has_icon = true;
  for (int i = 1; i < argc; ++i) {
    // Applies to the next path only: with "a.exe --no-icon b.exe c.exe", just b.exe is expected to
    // have no icon.
    if (std::wstring(argv[i]) == L"--no-icon") {
      has_icon = false;
      continue;
    }
    g_targets.push_back({argv[i], has_icon});
    has_icon = true;
  }
  if (g_targets.empty()) {
    std::fprintf(stderr, "resource_tests: name the executables to read\n");
    return 2;
  }
  for (const Target& target : g_targets) {
    if (GetFileAttributesW(target.path.c_str()) == INVALID_FILE_ATTRIBUTES) {
      std::fprintf(stderr, "resource_tests: %s does not exist (build it first)\n",
                   Ascii(target.path).c_str());
      return 2;
    }
  }
  return RUN_ALL_TESTS();
}
