/*
 * Plays the WebView2 engine for tests with COM objects that note the calls they receive in one
 * shared Record. RecordedEngine builds these objects and links them, so that the environment leads
 * to the controller, the view and its settings. The backend subscribes through the add_ methods; a
 * test then triggers an event on the view or a frame, which wraps the values in an arguments
 * object, fires the subscribed handlers and, for some events, reads back what they decided.
 * Environment creation goes through a plain function that finds its settings in a global, so a
 * RecordedEnvironmentCreation must exist before that function is called.
 */
#include "recorded_engine.hpp"

#include <objbase.h>

#include <nlohmann/json.hpp>

#include "backends/win32/webview2/wide_text.hpp"

namespace ervo::webview2_test {

using backends::win32::webview2::co_task_copy;

// A null pointer becomes the text "(null)", so an absent string can be logged and compared without
// a crash.
std::string narrow(LPCWSTR text) { return text ? backends::win32::webview2::to_utf8(text) : std::string("(null)"); }
std::wstring widen(std::string_view text) { return backends::win32::webview2::to_wide(text); }

namespace {

// Returns text the way COM getters do: the copy belongs to the caller, who frees it with
// CoTaskMemFree. A failed allocation leaves a null pointer and is reported as E_OUTOFMEMORY.
HRESULT copy_out(std::string_view text, LPWSTR* out) {
  if (out == nullptr) return E_POINTER;
  *out = co_task_copy(widen(text));
  return *out ? S_OK : E_OUTOFMEMORY;
}

// Returns an interface pointer under COM's ownership rule. The temporary copy takes a reference of
// its own and detach passes that reference to the caller, so the source keeps its own and the
// caller must release the one received.
template <class Interface>
HRESULT hand_out(const ComPtr<Interface>& object, Interface** out) {
  if (out == nullptr) return E_POINTER;
  *out = ComPtr<Interface>(object).detach();
  return S_OK;
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"

// Arguments of a finished navigation. The id is the one the test chose, so a handler can match
// this event with the content-loading event of the same navigation.
class FakeNavigationCompletedArgs final : public Fake<StubICoreWebView2NavigationCompletedEventArgs> {
 public:
  FakeNavigationCompletedArgs(std::shared_ptr<Record> record, UINT64 id, bool success)
      : Fake(std::move(record), IID_ICoreWebView2NavigationCompletedEventArgs), id_(id), success_(success) {}
  HRESULT STDMETHODCALLTYPE get_IsSuccess(BOOL* success) override {
    *success = success_ ? TRUE : FALSE;
    return S_OK;
  }
  // Every failed navigation reports the same cause, an unresolved host name. A success reports
  // UNKNOWN, so success has to be read from get_IsSuccess.
  HRESULT STDMETHODCALLTYPE get_WebErrorStatus(COREWEBVIEW2_WEB_ERROR_STATUS* status) override {
    *status = success_ ? COREWEBVIEW2_WEB_ERROR_STATUS_UNKNOWN : COREWEBVIEW2_WEB_ERROR_STATUS_HOST_NAME_NOT_RESOLVED;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_NavigationId(UINT64* id) override {
    *id = id_;
    return S_OK;
  }

 private:
  UINT64 id_;
  bool success_;
};

class FakeContentLoadingArgs final : public Fake<StubICoreWebView2ContentLoadingEventArgs> {
 public:
  FakeContentLoadingArgs(std::shared_ptr<Record> record, UINT64 id, bool error_page)
      : Fake(std::move(record), IID_ICoreWebView2ContentLoadingEventArgs), id_(id), error_page_(error_page) {}
  HRESULT STDMETHODCALLTYPE get_IsErrorPage(BOOL* error_page) override {
    *error_page = error_page_ ? TRUE : FALSE;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_NavigationId(UINT64* id) override {
    *id = id_;
    return S_OK;
  }

 private:
  UINT64 id_;
  bool error_page_;
};

// Serves messages from the main view and from frames alike, since both events use the same
// arguments interface.
class FakeWebMessageArgs final : public Fake<StubICoreWebView2WebMessageReceivedEventArgs> {
 public:
  // `message` as the page posted it: a string, or the JSON text of any other value.
  FakeWebMessageArgs(std::shared_ptr<Record> record, std::string source, PageMessage message)
      : Fake(std::move(record), IID_ICoreWebView2WebMessageReceivedEventArgs),
        source_(std::move(source)),
        message_(std::move(message)) {}
  HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* source) override { return copy_out(source_, source); }
  // A string has to be encoded first: the text hi is returned as "hi" with its quotes, and inner
  // quotes are escaped. Any other value is already JSON, so {"a":1} passes through unchanged.
  // String text must be valid UTF-8, as dump throws otherwise.
  HRESULT STDMETHODCALLTYPE get_WebMessageAsJson(LPWSTR* json) override {
    return copy_out(message_.is_string ? nlohmann::json(message_.text).dump() : message_.text, json);
  }
  HRESULT STDMETHODCALLTYPE TryGetWebMessageAsString(LPWSTR* text) override {
    // A message that is not a string is an error with a null pointer, which keeps it distinct from
    // an empty string, where the call succeeds.
    if (!message_.is_string) {
      *text = nullptr;
      return E_INVALIDARG;
    }
    return copy_out(message_.text, text);
  }

 private:
  std::string source_;
  PageMessage message_;
};

class FakeResourceRequest final : public Fake<StubICoreWebView2WebResourceRequest> {
 public:
  FakeResourceRequest(std::shared_ptr<Record> record, std::string uri)
      : Fake(std::move(record), IID_ICoreWebView2WebResourceRequest), uri_(std::move(uri)) {}
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) override { return copy_out(uri_, uri); }

 private:
  std::string uri_;
};

// Carries the response as plain values. answer is public so that the arguments object below can
// read it back for the test.
class FakeResourceResponse final : public Fake<StubICoreWebView2WebResourceResponse> {
 public:
  FakeResourceResponse(std::shared_ptr<Record> record, ResourceAnswer given)
      : Fake(std::move(record), IID_ICoreWebView2WebResourceResponse), answer(std::move(given)) {}
  ResourceAnswer answer;
};

class FakeResourceRequestedArgs final : public Fake<StubICoreWebView2WebResourceRequestedEventArgs> {
 public:
  FakeResourceRequestedArgs(std::shared_ptr<Record> record, ComPtr<FakeResourceRequest> request)
      : Fake(std::move(record), IID_ICoreWebView2WebResourceRequestedEventArgs), request_(std::move(request)) {}
  HRESULT STDMETHODCALLTYPE get_Request(ICoreWebView2WebResourceRequest** request) override {
    return hand_out(ComPtr<ICoreWebView2WebResourceRequest>::retain(request_.get()), request);
  }
  // Keeps a reference, because the handler may release its response as soon as it has set it,
  // while the test reads the answer after the event has returned.
  HRESULT STDMETHODCALLTYPE put_Response(ICoreWebView2WebResourceResponse* response) override {
    // Only responses made by the environment double can be read back.
    response_ = ComPtr<FakeResourceResponse>::retain(static_cast<FakeResourceResponse*>(response));
    return S_OK;
  }
  // Empty when no handler set a response, meaning that the request was left to the engine.
  std::optional<ResourceAnswer> answer() const {
    return response_ ? std::optional<ResourceAnswer>(response_->answer) : std::nullopt;
  }

 private:
  ComPtr<FakeResourceRequest> request_;
  ComPtr<FakeResourceResponse> response_;
};

class FakeNewWindowArgs final : public Fake<StubICoreWebView2NewWindowRequestedEventArgs> {
 public:
  FakeNewWindowArgs(std::shared_ptr<Record> record, std::string uri)
      : Fake(std::move(record), IID_ICoreWebView2NewWindowRequestedEventArgs), uri_(std::move(uri)) {}
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) override { return copy_out(uri_, uri); }
  HRESULT STDMETHODCALLTYPE put_Handled(BOOL handled) override {
    handled_ = handled != FALSE;
    return S_OK;
  }
  // Stays false unless a handler calls put_Handled. open_window returns this value, so false means
  // that the backend did not claim the new window.
  bool handled_ = false;

 private:
  std::string uri_;
};

class FakePermissionArgs final : public Fake<StubICoreWebView2PermissionRequestedEventArgs> {
 public:
  explicit FakePermissionArgs(std::shared_ptr<Record> record)
      : Fake(std::move(record), IID_ICoreWebView2PermissionRequestedEventArgs) {}
  HRESULT STDMETHODCALLTYPE put_State(COREWEBVIEW2_PERMISSION_STATE state) override {
    state_ = state;
    return S_OK;
  }
  // Starts as DEFAULT so that a handler which makes no decision can be told apart from one that
  // allows or denies.
  COREWEBVIEW2_PERMISSION_STATE state_ = COREWEBVIEW2_PERMISSION_STATE_DEFAULT;
};

class FakeFrameCreatedArgs final : public Fake<StubICoreWebView2FrameCreatedEventArgs> {
 public:
  FakeFrameCreatedArgs(std::shared_ptr<Record> record, ComPtr<FakeFrame> frame)
      : Fake(std::move(record), IID_ICoreWebView2FrameCreatedEventArgs), frame_(std::move(frame)) {}
  HRESULT STDMETHODCALLTYPE get_Frame(ICoreWebView2Frame** frame) override {
    return hand_out(ComPtr<ICoreWebView2Frame>::retain(frame_.get()), frame);
  }

