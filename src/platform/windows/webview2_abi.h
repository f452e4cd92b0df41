/*
 * Declares the chain the program walks: a runtime entry, found by one of the two name constants,
 * takes an environment-completed handler; the environment builds a controller through a
 * controller-completed handler; the controller's get_CoreWebView2 yields the web view. The web
 * view gives out its settings and takes event handlers through add_* methods, each event passing a
 * sender and an arguments object to read or answer. Web-resource responses come from the
 * environment and go back through put_Response. Newer interfaces inherit older ones, so their
 * slots continue the base's count.
 */
#pragma once

// The web-view runtime's COM interfaces that the program calls or implements, declared from the
// published ABI: each interface's IID and the order of the methods in its vtable. A slot the
// program never calls is a placeholder whose name gives its number; only how many there are
// matters. Methods keep the ABI's names so that scripts/webview2/check_abi.py can compare every
// IID, base and slot with the SDK's header, read as reference (DEVELOPERS.md).

#include <windows.h>
// after windows.h
#include <eventtoken.h>
#include <objidl.h>
#include <unknwn.h>

// A slot the program never calls. A module that implements these interfaces (the test runtime)
// may define this before including the header to give the placeholders a body: the layout is
// the same either way.
#ifndef QX_WEBVIEW2_UNUSED
#define QX_WEBVIEW2_UNUSED(slot) virtual HRESULT STDMETHODCALLTYPE unused_##slot() = 0;
#endif

