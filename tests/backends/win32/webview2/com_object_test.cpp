// Reference counting and QueryInterface of our own COM objects, written once for every handler.
#include "backends/win32/webview2/com_object.hpp"

#include <gtest/gtest.h>

#include <memory>

#include "WebView2.h"

namespace ervo::webview2_test {
namespace {

using backends::win32::webview2::ComPtr;
using backends::win32::webview2::make_handler;

// The lambda owns the only strong reference to the counter, so watch expires exactly when the
// handler destroys its lambda. That makes the handler's lifetime visible without touching a freed
// object.
TEST(ComObject, AHandlerLivesExactlyAsLongAsItsReferences) {
  auto alive = std::make_shared<int>(0);
  std::weak_ptr<int> watch = alive;
  auto handler = make_handler<ICoreWebView2NavigationCompletedEventHandler>(
      IID_ICoreWebView2NavigationCompletedEventHandler,
      [held = std::move(alive)](ICoreWebView2*, ICoreWebView2NavigationCompletedEventArgs*) {
        ++*held;
        return S_OK;
      });
  // A count of 2 after one AddRef means make_handler returned the object with a count of 1, owned
  // by the smart pointer. The paired Release puts the count back for the checks below.
  EXPECT_EQ(handler->AddRef(), 2u);
  EXPECT_EQ(handler->Release(), 1u);

  ComPtr<IUnknown> unknown;
  ASSERT_EQ(handler->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(unknown.put())), S_OK);
  ComPtr<ICoreWebView2NavigationCompletedEventHandler> same;
  ASSERT_EQ(
      handler->QueryInterface(IID_ICoreWebView2NavigationCompletedEventHandler, reinterpret_cast<void**>(same.put())),
      S_OK);
  EXPECT_EQ(same.get(), handler.get());
  EXPECT_EQ(static_cast<IUnknown*>(same.get()), unknown.get());

  // The non-null start value shows that a refused query clears the output pointer instead of
  // leaving it as it was.
  void* other = reinterpret_cast<void*>(1);
  EXPECT_EQ(handler->QueryInterface(IID_ICoreWebView2ContentLoadingEventHandler, &other), E_NOINTERFACE);
  EXPECT_EQ(other, nullptr);
  EXPECT_EQ(handler->QueryInterface(IID_IUnknown, nullptr), E_POINTER);

  EXPECT_EQ(handler->Invoke(nullptr, nullptr), S_OK);
  EXPECT_EQ(*watch.lock(), 1);

  // Three pointers share the object here. Dropping two leaves unknown as the last owner, so the
  // lambda must survive until the third reset.
  handler.reset();
  same.reset();
  EXPECT_FALSE(watch.expired()) << "still referenced through IUnknown";
  unknown.reset();
  EXPECT_TRUE(watch.expired()) << "the last Release destroys the handler and what it holds";
}

TEST(ComObject, InvokePassesTheEnginesArgumentsAndResultThrough) {
  HRESULT seen = S_OK;
  // The made-up address is never dereferenced. It differs from the nullptr passed to Invoke, so
  // the last check proves that the lambda received and stored the argument.
  ICoreWebView2Environment* seen_environment = reinterpret_cast<ICoreWebView2Environment*>(1);
  auto handler = make_handler<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler>(
      IID_ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler,
      [&](HRESULT result, ICoreWebView2Environment* environment) {
        seen = result;
        seen_environment = environment;
        return E_ABORT;
      });
  EXPECT_EQ(handler->Invoke(E_ACCESSDENIED, nullptr), E_ABORT);
  EXPECT_EQ(seen, E_ACCESSDENIED);
  EXPECT_EQ(seen_environment, nullptr);
}

}  // namespace
}  // namespace ervo::webview2_test
