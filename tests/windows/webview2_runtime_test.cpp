// The program's own web-view loader against the test build's fake runtime (fake-webview2 beside
// this program): where it finds a runtime, with registry values in keys of the test's own so
// that the system's are never touched; what each failure says; and a round trip through an
// environment, a controller and a web view, which shows that the program's declarations of
// the interfaces call the slots the runtime implements.
#include <windows.h>
// after windows.h
#include <gtest/gtest.h>
#include <shlwapi.h>
#include <wrl/client.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/windows_support.h"
#include "fakes/fake_webview2_runtime.h"
#include "platform/windows/webview2_handler.h"
#include "platform/windows/webview2_runtime.h"
#include "support/temp_dir.h"

namespace qx::platform::webview2 {
namespace {

namespace fs = std::filesystem;
using Microsoft::WRL::ComPtr;
using qx::testing::FakeWebView2;

constexpr char kFixedVariable[] = "WEBVIEW2_BROWSER_EXECUTABLE_FOLDER";

// Runs what the thread's message loop holds; the fake posts all its work at once, and whatever
// that work posts in turn is run before this returns.
void drain_messages() {
  // PeekMessageW with PM_REMOVE never blocks, so the loop ends the moment the queue is empty; a
  // message that a dispatched handler posts joins the same queue and is taken by a later pass of
  // this loop.
  MSG message;
  while (::PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
    ::TranslateMessage(&message);
    ::DispatchMessageW(&message);
  }
}

// Pumps messages until done holds; false when limit passed first.
bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  // The deadline is fixed once, on the steady clock, so changes to the wall clock cannot stretch
  // or cut the wait.
  const auto end = std::chrono::steady_clock::now() + limit;
  // done is asked before the deadline, so a condition that already holds returns true even with a
  // zero limit.
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    ::MsgWaitForMultipleObjects(0, nullptr, FALSE, 20, QS_ALLINPUT);
    // Whatever arrived during the wait is run before done is asked again.
    drain_messages();
  }
  return true;
}

// A file that does not exist yet gives an empty list, because the stream fails and getline never
// succeeds; pump_until relies on that while it polls a file another party creates.
std::vector<std::string> lines_of(const fs::path& file) {
  std::ifstream in(file);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);)
    lines.push_back(line);
  return lines;
}

// Matches a part anywhere inside any one text, not whole lines; an empty list never matches.
bool contains(const std::vector<std::string>& texts, std::string_view part) {
  for (const auto& text : texts) {
    if (text.find(part) != std::string::npos) return true;
  }
  return false;
}

TEST(RuntimeVersion, ParsesFourNumericPartsOnly) {
  struct Case {
    const wchar_t* text;
    std::optional<RuntimeVersion> version;
  };
  // Only exactly four decimal parts pass: empty, three or five parts, empty parts, leading or
  // trailing dots, letters, a sign, trailing space and a part too large for the version's numbers
  // are all refused, while 999999999 still fits.
  const Case cases[] = {
      {L"86.0.600.0", RuntimeVersion{{86, 0, 600, 0}}},
      {L"120.0.2210.91", RuntimeVersion{{120, 0, 2210, 91}}},
      {L"999999999.0.0.1", RuntimeVersion{{999999999, 0, 0, 1}}},
      {L"", std::nullopt},
      {L"120.0.2210", std::nullopt},
      {L"120.0.2210.91.1", std::nullopt},
      {L"120..2210.91", std::nullopt},
      {L"120.0.2210.", std::nullopt},
      {L".120.0.2210", std::nullopt},
      {L"120.0.beta.1", std::nullopt},
      {L"+120.0.2210.91", std::nullopt},
      {L"120.0.2210.91 ", std::nullopt},
      {L"4294967296.0.0.0", std::nullopt},
  };
  for (const auto& c : cases) {
    // Labels any failing expectation with the case's text, narrowed for the trace message.
    SCOPED_TRACE(core::win::narrow(c.text));
    EXPECT_EQ(parse_runtime_version(c.text), c.version);
  }
}

TEST(RuntimeVersion, ComparesPartByPartAsNumbers) {
  // value() throws on a text that does not parse, so a mistyped literal here fails the test loudly
  // instead of comparing against an empty optional.
  const auto version = [](const wchar_t* text) { return parse_runtime_version(text).value(); };
  // As text, "86.0.1000.0" would sort before "86.0.600.0".
  EXPECT_LT(version(L"86.0.600.0"), version(L"86.0.1000.0"));
  // Part by part as numbers: 99 is less than 100 even though "9" sorts after "1" as text.
  EXPECT_LT(version(L"99.9.9.9"), version(L"100.0.0.0"));
  EXPECT_LT(version(L"85.0.564.70"), kMinimumRuntimeVersion);
  EXPECT_EQ(version(L"86.0.600.0"), kMinimumRuntimeVersion);
  // text() gives the dotted form back exactly as it was parsed.
  EXPECT_EQ(version(L"120.0.2210.91").text(), "120.0.2210.91");
}

// The runtime holds handlers for as long as it needs them and lets them go; the program's own
// reference is the only other one, so the handler goes with the last release.
TEST(WebViewHandler, IsFreedWithItsLastReference) {
  // The lambda copies this pointer, so use_count counts the lambda's copy plus this one; it tells
  // whether the handler, and the lambda inside it, still exists.
  const auto captured = std::make_shared<int>(0);
  auto handler = make_handler<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler>(
      [captured](HRESULT, LPCWSTR) { return S_OK; });
  ComPtr<IUnknown> asked;
  // Asking for IUnknown adds a second reference, so the handler now needs both releases before it
  // goes.
  ASSERT_EQ(handler.As(&asked), S_OK);
  // One count here and one in the lambda the handler holds gives two.
  EXPECT_EQ(captured.use_count(), 2);

  // Releasing only one of the two references must leave the handler alive; the count drops only
  // after both.
  asked.Reset();
  handler.Reset();

  // Back to one: the handler and its lambda were destroyed with the last release.
  EXPECT_EQ(captured.use_count(), 1);
}