namespace qx::platform::webview2 {

// Which requests a web-resource filter covers.
enum class WebResourceContext : int { All = 0, Document = 1 };

// Passed by value to ICoreWebView2Controller::MoveFocus; int-sized so the argument matches the
// ABI's enum.
enum class MoveFocusReason : int { Programmatic = 0, Next = 1, Previous = 2 };

// Why a navigation failed (NavigationCompleted with IsSuccess false).
enum class WebErrorStatus : int {
  // Numbered explicitly because get_WebErrorStatus writes the raw int: each name must keep the
  // ABI's number, and a value not listed here still fits the int underneath.
  Unknown = 0,
  CertificateCommonNameIsIncorrect = 1,
  CertificateExpired = 2,
  ClientCertificateContainsErrors = 3,
  CertificateRevoked = 4,
  CertificateIsInvalid = 5,
  ServerUnreachable = 6,
  Timeout = 7,
  ErrorHttpInvalidServerResponse = 8,
  ConnectionAborted = 9,
  ConnectionReset = 10,
  Disconnected = 11,
  CannotConnect = 12,
  HostNameNotResolved = 13,
  OperationCanceled = 14,
  RedirectFailed = 15,
  UnexpectedError = 16,
  ValidAuthenticationCredentialsRequired = 17,
  ValidProxyAuthenticationRequired = 18,
};

// Which of the runtime's processes ended.
enum class ProcessFailedKind : int {
  // Read through get_ProcessFailedKind as a raw int, so these numbers, not the order of the names,
  // are what must match the ABI.
  BrowserProcessExited = 0,
  RenderProcessExited = 1,
  RenderProcessUnresponsive = 2,
  FrameRenderProcessExited = 3,
  UtilityProcessExited = 4,
  SandboxHelperProcessExited = 5,
  GpuProcessExited = 6,
  PpapiPluginProcessExited = 7,
  PpapiBrokerProcessExited = 8,
  UnknownProcessExited = 9,
};

// Passed by value to put_DefaultBackgroundColor, so the four bytes must stay in this order and the
// struct must gain no members.
struct Color {
  BYTE a;
  BYTE r;
  BYTE g;
  BYTE b;
};

// Declared ahead because the handlers' Invoke signatures name sender and argument types defined
// further down; a pointer needs only the name.
struct ICoreWebView2;
struct ICoreWebView2Controller;
struct ICoreWebView2Environment;
struct ICoreWebView2Settings;
struct ICoreWebView2WebMessageReceivedEventArgs;
struct ICoreWebView2WebResourceRequestedEventArgs;
struct ICoreWebView2WebResourceRequest;
struct ICoreWebView2WebResourceResponse;
struct ICoreWebView2NavigationStartingEventArgs;
struct ICoreWebView2ContentLoadingEventArgs;
struct ICoreWebView2NavigationCompletedEventArgs;
struct ICoreWebView2NewWindowRequestedEventArgs;
struct ICoreWebView2ProcessFailedEventArgs;

// The handlers the program implements: each is IUnknown, then Invoke.

struct ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler : IUnknown {
  // Slot 3, after IUnknown's three methods. Handler<Interface> takes its parameter list from this
  // member's type, so a function given to make_handler for this interface is called with errorCode
  // and the new environment.
  virtual HRESULT STDMETHODCALLTYPE Invoke(HRESULT errorCode,
                                           ICoreWebView2Environment* createdEnvironment) = 0;
};

struct ICoreWebView2CreateCoreWebView2ControllerCompletedHandler : IUnknown {
  // Same shape as the environment handler; passed to CreateCoreWebView2Controller, it receives the
  // controller whose get_CoreWebView2 gives the web view.
  virtual HRESULT STDMETHODCALLTYPE Invoke(HRESULT errorCode,
                                           ICoreWebView2Controller* createdController) = 0;
};

struct ICoreWebView2WebMessageReceivedEventHandler : IUnknown {
  // Registered with add_WebMessageReceived; the args expose the message as JSON or, for a posted
  // string, as text.
  virtual HRESULT STDMETHODCALLTYPE Invoke(ICoreWebView2* sender,
                                           ICoreWebView2WebMessageReceivedEventArgs* args) = 0;
};

struct ICoreWebView2WebResourceRequestedEventHandler : IUnknown {
  // Registered with add_WebResourceRequested; answering a request means creating a response on the
  // environment and passing it to the args' put_Response.
  virtual HRESULT STDMETHODCALLTYPE Invoke(ICoreWebView2* sender,
                                           ICoreWebView2WebResourceRequestedEventArgs* args) = 0;
};

struct ICoreWebView2NavigationStartingEventHandler : IUnknown {
  // Registered with add_NavigationStarting; the args give the target URI and put_Cancel to stop
  // the navigation.
  virtual HRESULT STDMETHODCALLTYPE Invoke(ICoreWebView2* sender,
                                           ICoreWebView2NavigationStartingEventArgs* args) = 0;
};

// The navigation's new document starts: after NavigationStarting, before any of its content or
// scripts; not for a navigation within the document.
struct ICoreWebView2ContentLoadingEventHandler : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Invoke(ICoreWebView2* sender,
                                           ICoreWebView2ContentLoadingEventArgs* args) = 0;
};

struct ICoreWebView2NavigationCompletedEventHandler : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Invoke(ICoreWebView2* sender,
                                           ICoreWebView2NavigationCompletedEventArgs* args) = 0;
};

struct ICoreWebView2NewWindowRequestedEventHandler : IUnknown {
  // Registered with add_NewWindowRequested; the args carry the requested URI and put_Handled.
  virtual HRESULT STDMETHODCALLTYPE Invoke(ICoreWebView2* sender,
                                           ICoreWebView2NewWindowRequestedEventArgs* args) = 0;
};

// Its arguments carry nothing: the new state is ICoreWebView2::get_ContainsFullScreenElement.
struct ICoreWebView2ContainsFullScreenElementChangedEventHandler : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Invoke(ICoreWebView2* sender, IUnknown* args) = 0;
};

struct ICoreWebView2ProcessFailedEventHandler : IUnknown {
  // Registered with add_ProcessFailed; the args carry only the kind of process that ended.
  virtual HRESULT STDMETHODCALLTYPE Invoke(ICoreWebView2* sender,
                                           ICoreWebView2ProcessFailedEventArgs* args) = 0;
};

struct ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler : IUnknown {
  // Passed to AddScriptToExecuteOnDocumentCreated; result is an in-parameter under COM rules, so
  // the handler reads it and does not free it, unlike the LPWSTR* texts below.
  virtual HRESULT STDMETHODCALLTYPE Invoke(HRESULT errorCode, LPCWSTR result) = 0;
};

