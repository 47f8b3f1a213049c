/*
 * Implements the options object that the engine reads while an environment is created, together
 * with the custom scheme registration it carries. make_environment_options fills both through the
 * same setters the COM interfaces expose, and the engine reads them back through the getters.
 * Strings and arrays handed out are fresh CoTaskMem allocations that the receiver frees, while
 * interface pointers are handed out with an added reference. The objects therefore keep their own
 * state whatever the receiver does with its copies.
 */
#include "backends/win32/webview2/environment_options.hpp"

#include <string>
#include <vector>

#include "backends/win32/webview2/com_object.hpp"
#include "backends/win32/webview2/wide_text.hpp"
#include "framework/local_origin.hpp"

// The runtime version the SDK headers were written for; the build reads it from the restored SDK.
#ifndef ERVO_WEBVIEW2_TARGET_VERSION
#error "ERVO_WEBVIEW2_TARGET_VERSION must name the SDK's target browser version"
#endif

namespace ervo::backends::win32::webview2 {
namespace {

// Shared by the string getters. The receiver owns the copy, and a failed allocation is reported
// instead of passing as a null string with S_OK.
HRESULT copy_out(const std::wstring& text, LPWSTR* value) {
  if (value == nullptr) return E_POINTER;
  *value = co_task_copy(text);
  return *value ? S_OK : E_OUTOFMEMORY;
}

// Copies the text, so the caller's buffer need not outlive the call; null clears the field.
HRESULT store(std::wstring& field, LPCWSTR value) {
  field = value ? value : L"";
  return S_OK;
}

// One custom URL scheme and its properties. The name is fixed at construction, as the interface
// has no setter for it; both flags start as false and the origin list starts empty.
class SchemeRegistration final : public ComObject<ICoreWebView2CustomSchemeRegistration> {
 public:
  explicit SchemeRegistration(std::wstring name)
      : ComObject(IID_ICoreWebView2CustomSchemeRegistration), name_(std::move(name)) {}

  HRESULT STDMETHODCALLTYPE get_SchemeName(LPWSTR* name) override { return copy_out(name_, name); }
  HRESULT STDMETHODCALLTYPE get_TreatAsSecure(BOOL* value) override { return get(secure_, value); }
  HRESULT STDMETHODCALLTYPE put_TreatAsSecure(BOOL value) override { return put(secure_, value); }
  HRESULT STDMETHODCALLTYPE get_HasAuthorityComponent(BOOL* value) override { return get(authority_, value); }
  HRESULT STDMETHODCALLTYPE put_HasAuthorityComponent(BOOL value) override { return put(authority_, value); }

  HRESULT STDMETHODCALLTYPE GetAllowedOrigins(UINT32* count, LPWSTR** origins) override {
    // The outputs are cleared before anything can fail and set only once the whole list is built,
    // so the caller never sees a partial array. An empty list is a success with count 0 and a null
    // array.
    if (count == nullptr || origins == nullptr) return E_POINTER;
    *count = 0;
    *origins = nullptr;
    if (allowed_origins_.empty()) return S_OK;
    auto* list = static_cast<LPWSTR*>(CoTaskMemAlloc(allowed_origins_.size() * sizeof(LPWSTR)));
    if (list == nullptr) return E_OUTOFMEMORY;
    for (std::size_t i = 0; i < allowed_origins_.size(); ++i) {
      list[i] = co_task_copy(allowed_origins_[i]);
      if (list[i] == nullptr) {
        // Undoes the copies made so far: if the third one fails, i is 2, and entries 0 and 1 are
        // freed before the array itself.
        for (std::size_t j = 0; j < i; ++j) CoTaskMemFree(list[j]);
        CoTaskMemFree(list);
        return E_OUTOFMEMORY;
      }
    }
    *count = static_cast<UINT32>(allowed_origins_.size());
    *origins = list;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE SetAllowedOrigins(UINT32 count, LPCWSTR* origins) override {
    if (count > 0 && origins == nullptr) return E_POINTER;
    // Replaces the whole list with copies of the strings. A count of 0 may come with a null
    // pointer and empties the list.
    allowed_origins_.assign(origins, origins + count);
    return S_OK;
  }

 private:
  static HRESULT get(bool field, BOOL* value) {
    if (value == nullptr) return E_POINTER;
    *value = field ? TRUE : FALSE;
    return S_OK;
  }
  // Any nonzero BOOL counts as true, and get hands back exactly TRUE or FALSE: a value stored as 5
  // is read as 1.
  static HRESULT put(bool& field, BOOL value) {
    field = value != FALSE;
    return S_OK;
  }

  std::wstring name_;
  bool secure_ = false;
  bool authority_ = false;
  std::vector<std::wstring> allowed_origins_;
};

class EnvironmentOptions final : public ComObject<ICoreWebView2EnvironmentOptions, ICoreWebView2EnvironmentOptions4> {
 public:
  // The IIDs must stand in the order of the base classes, because find pairs them by index.
  // Swapped, a query for one interface would return a pointer to the other's method table.
  EnvironmentOptions() : ComObject(IID_ICoreWebView2EnvironmentOptions, IID_ICoreWebView2EnvironmentOptions4) {}

