// A recorded WebView2 engine: test doubles of the SDK's COM interfaces, compiled against the SDK's own header. They
// record what the backend calls, in order, and fire the events the engine would. Every method a double does not
// implement is a generated stub (webview2_stubs.hpp) that records the call as unexpected, so the tests see it.
#pragma once

#include <windows.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "backends/win32/webview2/com_object.hpp"
#include "backends/win32/webview2/com_ptr.hpp"
#include "backends/win32/webview2/engine.hpp"
#include "webview2_stubs.hpp"

namespace ervo::webview2_test {

using backends::win32::webview2::ComObject;
using backends::win32::webview2::ComPtr;

std::string narrow(LPCWSTR text);
std::wstring widen(std::string_view text);

// What a page posts with chrome.webview.postMessage: a string (what the transport script sends) or another value,
// given as its JSON text.
struct PageMessage {
  std::string text;
  bool is_string = true;
  PageMessage(std::string message) : text(std::move(message)) {}
  PageMessage(const char* message) : text(message) {}
  static PageMessage json(std::string value) {
    PageMessage message(std::move(value));
    message.is_string = false;
    return message;
  }
};

// What the backend did to the engine, in call order.
struct Record {
  std::vector<std::string> calls;
  std::vector<std::string> unexpected;  // methods of the SDK the backend called but no double implements
};

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"
template <class Stub>
class Fake : public ComObject<Stub> {
 public:
  void unexpected_call(const char* method) override { record_->unexpected.push_back(method); }

 protected:
  Fake(std::shared_ptr<Record> record, REFIID iid) : ComObject<Stub>(iid), record_(std::move(record)) {}
  void log(std::string call) { record_->calls.push_back(std::move(call)); }
  std::shared_ptr<Record> record_;
};
#pragma GCC diagnostic pop

// One event of a double: the handler the backend added, and whether it removed it again.
// A later add replaces the handler (a view made again on the same double); removing a replaced one does nothing.
template <class Handler>
struct EventSlot {
  ComPtr<Handler> handler;
  bool removed = false;
  std::int64_t current = 0;
  std::int64_t next = 1;

  HRESULT add(Handler* added, EventRegistrationToken* token) {
    if (added == nullptr || token == nullptr) return E_POINTER;
    handler = ComPtr<Handler>::retain(added);
    current = next++;
    token->value = current;
    removed = false;
    return S_OK;
  }
  HRESULT remove(EventRegistrationToken token) {
    if (token.value <= 0 || token.value >= next) return E_INVALIDARG;
    if (token.value != current) return S_OK;
    handler.reset();
    removed = true;
    return S_OK;
  }
  // Invokes the handler as the engine does, holding it for the duration of the call.
  template <class... Arguments>
  HRESULT fire(Arguments... arguments) {
    const ComPtr<Handler> held = handler;
    return held ? held->Invoke(arguments...) : E_FAIL;
  }
};

class FakeSettings;
class FakeController;
class FakeWebView;
class FakeFrame;

struct ResourceAnswer {
  int status = 0;
  std::string reason;
  std::string headers;
  std::string body;
};

class FakeEnvironment final : public Fake<StubICoreWebView2Environment> {
 public:
  explicit FakeEnvironment(std::shared_ptr<Record> record);

  HRESULT STDMETHODCALLTYPE CreateCoreWebView2Controller(
      HWND window, ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* handler) override;
  HRESULT STDMETHODCALLTYPE CreateWebResourceResponse(IStream* content, int status, LPCWSTR reason, LPCWSTR headers,
                                                      ICoreWebView2WebResourceResponse** response) override;

  HRESULT controller_result = S_OK;  // what the controller's completion reports
  HWND controller_window = nullptr;
  ComPtr<FakeController> controller;
};

class FakeController final : public Fake<StubICoreWebView2Controller> {
 public:
  FakeController(std::shared_ptr<Record> record, ComPtr<FakeWebView> webview);

  HRESULT STDMETHODCALLTYPE put_Bounds(RECT bounds) override;
  HRESULT STDMETHODCALLTYPE put_IsVisible(BOOL visible) override;
  HRESULT STDMETHODCALLTYPE MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON reason) override;
  HRESULT STDMETHODCALLTYPE NotifyParentWindowPositionChanged() override;
  HRESULT STDMETHODCALLTYPE get_CoreWebView2(ICoreWebView2** webview) override;
  HRESULT STDMETHODCALLTYPE Close() override;

  ComPtr<FakeWebView> webview;
};

class FakeSettings final : public Fake<StubICoreWebView2Settings2> {
 public:
  explicit FakeSettings(std::shared_ptr<Record> record);
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override;

  HRESULT STDMETHODCALLTYPE put_IsWebMessageEnabled(BOOL enabled) override;
  HRESULT STDMETHODCALLTYPE put_UserAgent(LPCWSTR user_agent) override;
  HRESULT STDMETHODCALLTYPE put_AreDevToolsEnabled(BOOL enabled) override;
};