// Event arguments, requests and responses. Texts the runtime hands out (LPWSTR*) are the
// caller's to free with CoTaskMemFree.

struct ICoreWebView2WebMessageReceivedEventArgs : IUnknown {
  // get_Source is slot 3 and get_WebMessageAsJson slot 4; with no placeholder here, these three
  // must stay adjacent and in this order.
  virtual HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* source) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_WebMessageAsJson(LPWSTR* webMessageAsJson) = 0;
  // Fails (E_INVALIDARG) when the page posted something other than a string.
  virtual HRESULT STDMETHODCALLTYPE TryGetWebMessageAsString(LPWSTR* webMessageAsString) = 0;
};

struct ICoreWebView2WebResourceRequest : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) = 0;
  // Holds slot 4 between get_Uri at 3 and get_Method at 5; without it, calls to get_Method would
  // land on whatever the runtime keeps in slot 4.
  QX_WEBVIEW2_UNUSED(4)
  virtual HRESULT STDMETHODCALLTYPE get_Method(LPWSTR* method) = 0;
};

// Made by ICoreWebView2Environment::CreateWebResourceResponse and handed back: the program never
// calls it.
struct ICoreWebView2WebResourceResponse : IUnknown {};

struct ICoreWebView2WebResourceRequestedEventArgs : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE get_Request(ICoreWebView2WebResourceRequest** request) = 0;
  // Slot 4 sits between get_Request at 3 and put_Response at 5.
  QX_WEBVIEW2_UNUSED(4)
  virtual HRESULT STDMETHODCALLTYPE put_Response(ICoreWebView2WebResourceResponse* response) = 0;
};

struct ICoreWebView2NavigationStartingEventArgs : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) = 0;
  // Slots 4 to 7 pad get_Uri at 3 up to put_Cancel, which must be slot 8.
  QX_WEBVIEW2_UNUSED(4)
  QX_WEBVIEW2_UNUSED(5)
  QX_WEBVIEW2_UNUSED(6)
  QX_WEBVIEW2_UNUSED(7)
  virtual HRESULT STDMETHODCALLTYPE put_Cancel(BOOL cancel) = 0;
};

// That a document starts is all the program needs: it reads nothing of these (IsErrorPage,
// NavigationId).
struct ICoreWebView2ContentLoadingEventArgs : IUnknown {
  // IUnknown fills slots 0 to 2, so these two are 3 and 4.
  QX_WEBVIEW2_UNUSED(3)
  QX_WEBVIEW2_UNUSED(4)
};

struct ICoreWebView2NavigationCompletedEventArgs : IUnknown {
  // get_IsSuccess is slot 3 and get_WebErrorStatus slot 4; the latter writes through a pointer to
  // the int-sized enum.
  virtual HRESULT STDMETHODCALLTYPE get_IsSuccess(BOOL* isSuccess) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_WebErrorStatus(WebErrorStatus* webErrorStatus) = 0;
};

struct ICoreWebView2NewWindowRequestedEventArgs : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) = 0;
  // Slots 4 and 5 put put_Handled at 6, after get_Uri at 3.
  QX_WEBVIEW2_UNUSED(4)
  QX_WEBVIEW2_UNUSED(5)
  virtual HRESULT STDMETHODCALLTYPE put_Handled(BOOL handled) = 0;
};

struct ICoreWebView2ProcessFailedEventArgs : IUnknown {
  // The only slot used here, 3, comes right after IUnknown's three.
  virtual HRESULT STDMETHODCALLTYPE get_ProcessFailedKind(ProcessFailedKind* kind) = 0;
};

// The runtime's objects.

