#pragma once

// The runtime's completion and event handlers as COM objects that call a function: each answers
// QueryInterface for IUnknown and its own IID (the runtime asks), counts its references, and
// keeps exceptions from crossing into the runtime's code.

#include <windows.h>
// after windows.h
#include <wrl/client.h>

#include <functional>
#include <utility>

#include "platform/windows/webview2_abi.h"

namespace qx::platform::webview2 {

template <class Interface, class Invoke>
class HandlerObject;

template <class Interface, class... Args>
class HandlerObject<Interface, HRESULT (STDMETHODCALLTYPE Interface::*)(Args...)> final
    : public Interface {
 public:
  explicit HandlerObject(std::function<HRESULT(Args...)> function)
      : function_(std::move(function)) {}

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (!out) return E_POINTER;
    if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, __uuidof(Interface))) {
      *out = static_cast<Interface*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ::InterlockedIncrement(&references_); }
  ULONG STDMETHODCALLTYPE Release() override {
    const LONG left = ::InterlockedDecrement(&references_);
    if (left == 0) delete this;
    return static_cast<ULONG>(left);
  }
  HRESULT STDMETHODCALLTYPE Invoke(Args... args) override {
    try {
      return function_(args...);
    } catch (...) {
      return E_UNEXPECTED;
    }
  }

 private:
  ~HandlerObject() = default;

  LONG references_ = 1;
  std::function<HRESULT(Args...)> function_;
};

template <class Interface>
using Handler = HandlerObject<Interface, decltype(&Interface::Invoke)>;

// A new handler of the given interface that calls function with Invoke's arguments.
template <class Interface, class Function>
Microsoft::WRL::ComPtr<Interface> make_handler(Function&& function) {
  Microsoft::WRL::ComPtr<Interface> handler;
  // Takes over the new object's one reference: this MinGW's ComPtr::Attach would add another.
  *handler.ReleaseAndGetAddressOf() = new Handler<Interface>(std::forward<Function>(function));
  return handler;
}

}  // namespace qx::platform::webview2
