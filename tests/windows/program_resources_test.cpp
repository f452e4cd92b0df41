// The resources of the built quorvex.exe (beside this test program), read back as the system
// reads them: the icon group the shell and the tray load, the version the file's properties
// show, and the manifest that asks for the common controls 6.0 and declares per-monitor DPI
// awareness.
#include <windows.h>
// after windows.h
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "core/version.h"
#include "core/windows_support.h"
#include "platform/windows/windows_tray.h"

namespace qx::platform {
namespace {

// The built program is looked for in the same folder as this test program, whose path the system
// gives for a null module handle.
std::filesystem::path program_path() {
  wchar_t module[MAX_PATH] = {};
  ::GetModuleFileNameW(nullptr, module, MAX_PATH);
  return std::filesystem::path(module).parent_path() / "quorvex.exe";
}

#pragma pack(push, 2)
// One entry of the icon group as the resource stores it: packing to 2 makes it 14 bytes, so seven
// entries after the 6-byte header come to 6 + 7 * 14 = 104 bytes, the size checked below.
struct IconGroupEntry {
  BYTE width, height, colours, reserved;
  WORD planes, bit_count;
  DWORD bytes;
  WORD id;
};
#pragma pack(pop)

class ProgramResources : public ::testing::Test {
 protected:
  void SetUp() override {
    // Loading as a data file and image resource maps the program only for its resources, so none
    // of its code runs and its imports are not loaded.
    module_ = ::LoadLibraryExW(program_path().c_str(), nullptr,
                               LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
    ASSERT_TRUE(module_) << "cannot open " << program_path().string();
  }
  void TearDown() override {
    if (module_) ::FreeLibrary(module_);
  }
  // Returns the raw bytes of the resource with this type and id, or an empty string when it is not
  // found or cannot be locked, so a missing resource fails the size checks that follow instead of
  // crashing the test.
  std::string resource(const wchar_t* type, WORD id) {
    HRSRC found = ::FindResourceW(module_, MAKEINTRESOURCEW(id), type);
    if (!found) return {};
    HGLOBAL loaded = ::LoadResource(module_, found);
    const auto* bytes = static_cast<const char*>(::LockResource(loaded));
    return bytes ? std::string(bytes, ::SizeofResource(module_, found)) : std::string();
  }

  HMODULE module_ = nullptr;
};

TEST_F(ProgramResources, IconGroupHoldsSevenSizesOf32Bits) {
  const std::string group = resource(RT_GROUP_ICON, kProgramIconId);
  ASSERT_GE(group.size(), 6u);
  WORD count = 0;
  // The entry count sits at byte offset 4 of the group header, after the reserved and type words.
  std::memcpy(&count, group.data() + 4, 2);
  ASSERT_EQ(count, 7);
  ASSERT_EQ(group.size(), 6 + count * sizeof(IconGroupEntry));
  std::vector<int> sides;
  for (WORD i = 0; i < count; ++i) {
    IconGroupEntry entry{};
    std::memcpy(&entry, group.data() + 6 + i * sizeof entry, sizeof entry);
    // In the icon format a width byte of 0 stands for 256.
    sides.push_back(entry.width == 0 ? 256 : entry.width);
    EXPECT_EQ(entry.bit_count, 32);
    // Each entry's recorded byte count must match the size of the RT_ICON resource it names by id.
    EXPECT_EQ(resource(RT_ICON, entry.id).size(), entry.bytes);
  }
  EXPECT_EQ(sides, (std::vector<int>{16, 24, 32, 48, 64, 128, 256}));
  for (const int side : sides) {
    SCOPED_TRACE(side);
    // Loading at each side makes the system pick the group's image for that size, as the shell and
    // the tray do.
    HICON icon = static_cast<HICON>(::LoadImageW(module_, MAKEINTRESOURCEW(kProgramIconId),
                                                 IMAGE_ICON, side, side, LR_DEFAULTCOLOR));
    ASSERT_TRUE(icon);
    ::DestroyIcon(icon);
  }
}

TEST_F(ProgramResources, VersionNamesTheProductAndItsMaker) {
  const std::wstring path = program_path().wstring();
  const DWORD size = ::GetFileVersionInfoSizeW(path.c_str(), nullptr);
  ASSERT_GT(size, 0u);
  std::vector<std::uint8_t> info(size);
  ASSERT_TRUE(::GetFileVersionInfoW(path.c_str(), 0, size, info.data()));
  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT length = 0;
  // The root query "\\" yields the fixed-size block that holds the numeric file and product
  // versions.
  ASSERT_TRUE(::VerQueryValueW(info.data(), L"\\", reinterpret_cast<void**>(&fixed), &length));
  EXPECT_EQ(fixed->dwFileVersionMS, 0x00000002u);  // 0.2
  EXPECT_EQ(fixed->dwFileVersionLS, 0x000F0000u);  // 15.0
  EXPECT_EQ(fixed->dwProductVersionMS, fixed->dwFileVersionMS);
  EXPECT_EQ(fixed->dwProductVersionLS, fixed->dwFileVersionLS);

  // Looks up one string of the version block; a failed lookup yields "<missing>", so the mismatch
  // shows in the failure message.
  auto text = [&](const wchar_t* name) {
    wchar_t* value = nullptr;
    UINT chars = 0;
    const std::wstring key = std::wstring(L"\\StringFileInfo\\040904b0\\") + name;
    if (!::VerQueryValueW(info.data(), key.c_str(), reinterpret_cast<void**>(&value), &chars) ||
        !value) {
      return std::string("<missing>");
    }
    return core::win::narrow(value);
  };
  EXPECT_EQ(text(L"ProductName"), "Quorvex");
  EXPECT_EQ(text(L"FileDescription"), "Quorvex");
  EXPECT_EQ(text(L"CompanyName"), "norvane");
  EXPECT_EQ(text(L"FileVersion"), core::kAppVersion);
  EXPECT_EQ(text(L"ProductVersion"), core::kAppVersion);
}

TEST_F(ProgramResources, ManifestAsksForTheCommonControls6AndPerMonitorDpi) {
  // The checks below search for literal substrings, so a manifest with the same meaning but other
  // attribute order or spacing fails them.
  const std::string manifest = resource(RT_MANIFEST, 1);
  EXPECT_NE(manifest.find(R"(name="Microsoft.Windows.Common-Controls" version="6.0.0.0")"),
            std::string::npos)
      << manifest;
  EXPECT_NE(manifest.find(">PerMonitorV2, PerMonitor</dpiAwareness>"), std::string::npos)
      << manifest;
  EXPECT_NE(manifest.find(">true/pm</dpiAware>"), std::string::npos) << manifest;
}

}  // namespace
}  // namespace qx::platform