struct ICoreWebView2Environment : IUnknown {
  // Slots 3, 4 and 5 with no placeholders, so these three keep the ABI's order exactly; the
  // controller reaches handler later, not through this call's result.
  virtual HRESULT STDMETHODCALLTYPE CreateCoreWebView2Controller(
      HWND parentWindow, ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* handler) = 0;
  // content may be null (no body); headers are "Name: value" lines separated by CRLF.
  virtual HRESULT STDMETHODCALLTYPE
  CreateWebResourceResponse(IStream* content, int statusCode, LPCWSTR reasonPhrase, LPCWSTR headers,
                            ICoreWebView2WebResourceResponse** response) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_BrowserVersionString(LPWSTR* versionInfo) = 0;
};

struct ICoreWebView2Controller : IUnknown {
  // Controller slots: placeholder 3, put_IsVisible 4, put_Bounds 6, MoveFocus 12, then
  // NotifyParentWindowPositionChanged 23, Close 24 and get_CoreWebView2 25.
  QX_WEBVIEW2_UNUSED(3)
  virtual HRESULT STDMETHODCALLTYPE put_IsVisible(BOOL isVisible) = 0;
  QX_WEBVIEW2_UNUSED(5)
  virtual HRESULT STDMETHODCALLTYPE put_Bounds(RECT bounds) = 0;
  QX_WEBVIEW2_UNUSED(7)
  QX_WEBVIEW2_UNUSED(8)
  QX_WEBVIEW2_UNUSED(9)
  QX_WEBVIEW2_UNUSED(10)
  QX_WEBVIEW2_UNUSED(11)
  virtual HRESULT STDMETHODCALLTYPE MoveFocus(MoveFocusReason reason) = 0;
  // Ten placeholders, 13 to 22, span the gap from MoveFocus at 12 to
  // NotifyParentWindowPositionChanged at 23.
  QX_WEBVIEW2_UNUSED(13)
  QX_WEBVIEW2_UNUSED(14)
  QX_WEBVIEW2_UNUSED(15)
  QX_WEBVIEW2_UNUSED(16)
  QX_WEBVIEW2_UNUSED(17)
  QX_WEBVIEW2_UNUSED(18)
  QX_WEBVIEW2_UNUSED(19)
  QX_WEBVIEW2_UNUSED(20)
  QX_WEBVIEW2_UNUSED(21)
  QX_WEBVIEW2_UNUSED(22)
  virtual HRESULT STDMETHODCALLTYPE NotifyParentWindowPositionChanged() = 0;
  virtual HRESULT STDMETHODCALLTYPE Close() = 0;
  // Slot 25, the controller's last, which is why ICoreWebView2Controller2 numbers its first
  // placeholder 26.
  virtual HRESULT STDMETHODCALLTYPE get_CoreWebView2(ICoreWebView2** coreWebView2) = 0;
};

// Newer runtimes only: asked for with QueryInterface.
struct ICoreWebView2Controller2 : ICoreWebView2Controller {
  // Continues the base's vtable: slot 26 is a placeholder and put_DefaultBackgroundColor is 27,
  // callable only once QueryInterface for this IID has succeeded.
  QX_WEBVIEW2_UNUSED(26)
  virtual HRESULT STDMETHODCALLTYPE put_DefaultBackgroundColor(Color value) = 0;
};

// Settings slots run from 3 to 20: the setters the program calls sit at 4, 6, 10, 12, 14 and 18,
// with placeholders filling the rest.
struct ICoreWebView2Settings : IUnknown {
  QX_WEBVIEW2_UNUSED(3)
  virtual HRESULT STDMETHODCALLTYPE put_IsScriptEnabled(BOOL isScriptEnabled) = 0;
  QX_WEBVIEW2_UNUSED(5)
  virtual HRESULT STDMETHODCALLTYPE put_IsWebMessageEnabled(BOOL isWebMessageEnabled) = 0;
  QX_WEBVIEW2_UNUSED(7)
  QX_WEBVIEW2_UNUSED(8)
  QX_WEBVIEW2_UNUSED(9)
  virtual HRESULT STDMETHODCALLTYPE put_IsStatusBarEnabled(BOOL isStatusBarEnabled) = 0;
  QX_WEBVIEW2_UNUSED(11)
  virtual HRESULT STDMETHODCALLTYPE put_AreDevToolsEnabled(BOOL areDevToolsEnabled) = 0;
  QX_WEBVIEW2_UNUSED(13)
  virtual HRESULT STDMETHODCALLTYPE put_AreDefaultContextMenusEnabled(BOOL enabled) = 0;
  QX_WEBVIEW2_UNUSED(15)
  QX_WEBVIEW2_UNUSED(16)
  QX_WEBVIEW2_UNUSED(17)
  virtual HRESULT STDMETHODCALLTYPE put_IsZoomControlEnabled(BOOL enabled) = 0;
  // 19 and 20 close the base so that ICoreWebView2Settings2 starts at 21.
  QX_WEBVIEW2_UNUSED(19)
  QX_WEBVIEW2_UNUSED(20)
};