// A download as the engine offers it to DownloadStarting, and what the backend made of it.
class FakeDownload final : public Fake<StubICoreWebView2DownloadOperation> {
 public:
  FakeDownload(std::shared_ptr<Record> record, std::string engine_path);
  HRESULT STDMETHODCALLTYPE add_StateChanged(ICoreWebView2StateChangedEventHandler* handler,
                                             EventRegistrationToken* token) override;
  HRESULT STDMETHODCALLTYPE remove_StateChanged(EventRegistrationToken token) override;
  HRESULT STDMETHODCALLTYPE get_State(COREWEBVIEW2_DOWNLOAD_STATE* state) override;
  // The engine's side: the download ended (completed or interrupted).
  HRESULT finish(COREWEBVIEW2_DOWNLOAD_STATE end);

  std::string engine_path;  // the path the engine chose
  std::string result_path;  // what it is saved as
  bool handled = false;     // the engine's own download UI turned off
  bool cancelled = false;
  COREWEBVIEW2_DOWNLOAD_STATE state = COREWEBVIEW2_DOWNLOAD_STATE_IN_PROGRESS;
  EventSlot<ICoreWebView2StateChangedEventHandler> state_changed;
};

class FakeWebView final : public Fake<StubICoreWebView2_4> {
 public:
  explicit FakeWebView(std::shared_ptr<Record> record);
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override;

  HRESULT STDMETHODCALLTYPE get_Settings(ICoreWebView2Settings** settings) override;
  HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* uri) override;
  HRESULT STDMETHODCALLTYPE Navigate(LPCWSTR uri) override;
  HRESULT STDMETHODCALLTYPE AddScriptToExecuteOnDocumentCreated(
      LPCWSTR script, ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler* handler) override;
  HRESULT STDMETHODCALLTYPE AddWebResourceRequestedFilter(LPCWSTR uri,
                                                          COREWEBVIEW2_WEB_RESOURCE_CONTEXT context) override;
  HRESULT STDMETHODCALLTYPE PostWebMessageAsJson(LPCWSTR json) override;
  HRESULT STDMETHODCALLTYPE Reload() override;
  HRESULT STDMETHODCALLTYPE NavigateToString(LPCWSTR html) override;

  HRESULT STDMETHODCALLTYPE add_ProcessFailed(ICoreWebView2ProcessFailedEventHandler* handler,
                                              EventRegistrationToken* token) override;
  HRESULT STDMETHODCALLTYPE remove_ProcessFailed(EventRegistrationToken token) override;
  HRESULT STDMETHODCALLTYPE add_DownloadStarting(ICoreWebView2DownloadStartingEventHandler* handler,
                                                 EventRegistrationToken* token) override;
  HRESULT STDMETHODCALLTYPE remove_DownloadStarting(EventRegistrationToken token) override;
  HRESULT STDMETHODCALLTYPE add_NavigationCompleted(ICoreWebView2NavigationCompletedEventHandler* handler,
                                                    EventRegistrationToken* token) override;
  HRESULT STDMETHODCALLTYPE remove_NavigationCompleted(EventRegistrationToken token) override;
  HRESULT STDMETHODCALLTYPE add_ContentLoading(ICoreWebView2ContentLoadingEventHandler* handler,
                                               EventRegistrationToken* token) override;
  HRESULT STDMETHODCALLTYPE remove_ContentLoading(EventRegistrationToken token) override;
  HRESULT STDMETHODCALLTYPE add_WebMessageReceived(ICoreWebView2WebMessageReceivedEventHandler* handler,
                                                   EventRegistrationToken* token) override;
  HRESULT STDMETHODCALLTYPE remove_WebMessageReceived(EventRegistrationToken token) override;
  HRESULT STDMETHODCALLTYPE add_WebResourceRequested(ICoreWebView2WebResourceRequestedEventHandler* handler,
                                                     EventRegistrationToken* token) override;
  HRESULT STDMETHODCALLTYPE remove_WebResourceRequested(EventRegistrationToken token) override;
  HRESULT STDMETHODCALLTYPE add_NewWindowRequested(ICoreWebView2NewWindowRequestedEventHandler* handler,
                                                   EventRegistrationToken* token) override;
  HRESULT STDMETHODCALLTYPE remove_NewWindowRequested(EventRegistrationToken token) override;
  HRESULT STDMETHODCALLTYPE add_PermissionRequested(ICoreWebView2PermissionRequestedEventHandler* handler,
                                                    EventRegistrationToken* token) override;
  HRESULT STDMETHODCALLTYPE remove_PermissionRequested(EventRegistrationToken token) override;
  HRESULT STDMETHODCALLTYPE add_FrameCreated(ICoreWebView2FrameCreatedEventHandler* handler,
                                             EventRegistrationToken* token) override;
  HRESULT STDMETHODCALLTYPE remove_FrameCreated(EventRegistrationToken token) override;

  // The engine's side, driven by the tests.
  void complete_script_registration(HRESULT result);
  HRESULT complete_navigation(UINT64 id, bool success);
  HRESULT load_content(UINT64 id, bool error_page);
  HRESULT post_from_page(std::string_view source, PageMessage message);
  std::optional<ResourceAnswer> request_resource(std::string_view uri);
  // Returns the page's answer: true when the engine's own handling was turned off (Handled).
  bool open_window(std::string_view uri);
  COREWEBVIEW2_PERMISSION_STATE request_permission();
  ComPtr<FakeFrame> create_frame(std::string name);
  HRESULT fail_process(COREWEBVIEW2_PROCESS_FAILED_KIND kind);
  ComPtr<FakeDownload> start_download(std::string engine_path);

  ComPtr<FakeSettings> settings;
  ComPtr<FakeEnvironment> environment;  // for responses; set by the engine fixture
  std::string source;                   // what get_Source reports: the view's current address
  bool defer_script_registration = false;
  bool supports_frames = true;
  std::vector<std::string> scripts;
  std::vector<std::string> posted;      // PostWebMessageAsJson, in order
  std::vector<std::string> shown_html;  // NavigateToString, in order

  EventSlot<ICoreWebView2NavigationCompletedEventHandler> navigation_completed;
  EventSlot<ICoreWebView2ContentLoadingEventHandler> content_loading;
  EventSlot<ICoreWebView2WebMessageReceivedEventHandler> web_message_received;
  EventSlot<ICoreWebView2WebResourceRequestedEventHandler> web_resource_requested;
  EventSlot<ICoreWebView2NewWindowRequestedEventHandler> new_window_requested;
  EventSlot<ICoreWebView2PermissionRequestedEventHandler> permission_requested;
  EventSlot<ICoreWebView2FrameCreatedEventHandler> frame_created;
  EventSlot<ICoreWebView2ProcessFailedEventHandler> process_failed;
  EventSlot<ICoreWebView2DownloadStartingEventHandler> download_starting;

 private:
  ComPtr<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler> script_handler_;
};

