/*
 * Finds a web-view runtime DLL and starts an environment from it. find_runtime tries, in order, a
 * loader DLL beside the program, a fixed-version folder named by an environment variable, then the
 * runtime recorded in the machine's and then the user's registry, checking that the version folder
 * parses, meets search.minimum and holds the DLL. start_environment loads the DLL that
 * find_runtime chose and calls the entry that matches its kind. Each failure becomes a
 * RuntimeError whose text ends with the HRESULT in hex.
 */
#include "platform/windows/webview2_runtime.h"

#include <fmt/format.h>

#include <filesystem>
#include <vector>

#include "core/windows_support.h"

namespace qx::platform::webview2 {
namespace {

namespace fs = std::filesystem;

// Appends the code to the message, as in "no handler for the new environment (HRESULT 0x80004003)"
// for E_POINTER.
RuntimeError error(HRESULT code, std::string what) {
  return RuntimeError{code, fmt::format("{} ({})", what, hresult_text(code))};
}

std::string path_text(const fs::path& path) {
  return core::win::narrow(path.native());
}

// The error of a file that is not there (or is a folder), as an HRESULT; S_OK when it is.
HRESULT file_status(const fs::path& path) {
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return HRESULT_FROM_WIN32(::GetLastError());
  // A folder at the DLL's path counts as missing, so the callers' "is missing" messages still
  // apply.
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
  return S_OK;
}

fs::path program_folder() {
  std::wstring module(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = ::GetModuleFileNameW(nullptr, module.data(), static_cast<DWORD>(module.size()));
    // A truncated result returns the full buffer size, so n equal to the size doubles the buffer
    // and retries; a failure returns 0 and leaves an empty path.
    if (n < module.size()) {
      module.resize(n);
      break;
    }
    module.resize(module.size() * 2);
  }
  return fs::path(module).parent_path();
}

std::optional<std::wstring> environment_value(const wchar_t* name) {
  // With no buffer the call returns the size counting the terminator: "abc" gives 4.
  const DWORD size = ::GetEnvironmentVariableW(name, nullptr, 0);
  if (size <= 1) return std::nullopt;  // unset or empty
  std::wstring value(size, L'\0');
  const DWORD n = ::GetEnvironmentVariableW(name, value.data(), size);
  // The second call returns the length without the terminator, 3 for "abc"; n at or above size
  // means the value grew between the calls.
  if (n == 0 || n >= size) return std::nullopt;
  value.resize(n);
  return value;
}

// A REG_SZ value, or the registry's error code.
std::expected<std::wstring, LSTATUS> registry_text(HKEY root, DWORD view, const std::wstring& key,
                                                   const wchar_t* name) {
  const DWORD flags = RRF_RT_REG_SZ | view;
  for (;;) {
    DWORD size = 0;
    LSTATUS status = ::RegGetValueW(root, key.c_str(), name, flags, nullptr, nullptr, &size);
    if (status != ERROR_SUCCESS) return std::unexpected(status);
    // size is in bytes; one extra wchar_t of room beyond it is offered, so 10 bytes give a
    // 6-character buffer and 12 bytes passed.
    std::wstring value(size / sizeof(wchar_t) + 1, L'\0');
    size = static_cast<DWORD>(value.size() * sizeof(wchar_t));
    status = ::RegGetValueW(root, key.c_str(), name, flags, nullptr, value.data(), &size);
    if (status == ERROR_MORE_DATA) continue;  // it grew in between
    if (status != ERROR_SUCCESS) return std::unexpected(status);
    // Cuts at the first null, dropping the terminator and spare room: "abcd" read into 6
    // characters keeps 4.
    value.resize(value.find(L'\0') == std::wstring::npos ? value.size() : value.find(L'\0'));
    return value;
  }
}

// A registry place where the installed runtime may be recorded.
struct InstalledCandidate {
  const char* name;
  HKEY root;
  DWORD view;
};

std::expected<RuntimeLocation, std::string> installed_runtime(const InstalledCandidate& place,
                                                              const RuntimeSearch& search) {
  const auto value =
      registry_text(place.root, place.view, search.client_state_key, kClientStateValue);
  if (!value) {
    return std::unexpected(fmt::format("{}: no {} value ({})", place.name,
                                       core::win::narrow(kClientStateValue),
                                       hresult_text(HRESULT_FROM_WIN32(value.error()))));
  }
  fs::path folder(*value);
  while (!folder.empty() && !folder.has_filename() && folder.has_relative_path()) {
    folder = folder.parent_path();
  }
  const auto version = parse_runtime_version(folder.filename().native());
  if (!version) {
    return std::unexpected(
        fmt::format("{}: {} is not a runtime version folder", place.name, path_text(folder)));
  }
  if (*version < search.minimum) {
    return std::unexpected(fmt::format("{}: version {} is below the minimum {}", place.name,
                                       version->text(), search.minimum.text()));
  }
  // A folder that parses and is new enough still fails this place when the DLL is absent.
  const fs::path dll = folder / kRuntimeDllPath;
  if (const HRESULT missing = file_status(dll); FAILED(missing)) {
    return std::unexpected(
        fmt::format("{}: {} is missing ({})", place.name, path_text(dll), hresult_text(missing)));
  }
  return RuntimeLocation{RuntimeKind::Installed, dll.native(), folder.native(), place.name,
                         version};
}

}  // namespace

std::string RuntimeVersion::text() const {
  return fmt::format("{}.{}.{}.{}", parts[0], parts[1], parts[2], parts[3]);
}

std::optional<RuntimeVersion> parse_runtime_version(std::wstring_view text) {
  RuntimeVersion version;
  std::size_t part = 0;
  std::size_t digits = 0;
  for (const wchar_t c : text) {
    if (c == L'.') {
      // A dot ends a part: it needs a digit before it and may not open a part beyond parts.size(),
      // so "1..2" fails at its second dot.
      if (digits == 0 || ++part == version.parts.size()) return std::nullopt;
      digits = 0;
    } else if (c >= L'0' && c <= L'9' && digits < 9) {
      version.parts[part] = version.parts[part] * 10 + static_cast<std::uint32_t>(c - L'0');
      ++digits;
    } else {
      return std::nullopt;
    }
  }
  // Needs a digit after the last dot and every part filled, so a trailing dot or too few parts
  // fail.
  if (digits == 0 || part != version.parts.size() - 1) return std::nullopt;
  return version;
}

std::string hresult_text(HRESULT code) {
  // The cast makes failure codes, negative as HRESULT, print as eight hex digits rather than with
  // a minus sign.
  return fmt::format("HRESULT 0x{:08X}", static_cast<std::uint32_t>(code));
}

RuntimeResult<RuntimeLocation> find_runtime(const RuntimeSearch& search) {
  const fs::path beside =
      (search.program_folder.empty() ? program_folder() : fs::path(search.program_folder)) /
      kLoaderFileName;
  // A loader beside the program wins outright; its location carries no folder or version.
  if (SUCCEEDED(file_status(beside))) {
    return RuntimeLocation{RuntimeKind::Loader, beside.native(), {}, "beside the program", {}};
  }

  // Once the variable is set its folder must hold the DLL: a bad folder fails here without falling
  // back to the registry.
  if (const auto fixed = environment_value(kFixedFolderVariable)) {
    const fs::path folder = fs::absolute(fs::path(*fixed));
    const fs::path dll = folder / kRuntimeDllPath;
    if (const HRESULT missing = file_status(dll); FAILED(missing)) {
      return std::unexpected(
          error(missing,
                fmt::format("{} names {}, which has no {}", core::win::narrow(kFixedFolderVariable),
                            path_text(folder), core::win::narrow(kRuntimeDllPath))));
    }
    return RuntimeLocation{RuntimeKind::FixedVersion,
                           dll.native(),
                           folder.native(),
                           core::win::narrow(kFixedFolderVariable),
                           {}};
  }

  // HKLM is read through its 32-bit registry view, HKCU as is; the first usable place wins.
  const InstalledCandidate places[] = {
      {"HKLM", HKEY_LOCAL_MACHINE, RRF_SUBKEY_WOW6432KEY},
      {"HKCU", HKEY_CURRENT_USER, 0},
  };
  std::vector<std::string> refusals;
  for (const auto& place : places) {
    auto found = installed_runtime(place, search);
    if (found) return std::move(*found);
    // Each place's refusal is kept so the final error lists both, joined by "; ".
    refusals.push_back(std::move(found.error()));
  }
  return std::unexpected(error(
      HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND),
      fmt::format("no web-view runtime: {} is not set and the installed runtime under {} was not "
                  "usable: {}",
                  core::win::narrow(kFixedFolderVariable),
                  core::win::narrow(search.client_state_key), fmt::join(refusals, "; "))));
}