// Declared only for its two slots, 21 and 22, so that ICoreWebView2Settings3 starts at 23; the
// program calls nothing on it.
struct ICoreWebView2Settings2 : ICoreWebView2Settings {
  QX_WEBVIEW2_UNUSED(21)
  QX_WEBVIEW2_UNUSED(22)
};

// Newer runtimes only: asked for with QueryInterface.
struct ICoreWebView2Settings3 : ICoreWebView2Settings2 {
  // Slot 23 is a placeholder, so put_AreBrowserAcceleratorKeysEnabled is 24.
  QX_WEBVIEW2_UNUSED(23)
  virtual HRESULT STDMETHODCALLTYPE put_AreBrowserAcceleratorKeysEnabled(BOOL value) = 0;
};

// Web-view slots used: get_Settings 3, Navigate 5, the add_* methods at 7, 9, 15, 25, 34, 44, 52
// and 55, AddScriptToExecuteOnDocumentCreated 27, PostWebMessageAsJson 32,
// get_ContainsFullScreenElement 54 and AddWebResourceRequestedFilter 57.
struct ICoreWebView2 : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE get_Settings(ICoreWebView2Settings** settings) = 0;
  QX_WEBVIEW2_UNUSED(4)
  virtual HRESULT STDMETHODCALLTYPE Navigate(LPCWSTR uri) = 0;
  QX_WEBVIEW2_UNUSED(6)
  virtual HRESULT STDMETHODCALLTYPE add_NavigationStarting(
      ICoreWebView2NavigationStartingEventHandler* eventHandler, EventRegistrationToken* token) = 0;
  QX_WEBVIEW2_UNUSED(8)
  virtual HRESULT STDMETHODCALLTYPE add_ContentLoading(
      ICoreWebView2ContentLoadingEventHandler* eventHandler, EventRegistrationToken* token) = 0;
  // Five placeholders, 10 to 14, between add_ContentLoading at 9 and add_NavigationCompleted at
  // 15.
  QX_WEBVIEW2_UNUSED(10)
  QX_WEBVIEW2_UNUSED(11)
  QX_WEBVIEW2_UNUSED(12)
  QX_WEBVIEW2_UNUSED(13)
  QX_WEBVIEW2_UNUSED(14)
  virtual HRESULT STDMETHODCALLTYPE
  add_NavigationCompleted(ICoreWebView2NavigationCompletedEventHandler* eventHandler,
                          EventRegistrationToken* token) = 0;
  // Nine placeholders, 16 to 24, before add_ProcessFailed at 25.
  QX_WEBVIEW2_UNUSED(16)
  QX_WEBVIEW2_UNUSED(17)
  QX_WEBVIEW2_UNUSED(18)
  QX_WEBVIEW2_UNUSED(19)
  QX_WEBVIEW2_UNUSED(20)
  QX_WEBVIEW2_UNUSED(21)
  QX_WEBVIEW2_UNUSED(22)
  QX_WEBVIEW2_UNUSED(23)
  QX_WEBVIEW2_UNUSED(24)
  virtual HRESULT STDMETHODCALLTYPE add_ProcessFailed(
      ICoreWebView2ProcessFailedEventHandler* eventHandler, EventRegistrationToken* token) = 0;
  QX_WEBVIEW2_UNUSED(26)
  virtual HRESULT STDMETHODCALLTYPE AddScriptToExecuteOnDocumentCreated(
      LPCWSTR javaScript,
      ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler* handler) = 0;
  // 28 to 31 lead to PostWebMessageAsJson at 32.
  QX_WEBVIEW2_UNUSED(28)
  QX_WEBVIEW2_UNUSED(29)
  QX_WEBVIEW2_UNUSED(30)
  QX_WEBVIEW2_UNUSED(31)
  virtual HRESULT STDMETHODCALLTYPE PostWebMessageAsJson(LPCWSTR webMessageAsJson) = 0;
  QX_WEBVIEW2_UNUSED(33)
  virtual HRESULT STDMETHODCALLTYPE add_WebMessageReceived(
      ICoreWebView2WebMessageReceivedEventHandler* handler, EventRegistrationToken* token) = 0;
  // 35 to 43 lead to add_NewWindowRequested at 44.
  QX_WEBVIEW2_UNUSED(35)
  QX_WEBVIEW2_UNUSED(36)
  QX_WEBVIEW2_UNUSED(37)
  QX_WEBVIEW2_UNUSED(38)
  QX_WEBVIEW2_UNUSED(39)
  QX_WEBVIEW2_UNUSED(40)
  QX_WEBVIEW2_UNUSED(41)
  QX_WEBVIEW2_UNUSED(42)
  QX_WEBVIEW2_UNUSED(43)
  virtual HRESULT STDMETHODCALLTYPE add_NewWindowRequested(
      ICoreWebView2NewWindowRequestedEventHandler* eventHandler, EventRegistrationToken* token) = 0;
  // 45 to 51 lead to add_ContainsFullScreenElementChanged at 52.
  QX_WEBVIEW2_UNUSED(45)
  QX_WEBVIEW2_UNUSED(46)
  QX_WEBVIEW2_UNUSED(47)
  QX_WEBVIEW2_UNUSED(48)
  QX_WEBVIEW2_UNUSED(49)
  QX_WEBVIEW2_UNUSED(50)
  QX_WEBVIEW2_UNUSED(51)
  virtual HRESULT STDMETHODCALLTYPE add_ContainsFullScreenElementChanged(
      ICoreWebView2ContainsFullScreenElementChangedEventHandler* eventHandler,
      EventRegistrationToken* token) = 0;
  QX_WEBVIEW2_UNUSED(53)
  virtual HRESULT STDMETHODCALLTYPE
  get_ContainsFullScreenElement(BOOL* containsFullScreenElement) = 0;
  // Slot 55, directly after get_ContainsFullScreenElement at 54 with no placeholder between.
  virtual HRESULT STDMETHODCALLTYPE
  add_WebResourceRequested(ICoreWebView2WebResourceRequestedEventHandler* eventHandler,
                           EventRegistrationToken* token) = 0;
  // Slot 56 sits before AddWebResourceRequestedFilter at 57, the last slot declared.
  QX_WEBVIEW2_UNUSED(56)
  virtual HRESULT STDMETHODCALLTYPE
  AddWebResourceRequestedFilter(LPCWSTR uri, WebResourceContext resourceContext) = 0;
};