// Runtime folders and registry values of the test's own: a key named for this run under
// HKLM's 32-bit view, HKLM's 64-bit view and HKCU, all removed afterwards.
class FindRuntime : public ::testing::Test {
 protected:
  FindRuntime() {
    // The program folder is an empty temporary folder, so no loader sits beside the program unless
    // a test copies one there.
    search_.program_folder = program_.path().native();
    // The client-state key lives under the run's own parent key, so every value the tests write
    // stays inside a tree this fixture deletes.
    search_.client_state_key = L"SOFTWARE\\" + parent_ + L"\\ClientState";
  }
  ~FindRuntime() override {
    // On a 64-bit system the 32-bit and 64-bit views of HKLM are separate trees, so each is
    // cleared on its own; HKCU is cleared with no view flag.
    remove(HKEY_LOCAL_MACHINE, KEY_WOW64_32KEY);
    remove(HKEY_LOCAL_MACHINE, KEY_WOW64_64KEY);
    remove(HKEY_CURRENT_USER, 0);
  }

  // A runtime folder named for its version, with the fake runtime's DLL in it unless told not.
  fs::path runtime_folder(const std::string& version, bool with_dll = true) {
    // The folder's last component is the version text, which is what the installed-runtime search
    // reads as the version.
    const fs::path folder = runtimes_ / version;
    // The subfolders are made even without the DLL, so the "missing DLL" case lacks exactly the
    // file and nothing else.
    fs::create_directories(folder / "EBWebView" / "x64");
    if (with_dll) {
      // Overwriting lets a later case make the same version folder again, as several cases here do
      // with 120.0.2210.91, without the copy failing.
      fs::copy_file(FakeWebView2::folder() / kRuntimeDllPath, folder / kRuntimeDllPath,
                    fs::copy_options::overwrite_existing);
    }
    return folder;
  }

