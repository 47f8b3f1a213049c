// An owning pointer to a COM interface: one reference, released when the pointer lets go.
#pragma once

#include <unknwn.h>

#include <utility>

namespace ervo::backends::win32::webview2 {

template <class Interface>
class ComPtr {
 public:
  ComPtr() = default;
  ComPtr(std::nullptr_t) {}
  ComPtr(const ComPtr& other) : pointer_(other.pointer_) {
    if (pointer_) pointer_->AddRef();
  }
  ComPtr(ComPtr&& other) noexcept : pointer_(std::exchange(other.pointer_, nullptr)) {}
  ComPtr& operator=(ComPtr other) noexcept {
    std::swap(pointer_, other.pointer_);
    return *this;
  }
  ~ComPtr() { reset(); }

  // Takes over a reference the caller already owns (a fresh object, an out parameter).
  static ComPtr adopt(Interface* pointer) {
    ComPtr owned;
    owned.pointer_ = pointer;
    return owned;
  }
  // Adds a reference of its own, for a pointer lent to us (an event's argument).
  static ComPtr retain(Interface* pointer) {
    if (pointer) pointer->AddRef();
    return adopt(pointer);
  }

  Interface* get() const { return pointer_; }
  Interface* operator->() const { return pointer_; }
  Interface& operator*() const { return *pointer_; }
  explicit operator bool() const { return pointer_ != nullptr; }

  // For out parameters: drops what is held and hands out the slot the callee fills with an owned reference.
  Interface** put() {
    reset();
    return &pointer_;
  }
  void reset() {
    if (Interface* old = std::exchange(pointer_, nullptr)) old->Release();
  }
  // Gives up ownership without releasing: for returning a reference through an out parameter.
  Interface* detach() { return std::exchange(pointer_, nullptr); }

  // QueryInterface for a later version of the interface; empty when the object does not implement it.
  template <class Other>
  ComPtr<Other> query(REFIID iid) const {
    ComPtr<Other> other;
    if (pointer_) pointer_->QueryInterface(iid, reinterpret_cast<void**>(other.put()));
    return other;
  }

 private:
  Interface* pointer_ = nullptr;
};

}  // namespace ervo::backends::win32::webview2