// The runtime's entry, exported by <runtime folder>\EBWebView\<arch>\EmbeddedBrowserWebView.dll.
// runtime_type is 1 for a fixed-version folder, 0 for the installed runtime; options may be
// null. The completed handler is called later, through the calling thread's message loop.
using RuntimeEntry = HRESULT(STDMETHODCALLTYPE*)(
    bool check_running_instance, int runtime_type, LPCWSTR user_data_folder, IUnknown* options,
    ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler);
// Looked up with GetProcAddress, which takes a narrow name, hence char rather than wchar_t; used
// when the DLL found is the runtime itself.
inline constexpr char kRuntimeEntryName[] = "CreateWebViewEnvironmentWithOptionsInternal";

// The vendor's loader DLL's entry (WebView2Loader.dll); browser_folder null means "find the
// installed runtime".
using LoaderEntry = HRESULT(STDMETHODCALLTYPE*)(
    LPCWSTR browser_folder, LPCWSTR user_data_folder, IUnknown* options,
    ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler);
// The loader's export, looked up instead of kRuntimeEntryName when the DLL found is the loader.
inline constexpr char kLoaderEntryName[] = "CreateCoreWebView2EnvironmentWithOptions";

}  // namespace qx::platform::webview2

// The IIDs, for __uuidof, IID_PPV_ARGS and ComPtr::As. MinGW attaches them to a type by a
// specialisation at global scope.
#define QX_WEBVIEW2_IID(name, l, w1, w2, b1, b2, b3, b4, b5, b6, b7, b8) \
  __CRT_UUID_DECL(qx::platform::webview2::name, l, w1, w2, b1, b2, b3, b4, b5, b6, b7, b8)