RuntimeResult<void> start_environment(
    const RuntimeLocation& runtime, const std::wstring& user_data_folder,
    ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) {
  const std::string dll = core::win::narrow(runtime.dll);
  if (!handler) return std::unexpected(error(E_POINTER, "no handler for the new environment"));
  // Its own folder first for what it loads in turn. Never freed: the environment, its web views
  // and the callbacks still posted are its code.
  const HMODULE module =
      ::LoadLibraryExW(runtime.dll.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  if (!module) {
    return std::unexpected(
        error(HRESULT_FROM_WIN32(::GetLastError()), fmt::format("{} did not load", dll)));
  }
  // Loader and runtime export different entries with different parameter lists, so the kind picks
  // both the name and the pointer type cast to below.
  const char* entry_name =
      runtime.kind == RuntimeKind::Loader ? kLoaderEntryName : kRuntimeEntryName;
  const FARPROC entry = ::GetProcAddress(module, entry_name);
  if (!entry) {
    return std::unexpected(error(HRESULT_FROM_WIN32(::GetLastError()),
                                 fmt::format("{} has no entry {}", dll, entry_name)));
  }
  // An empty user_data_folder is passed as null rather than as an empty string.
  const wchar_t* data = user_data_folder.empty() ? nullptr : user_data_folder.c_str();
  HRESULT result = S_OK;
  if (runtime.kind == RuntimeKind::Loader) {
    result = reinterpret_cast<LoaderEntry>(entry)(nullptr, data, nullptr, handler);
  } else {
    const int runtime_type = runtime.kind == RuntimeKind::FixedVersion ? 1 : 0;
    result = reinterpret_cast<RuntimeEntry>(entry)(true, runtime_type, data, nullptr, handler);
  }
  // Success only means the call was accepted: the environment arrives later through handler.
  if (FAILED(result)) {
    return std::unexpected(
        error(result, fmt::format("{} refused to create a web-view environment", dll)));
  }
  return {};
}

}  // namespace qx::platform::webview2