class FakeFrame final : public Fake<StubICoreWebView2Frame2> {
 public:
  FakeFrame(std::shared_ptr<Record> record, std::string name);
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override;

  HRESULT STDMETHODCALLTYPE add_WebMessageReceived(ICoreWebView2FrameWebMessageReceivedEventHandler* handler,
                                                   EventRegistrationToken* token) override;
  HRESULT STDMETHODCALLTYPE remove_WebMessageReceived(EventRegistrationToken token) override;
  HRESULT STDMETHODCALLTYPE add_Destroyed(ICoreWebView2FrameDestroyedEventHandler* handler,
                                          EventRegistrationToken* token) override;
  HRESULT STDMETHODCALLTYPE remove_Destroyed(EventRegistrationToken token) override;
  HRESULT STDMETHODCALLTYPE PostWebMessageAsJson(LPCWSTR json) override;

  HRESULT post_from_page(std::string_view source, PageMessage message);
  HRESULT destroy();

  std::string name;
  std::vector<std::string> posted;
  EventSlot<ICoreWebView2FrameWebMessageReceivedEventHandler> web_message_received;
  EventSlot<ICoreWebView2FrameDestroyedEventHandler> destroyed;
};

// The whole engine of one test: environment, controller, webview and settings sharing one record.
struct RecordedEngine {
  RecordedEngine();

  std::shared_ptr<Record> record;
  ComPtr<FakeSettings> settings;
  ComPtr<FakeWebView> webview;
  ComPtr<FakeController> controller;
  ComPtr<FakeEnvironment> environment;
};

// Stands in for WebView2Loader.dll's CreateCoreWebView2EnvironmentWithOptions; one at a time per test.
struct RecordedEnvironmentCreation {
  // How the engine answers.
  HRESULT call_result = S_OK;         // what the call itself returns
  HRESULT completion_result = S_OK;   // what the completion handler is told
  bool call_completion = true;        // whether the completion handler is called at all
  HWND post_completion_to = nullptr;  // completes through this window's messages instead of at once
  ComPtr<ICoreWebView2Environment> environment;

  // What the backend passed.
  int calls = 0;
  std::optional<std::string> browser_folder;  // nothing for a null pointer
  std::optional<std::string> user_data_folder;
  ComPtr<ICoreWebView2EnvironmentOptions> options;

  RecordedEnvironmentCreation();
  ~RecordedEnvironmentCreation();
  static backends::win32::webview2::CreateEnvironmentFunction function();
  // Completes a creation that was posted to a window; called from that window's procedure.
  static void complete_posted();

  ComPtr<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler> posted_handler_;
};

}  // namespace ervo::webview2_test
