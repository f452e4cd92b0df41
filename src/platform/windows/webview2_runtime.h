#pragma once

// Finding the web-view runtime and starting an environment with it, without the vendor's SDK:
// the vendor's loader DLL when one lies beside the program (it also honours group policies and
// preview channels); else the fixed-version runtime folder that WEBVIEW2_BROWSER_EXECUTABLE_FOLDER
// names; else the installed runtime whose folder EdgeUpdate's ClientState key records, on the
// machine (the registry's 32-bit view) and then for the user. Failures are values whose text
// names what was missing and the HRESULT, for the caller's log.

#include <array>
#include <compare>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "platform/windows/webview2_abi.h"

namespace qx::platform::webview2 {

// A runtime's version, "major.minor.build.patch", compared part by part as numbers.
struct RuntimeVersion {
  std::array<std::uint32_t, 4> parts{};

  auto operator<=>(const RuntimeVersion&) const = default;
  std::string text() const;
};

// Exactly four parts of decimal digits separated by dots (each below 10^9); none otherwise.
std::optional<RuntimeVersion> parse_runtime_version(std::wstring_view text);

// Installed runtimes older than this lack interfaces the program calls, and are refused.
inline constexpr RuntimeVersion kMinimumRuntimeVersion{{86, 0, 600, 0}};

// Below HKEY_LOCAL_MACHINE (32-bit view) and HKEY_CURRENT_USER: the key whose "EBWebView" value
// is the installed runtime's version folder.
inline constexpr wchar_t kClientStateKey[] =
    L"SOFTWARE\\Microsoft\\EdgeUpdate\\ClientState\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";
inline constexpr wchar_t kClientStateValue[] = L"EBWebView";
inline constexpr wchar_t kFixedFolderVariable[] = L"WEBVIEW2_BROWSER_EXECUTABLE_FOLDER";
inline constexpr wchar_t kLoaderFileName[] = L"WebView2Loader.dll";
// Inside a runtime folder, for this program's architecture.
inline constexpr wchar_t kRuntimeDllPath[] = L"EBWebView\\x64\\EmbeddedBrowserWebView.dll";

enum class RuntimeKind {
  Loader,        // the vendor's loader beside the program finds the runtime itself
  FixedVersion,  // a runtime folder named by WEBVIEW2_BROWSER_EXECUTABLE_FOLDER
  Installed,     // the runtime installed on the machine or for the user
};

struct RuntimeLocation {
  RuntimeKind kind = RuntimeKind::Installed;
  std::wstring dll;     // the DLL to load: the loader, or the runtime's EmbeddedBrowserWebView.dll
  std::wstring folder;  // the runtime's folder; empty for the loader
  // Where it was found, for the log: "beside the program", the variable's name, "HKLM", "HKCU".
  std::string source;
  std::optional<RuntimeVersion> version;  // an installed runtime's
};

struct RuntimeError {
  HRESULT code = E_FAIL;
  std::string text;  // names what was missing or refused, and ends with the HRESULT
};

template <class T>
using RuntimeResult = std::expected<T, RuntimeError>;

// Where find_runtime looks. The defaults are the system's; tests point them at their own.
struct RuntimeSearch {
  // The folder whose WebView2Loader.dll is preferred; empty means this program's own folder.
  std::wstring program_folder;
  std::wstring client_state_key = kClientStateKey;
  RuntimeVersion minimum = kMinimumRuntimeVersion;
};

RuntimeResult<RuntimeLocation> find_runtime(const RuntimeSearch& search = {});

// Loads the runtime's DLL and asks it to create an environment whose browser keeps its data in
// user_data_folder. The handler is called later, through the calling thread's message loop,
// which must be pumped; that thread must have entered a single-threaded COM apartment. An
// error means the call failed at once, and then no callback comes. The DLL stays loaded for
// as long as the process runs, since the objects it hands out live in it.
RuntimeResult<void> start_environment(
    const RuntimeLocation& runtime, const std::wstring& user_data_folder,
    ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler);

// "HRESULT 0x80070002".
std::string hresult_text(HRESULT code);

}  // namespace qx::platform::webview2