// Each line ties a type to its IID so __uuidof works on it; HandlerObject::QueryInterface compares
// requests against __uuidof(Interface), so every handler interface needs its line as much as the
// interfaces the program asks for.
QX_WEBVIEW2_IID(ICoreWebView2Environment, 0xB96D755E, 0x0319, 0x4E92, 0xA2, 0x96, 0x23, 0x43, 0x6F,
                0x46, 0xA1, 0xFC)
QX_WEBVIEW2_IID(ICoreWebView2Controller, 0x4D00C0D1, 0x9434, 0x4EB6, 0x80, 0x78, 0x86, 0x97, 0xA5,
                0x60, 0x33, 0x4F)
QX_WEBVIEW2_IID(ICoreWebView2Controller2, 0xC979903E, 0xD4CA, 0x4228, 0x92, 0xEB, 0x47, 0xEE, 0x3F,
                0xA9, 0x6E, 0xAB)
QX_WEBVIEW2_IID(ICoreWebView2, 0x76ECEACB, 0x0462, 0x4D94, 0xAC, 0x83, 0x42, 0x3A, 0x67, 0x93, 0x77,
                0x5E)
QX_WEBVIEW2_IID(ICoreWebView2Settings, 0xE562E4F0, 0xD7FA, 0x43AC, 0x8D, 0x71, 0xC0, 0x51, 0x50,
                0x49, 0x9F, 0x00)
QX_WEBVIEW2_IID(ICoreWebView2Settings2, 0xEE9A0F68, 0xF46C, 0x4E32, 0xAC, 0x23, 0xEF, 0x8C, 0xAC,
                0x22, 0x4D, 0x2A)
QX_WEBVIEW2_IID(ICoreWebView2Settings3, 0xFDB5AB74, 0xAF33, 0x4854, 0x84, 0xF0, 0x0A, 0x63, 0x1D,
                0xEB, 0x5E, 0xBA)
QX_WEBVIEW2_IID(ICoreWebView2WebMessageReceivedEventArgs, 0x0F99A40C, 0xE962, 0x4207, 0x9E, 0x92,
                0xE3, 0xD5, 0x42, 0xEF, 0xF8, 0x49)
QX_WEBVIEW2_IID(ICoreWebView2WebResourceRequestedEventArgs, 0x453E667F, 0x12C7, 0x49D4, 0xBE, 0x6D,
                0xDD, 0xBE, 0x79, 0x56, 0xF5, 0x7A)
QX_WEBVIEW2_IID(ICoreWebView2WebResourceRequest, 0x97055CD4, 0x512C, 0x4264, 0x8B, 0x5F, 0xE3, 0xF4,
                0x46, 0xCE, 0xA6, 0xA5)
QX_WEBVIEW2_IID(ICoreWebView2WebResourceResponse, 0xAAFCC94F, 0xFA27, 0x48FD, 0x97, 0xDF, 0x83,
                0x0E, 0xF7, 0x5A, 0xAE, 0xC9)
QX_WEBVIEW2_IID(ICoreWebView2NavigationStartingEventArgs, 0x5B495469, 0xE119, 0x438A, 0x9B, 0x18,
                0x76, 0x04, 0xF2, 0x5F, 0x2E, 0x49)