  // Writes the folder path as the runtime's client-state value under the given root and view; an
  // assertion failure here returns only from this helper.
  void record(HKEY root, REGSAM view, const fs::path& folder) {
    HKEY key = nullptr;
    // Creates the key and any missing parents under the chosen view, asking only for the right to
    // set values.
    ASSERT_EQ(::RegCreateKeyExW(root, search_.client_state_key.c_str(), 0, nullptr, 0,
                                KEY_SET_VALUE | view, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    // The byte count includes the terminating null: a ten-character path is written as eleven wide
    // characters, 22 bytes.
    const std::wstring value = folder.native();
    ::RegSetValueExW(key, kClientStateValue, 0, REG_SZ,
                     reinterpret_cast<const BYTE*>(value.c_str()),
                     static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
    ::RegCloseKey(key);
  }
  // The machine record goes to the 32-bit view because that is the one the search reads; the case
  // that writes only the 64-bit view expects no runtime to be found.
  void record_machine(const fs::path& folder) {
    record(HKEY_LOCAL_MACHINE, KEY_WOW64_32KEY, folder);
  }
  void record_user(const fs::path& folder) { record(HKEY_CURRENT_USER, 0, folder); }

  // Deletes the run's whole parent key in one view; when SOFTWARE cannot be opened, or the tree is
  // already gone, nothing happens and no failure is reported.
  void remove(HKEY root, REGSAM view) {
    HKEY software = nullptr;
    if (::RegOpenKeyExW(root, L"SOFTWARE", 0, KEY_ALL_ACCESS | view, &software) == ERROR_SUCCESS) {
      ::RegDeleteTreeW(software, parent_.c_str());
      ::RegCloseKey(software);
    }
  }

  // A random number makes the key name differ from run to run, so two runs at once never share
  // values.
  const std::wstring parent_ = L"QuorvexRuntimeTest-" + std::to_wstring(std::random_device()());
  test::TempDir program_{"qx-webview2-program"};
  test::TempDir runtimes_{"qx-webview2-runtimes"};
  // The fixed-version variable is held with no value for each test, so the host's own setting
  // cannot decide where a runtime is found.
  test::ScopedEnv fixed_{kFixedVariable, std::nullopt};
  // The search the tests hand to find_runtime; only the program folder and key are set, the rest
  // keep their defaults.
  RuntimeSearch search_;
};

// A machine record is present too, so this shows the fixed-version variable is checked before the
// registry.
TEST_F(FindRuntime, TakesTheFixedVersionFolderFirst) {
  record_machine(runtime_folder("120.0.2210.91"));
  // The fake's folder holds the runtime DLL at the relative path the search expects.
  const test::ScopedEnv fixed(kFixedVariable, FakeWebView2::folder().string());

  const auto found = find_runtime(search_);

  ASSERT_TRUE(found) << found.error().text;
  EXPECT_EQ(found->kind, RuntimeKind::FixedVersion);
  EXPECT_EQ(fs::path(found->dll), FakeWebView2::folder() / kRuntimeDllPath);
  // The found location names the variable it came from as its source.
  EXPECT_EQ(found->source, kFixedVariable);
}

// The loader beside the program wins even while the fixed-version variable points at a working
// folder.
TEST_F(FindRuntime, PrefersTheLoaderBesideTheProgram) {
  // The fake's DLL, copied under the loader's file name, stands where the search looks first.
  fs::copy_file(FakeWebView2::folder() / kRuntimeDllPath, program_ / "WebView2Loader.dll");
  const test::ScopedEnv fixed(kFixedVariable, FakeWebView2::folder().string());

  const auto found = find_runtime(search_);

  ASSERT_TRUE(found) << found.error().text;
  EXPECT_EQ(found->kind, RuntimeKind::Loader);
  EXPECT_EQ(fs::path(found->dll), program_ / "WebView2Loader.dll");
}

// The variable points at a folder that exists but has no runtime inside, since nothing was made
// under the runtimes folder yet.
TEST_F(FindRuntime, NamesTheFileAFixedFolderLacks) {
  const test::ScopedEnv fixed(kFixedVariable, runtimes_.path().string());

  const auto found = find_runtime(search_);

  ASSERT_FALSE(found);
  // The error must name both the folder it was given and the relative path it lacked, with the
  // HRESULT spelled as the case expects.
  EXPECT_NE(found.error().text.find(runtimes_.path().string()), std::string::npos)
      << found.error().text;
  EXPECT_NE(found.error().text.find("has no EBWebView\\x64\\EmbeddedBrowserWebView.dll"),
            std::string::npos)
      << found.error().text;
  EXPECT_NE(found.error().text.find("(HRESULT 0x80070003)"), std::string::npos)
      << found.error().text;
}

// The installed runtime, from the registry values each case records.
TEST_F(FindRuntime, ReadsTheInstalledRuntimeFromTheMachineThenTheUser) {
  struct Case {
    const char* name;
    std::function<void()> record;
    // A null source marks a case that must fail, and selects the error branch of the loop below.
    const char* source;              // where the runtime is found; none for an error
    std::vector<const char*> error;  // parts of the error's text
    // Only cases that find a runtime give a version; it is read from the folder's name.
    const char* version = nullptr;
  };
  const Case cases[] = {
      {"the machine's 32-bit view",
       [&] { record_machine(runtime_folder("120.0.2210.91")); },
       "HKLM",
       {},
       "120.0.2210.91"},
      {"the machine before the user",
       [&] {
         // Both records are present: the machine's is read first and is acceptable, so the user's
         // is never consulted.
         record_machine(runtime_folder("121.0.2277.83"));
         record_user(runtime_folder("120.0.2210.91"));
       },
       "HKLM",
       {},
       "121.0.2277.83"},
      {"the user when the machine has none",
       [&] { record_user(runtime_folder("120.0.2210.91")); },
       "HKCU",
       {},
       "120.0.2210.91"},
      {"the machine's folder with a trailing separator",
       [&] { record_machine(runtime_folder("120.0.2210.91") / ""); },
       "HKLM",
       {},
       "120.0.2210.91"},
      {"the user when the machine's runtime is too old",
       [&] {
         // A machine runtime below the minimum does not end the search; it falls through to the
         // user's record.
         record_machine(runtime_folder("85.0.564.70"));
         record_user(runtime_folder("86.0.600.0"));
       },
       "HKCU",
       {},
       "86.0.600.0"},
      {"the machine's 64-bit view is not where the runtime is recorded",
       [&] { record(HKEY_LOCAL_MACHINE, KEY_WOW64_64KEY, runtime_folder("120.0.2210.91")); },
       nullptr,
       {"HKLM: no EBWebView value (HRESULT 0x80070002)"}},
      {"a version below the minimum",
       [&] { record_machine(runtime_folder("85.0.564.70")); },
       nullptr,
       {"HKLM: version 85.0.564.70 is below the minimum 86.0.600.0", "HKCU: no EBWebView value"}},
      {"a folder that is not a version",
       [&] { record_user(runtime_folder("120.0.beta")); },
       nullptr,
       {"HKCU: ", "120.0.beta is not a runtime version folder"}},
      {"a version folder without the runtime's DLL",
       [&] { record_machine(runtime_folder("122.0.2365.52", false)); },
       nullptr,
       {"HKLM: ", "EBWebView\\x64\\EmbeddedBrowserWebView.dll is missing (HRESULT 0x80070002)"}},
      {"none at all",
       [] {},
       nullptr,
       {"no web-view runtime: WEBVIEW2_BROWSER_EXECUTABLE_FOLDER is not set",
        "HKLM: no EBWebView value", "HKCU: no EBWebView value", "(HRESULT 0x80070002)"}},
  };
  // Each case starts from empty keys: records left by an earlier case would otherwise decide this
  // one's search.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Runtime folders from earlier cases stay on disk; only the registry is cleared, and no case's
    // folder is reachable without a record.
    remove(HKEY_LOCAL_MACHINE, KEY_WOW64_32KEY);
    remove(HKEY_LOCAL_MACHINE, KEY_WOW64_64KEY);
    remove(HKEY_CURRENT_USER, 0);
    c.record();

    const auto found = find_runtime(search_);

    if (c.source) {
      ASSERT_TRUE(found) << found.error().text;
      // Every case that succeeds here comes from the registry, never from the fixed variable or a
      // loader.
      EXPECT_EQ(found->kind, RuntimeKind::Installed);
      EXPECT_EQ(found->source, c.source);
      ASSERT_TRUE(found->version);
      EXPECT_EQ(found->version->text(), c.version);
      // The returned DLL path must name a file that is really there, not just the recorded folder.
      EXPECT_TRUE(fs::exists(found->dll));
    } else {
      ASSERT_FALSE(found);
      // Every failure, whatever its parts, carries the same code: the one built from
      // ERROR_FILE_NOT_FOUND.
      EXPECT_EQ(found.error().code, HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
      // Each part is checked as a substring, so a case lists only the fragments that matter and
      // the rest of the text may vary.
      for (const char* part : c.error) {
        EXPECT_NE(found.error().text.find(part), std::string::npos)
            << "no \"" << part << "\" in: " << found.error().text;
      }
    }
  }
}

// Starting environments against the fake, on this thread's message loop, in a single-threaded
// apartment as the program's user-interface thread is.
std::wstring navigation_uri(ICoreWebView2NavigationStartingEventArgs* args) {
  // The URI is allocated with the COM task allocator and must be freed with CoTaskMemFree once
  // copied; a failed call or a null pointer gives an empty string.
  LPWSTR uri = nullptr;
  if (FAILED(args->get_Uri(&uri)) || !uri) return {};
  std::wstring text(uri);
  ::CoTaskMemFree(uri);
  return text;
}

class StartEnvironment : public ::testing::Test {
 protected:
  void SetUp() override {
    // SUCCEEDED accepts both a fresh initialization and S_FALSE for one already in place; either
    // way TearDown's CoUninitialize balances it.
    ASSERT_TRUE(SUCCEEDED(::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
    WNDCLASSW description{};
    // The window needs no behaviour of its own, so the default procedure handles everything.
    description.lpfnWndProc = ::DefWindowProcW;
    description.hInstance = ::GetModuleHandleW(nullptr);
    description.lpszClassName = L"QxWebViewRuntimeTestParent";
    ::RegisterClassW(&description);
    // A message-only window: this suite runs without a display, and the fake only asks that the
    // parent be a window.
    parent_ = ::CreateWindowExW(0, description.lpszClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE,
                                nullptr, nullptr, nullptr);
    ASSERT_TRUE(parent_);
    // Reset is asked only of a fake already in the process, clearing what earlier tests recorded
    // in it; when it is not loaded there is nothing to clear.
    if (const FakeWebView2 fake; fake.loaded()) fake.reset();
  }
  void TearDown() override {
    // Queued work from the fake runs while the parent window and the apartment still exist, before
    // both are taken away.
    drain_messages();
    ::DestroyWindow(parent_);
    ::CoUninitialize();
  }

  // A fixed-version location at the fake's folder, with the DLL under it, the variable's name as
  // its source and no version.
  static RuntimeLocation fixed_runtime() {
    return {RuntimeKind::FixedVersion,
            (FakeWebView2::folder() / kRuntimeDllPath).native(),
            FakeWebView2::folder().native(),
            kFixedVariable,
            {}};
  }

  // calls counts arrivals and result stays E_PENDING until one comes, so a completion that never
  // arrives differs from a failed one.
  struct Completion {
    int calls = 0;
    HRESULT result = E_PENDING;
    ComPtr<ICoreWebView2Environment> environment;
  };
  // Starts an environment; its completion lands in done.
  RuntimeResult<void> start(const RuntimeLocation& runtime, Completion& done) {
    // The lambda holds done by reference, so done must outlive any completion; each test drains
    // the loop before its Completion goes out of scope.
    auto handler = make_handler<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler>(
        [&done](HRESULT result, ICoreWebView2Environment* environment) {
          ++done.calls;
          done.result = result;
          done.environment = environment;
          return S_OK;
        });
    // The local ComPtr drops its reference on return, leaving the handler alive only through
    // whatever reference start_environment or the runtime took. The user data folder is this
    // fixture's temporary folder.
    return start_environment(runtime, data_.path().native(), handler.Get());
  }

  struct ControllerCompletion {
    int calls = 0;
    HRESULT result = E_PENDING;
    ComPtr<ICoreWebView2Controller> controller;
  };
  // The returned HRESULT is the call's own; success or failure of the controller itself arrives
  // later in done.
  HRESULT create_controller(ICoreWebView2Environment* environment, ControllerCompletion& done) {
    auto handler = make_handler<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler>(
        [&done](HRESULT result, ICoreWebView2Controller* controller) {
          ++done.calls;
          done.result = result;
          done.controller = controller;
          return S_OK;
        });
    return environment->CreateCoreWebView2Controller(parent_, handler.Get());
  }

  // A web view of a new environment and controller, each made through the message loop.
  struct OpenedView {
    Completion environment;
    ControllerCompletion controller;
    ComPtr<ICoreWebView2> view;
  };
  // Uses assertions inside a void helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE to stop on
  // its failures.
  void open_view(OpenedView& opened) {
    ASSERT_TRUE(start(fixed_runtime(), opened.environment));
    // Each step's completion comes only through the message loop, so the loop is drained before
    // the next step needs its result.
    drain_messages();
    ASSERT_EQ(create_controller(opened.environment.environment.Get(), opened.controller), S_OK);
    drain_messages();
    ASSERT_TRUE(opened.controller.controller);
    ASSERT_EQ(opened.controller.controller->get_CoreWebView2(&opened.view), S_OK);
  }

  HWND parent_ = nullptr;
  // A fresh data folder for each test, passed as the environment's user data folder.
  test::TempDir data_{"qx-webview2-data"};
};

TEST_F(StartEnvironment, RoundTripsThroughAnEnvironmentAControllerAndAWebView) {
  // With no mode set, the fake behaves normally throughout this test.
  const test::ScopedEnv modes("QX_FAKE_WEBVIEW2", std::nullopt);
  // The live-object count is taken before anything is made here, so objects left by earlier tests
  // do not spoil the final comparison; before the fake is loaded the baseline is zero.
  const int objects_before = FakeWebView2().loaded() ? FakeWebView2().live_objects() : 0;
  Completion environment_done;
  ASSERT_TRUE(start(fixed_runtime(), environment_done));
  // Never inside the call that started it: through the message loop.
  EXPECT_EQ(environment_done.calls, 0);
  drain_messages();
  ASSERT_EQ(environment_done.calls, 1);
  ASSERT_EQ(environment_done.result, S_OK);
  ASSERT_TRUE(environment_done.environment);
  // Constructed only after the start, by which time the runtime DLL has been loaded into the
  // process.
  const FakeWebView2 fake;
  // Views from earlier tests stay in the fake's records, so growth is measured from here.
  const std::size_t views_before = fake.views().size();
  // The entry point received the fixture's data folder unchanged, and no options.
  EXPECT_TRUE(contains(fake.calls(),
                       "CreateWebViewEnvironmentWithOptionsInternal(checkRunningInstance=1, "
                       "runtimeType=1, options=null, userDataFolder=" +
                           data_.path().string() + ")"));

  ControllerCompletion controller_done;
  ASSERT_EQ(create_controller(environment_done.environment.Get(), controller_done), S_OK);
  // The controller's completion is deferred to the message loop, just like the environment's.
  EXPECT_EQ(controller_done.calls, 0);
  drain_messages();
  ASSERT_EQ(controller_done.result, S_OK);
  const auto& controller = controller_done.controller;
  ASSERT_TRUE(controller);
  // These bounds are read back below from the fake's view record.
  EXPECT_EQ(controller->put_Bounds(RECT{0, 0, 880, 640}), S_OK);
  EXPECT_EQ(controller->put_IsVisible(TRUE), S_OK);
  ComPtr<ICoreWebView2Controller2> controller2;
  // The newer controller interface is reached only by asking for it; the old-runtime test shows
  // the same request failing.
  ASSERT_EQ(controller.As(&controller2), S_OK);
  EXPECT_EQ(controller2->put_DefaultBackgroundColor(Color{255, 16, 24, 32}), S_OK);

  ComPtr<ICoreWebView2> view;
  ASSERT_EQ(controller->get_CoreWebView2(&view), S_OK);
  ComPtr<ICoreWebView2Settings> settings;
  ASSERT_EQ(view->get_Settings(&settings), S_OK);
  EXPECT_EQ(settings->put_AreDevToolsEnabled(FALSE), S_OK);
  EXPECT_EQ(settings->put_AreDefaultContextMenusEnabled(FALSE), S_OK);
  EXPECT_EQ(settings->put_IsZoomControlEnabled(FALSE), S_OK);
  ComPtr<ICoreWebView2Settings3> settings3;
  ASSERT_EQ(settings.As(&settings3), S_OK);
  EXPECT_EQ(settings3->put_AreBrowserAcceleratorKeysEnabled(FALSE), S_OK);

  // The page comes through the program's resource handler.
  const std::string page = "<!doctype html><title>shell</title>";
  // One token serves every registration here, since none of them is ever removed.
  EventRegistrationToken token{};
  auto serve = make_handler<ICoreWebView2WebResourceRequestedEventHandler>(
      [&](ICoreWebView2*, ICoreWebView2WebResourceRequestedEventArgs* args) {
        ComPtr<ICoreWebView2WebResourceRequest> request;
        LPWSTR uri = nullptr;
        // A request whose URI cannot be read fails the handler rather than answering it.
        if (FAILED(args->get_Request(&request)) || FAILED(request->get_Uri(&uri))) return E_FAIL;
        // Only the exact page URI is known; anything else under the filter gets a 404.
        const bool known = std::wstring_view(uri) == L"https://quorvex.test/shell.html";
        ::CoTaskMemFree(uri);
        ComPtr<IStream> body;
        // An unknown URI leaves the body null, so the response carries a status but no content.
        if (known) {
          *body.ReleaseAndGetAddressOf() = ::SHCreateMemStream(
              reinterpret_cast<const BYTE*>(page.data()), static_cast<UINT>(page.size()));
        }
        ComPtr<ICoreWebView2WebResourceResponse> response;
        // The response object is made by the environment; its HRESULT is not checked, and the put
        // below hands it to the runtime.
        environment_done.environment->CreateWebResourceResponse(
            body.Get(), known ? 200 : 404, known ? L"OK" : L"Not Found",
            L"Content-Type: text/html; charset=utf-8", &response);
        return args->put_Response(response.Get());
      });
  ASSERT_EQ(view->add_WebResourceRequested(serve.Get(), &token), S_OK);
  // Without the filter the handler would never be asked; it covers every path under the test
  // origin and every resource context.
  ASSERT_EQ(view->AddWebResourceRequestedFilter(L"https://quorvex.test/*", WebResourceContext::All),
            S_OK);
  std::vector<std::pair<bool, WebErrorStatus>> completed;
  auto on_completed = make_handler<ICoreWebView2NavigationCompletedEventHandler>(
      [&](ICoreWebView2*, ICoreWebView2NavigationCompletedEventArgs* args) {
        BOOL success = FALSE;
        WebErrorStatus status{};
        args->get_IsSuccess(&success);
        args->get_WebErrorStatus(&status);
        completed.emplace_back(success != FALSE, status);
        return S_OK;
      });
  ASSERT_EQ(view->add_NavigationCompleted(on_completed.Get(), &token), S_OK);
  std::vector<std::wstring> replies;
  auto on_message = make_handler<ICoreWebView2WebMessageReceivedEventHandler>(
      [&](ICoreWebView2* sender, ICoreWebView2WebMessageReceivedEventArgs* args) {
        LPWSTR text = nullptr;
        // A message that is not a string is ignored and still reported as handled.
        if (FAILED(args->TryGetWebMessageAsString(&text))) return S_OK;
        replies.emplace_back(text);
        ::CoTaskMemFree(text);
        // The reply is posted from inside the handler, back to the same view.
        return sender->PostWebMessageAsJson(L"{\"id\":7,\"ok\":true}");
      });
  ASSERT_EQ(view->add_WebMessageReceived(on_message.Get(), &token), S_OK);
  int scripts_added = 0;
  auto added = make_handler<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler>(
      [&](HRESULT result, LPCWSTR) {
        // SUCCEEDED gives one or zero, so this counts only successful additions.
        scripts_added += SUCCEEDED(result);
        return S_OK;
      });
  ASSERT_EQ(view->AddScriptToExecuteOnDocumentCreated(L"window.bridge = {};", added.Get()), S_OK);

  ASSERT_EQ(view->Navigate(L"https://quorvex.test/shell.html"), S_OK);
  // Navigate only queues the work: no navigation has completed until the loop runs.
  EXPECT_TRUE(completed.empty());
  drain_messages();

  EXPECT_EQ(scripts_added, 1);
  ASSERT_EQ(completed.size(), 1u);
  EXPECT_TRUE(completed[0].first);
  // Exactly one view was added by this test, and its record is the last one.
  ASSERT_EQ(fake.views().size(), views_before + 1);
  const auto record = fake.views().back();
  EXPECT_EQ(record.parent, parent_);
  EXPECT_EQ(record.uri, "https://quorvex.test/shell.html");
  EXPECT_TRUE(record.visible);
  EXPECT_EQ(record.bounds.right, 880);
  // The fake recorded each response the program's handler returned for this view; there was one,
  // for the page.
  const auto served = fake.served(record.id);
  ASSERT_EQ(served.size(), 1u);
  EXPECT_EQ(served[0].status, 200);
  EXPECT_EQ(served[0].reason, "OK");
  EXPECT_EQ(served[0].headers, "Content-Type: text/html; charset=utf-8");
  EXPECT_EQ(served[0].body, page);
  // The script registered earlier reached this view's record as given.
  EXPECT_EQ(fake.scripts(record.id), std::vector<std::string>{"window.bridge = {};"});

  // Delivered so that TryGetWebMessageAsString succeeds, as the recorded reply shows; the events
  // test passes false and gets E_INVALIDARG instead.
  ASSERT_TRUE(fake.deliver_message(record.id, R"({"id":7,"name":"app_version"})", true));
  EXPECT_EQ(replies, std::vector<std::wstring>{LR"({"id":7,"name":"app_version"})"});
  EXPECT_EQ(fake.posted(record.id), std::vector<std::string>{R"({"id":7,"ok":true})"});
  // A fetch of something the program does not have.
  const auto missing = fake.request(record.id, "https://quorvex.test/nothing.js");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);

  EXPECT_EQ(controller->Close(), S_OK);
  EXPECT_TRUE(fake.views().back().closed);
  // The fake recorded no call it did not expect from the program.
  EXPECT_EQ(fake.unexpected(), std::vector<std::string>{});

  // Every interface pointer the test holds on the fake's objects is released before the live
  // objects are counted.
  view.Reset();
  settings.Reset();
  settings3.Reset();
  controller2.Reset();
  controller_done.controller.Reset();
  environment_done.environment.Reset();
  serve.Reset();
  // Draining lets any work the fake queued on release run before the count is read.
  drain_messages();
  // Everything the program held is released, handlers included, once it let go.
  EXPECT_EQ(fake.live_objects(), objects_before);
}

TEST_F(StartEnvironment, ReportsEachWayTheRuntimeCanFail) {
  struct Case {
    const char* name;
    const char* modes;
    RuntimeLocation runtime;
    std::vector<std::string> error;  // parts of the error's text, none when the start succeeds
    int callbacks;                   // how many completions arrive
    HRESULT result = S_OK;           // and what they carry
  };
  // The DLL path narrowed to match the error text, which must name it.
  const std::string dll = core::win::narrow(fixed_runtime().dll);
  const fs::path not_a_dll = data_ / "EmbeddedBrowserWebView.dll";
  { std::ofstream(not_a_dll) << "not a program"; }
  // A real system DLL that loads but lacks the runtime's entry point; the path falls back to a
  // default when SystemRoot is not set.
  const fs::path kernel =
      fs::path(std::getenv("SystemRoot") ? std::getenv("SystemRoot") : "C:\\windows") / "system32" /
      "kernel32.dll";
  const Case cases[] = {
      {"the entry refuses",
       "refuse",
       fixed_runtime(),
       {dll, "refused to create a web-view environment (HRESULT 0x80070005)"},
       0},
      {"the completion fails",
       "callback-error",
       fixed_runtime(),
       {},
       1,
       HRESULT_FROM_WIN32(ERROR_INVALID_STATE)},
      {"the completion never comes", "never", fixed_runtime(), {}, 0},
      {"a file that is not a DLL",
       nullptr,
       {RuntimeKind::FixedVersion, not_a_dll.native(), data_.path().native(), "test", {}},
       {not_a_dll.string(), "did not load (HRESULT 0x800700C1)"},
       0},
      {"a DLL without the runtime's entry",
       nullptr,
       {RuntimeKind::FixedVersion, kernel.native(), {}, "test", {}},
       {"has no entry CreateWebViewEnvironmentWithOptionsInternal (HRESULT 0x8007007F)"},
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The mode is set for one case only and restored when the iteration ends.
    const test::ScopedEnv modes("QX_FAKE_WEBVIEW2",
                                c.modes ? std::optional<std::string>(c.modes) : std::nullopt);
    Completion done;

    const auto started = start(c.runtime, done);
    // Deferred completions arrive here, before the count of callbacks is checked.
    drain_messages();

    if (c.error.empty()) {
      // The streamed error text is evaluated only when the expectation fails, so error() is never
      // read on a successful result.
      EXPECT_TRUE(started) << started.error().text;
    } else {
      ASSERT_FALSE(started);
      for (const auto& part : c.error) {
        EXPECT_NE(started.error().text.find(part), std::string::npos)
            << "no \"" << part << "\" in: " << started.error().text;
      }
    }
    // For the "never" case zero calls after a drain shows the completion really did not come, not
    // that it is still queued.
    EXPECT_EQ(done.calls, c.callbacks);
    if (c.callbacks > 0) {
      EXPECT_EQ(done.result, c.result);
      // A failing completion carries no environment.
      EXPECT_FALSE(done.environment);
    }
  }
}

TEST_F(StartEnvironment, IsRefusedOnAThreadOutsideASingleThreadedApartment) {
  RuntimeResult<void> started;
  // The new thread never initializes COM, so start_environment must refuse with
  // CO_E_NOTINITIALIZED; since it fails, no completion can later refer to the thread's local done.
  std::thread([&] {
    Completion done;
    started = start(fixed_runtime(), done);
  }).join();

  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().code, CO_E_NOTINITIALIZED);
}

TEST_F(StartEnvironment, GoesThroughTheLoaderBesideTheProgram) {
  const test::TempDir program("qx-webview2-program");
  fs::copy_file(FakeWebView2::folder() / kRuntimeDllPath, program / "WebView2Loader.dll");
  RuntimeSearch search;
  // Only the program folder is given, so the loader beside it is what the search must return.
  search.program_folder = program.path().native();
  const auto found = find_runtime(search);
  ASSERT_TRUE(found) << found.error().text;
  Completion done;

  ASSERT_TRUE(start(*found, done));
  drain_messages();

  EXPECT_EQ(done.result, S_OK);
  EXPECT_TRUE(done.environment);
  // Opened by the loader's file name, this reads the records of the copy loaded under that name,
  // separate from the fixed-version copy.
  const FakeWebView2 loader(L"WebView2Loader.dll");
  ASSERT_TRUE(loader.loaded());
  // The loader's entry got a null browser folder and the fixture's data folder.
  EXPECT_TRUE(contains(loader.calls(),
                       "Loader.CreateCoreWebView2EnvironmentWithOptions(browserFolder=null, "
                       "options=null, userDataFolder=" +
                           data_.path().string() + ")"));
}

TEST_F(StartEnvironment, ControllersFailAsTheModeAsks) {
  struct Case {
    const char* modes;
    int callbacks;
    HRESULT result;
  };
  // controller-error completes once with E_ABORT; controller-never does not complete at all.
  const Case cases[] = {{"controller-error", 1, E_ABORT}, {"controller-never", 0, S_OK}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.modes);
    const test::ScopedEnv modes("QX_FAKE_WEBVIEW2", c.modes);
    Completion environment_done;
    ASSERT_TRUE(start(fixed_runtime(), environment_done));
    drain_messages();
    ASSERT_TRUE(environment_done.environment);
    ControllerCompletion done;

    // The call itself succeeds in both modes; the failure shows only in the completion, or in its
    // absence.
    EXPECT_EQ(create_controller(environment_done.environment.Get(), done), S_OK);
    drain_messages();

    EXPECT_EQ(done.calls, c.callbacks);
    if (c.callbacks) {
      EXPECT_EQ(done.result, c.result);
    }
    // Neither mode yields a controller.
    EXPECT_FALSE(done.controller);
  }
}

TEST_F(StartEnvironment, AnOldRuntimeLacksTheNewerInterfaces) {
  // In this mode the base interfaces still work while the newer ones are refused.
  const test::ScopedEnv modes("QX_FAKE_WEBVIEW2", "old-runtime");
  Completion environment_done;
  ASSERT_TRUE(start(fixed_runtime(), environment_done));
  drain_messages();
  ControllerCompletion done;
  ASSERT_EQ(create_controller(environment_done.environment.Get(), done), S_OK);
  drain_messages();
  ASSERT_TRUE(done.controller);
  ComPtr<ICoreWebView2> view;
  ASSERT_EQ(done.controller->get_CoreWebView2(&view), S_OK);
  ComPtr<ICoreWebView2Settings> settings;
  ASSERT_EQ(view->get_Settings(&settings), S_OK);

  ComPtr<ICoreWebView2Controller2> controller2;
  ComPtr<ICoreWebView2Settings3> settings3;
  // Asking for the newer interfaces fails with E_NOINTERFACE, so the program must treat them as
  // optional.
  EXPECT_EQ(done.controller.As(&controller2), E_NOINTERFACE);
  EXPECT_EQ(settings.As(&settings3), E_NOINTERFACE);
  EXPECT_EQ(done.controller->Close(), S_OK);
  // Asking for missing interfaces is not counted as a mistake by the fake.
  EXPECT_EQ(FakeWebView2().unexpected(), std::vector<std::string>{});
}

// The events the fake raises on the program's behalf reach the program's handlers with the
// arguments the control API gave, and the program's answers come back.
TEST_F(StartEnvironment, TheFakesControlRaisesTheRuntimesEvents) {
  const test::ScopedEnv modes("QX_FAKE_WEBVIEW2", std::nullopt);
  OpenedView opened;
  ASSERT_NO_FATAL_FAILURE(open_view(opened));
  const ComPtr<ICoreWebView2>& view = opened.view;
  ControllerCompletion& done = opened.controller;
  const FakeWebView2 fake;
  // The view just opened is the last in the fake's records.
  const int id = fake.views().back().id;

  EventRegistrationToken token{};
  std::vector<std::wstring> starting;
  auto on_starting = make_handler<ICoreWebView2NavigationStartingEventHandler>(
      [&](ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs* args) {
        starting.push_back(navigation_uri(args));
        // Any URI outside the test origin is cancelled; the bool converts to the BOOL the call
        // takes.
        return args->put_Cancel(!starting.back().starts_with(L"https://quorvex.test/"));
      });
  ASSERT_EQ(view->add_NavigationStarting(on_starting.Get(), &token), S_OK);
  auto on_new_window = make_handler<ICoreWebView2NewWindowRequestedEventHandler>(
      [](ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs* args) {
        // Marking the request handled means no new window is opened for it.
        return args->put_Handled(TRUE);
      });
  ASSERT_EQ(view->add_NewWindowRequested(on_new_window.Get(), &token), S_OK);
  std::vector<BOOL> full_screen;
  auto on_full_screen = make_handler<ICoreWebView2ContainsFullScreenElementChangedEventHandler>(
      [&](ICoreWebView2* sender, IUnknown*) {
        BOOL contains = FALSE;
        sender->get_ContainsFullScreenElement(&contains);
        full_screen.push_back(contains);
        return S_OK;
      });
  ASSERT_EQ(view->add_ContainsFullScreenElementChanged(on_full_screen.Get(), &token), S_OK);
  std::vector<ProcessFailedKind> failures;
  auto on_failed = make_handler<ICoreWebView2ProcessFailedEventHandler>(
      [&](ICoreWebView2*, ICoreWebView2ProcessFailedEventArgs* args) {
        ProcessFailedKind kind{};
        args->get_ProcessFailedKind(&kind);
        failures.push_back(kind);
        return S_OK;
      });
  ASSERT_EQ(view->add_ProcessFailed(on_failed.Get(), &token), S_OK);
  std::vector<std::pair<std::wstring, std::wstring>> messages;
  auto on_message = make_handler<ICoreWebView2WebMessageReceivedEventHandler>(
      [&](ICoreWebView2*, ICoreWebView2WebMessageReceivedEventArgs* args) {
        LPWSTR source = nullptr;
        LPWSTR json = nullptr;
        LPWSTR text = nullptr;
        args->get_Source(&source);
        args->get_WebMessageAsJson(&json);
        // Not a string: the page posted an object.
        EXPECT_EQ(args->TryGetWebMessageAsString(&text), E_INVALIDARG);
        messages.emplace_back(source, json);
        ::CoTaskMemFree(source);
        ::CoTaskMemFree(json);
        return S_OK;
      });
  ASSERT_EQ(view->add_WebMessageReceived(on_message.Get(), &token), S_OK);

  // The fake's answers are read as whether the program cancelled: an outside URI is cancelled and
  // the test origin's is not.
  EXPECT_EQ(fake.navigation_request(id, "https://elsewhere.example/"), true);
  EXPECT_EQ(fake.navigation_request(id, "https://quorvex.test/logs.html"), false);
  // True here because the handler marked the new-window request handled.
  EXPECT_EQ(fake.new_window_request(id, "https://elsewhere.example/help"), true);
  EXPECT_TRUE(fake.full_screen(id, true));
  EXPECT_TRUE(
      fake.deliver_message(id, R"({"kind":"ready"})", false, "https://quorvex.test/a.html"));
  // The code passed here is expected to arrive as RenderProcessExited, as checked below.
  EXPECT_TRUE(fake.process_failed(id, 1));
  // All the raised events are delivered by this one drain, and checked only afterwards.
  drain_messages();

  EXPECT_EQ(starting, (std::vector<std::wstring>{L"https://elsewhere.example/",
                                                 L"https://quorvex.test/logs.html"}));
  EXPECT_EQ(full_screen, std::vector<BOOL>{TRUE});
  EXPECT_EQ(failures, std::vector<ProcessFailedKind>{ProcessFailedKind::RenderProcessExited});
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].first, L"https://quorvex.test/a.html");
  EXPECT_EQ(messages[0].second, LR"({"kind":"ready"})");
  // The allowed navigation went on: nothing served it, so it failed as an unreachable host.
  EXPECT_EQ(fake.views().back().uri, "https://quorvex.test/logs.html");
  EXPECT_EQ(done.controller->Close(), S_OK);
  // A closed web view raises nothing, and a call on it is the program's mistake.
  EXPECT_FALSE(fake.full_screen(id, false));
  // The call fails with ERROR_INVALID_STATE, and the fake records it among the unexpected calls.
  EXPECT_EQ(view->Navigate(L"https://quorvex.test/"), HRESULT_FROM_WIN32(ERROR_INVALID_STATE));
  EXPECT_EQ(fake.unexpected(),
            std::vector<std::string>{"CoreWebView2.Navigate(https://quorvex.test/) after Close"});
}

// A navigation's new document starts after NavigationStarting and before NavigationCompleted;
// held, the navigation stops before it until it is let go, and a cancelled one has none.
TEST_F(StartEnvironment, ANavigationsDocumentStartsBetweenItsStartAndItsEnd) {
  const test::ScopedEnv modes("QX_FAKE_WEBVIEW2", std::nullopt);
  OpenedView opened;
  ASSERT_NO_FATAL_FAILURE(open_view(opened));
  const ComPtr<ICoreWebView2>& view = opened.view;
  ControllerCompletion& done = opened.controller;
  const FakeWebView2 fake;
  const int id = fake.views().back().id;

  std::vector<std::string> events;
  EventRegistrationToken token{};
  auto on_starting = make_handler<ICoreWebView2NavigationStartingEventHandler>(
      [&](ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs* args) {
        // Cancels every URI outside the test origin, and records which way each start went.
        const bool outside = !navigation_uri(args).starts_with(L"https://quorvex.test/");
        events.emplace_back(outside ? "starting, cancelled" : "starting");
        return args->put_Cancel(outside);
      });
  auto on_content = make_handler<ICoreWebView2ContentLoadingEventHandler>(
      [&](ICoreWebView2*, ICoreWebView2ContentLoadingEventArgs*) {
        events.emplace_back("content");
        return S_OK;
      });
  auto on_completed = make_handler<ICoreWebView2NavigationCompletedEventHandler>(
      [&](ICoreWebView2*, ICoreWebView2NavigationCompletedEventArgs*) {
        events.emplace_back("completed");
        return S_OK;
      });
  ASSERT_EQ(view->add_NavigationStarting(on_starting.Get(), &token), S_OK);
  ASSERT_EQ(view->add_ContentLoading(on_content.Get(), &token), S_OK);
  ASSERT_EQ(view->add_NavigationCompleted(on_completed.Get(), &token), S_OK);

  ASSERT_EQ(view->Navigate(L"https://quorvex.test/a.html"), S_OK);
  drain_messages();
  // A normal navigation runs start, content and completion in that order.
  EXPECT_EQ(events, (std::vector<std::string>{"starting", "content", "completed"}));
  events.clear();
  // Turning holding on releases nothing, so the answer is false.
  EXPECT_FALSE(fake.hold_navigations(id, true));
  EXPECT_EQ(fake.navigation_request(id, "https://quorvex.test/b.html"), false);
  drain_messages();
  // A held navigation has started but gone no further.
  EXPECT_EQ(events, std::vector<std::string>{"starting"});
  EXPECT_TRUE(fake.hold_navigations(id, false));
  // Letting go runs the rest of the navigation within the call itself; no drain is needed to see
  // content and completion.
  EXPECT_EQ(events, (std::vector<std::string>{"starting", "content", "completed"}));
  // The streamed text is printed only on failure: with nothing held, release returns false.
  EXPECT_FALSE(fake.hold_navigations(id, false)) << "none is held any more";
  events.clear();
  EXPECT_EQ(fake.navigation_request(id, "https://elsewhere.example/"), true);
  drain_messages();
  // A cancelled navigation still completes, but no document ever starts for it.
  EXPECT_EQ(events, (std::vector<std::string>{"starting, cancelled", "completed"}));
  EXPECT_EQ(done.controller->Close(), S_OK);
  EXPECT_EQ(fake.unexpected(), std::vector<std::string>{});
}

// Another process (a road test driving quorvex.exe) drives the fake through two files: it
// reads the events and appends commands, which the fake's timer on the program's own message
// loop picks up.
TEST_F(StartEnvironment, TheControlChannelDrivesTheFakeFromFiles) {
  const test::TempDir channel("qx-webview2-channel");
  // The channel folder is named through this variable, which the fake reads to find its files.
  const test::ScopedEnv control("QX_FAKE_WEBVIEW2_CONTROL", channel.path().string());
  const test::ScopedEnv modes("QX_FAKE_WEBVIEW2", std::nullopt);
  OpenedView opened;
  ASSERT_NO_FATAL_FAILURE(open_view(opened));
  const ComPtr<ICoreWebView2>& view = opened.view;
  ControllerCompletion& done = opened.controller;
  EventRegistrationToken token{};
  auto on_message = make_handler<ICoreWebView2WebMessageReceivedEventHandler>(
      [](ICoreWebView2* sender, ICoreWebView2WebMessageReceivedEventArgs*) {
        return sender->PostWebMessageAsJson(L"{\"ok\":true}");
      });
  ASSERT_EQ(view->add_WebMessageReceived(on_message.Get(), &token), S_OK);
  auto on_starting = make_handler<ICoreWebView2NavigationStartingEventHandler>(
      [](ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs* args) {
        // Every navigation is cancelled, including ones the channel asks for.
        return args->put_Cancel(TRUE);
      });
  ASSERT_EQ(view->add_NavigationStarting(on_starting.Get(), &token), S_OK);
  ASSERT_EQ(view->Navigate(L"https://quorvex.test/logs.html"), S_OK);
  drain_messages();
  const int id = FakeWebView2().views().back().id;

  // Three commands are appended: a message to a page, a navigation of the opened view by its id,
  // and a message to a page no view shows.
  std::ofstream(channel / "inbox.txt", std::ios::app)
      << "message logs.html {\"kind\":\"ready\"}\n"
      << "navigate #" << id << " https://elsewhere.example/\n"
      << "message nothing.html {}\n";
  const auto events = channel / "events.txt";
  // The last command's result line is the one awaited, for up to ten seconds, while the fake's
  // timer runs on this thread's loop.
  ASSERT_TRUE(pump_until([&] { return contains(lines_of(events), "done message - no-view"); },
                         std::chrono::seconds(10)));

  const auto lines = lines_of(events);
  const std::string view_id = std::to_string(id);
  // Each expected line is matched as a substring, so the parent window's value after "parent=" may
  // be anything.
  for (const std::string& expected : std::vector<std::string>{
           "environment created", "view " + view_id + " created parent=",
           "navigate " + view_id + " https://quorvex.test/logs.html",
           "navigated " + view_id + " failed https://quorvex.test/logs.html",
           "done message " + view_id + " delivered", "posted " + view_id + " {\"ok\":true}",
           "done navigate " + view_id + " cancelled", "done message - no-view"}) {
    EXPECT_TRUE(contains(lines, expected)) << "no \"" << expected << "\" among the events";
  }
  // The view is closed before the fixture's teardown destroys its parent window.
  EXPECT_EQ(done.controller->Close(), S_OK);
}

}  // namespace
}  // namespace qx::platform::webview2