 private:
  ComPtr<FakeFrame> frame_;
};

class FakeProcessFailedArgs final : public Fake<StubICoreWebView2ProcessFailedEventArgs> {
 public:
  FakeProcessFailedArgs(std::shared_ptr<Record> record, COREWEBVIEW2_PROCESS_FAILED_KIND kind)
      : Fake(std::move(record), IID_ICoreWebView2ProcessFailedEventArgs), kind_(kind) {}
  HRESULT STDMETHODCALLTYPE get_ProcessFailedKind(COREWEBVIEW2_PROCESS_FAILED_KIND* kind) override {
    *kind = kind_;
    return S_OK;
  }

 private:
  COREWEBVIEW2_PROCESS_FAILED_KIND kind_;
};

// What the handler sets is written straight into the FakeDownload and not kept here. These
// arguments are released when start_download returns, while the test goes on to inspect the
// download.
class FakeDownloadStartingArgs final : public Fake<StubICoreWebView2DownloadStartingEventArgs> {
 public:
  FakeDownloadStartingArgs(std::shared_ptr<Record> record, ComPtr<FakeDownload> download)
      : Fake(std::move(record), IID_ICoreWebView2DownloadStartingEventArgs), download_(std::move(download)) {}
  HRESULT STDMETHODCALLTYPE get_DownloadOperation(ICoreWebView2DownloadOperation** operation) override {
    return hand_out(ComPtr<ICoreWebView2DownloadOperation>::retain(download_.get()), operation);
  }
  HRESULT STDMETHODCALLTYPE put_Cancel(BOOL cancel) override {
    download_->cancelled = cancel != FALSE;
    return S_OK;
  }
  // Reads the same field that put_ResultFilePath writes, so a handler sees the engine's proposed
  // path first and its own choice afterwards.
  HRESULT STDMETHODCALLTYPE get_ResultFilePath(LPWSTR* path) override { return copy_out(download_->result_path, path); }
  HRESULT STDMETHODCALLTYPE put_ResultFilePath(LPCWSTR path) override {
    download_->result_path = narrow(path);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_Handled(BOOL handled) override {
    download_->handled = handled != FALSE;
    return S_OK;
  }

 private:
  ComPtr<FakeDownload> download_;
};

#pragma GCC diagnostic pop

// Copies the whole stream into a string. A null stream, as for a response without a body, gives an
// empty string.
std::string read_stream(IStream* stream) {
  std::string bytes;
  if (stream == nullptr) return bytes;
  // Rewinds first, since whoever filled the stream may have left its position at the end, where a
  // read would return nothing.
  const LARGE_INTEGER start{};
  stream->Seek(start, STREAM_SEEK_SET, nullptr);
  char buffer[4096];
  // Read reports how many bytes it delivered, and the loop appends just that many. A body of 5000
  // bytes arrives as 4096, then 904, and a read of 0 ends the loop; a failed read ends it too and
  // keeps what came before.
  ULONG read = 0;
  while (SUCCEEDED(stream->Read(buffer, sizeof buffer, &read)) && read > 0) bytes.append(buffer, read);
  return bytes;
}

// adopt takes over the reference the new object starts with. Using retain here would add a second
// one that nobody releases.
template <class Object, class... Arguments>
ComPtr<Object> make(Arguments&&... arguments) {
  return ComPtr<Object>::adopt(new Object(std::forward<Arguments>(arguments)...));
}

// Answers QueryInterface for `iid` when it is one of `accepted`, with `self` as the interface pointer.
HRESULT answer_query(IUnknown* self, REFIID iid, std::initializer_list<const IID*> accepted, void** object) {
  // The same pointer can serve the accepted interfaces because callers list only bases of the
  // interface they pass as self, and with COM's single inheritance a base shares the start of the
  // derived method table. On no match object is left alone, so callers set it to null beforehand.
  for (const IID* candidate : accepted) {
    if (IsEqualIID(iid, *candidate)) {
      // The caller receives a reference of its own, as QueryInterface requires.
      self->AddRef();
      *object = self;
      return S_OK;
    }
  }
  return E_NOINTERFACE;
}

}  // namespace

// --- environment -----------------------------------------------------------------------------------------------

FakeEnvironment::FakeEnvironment(std::shared_ptr<Record> record)
    : Fake(std::move(record), IID_ICoreWebView2Environment) {}

// Completes before it returns, unlike an engine that answers later through messages. Code under
// test must therefore cope with its handler running inside this call. The handler's result is
// passed on as the result of the call.
HRESULT FakeEnvironment::CreateCoreWebView2Controller(
    HWND window, ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* handler) {
  log("CreateCoreWebView2Controller");
  // Stored before the handler runs and also when creation is set up to fail, so a test can check
  // the parent window in either case.
  controller_window = window;
  if (handler == nullptr) return E_POINTER;
  // A failed result comes with a null controller, so the handler must check the result before
  // using the pointer.
  return handler->Invoke(controller_result, SUCCEEDED(controller_result) ? controller.get() : nullptr);
}

// Reads the body now, not when the response is delivered, so the test sees the bytes the stream
// held at this moment. Null reason or header text is recorded as "(null)".
HRESULT FakeEnvironment::CreateWebResourceResponse(IStream* content, int status, LPCWSTR reason, LPCWSTR headers,
                                                   ICoreWebView2WebResourceResponse** response) {
  if (response == nullptr) return E_POINTER;
  *response =
      make<FakeResourceResponse>(record_, ResourceAnswer{status, narrow(reason), narrow(headers), read_stream(content)})
          .detach();
  return S_OK;
}

// --- controller ------------------------------------------------------------------------------------------------

FakeController::FakeController(std::shared_ptr<Record> record, ComPtr<FakeWebView> view)
    : Fake(std::move(record), IID_ICoreWebView2Controller), webview(std::move(view)) {}

// Logs the edges, not a size: a rectangle at 10,20 that is 300 wide and 200 high appears as
// "put_Bounds 10,20,310,220".
HRESULT FakeController::put_Bounds(RECT bounds) {
  log("put_Bounds " + std::to_string(bounds.left) + "," + std::to_string(bounds.top) + "," +
      std::to_string(bounds.right) + "," + std::to_string(bounds.bottom));
  return S_OK;
}

HRESULT FakeController::put_IsVisible(BOOL visible) {
  log(std::string("put_IsVisible ") + (visible ? "TRUE" : "FALSE"));
  return S_OK;
}

// The programmatic reason is logged by name, any other by its number, so MOVE_FOCUS_REASON_NEXT
// appears as "MoveFocus 1".
HRESULT FakeController::MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON reason) {
  log(reason == COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC ? "MoveFocus PROGRAMMATIC"
                                                            : "MoveFocus " + std::to_string(reason));
  return S_OK;
}

HRESULT FakeController::NotifyParentWindowPositionChanged() {
  log("NotifyParentWindowPositionChanged");
  return S_OK;
}

// retain converts the fake to the interface type and holds a temporary reference, and hand_out
// adds the one the caller keeps. The temporary is released on return, so the net change is one
// reference.
HRESULT FakeController::get_CoreWebView2(ICoreWebView2** view) {
  return hand_out(ComPtr<ICoreWebView2>::retain(webview.get()), view);
}

// Takes nothing apart, so the view and its handlers can still be examined after the backend has
// closed the controller.
HRESULT FakeController::Close() {
  log("Close");
  return S_OK;
}

// --- settings --------------------------------------------------------------------------------------------------

FakeSettings::FakeSettings(std::shared_ptr<Record> record) : Fake(std::move(record), IID_ICoreWebView2Settings2) {}

// Adds the base interface ICoreWebView2Settings to what the Fake base answers for. The constructor
// gave Fake the Settings2 identifier, so that one and all unmatched ones go on to the base
// implementation.
HRESULT FakeSettings::QueryInterface(REFIID iid, void** object) {
  if (object == nullptr) return E_POINTER;
  *object = nullptr;
  if (answer_query(static_cast<ICoreWebView2Settings2*>(this), iid, {&IID_ICoreWebView2Settings}, object) == S_OK) {
    return S_OK;
  }
  return Fake::QueryInterface(iid, object);
}

// BOOL is an integer, so any value other than zero is logged as TRUE.
HRESULT FakeSettings::put_IsWebMessageEnabled(BOOL enabled) {
  log(std::string("put_IsWebMessageEnabled ") + (enabled ? "TRUE" : "FALSE"));
  return S_OK;
}

HRESULT FakeSettings::put_UserAgent(LPCWSTR user_agent) {
  log("put_UserAgent " + narrow(user_agent));
  return S_OK;
}

HRESULT FakeSettings::put_AreDevToolsEnabled(BOOL enabled) {
  log(std::string("put_AreDevToolsEnabled ") + (enabled ? "TRUE" : "FALSE"));
  return S_OK;
}

// --- downloads -------------------------------------------------------------------------------------------------

FakeDownload::FakeDownload(std::shared_ptr<Record> record, std::string path)
    : Fake(std::move(record), IID_ICoreWebView2DownloadOperation), engine_path(path), result_path(std::move(path)) {}

// Subscriptions on a download are not logged, in contrast to those on the view.
HRESULT FakeDownload::add_StateChanged(ICoreWebView2StateChangedEventHandler* handler, EventRegistrationToken* token) {
  return state_changed.add(handler, token);
}
HRESULT FakeDownload::remove_StateChanged(EventRegistrationToken token) { return state_changed.remove(token); }

HRESULT FakeDownload::get_State(COREWEBVIEW2_DOWNLOAD_STATE* out) {
  *out = state;
  return S_OK;
}

// The state is set before the event fires, because the handler gets null arguments and has to ask
// the sender through get_State. In the other order it would read the old state.
HRESULT FakeDownload::finish(COREWEBVIEW2_DOWNLOAD_STATE end) {
  state = end;
  return state_changed.fire(static_cast<ICoreWebView2DownloadOperation*>(this), nullptr);
}

// --- webview ---------------------------------------------------------------------------------------------------

FakeWebView::FakeWebView(std::shared_ptr<Record> record) : Fake(std::move(record), IID_ICoreWebView2_4) {}

// Queries for the older view interfaces are answered here with the same object, and the newest one
// is left to Fake.
HRESULT FakeWebView::QueryInterface(REFIID iid, void** object) {
  if (object == nullptr) return E_POINTER;
  *object = nullptr;
  // Has to come before the other lookups, since Fake was constructed with this identifier and
  // would accept it. With supports_frames off the view looks like one from a runtime without
  // ICoreWebView2_4, while the older interfaces still work.
  if (!supports_frames && IsEqualIID(iid, IID_ICoreWebView2_4)) return E_NOINTERFACE;
  if (answer_query(static_cast<ICoreWebView2_4*>(this), iid,
                   {&IID_ICoreWebView2, &IID_ICoreWebView2_2, &IID_ICoreWebView2_3}, object) == S_OK) {
    return S_OK;
  }
  return Fake::QueryInterface(iid, object);
}

HRESULT FakeWebView::get_Settings(ICoreWebView2Settings** out) {
  return hand_out(ComPtr<ICoreWebView2Settings>::retain(settings.get()), out);
}

// Returns the field a test sets. Navigate does not change it.
HRESULT FakeWebView::get_Source(LPWSTR* uri) { return copy_out(source, uri); }

// Records the request and fires nothing. A test decides when and how the navigation ends by
// calling load_content and complete_navigation.
HRESULT FakeWebView::Navigate(LPCWSTR uri) {
  log("Navigate " + narrow(uri));
  return S_OK;
}

HRESULT FakeWebView::Reload() {
  log("Reload");
  return S_OK;
}

// The HTML goes to shown_html and the log gets just the call name, which keeps order checks
// independent of the page's text.
HRESULT FakeWebView::NavigateToString(LPCWSTR html) {
  log("NavigateToString");
  shown_html.push_back(narrow(html));
  return S_OK;
}

// The handler is stored first and completed second, so both the immediate and the deferred case go
// through complete_script_registration.
HRESULT FakeWebView::AddScriptToExecuteOnDocumentCreated(
    LPCWSTR script, ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler* handler) {
  log("AddScriptToExecuteOnDocumentCreated");
  scripts.push_back(narrow(script));
  script_handler_ = ComPtr<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler>::retain(handler);
  // By default the handler runs before this call returns. With defer_script_registration set, the
  // test calls complete_script_registration itself and can check what the backend holds back until
  // then.
  if (!defer_script_registration) complete_script_registration(S_OK);
  return S_OK;
}

// Logs its own entry, so a test can check that a step such as Navigate comes after the
// registration has finished and not merely after it was requested.
void FakeWebView::complete_script_registration(HRESULT result) {
  log("script registered");
  // Empties the member before the call. A second completion then invokes nothing, and a handler
  // that registers another script can store its new handler without having it cleared afterwards.
  const auto handler = std::exchange(script_handler_, nullptr);
  if (handler) handler->Invoke(result, SUCCEEDED(result) ? L"script-1" : nullptr);
}

// Filters are recorded but not applied: request_resource fires the event for whatever address it
// is given. The log line ends in " ALL" for the all-resources context and in the context's number
// otherwise.
HRESULT FakeWebView::AddWebResourceRequestedFilter(LPCWSTR uri, COREWEBVIEW2_WEB_RESOURCE_CONTEXT context) {
  log("AddWebResourceRequestedFilter " + narrow(uri) +
      (context == COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL ? " ALL" : " " + std::to_string(context)));
  return S_OK;
}

// Kept in posted and not in the log, so tests compare messages among themselves and not with the
// order of logged calls.
HRESULT FakeWebView::PostWebMessageAsJson(LPCWSTR json) {
  posted.push_back(narrow(json));
  return S_OK;
}

// Defines the add_ and remove_ pair of one event on top of a slot that holds its handlers. For
// NavigationCompleted the log gets "add_NavigationCompleted", which lets a test check that the
// backend subscribed before it navigated. Removal is not logged.
#define ERVO_FAKE_EVENT(Name, Handler, slot)                                         \
  HRESULT FakeWebView::add_##Name(Handler* handler, EventRegistrationToken* token) { \
    log("add_" #Name);                                                               \
    return slot.add(handler, token);                                                 \
  }                                                                                  \
  HRESULT FakeWebView::remove_##Name(EventRegistrationToken token) { return slot.remove(token); }

// The last argument names the member that the trigger functions below fire, so each event must use
// the same slot in both places.
ERVO_FAKE_EVENT(NavigationCompleted, ICoreWebView2NavigationCompletedEventHandler, navigation_completed)
ERVO_FAKE_EVENT(ContentLoading, ICoreWebView2ContentLoadingEventHandler, content_loading)
ERVO_FAKE_EVENT(WebMessageReceived, ICoreWebView2WebMessageReceivedEventHandler, web_message_received)
ERVO_FAKE_EVENT(WebResourceRequested, ICoreWebView2WebResourceRequestedEventHandler, web_resource_requested)
ERVO_FAKE_EVENT(NewWindowRequested, ICoreWebView2NewWindowRequestedEventHandler, new_window_requested)
ERVO_FAKE_EVENT(PermissionRequested, ICoreWebView2PermissionRequestedEventHandler, permission_requested)
ERVO_FAKE_EVENT(FrameCreated, ICoreWebView2FrameCreatedEventHandler, frame_created)
ERVO_FAKE_EVENT(ProcessFailed, ICoreWebView2ProcessFailedEventHandler, process_failed)
ERVO_FAKE_EVENT(DownloadStarting, ICoreWebView2DownloadStartingEventHandler, download_starting)
#undef ERVO_FAKE_EVENT

HRESULT FakeWebView::complete_navigation(UINT64 id, bool success) {
  // The local pointer keeps the arguments alive while the event fires. A handler that wants them
  // afterwards has to take its own reference. The cast selects the sender type that the handlers
  // expect.
  const auto args = make<FakeNavigationCompletedArgs>(record_, id, success);
  return navigation_completed.fire(static_cast<ICoreWebView2*>(this), args.get());
}

// Comes between Navigate and complete_navigation in a normal page load; the test keeps that order
// and passes the same id to both triggers.
HRESULT FakeWebView::load_content(UINT64 id, bool error_page) {
  const auto args = make<FakeContentLoadingArgs>(record_, id, error_page);
  return content_loading.fire(static_cast<ICoreWebView2*>(this), args.get());
}

// page_source is what the arguments report as the sender's address. It is independent of the
// view's own source field, so a test can deliver a message from a page other than the current one.
HRESULT FakeWebView::post_from_page(std::string_view page_source, PageMessage message) {
  const auto args = make<FakeWebMessageArgs>(record_, std::string(page_source), std::move(message));
  return web_message_received.fire(static_cast<ICoreWebView2*>(this), args.get());
}

// Returns the response a handler gave, or nothing if the event failed or no response was set. The
// answer is read as soon as fire returns, so a handler has to respond before it returns.
std::optional<ResourceAnswer> FakeWebView::request_resource(std::string_view uri) {
  const auto request = make<FakeResourceRequest>(record_, std::string(uri));
  const auto args = make<FakeResourceRequestedArgs>(record_, request);
  if (FAILED(web_resource_requested.fire(static_cast<ICoreWebView2*>(this), args.get()))) return std::nullopt;
  return args->answer();
}

// The result of the event is ignored; what counts is whether a handler marked the request as
// handled.
bool FakeWebView::open_window(std::string_view uri) {
  const auto args = make<FakeNewWindowArgs>(record_, std::string(uri));
  new_window_requested.fire(static_cast<ICoreWebView2*>(this), args.get());
  return args->handled_;
}

// Returns DEFAULT when no handler decides, so a missing subscription fails a test that expects a
// denial.
COREWEBVIEW2_PERMISSION_STATE FakeWebView::request_permission() {
  const auto args = make<FakePermissionArgs>(record_);
  permission_requested.fire(static_cast<ICoreWebView2*>(this), args.get());
  return args->state_;
}

// The frame is returned to the test as well as offered to the handlers, so the test can post
// messages from it or destroy it later. Handlers can subscribe to the frame while the event fires,
// before the test gets hold of it.
ComPtr<FakeFrame> FakeWebView::create_frame(std::string name) {
  auto frame = make<FakeFrame>(record_, std::move(name));
  const auto args = make<FakeFrameCreatedArgs>(record_, frame);
  frame_created.fire(static_cast<ICoreWebView2*>(this), args.get());
  return frame;
}

HRESULT FakeWebView::fail_process(COREWEBVIEW2_PROCESS_FAILED_KIND kind) {
  const auto args = make<FakeProcessFailedArgs>(record_, kind);
  return process_failed.fire(static_cast<ICoreWebView2*>(this), args.get());
}

// On return the download already shows what the handlers chose in cancelled, handled and
// result_path, while engine_path keeps the path proposed here. The transfer itself is ended by a
// later call to finish.
ComPtr<FakeDownload> FakeWebView::start_download(std::string engine_path) {
  auto download = make<FakeDownload>(record_, std::move(engine_path));
  const auto args = make<FakeDownloadStartingArgs>(record_, download);
  download_starting.fire(static_cast<ICoreWebView2*>(this), args.get());
  return download;
}

// --- frame -----------------------------------------------------------------------------------------------------

FakeFrame::FakeFrame(std::shared_ptr<Record> record, std::string frame_name)
    : Fake(std::move(record), IID_ICoreWebView2Frame2), name(std::move(frame_name)) {}

// Answers for the base ICoreWebView2Frame here and leaves ICoreWebView2Frame2, given to the
// constructor, to Fake.
HRESULT FakeFrame::QueryInterface(REFIID iid, void** object) {
  if (object == nullptr) return E_POINTER;
  *object = nullptr;
  if (answer_query(static_cast<ICoreWebView2Frame2*>(this), iid, {&IID_ICoreWebView2Frame}, object) == S_OK) {
    return S_OK;
  }
  return Fake::QueryInterface(iid, object);
}

HRESULT FakeFrame::add_WebMessageReceived(ICoreWebView2FrameWebMessageReceivedEventHandler* handler,
                                          EventRegistrationToken* token) {
  return web_message_received.add(handler, token);
}
HRESULT FakeFrame::remove_WebMessageReceived(EventRegistrationToken token) {
  return web_message_received.remove(token);
}
HRESULT FakeFrame::add_Destroyed(ICoreWebView2FrameDestroyedEventHandler* handler, EventRegistrationToken* token) {
  return destroyed.add(handler, token);
}
HRESULT FakeFrame::remove_Destroyed(EventRegistrationToken token) { return destroyed.remove(token); }

// Each frame has its own posted list, so a test can tell a reply sent to a frame from one sent to
// the main view.
HRESULT FakeFrame::PostWebMessageAsJson(LPCWSTR json) {
  posted.push_back(narrow(json));
  return S_OK;
}

// The sender is the frame and not the view, so a reply to the sender reaches the frame that posted
// the message.
HRESULT FakeFrame::post_from_page(std::string_view source, PageMessage message) {
  const auto args = make<FakeWebMessageArgs>(record_, std::string(source), std::move(message));
  return web_message_received.fire(static_cast<ICoreWebView2Frame*>(this), args.get());
}

// Announces the end of the frame without clearing anything in it. The object lives on while
// someone holds a reference, so the test can check that nothing more is posted to it.
HRESULT FakeFrame::destroy() { return destroyed.fire(static_cast<ICoreWebView2Frame*>(this), nullptr); }

// --- the whole engine ------------------------------------------------------------------------------------------

RecordedEngine::RecordedEngine()
    : record(std::make_shared<Record>()),
      settings(make<FakeSettings>(record)),
      webview(make<FakeWebView>(record)),
      controller(make<FakeController>(record, webview)),
      environment(make<FakeEnvironment>(record)) {
  // The controller received its view through the constructor; the remaining links are set here,
  // once all objects exist. A test can still change fields such as controller_result before the
  // backend asks for a controller.
  webview->settings = settings;
  webview->environment = environment;
  environment->controller = controller;
}

// --- environment creation --------------------------------------------------------------------------------------

namespace {
// The create function has a fixed signature with no room for a context pointer, so it finds the
// current test's settings here.
RecordedEnvironmentCreation* g_creation = nullptr;

HRESULT STDAPICALLTYPE recorded_create(PCWSTR browser_folder, PCWSTR user_data_folder,
                                       ICoreWebView2EnvironmentOptions* options,
                                       ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) {
  // Requires a live RecordedEnvironmentCreation, as the pointer is not checked.
  RecordedEnvironmentCreation& creation = *g_creation;
  ++creation.calls;
  creation.browser_folder = browser_folder ? std::optional(narrow(browser_folder)) : std::nullopt;
  creation.user_data_folder = user_data_folder ? std::optional(narrow(user_data_folder)) : std::nullopt;
  // Holds a reference so that the test can query the options after the backend has released its
  // own.
  creation.options = ComPtr<ICoreWebView2EnvironmentOptions>::retain(options);
  // Without a completion the caller gets call_result and nothing else, which covers both a call
  // that fails at once and an engine that never answers.
  if (!creation.call_completion || handler == nullptr) return creation.call_result;
  if (creation.post_completion_to != nullptr) {
    // The caller may release its handler once this call returns, so a reference is held until the
    // message is handled. It is stored before the message is posted, so complete_posted is sure to
    // find it.
    creation.posted_handler_ = ComPtr<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler>::retain(handler);
    PostMessageW(creation.post_completion_to, WM_APP, 0, 0);
    return creation.call_result;
  }
  // Here the handler runs first and the call's own result comes second. A caller can thus see a
  // completion and then a failing return value for the same request, and must not answer twice.
  handler->Invoke(creation.completion_result,
                  SUCCEEDED(creation.completion_result) ? creation.environment.get() : nullptr);
  return creation.call_result;
}
}  // namespace

// Only one of these may be alive at a time, because all of them share the one global pointer: the
// constructor claims it and the destructor clears it.
RecordedEnvironmentCreation::RecordedEnvironmentCreation() { g_creation = this; }
RecordedEnvironmentCreation::~RecordedEnvironmentCreation() { g_creation = nullptr; }

// Gives the backend a function of the same type as the loader's entry point, so the code under
// test needs no special path.
backends::win32::webview2::CreateEnvironmentFunction RecordedEnvironmentCreation::function() {
  return &recorded_create;
}

// Called from a window procedure that has no link to the test's objects, hence static. It does
// nothing if the creation record is already gone or no handler is waiting.
void RecordedEnvironmentCreation::complete_posted() {
  if (g_creation == nullptr) return;
  // Takes the handler out before invoking it, so a second message finds nothing and the answer is
  // delivered once. The reference is released when this function returns.
  const auto handler = std::exchange(g_creation->posted_handler_, nullptr);
  if (handler) {
    handler->Invoke(g_creation->completion_result,
                    SUCCEEDED(g_creation->completion_result) ? g_creation->environment.get() : nullptr);
  }
}

}  // namespace ervo::webview2_test