  HRESULT STDMETHODCALLTYPE get_AdditionalBrowserArguments(LPWSTR* value) override {
    return copy_out(browser_arguments_, value);
  }
  HRESULT STDMETHODCALLTYPE put_AdditionalBrowserArguments(LPCWSTR value) override {
    return store(browser_arguments_, value);
  }
  HRESULT STDMETHODCALLTYPE get_Language(LPWSTR* value) override { return copy_out(language_, value); }
  HRESULT STDMETHODCALLTYPE put_Language(LPCWSTR value) override { return store(language_, value); }
  HRESULT STDMETHODCALLTYPE get_TargetCompatibleBrowserVersion(LPWSTR* value) override {
    return copy_out(target_version_, value);
  }
  HRESULT STDMETHODCALLTYPE put_TargetCompatibleBrowserVersion(LPCWSTR value) override {
    return store(target_version_, value);
  }
  HRESULT STDMETHODCALLTYPE get_AllowSingleSignOnUsingOSPrimaryAccount(BOOL* value) override {
    if (value == nullptr) return E_POINTER;
    *value = single_sign_on_;
    return S_OK;
  }
  // Stored as given, without the conversion to bool that the scheme's flags go through.
  HRESULT STDMETHODCALLTYPE put_AllowSingleSignOnUsingOSPrimaryAccount(BOOL value) override {
    single_sign_on_ = value;
    return S_OK;
  }

  HRESULT STDMETHODCALLTYPE
  GetCustomSchemeRegistrations(UINT32* count, ICoreWebView2CustomSchemeRegistration*** registrations) override {
    if (count == nullptr || registrations == nullptr) return E_POINTER;
    *count = 0;
    *registrations = nullptr;
    if (schemes_.empty()) return S_OK;
    auto* list = static_cast<ICoreWebView2CustomSchemeRegistration**>(
        CoTaskMemAlloc(schemes_.size() * sizeof(ICoreWebView2CustomSchemeRegistration*)));
    if (list == nullptr) return E_OUTOFMEMORY;
    // Each pointer in the array carries a reference for the receiver to release; schemes_ keeps
    // its own, so the getter can be called repeatedly.
    for (std::size_t i = 0; i < schemes_.size(); ++i) {
      list[i] = schemes_[i].get();
      list[i]->AddRef();
    }
    *count = static_cast<UINT32>(schemes_.size());
    *registrations = list;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE
  SetCustomSchemeRegistrations(UINT32 count, ICoreWebView2CustomSchemeRegistration** registrations) override {
    if (count > 0 && registrations == nullptr) return E_POINTER;
    // The new list replaces the old one rather than adding to it. Each registration is retained,
    // so the caller keeps and releases its own references as before.
    schemes_.clear();
    for (UINT32 i = 0; i < count; ++i) {
      schemes_.push_back(ComPtr<ICoreWebView2CustomSchemeRegistration>::retain(registrations[i]));
    }
    return S_OK;
  }

 private:
  std::wstring browser_arguments_;
  std::wstring language_;
  // The wide literal in front makes the joined string wide even when the macro is a narrow
  // literal.
  std::wstring target_version_ = L"" ERVO_WEBVIEW2_TARGET_VERSION;
  BOOL single_sign_on_ = FALSE;
  std::vector<ComPtr<ICoreWebView2CustomSchemeRegistration>> schemes_;
};

}  // namespace

// Builds a new options object on each call, so environments created one after another share no
// option state. The setters' results are not checked because, with the arguments given here, they
// return S_OK.
ComPtr<ICoreWebView2EnvironmentOptions> make_environment_options() {
  auto options = ComPtr<EnvironmentOptions>::adopt(new EnvironmentOptions());
  options->put_AdditionalBrowserArguments(kBrowserArguments);

  auto local_scheme = ComPtr<SchemeRegistration>::adopt(new SchemeRegistration(to_wide(framework::kLocalScheme)));
  // Both flags must be set before the options reach the engine. The first lets pages of the local
  // scheme count as secure contexts, the second says that its addresses have a host part after the
  // scheme.
  local_scheme->put_TreatAsSecure(TRUE);
  local_scheme->put_HasAuthorityComponent(TRUE);
  // The array only lends the pointer. The registration's count goes from 1 to 2 in the setter and
  // back to 1 when local_scheme goes, which leaves the options as its owner.
  ICoreWebView2CustomSchemeRegistration* schemes[] = {local_scheme.get()};
  options->SetCustomSchemeRegistrations(1, schemes);

  // Adds a reference for the interface pointer before the local one is released, so the count goes
  // 1, 2, 1 and the caller ends up as the sole owner.
  return ComPtr<ICoreWebView2EnvironmentOptions>::retain(options.get());
}

}  // namespace ervo::backends::win32::webview2
