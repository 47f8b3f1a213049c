// The UI thread's COM single-threaded apartment, which WebView2 requires, entered once and left when the holder goes.
#pragma once

#include "os/error.hpp"

namespace ervo::backends::win32::webview2 {

class ComApartment {
 public:
  // Enters a single-threaded apartment on the calling thread, which must be the UI thread and must keep it.
  static Result<ComApartment> enter_single_threaded();

  ComApartment(ComApartment&& other) noexcept : entered_(other.entered_) { other.entered_ = false; }
  ComApartment& operator=(ComApartment&&) = delete;
  ~ComApartment();

 private:
  ComApartment() = default;
  bool entered_ = false;
};

}  // namespace ervo::backends::win32::webview2
