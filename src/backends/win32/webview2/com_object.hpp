// COM objects of our own, with reference counting and QueryInterface written once, and the completion and event
// handlers that the WebView2 API calls back (mingw has no WRL).
//
//   auto handler = make_handler<ICoreWebView2NavigationCompletedEventHandler>(
//       IID_ICoreWebView2NavigationCompletedEventHandler,
//       [](ICoreWebView2* sender, ICoreWebView2NavigationCompletedEventArgs* args) { return S_OK; });
#pragma once

#include <unknwn.h>

#include <atomic>
#include <cstddef>
#include <functional>
#include <tuple>
#include <utility>

#include "backends/win32/webview2/com_ptr.hpp"

namespace ervo::backends::win32::webview2 {

// Implements IUnknown for a class that derives from each of `Interfaces` (all derived from IUnknown). The IIDs are
// passed to the constructor in the same order, because mingw's headers give WebView2's interfaces no __uuidof. The
// object starts with one reference, which its creator adopts.
// COM interfaces have no virtual destructor by design: an object is only ever destroyed by its own Release.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"
template <class... Interfaces>
class ComObject : public Interfaces... {
 public:
  ComObject(const ComObject&) = delete;
  ComObject& operator=(const ComObject&) = delete;

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    *object = IsEqualIID(iid, IID_IUnknown) ? static_cast<IUnknown*>(static_cast<FirstInterface*>(this))
                                            : find(iid, std::index_sequence_for<Interfaces...>{});
    if (*object == nullptr) return E_NOINTERFACE;
    AddRef();
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++references_; }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG left = --references_;
    if (left == 0) delete this;
    return left;
  }

 protected:
  template <class>
  using IidOf = REFIID;
  explicit ComObject(IidOf<Interfaces>... iids) : iids_{iids...} {}
  virtual ~ComObject() = default;

 private:
  using FirstInterface = std::tuple_element_t<0, std::tuple<Interfaces...>>;

  template <std::size_t... Index>
  void* find(REFIID iid, std::index_sequence<Index...>) {
    void* found = nullptr;
    ((found == nullptr && IsEqualIID(iid, iids_[Index]) ? void(found = static_cast<Interfaces*>(this)) : void()), ...);
    return found;
  }

  IID iids_[sizeof...(Interfaces)];
  std::atomic<ULONG> references_{1};
};
#pragma GCC diagnostic pop

// The argument list of a handler interface's one method, `Invoke`.
template <class Method>
struct InvokeSignature;
template <class Interface, class... Arguments>
struct InvokeSignature<HRESULT (STDMETHODCALLTYPE Interface::*)(Arguments...)> {
  using Function = std::function<HRESULT(Arguments...)>;
};

template <class Interface, class Function = typename InvokeSignature<decltype(&Interface::Invoke)>::Function>
class Handler;

// A completion or event handler: forwards Invoke to a function. The engine calls it on the UI thread.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"
template <class Interface, class... Arguments>
class Handler<Interface, std::function<HRESULT(Arguments...)>> final : public ComObject<Interface> {
 public:
  Handler(REFIID iid, std::function<HRESULT(Arguments...)> function)
      : ComObject<Interface>(iid), function_(std::move(function)) {}

  HRESULT STDMETHODCALLTYPE Invoke(Arguments... arguments) override { return function_(arguments...); }

 private:
  std::function<HRESULT(Arguments...)> function_;
};
#pragma GCC diagnostic pop

template <class Interface, class Function>
ComPtr<Interface> make_handler(REFIID iid, Function&& function) {
  return ComPtr<Interface>::adopt(new Handler<Interface>(iid, std::forward<Function>(function)));
}

}  // namespace ervo::backends::win32::webview2
