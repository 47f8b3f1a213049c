#include "backends/win32/webview2/com_apartment.hpp"

#include <objbase.h>

#include <cstdio>

namespace ervo::backends::win32::webview2 {

Result<ComApartment> ComApartment::enter_single_threaded() {
  const HRESULT result = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  // S_FALSE: this thread was already in a single-threaded apartment; it still needs its own CoUninitialize.
  if (FAILED(result)) {
    char code[16];
    std::snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(result));
    return fail(std::string("cannot enter a single-threaded COM apartment on the UI thread (error ") + code + ")");
  }
  ComApartment apartment;
  apartment.entered_ = true;
  return apartment;
}

ComApartment::~ComApartment() {
  if (entered_) CoUninitialize();
}

}  // namespace ervo::backends::win32::webview2