QX_WEBVIEW2_IID(ICoreWebView2ContentLoadingEventArgs, 0x0C8A1275, 0x9B6B, 0x4901, 0x87, 0xAD, 0x70,
                0xDF, 0x25, 0xBA, 0xFA, 0x6E)
QX_WEBVIEW2_IID(ICoreWebView2NavigationCompletedEventArgs, 0x30D68B7D, 0x20D9, 0x4752, 0xA9, 0xCA,
                0xEC, 0x84, 0x48, 0xFB, 0xB5, 0xC1)
QX_WEBVIEW2_IID(ICoreWebView2NewWindowRequestedEventArgs, 0x34ACB11C, 0xFC37, 0x4418, 0x91, 0x32,
                0xF9, 0xC2, 0x1D, 0x1E, 0xAF, 0xB9)
QX_WEBVIEW2_IID(ICoreWebView2ProcessFailedEventArgs, 0x8155A9A4, 0x1474, 0x4A86, 0x8C, 0xAE, 0x15,
                0x1B, 0x0F, 0xA6, 0xB8, 0xCA)
QX_WEBVIEW2_IID(ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler, 0x4E8A3389, 0xC9D8,
                0x4BD2, 0xB6, 0xB5, 0x12, 0x4F, 0xEE, 0x6C, 0xC1, 0x4D)
QX_WEBVIEW2_IID(ICoreWebView2CreateCoreWebView2ControllerCompletedHandler, 0x6C4819F3, 0xC9B7,
                0x4260, 0x81, 0x27, 0xC9, 0xF5, 0xBD, 0xE7, 0xF6, 0x8C)
QX_WEBVIEW2_IID(ICoreWebView2WebMessageReceivedEventHandler, 0x57213F19, 0x00E6, 0x49FA, 0x8E, 0x07,
                0x89, 0x8E, 0xA0, 0x1E, 0xCB, 0xD2)
QX_WEBVIEW2_IID(ICoreWebView2WebResourceRequestedEventHandler, 0xAB00B74C, 0x15F1, 0x4646, 0x80,
                0xE8, 0xE7, 0x63, 0x41, 0xD2, 0x5D, 0x71)
QX_WEBVIEW2_IID(ICoreWebView2NavigationStartingEventHandler, 0x9ADBE429, 0xF36D, 0x432B, 0x9D, 0xDC,
                0xF8, 0x88, 0x1F, 0xBD, 0x76, 0xE3)
QX_WEBVIEW2_IID(ICoreWebView2ContentLoadingEventHandler, 0x364471E7, 0xF2BE, 0x4910, 0xBD, 0xBA,
                0xD7, 0x20, 0x77, 0xD5, 0x1C, 0x4B)
QX_WEBVIEW2_IID(ICoreWebView2NavigationCompletedEventHandler, 0xD33A35BF, 0x1C49, 0x4F98, 0x93,
                0xAB, 0x00, 0x6E, 0x05, 0x33, 0xFE, 0x1C)
QX_WEBVIEW2_IID(ICoreWebView2NewWindowRequestedEventHandler, 0xD4C185FE, 0xC81C, 0x4989, 0x97, 0xAF,
                0x2D, 0x3F, 0xA7, 0xAB, 0x56, 0x51)
QX_WEBVIEW2_IID(ICoreWebView2ContainsFullScreenElementChangedEventHandler, 0xE45D98B1, 0xAFEF,
                0x45BE, 0x8B, 0xAF, 0x6C, 0x77, 0x28, 0x86, 0x7F, 0x73)
QX_WEBVIEW2_IID(ICoreWebView2ProcessFailedEventHandler, 0x79E0AEA4, 0x990B, 0x42D9, 0xAA, 0x1D,
                0x0F, 0xCC, 0x2E, 0x5B, 0xC7, 0xF1)
QX_WEBVIEW2_IID(ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler, 0xB99369F3,
                0x9B11, 0x47B5, 0xBC, 0x6F, 0x8E, 0x78, 0x95, 0xFC, 0xEA, 0x17)

#undef QX_WEBVIEW2_IID
#undef QX_WEBVIEW2_UNUSED
