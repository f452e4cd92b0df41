#pragma once

// COM in a single-threaded apartment for the calling thread, for as long as the scope lasts. A
// thread that has COM in another mode already keeps it; what it calls then answers with its
// own error (the imaging component works with either, the web-view runtime refuses).

#include <objbase.h>

namespace qx::platform {

class ComScope {
 public:
  ComScope() : result_(::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)) {}
  ~ComScope() {
    if (SUCCEEDED(result_)) ::CoUninitialize();
  }
  ComScope(const ComScope&) = delete;
  ComScope& operator=(const ComScope&) = delete;

 private:
  HRESULT result_;
};

}  // namespace qx::platform
