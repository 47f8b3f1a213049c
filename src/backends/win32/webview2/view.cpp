/*
 * Runs one WebView2 webview inside a window. Creation is a chain of completions: the controller
 * arrives, settings and event handlers are put in place, the document script is registered, and
 * only then does the first navigation start and the caller get the view. From then on the engine's
 * events drive the code: page messages go to the bridge and come back through responders, local
 * addresses are answered from the page store, and downloads get unused names. The event handlers
 * hold a plain pointer to the view, so their subscriptions must go before the view does.
 * Responders reach it through a shared channel instead, which the destructor empties.
 */
#include "backends/win32/webview2/view.hpp"

#include <shlwapi.h>

#include <filesystem>
#include <string_view>
#include <utility>

#include "backends/win32/webview2/com_object.hpp"
#include "backends/win32/webview2/transport_script.hpp"
#include "backends/win32/webview2/web_message.hpp"
#include "backends/win32/webview2/wide_text.hpp"
#include "framework/developer_tools.hpp"
#include "framework/download_name.hpp"
#include "framework/local_origin.hpp"

namespace ervo::backends::win32::webview2 {
namespace {

// on_web_message reads the engine's wchar_t text in place as char16_t, which works only while both
// have the same size.
static_assert(sizeof(wchar_t) == sizeof(char16_t), "WebView2's strings are UTF-16");

// The longest text is ten characters and the terminator, for example "0x80004005", so 16 are
// enough.
std::string hresult_text(HRESULT result) {
  char text[16];
  wsprintfA(text, "0x%08lX", static_cast<unsigned long>(result));
  return text;
}

// Any success code counts as success, S_FALSE included. `what` names the step in the error text
// that reaches the creator of the view.
Status check(HRESULT result, std::string_view what) {
  if (SUCCEEDED(result)) return {};
  return fail("WebView2: " + std::string(what) + " failed (error " + hresult_text(result) + ")");
}

// Subscribes `function` to an event of `source` and gives back what removes it again.
template <class Source, class Owner, class Interface, class Function>
Result<EventRegistration> subscribe(const ComPtr<Source>& source,
                                    HRESULT (STDMETHODCALLTYPE Owner::*add)(Interface*, EventRegistrationToken*),
                                    HRESULT (STDMETHODCALLTYPE Owner::*remove)(EventRegistrationToken), REFIID iid,
                                    Function&& function, std::string_view event_name) {
  // The local reference ends with this function; after a successful add, the event source holds
  // its own reference to the handler.
  const auto handler = make_handler<Interface>(iid, std::forward<Function>(function));
  EventRegistrationToken token{};
  if (auto status = check((source.get()->*add)(handler.get(), &token), event_name); !status) {
    return std::unexpected(status.error());
  }
  // The removal captures a counted reference to the source, not a plain pointer, so the object is
  // still there when the subscription is dropped, however late that is.
  return EventRegistration([source, remove, token] { (source.get()->*remove)(token); });
}

// The path of an address on the local origin ("ervo://localhost/a/b?q" gives "/a/b"), still percent-encoded;
// nothing for any other address.
std::optional<std::string> local_path(std::string_view address) {
  const std::string origin = std::string(framework::kLocalScheme) + "://" + framework::kLocalHost;
  if (!address.starts_with(origin)) return std::nullopt;
  std::string_view rest = address.substr(origin.size());
  if (!rest.empty() && rest.front() != '/' && rest.front() != '?' && rest.front() != '#') return std::nullopt;
  // With neither a query nor a fragment the search gives npos, and substr then takes the whole
  // rest.
  return std::string(rest.substr(0, rest.find_first_of("?#")));
}

}  // namespace

// Where the replies of the top document's calls go. Responders may outlive the view; once it is gone they post
// nothing.
struct View::ReplyChannel {
  // Set by the view's constructor and cleared first thing in its destructor. The view owns the
  // channel and responders hold it weakly, so they check both the channel and this pointer.
  View* view = nullptr;
};

// The subscriptions made on one subframe. frames_ keeps the record under the frame's pointer until
// the frame is destroyed or the view goes.
struct View::FrameRecord {
  std::vector<EventRegistration> registrations;
};

View::View(ComPtr<ICoreWebView2Environment> environment, ViewSetup setup)
    : environment_(std::move(environment)), setup_(std::move(setup)), replies_(std::make_shared<ReplyChannel>()) {
  replies_->view = this;
}

// The order matters. The reply channel is emptied first, so a responder that runs during the
// teardown posts nothing. The subscriptions go next, because their handlers use `this`, and only
// then is the controller closed, so closing it cannot call back into a half-destroyed view. The
// controller is null when creation failed before prepare().
View::~View() {
  replies_->view = nullptr;
  download_watches_.clear();
  frames_.clear();
  registrations_.clear();
  if (controller_) controller_->Close();
}

void View::create(ICoreWebView2Environment* environment, HWND window, ViewSetup setup, CreatedCallback done) {
  auto view = std::unique_ptr<View>(new View(ComPtr<ICoreWebView2Environment>::retain(environment), std::move(setup)));
  // Shared by the completion handler and the failure path below, so that `done` runs exactly once.
  struct Pending {
    std::unique_ptr<View> view;
    CreatedCallback done;
  };
  auto pending = std::make_shared<Pending>(Pending{std::move(view), std::move(done)});
  auto handler = make_handler<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler>(
      IID_ICoreWebView2CreateCoreWebView2ControllerCompletedHandler,
      [pending, window](HRESULT result, ICoreWebView2Controller* controller) -> HRESULT {
        // An empty `done` means the outcome has already been reported, so a further completion
        // does nothing.
        if (!pending->done) return S_OK;
        CreatedCallback finish = std::exchange(pending->done, nullptr);
        std::unique_ptr<View> created = std::move(pending->view);
        // A success code without a controller is treated as a failure too; its text then carries
        // E_POINTER, 0x80004003, since the result itself would read as a success.
        if (FAILED(result) || controller == nullptr) {
          finish(fail("WebView2: creating the webview failed (error " +
                      hresult_text(FAILED(result) ? result : E_POINTER) + ")"));
          return S_OK;
        }
        // On failure `created` is still the owner, so the half-prepared view is destroyed when
        // this handler returns.
        if (auto status = created->prepare(controller, window); !status) {
          finish(std::unexpected(status.error()));
          return S_OK;
        }
        // The call passes the view's ownership to a method of that same view, so the plain pointer
        // names the object while `created` is emptied into the argument.
        View* raw = created.get();
        raw->navigate_after_script(std::move(finish), std::move(created));
        return S_OK;
      });
  // When the call itself fails, the completion may not come, so the failure is reported here. The
  // check of `done` covers a handler that has already run inside the call.
  const HRESULT started = environment->CreateCoreWebView2Controller(window, handler.get());
  if (FAILED(started) && pending->done) {
    std::exchange(pending->done,
                  nullptr)(fail("WebView2: creating the webview failed (error " + hresult_text(started) + ")"));
  }
}

// Does everything that must be in place before a document exists. It stops at the first failure
// and undoes nothing itself: the caller drops the view, and the destructor cleans up what was
// reached.
Status View::prepare(ICoreWebView2Controller* controller, HWND window) {
  // Stored before any step that can fail, so that the destructor closes the controller on each
  // error path below.
  controller_ = ComPtr<ICoreWebView2Controller>::retain(controller);
  if (auto status = check(controller_->get_CoreWebView2(webview_.put()), "get_CoreWebView2"); !status) return status;
  if (!webview_) return fail("WebView2: the controller has no webview");

  // Web messages carry the page calls; the user agent is the shell's. Every other setting keeps the engine's default.
  ComPtr<ICoreWebView2Settings> settings;
  if (auto status = check(webview_->get_Settings(settings.put()), "get_Settings"); !status) return status;
  if (auto status = check(settings->put_IsWebMessageEnabled(TRUE), "enabling web messages"); !status) return status;
  // As on Linux: the developer tools only in debug builds.
  if (auto status = check(settings->put_AreDevToolsEnabled(framework::kDeveloperToolsEnabled ? TRUE : FALSE),
                          "setting the developer tools");
      !status) {
    return status;
  }
  // An empty user agent keeps the engine's own. With one set, a runtime without
  // ICoreWebView2Settings2 fails the creation, so the view does not run under a user agent other
  // than the one asked for.
  if (!setup_.user_agent.empty()) {
    const auto settings2 = settings.query<ICoreWebView2Settings2>(IID_ICoreWebView2Settings2);
    if (!settings2) return fail("WebView2: the installed runtime cannot set the user agent; update the runtime");
    if (auto status = check(settings2->put_UserAgent(to_wide(setup_.user_agent).c_str()), "setting the user agent");
        !status) {
      return status;
    }
  }

  // The controller does not take the window's size by itself. Without this first fit the page
  // would have no proper area until the window's next resize.
  RECT client{};
  GetClientRect(window, &client);
  fit_to(client);

  const std::wstring local_filter =
      to_wide(std::string(framework::kLocalScheme) + "://" + framework::kLocalHost + "/*");
  if (auto status =
          check(webview_->AddWebResourceRequestedFilter(local_filter.c_str(), COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL),
                "AddWebResourceRequestedFilter");
      !status) {
    return status;
  }

  // The results are gathered first and checked in one loop at the end. If one subscription failed,
  // the creation fails, and the others are dropped with this vector and the view.
  std::vector<Result<EventRegistration>> added;
  added.push_back(subscribe(
      webview_, &ICoreWebView2::add_NavigationCompleted, &ICoreWebView2::remove_NavigationCompleted,
      IID_ICoreWebView2NavigationCompletedEventHandler,
      [this](ICoreWebView2*, ICoreWebView2NavigationCompletedEventArgs* args) { return on_navigation_completed(args); },
      "NavigationCompleted"));
  added.push_back(subscribe(
      webview_, &ICoreWebView2::add_ContentLoading, &ICoreWebView2::remove_ContentLoading,
      IID_ICoreWebView2ContentLoadingEventHandler,
      [this](ICoreWebView2*, ICoreWebView2ContentLoadingEventArgs* args) { return on_content_loading(args); },
      "ContentLoading"));
  // The null frame marks the message as the top document's; the handlers added in on_frame_created
  // pass the sending frame instead.
  added.push_back(subscribe(
      webview_, &ICoreWebView2::add_WebMessageReceived, &ICoreWebView2::remove_WebMessageReceived,
      IID_ICoreWebView2WebMessageReceivedEventHandler,
      [this](ICoreWebView2*, ICoreWebView2WebMessageReceivedEventArgs* args) { return on_web_message(args, nullptr); },
      "WebMessageReceived"));
  added.push_back(subscribe(
      webview_, &ICoreWebView2::add_WebResourceRequested, &ICoreWebView2::remove_WebResourceRequested,
      IID_ICoreWebView2WebResourceRequestedEventHandler,
      [this](ICoreWebView2*, ICoreWebView2WebResourceRequestedEventArgs* args) { return on_resource_requested(args); },
      "WebResourceRequested"));
  // As on Linux: a page cannot open further windows, and every permission request is denied.
  added.push_back(subscribe(
      webview_, &ICoreWebView2::add_NewWindowRequested, &ICoreWebView2::remove_NewWindowRequested,
      IID_ICoreWebView2NewWindowRequestedEventHandler,
      [](ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs* args) { return args->put_Handled(TRUE); },
      "NewWindowRequested"));
  added.push_back(subscribe(
      webview_, &ICoreWebView2::add_PermissionRequested, &ICoreWebView2::remove_PermissionRequested,
      IID_ICoreWebView2PermissionRequestedEventHandler,
      [](ICoreWebView2*, ICoreWebView2PermissionRequestedEventArgs* args) {
        return args->put_State(COREWEBVIEW2_PERMISSION_STATE_DENY);
      },
      "PermissionRequested"));
  added.push_back(subscribe(
      webview_, &ICoreWebView2::add_ProcessFailed, &ICoreWebView2::remove_ProcessFailed,
      IID_ICoreWebView2ProcessFailedEventHandler,
      [this](ICoreWebView2*, ICoreWebView2ProcessFailedEventArgs* args) { return on_process_failed(args); },
      "ProcessFailed"));
  // Unlike the user agent, this interface is optional: on a runtime without it the view still
  // works, but downloads are left to the engine and messages from subframes are not listened to.
  if (const auto webview4 = webview_.query<ICoreWebView2_4>(IID_ICoreWebView2_4)) {
    added.push_back(subscribe(
        webview4, &ICoreWebView2_4::add_DownloadStarting, &ICoreWebView2_4::remove_DownloadStarting,
        IID_ICoreWebView2DownloadStartingEventHandler,
        [this](ICoreWebView2*, ICoreWebView2DownloadStartingEventArgs* args) { return on_download_starting(args); },
        "DownloadStarting"));
    added.push_back(subscribe(
        webview4, &ICoreWebView2_4::add_FrameCreated, &ICoreWebView2_4::remove_FrameCreated,
        IID_ICoreWebView2FrameCreatedEventHandler,
        [this](ICoreWebView2*, ICoreWebView2FrameCreatedEventArgs* args) { return on_frame_created(args); },
        "FrameCreated"));
  }
  for (auto& registration : added) {
    if (!registration) return std::unexpected(registration.error());
    registrations_.push_back(std::move(*registration));
  }
  return {};
}

// The bridge script must be in place before the first document is created, so the navigation waits for the
// engine to confirm its registration.
void View::navigate_after_script(CreatedCallback done, std::unique_ptr<View> self) {
  // The bridge must be set, as it is used here without a check. It gets the same entry name that
  // document_created_script embeds, so both halves of the script agree on it.
  const std::wstring script = to_wide(document_created_script(setup_.bridge->bridge_script(kNativeEntry)));
  struct Pending {
    std::unique_ptr<View> view;
    CreatedCallback done;
  };
  // From here `pending` owns the very object this method runs on. The handler shares it, which
  // keeps the view alive until the engine answers.
  auto pending = std::make_shared<Pending>(Pending{std::move(self), std::move(done)});
  auto handler = make_handler<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler>(
      IID_ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler,
      [pending](HRESULT result, LPCWSTR) -> HRESULT {
        if (!pending->done) return S_OK;
        CreatedCallback finish = std::exchange(pending->done, nullptr);
        std::unique_ptr<View> view = std::move(pending->view);
        if (auto status = check(result, "AddScriptToExecuteOnDocumentCreated"); !status) {
          finish(std::unexpected(status.error()));
          return S_OK;
        }
        // Success here means only that the navigation was started. A page that then fails to load
        // is reported through NavigationCompleted, and the view is still handed over.
        if (auto status = check(view->webview_->Navigate(to_wide(view->setup_.url).c_str()), "Navigate"); !status) {
          finish(std::unexpected(status.error()));
          return S_OK;
        }
        finish(std::move(view));
        return S_OK;
      });
  const HRESULT started = webview_->AddScriptToExecuteOnDocumentCreated(script.c_str(), handler.get());
  // After a failed start, this function's locals may be the last owners of the view, which is then
  // destroyed as they go out of scope. No member may be used after this block.
  if (FAILED(started) && pending->done) {
    std::exchange(pending->done,
                  nullptr)(std::unexpected(check(started, "AddScriptToExecuteOnDocumentCreated").error()));
  }
}

// This and the methods below do nothing until the controller or webview exists, so the window may
// call them at any stage.
void View::fit_to(const RECT& client_area) {
  if (controller_) controller_->put_Bounds(client_area);
}

void View::focus() {
  if (controller_) controller_->MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC);
}

void View::window_moved() {
  if (controller_) controller_->NotifyParentWindowPositionChanged();
}

void View::set_visible(bool visible) {
  // Only a change reaches the engine. A call made before there is a controller is not recorded in
  // visible_ either, so the same call made later still takes effect.
  if (!controller_ || visible == visible_) return;
  visible_ = visible;
  controller_->put_IsVisible(visible ? TRUE : FALSE);
}

void View::reload() {
  if (webview_) webview_->Reload();
}

// The address is the webview's source at the time of the notice, not one from the event. webview_
// needs no check, since the calls come from event handlers that prepare() adds after it is set.
void View::notify_page_load(framework::PageLoadKind kind) {
  if (!setup_.on_page_load) return;
  CoTaskString source;
  webview_->get_Source(source.put());
  setup_.on_page_load(framework::PageLoadEvent{setup_.window_label, source.utf8(), kind});
}

HRESULT View::on_content_loading(ICoreWebView2ContentLoadingEventArgs* args) {
  // A new top-level document: replies to calls of the one before it are no longer delivered.
  ++document_generation_;
  // Stays false when there are no arguments or the query fails, so in doubt the notice is given.
  BOOL error_page = FALSE;
  if (args) args->get_IsErrorPage(&error_page);
  // The engine's error page belongs to the failed navigation, which gives its one notice when it completes.
  if (!error_page) notify_page_load(framework::PageLoadKind::started);
  return S_OK;
}

HRESULT View::on_navigation_completed(ICoreWebView2NavigationCompletedEventArgs* args) {
  // Every top-level navigation completes once, successfully or not; the identifier keeps a repeated notice of the
  // same navigation from giving a second line.
  UINT64 id = 0;
  // Completions with the identifiers 7, 7 and 8 give two notices. When the identifier cannot be
  // read, the notice is given without this comparison.
  if (args && SUCCEEDED(args->get_NavigationId(&id))) {
    if (last_completed_navigation_ == id) return S_OK;
    last_completed_navigation_ = id;
  }
  notify_page_load(framework::PageLoadKind::finished);
  return S_OK;
}

// Turns one posted string into a bridge call and a responder that knows the way back. Whatever
// cannot be read or parsed as a call is dropped without a reply, because there is no call number
// to answer.
HRESULT View::on_web_message(ICoreWebView2WebMessageReceivedEventArgs* args, ICoreWebView2Frame* frame) {
  if (args == nullptr) return S_OK;
  // The address comes from the engine: that of the document that posted the message, even when the view has moved
  // on to the next page meanwhile.
  CoTaskString source;
  CoTaskString text;
  // A message that is not a string is not the transport script's.
  if (FAILED(args->get_Source(source.put())) || FAILED(args->TryGetWebMessageAsString(text.put()))) return S_OK;
  const std::wstring_view wide = text.view();
  auto message = parse_call_message(std::u16string_view(reinterpret_cast<const char16_t*>(wide.data()), wide.size()));
  if (!message) return S_OK;

  framework::bridge::IncomingCall call;
  // The key, command and payload are what the page sent. The labels, the address and the frame
  // flag below come from this side and the engine, so a message cannot choose them.
  call.has_invoke_key = message->has_invoke_key;
  call.invoke_key = message->invoke_key;
  call.command = message->command;
  call.payload = std::move(message->payload);
  call.window_label = setup_.window_label;
  call.webview_label = setup_.window_label;
  call.page_address = source.utf8();
  call.from_main_frame = frame == nullptr;

  framework::Responder responder;
  if (frame == nullptr) {
    // The responder may be kept for long, so it holds the channel weakly and remembers which
    // document was current when the call came in.
    responder =
        framework::Responder([channel = std::weak_ptr<ReplyChannel>(replies_), generation = document_generation_,
                              document = message->document, id = message->id](const framework::CommandResult& result) {
          const auto live = channel.lock();
          // If the call came under generation 3 and a new document has begun loading since, the
          // count is 4 and the reply is dropped. The identifier inside the reply gives the page a
          // second check of its own.
          if (!live || !live->view || live->view->document_generation_ != generation) return;
          live->view->webview_->PostWebMessageAsJson(to_wide(reply_message(document, id, result)).c_str());
        });
  } else {
    // A subframe's reply goes straight to the frame that sent the call. The responder holds its
    // own reference to the frame and does not touch the view, so neither the channel nor the
    // generation is needed.
    const auto frame2 = ComPtr<ICoreWebView2Frame>::retain(frame).query<ICoreWebView2Frame2>(IID_ICoreWebView2Frame2);
    responder = framework::Responder(
        [frame2, document = message->document, id = message->id](const framework::CommandResult& result) {
          if (frame2) frame2->PostWebMessageAsJson(to_wide(reply_message(document, id, result)).c_str());
        });
  }
  setup_.bridge->handle_call(std::move(call), std::move(responder));
  return S_OK;
}

// Gives each new subframe a record of its subscriptions. A failed subscription is left out of the
// record and is not an error; the frame itself still loads.
HRESULT View::on_frame_created(ICoreWebView2FrameCreatedEventArgs* args) {
  ComPtr<ICoreWebView2Frame> frame;
  if (args == nullptr || FAILED(args->get_Frame(frame.put())) || !frame) return S_OK;
  auto record = std::make_unique<FrameRecord>();
  // A subframe's messages reach the gate marked as such, which refuses them as on Linux.
  if (const auto frame2 = frame.query<ICoreWebView2Frame2>(IID_ICoreWebView2Frame2)) {
    auto messages = subscribe(
        frame2, &ICoreWebView2Frame2::add_WebMessageReceived, &ICoreWebView2Frame2::remove_WebMessageReceived,
        IID_ICoreWebView2FrameWebMessageReceivedEventHandler,
        [this](ICoreWebView2Frame* sender, ICoreWebView2WebMessageReceivedEventArgs* message_args) {
          return on_web_message(message_args, sender);
        },
        "frame WebMessageReceived");
    if (messages) record->registrations.push_back(std::move(*messages));
  }
  // The pointer serves only as a map key. The subscriptions in the record hold references to the
  // frame, so its address is not reused while they exist.
  ICoreWebView2Frame* key = frame.get();
  auto destroyed = subscribe(
      frame, &ICoreWebView2Frame::add_Destroyed, &ICoreWebView2Frame::remove_Destroyed,
      IID_ICoreWebView2FrameDestroyedEventHandler,
      [this, key](ICoreWebView2Frame*, IUnknown*) {
        // Erasing the record also drops the subscription this handler runs from, so nothing
        // captured is used after this line.
        frames_.erase(key);
        return S_OK;
      },
      "frame Destroyed");
  if (destroyed) record->registrations.push_back(std::move(*destroyed));
  frames_[key] = std::move(record);
  return S_OK;
}

HRESULT View::on_process_failed(ICoreWebView2ProcessFailedEventArgs* args) {
  COREWEBVIEW2_PROCESS_FAILED_KIND kind{};
  if (args == nullptr || FAILED(args->get_ProcessFailedKind(&kind)) || !setup_.on_process_end) return S_OK;
  // A frame's renderer, an unresponsive one, and the helper processes (GPU, utilities) are the engine's to mend.
  if (kind != COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED &&
      kind != COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED) {
    return S_OK;
  }
  // Stays empty when the runtime cannot give a reason or gives one without a text below; the end
  // is reported all the same.
  std::string reason;
  COREWEBVIEW2_PROCESS_FAILED_REASON code{};
  const auto detailed =
      ComPtr<ICoreWebView2ProcessFailedEventArgs>::retain(args).query<ICoreWebView2ProcessFailedEventArgs2>(
          IID_ICoreWebView2ProcessFailedEventArgs2);
  if (detailed && SUCCEEDED(detailed->get_Reason(&code))) {
    switch (code) {
      case COREWEBVIEW2_PROCESS_FAILED_REASON_CRASHED:
        reason = "crashed";
        break;
      case COREWEBVIEW2_PROCESS_FAILED_REASON_OUT_OF_MEMORY:
        reason = "out of memory";
        break;
      case COREWEBVIEW2_PROCESS_FAILED_REASON_TERMINATED:
        reason = "terminated";
        break;
      case COREWEBVIEW2_PROCESS_FAILED_REASON_LAUNCH_FAILED:
        reason = "could not be started";
        break;
      default:
        break;
    }
  }
  // Last: the owner may drop this view once it returns.
  setup_.on_process_end(
      kind == COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED ? ProcessEnd::browser : ProcessEnd::page,
      std::move(reason));
  return S_OK;
}

// Downloads as on Linux, as far as WebView2 tells: saved silently (no dialog, no download bar), in the folder the
// engine chose (the user's Downloads folder), under a name that no file there and no download under way has.
HRESULT View::on_download_starting(ICoreWebView2DownloadStartingEventArgs* args) {
  if (args == nullptr) return S_OK;
  args->put_Handled(TRUE);
  CoTaskString engine_path;
  ComPtr<ICoreWebView2DownloadOperation> operation;
  // Without a path there is no folder to save in, and without the operation the end of the
  // download could not be watched, so either one missing cancels it.
  if (FAILED(args->get_ResultFilePath(engine_path.put())) || engine_path.view().empty() ||
      FAILED(args->get_DownloadOperation(operation.put())) || !operation) {
    return args->put_Cancel(TRUE);
  }
  // Only the folder is kept as the engine gave it. The file name goes through download_file_name
  // and the search for an unused one, and the two are joined again.
  const std::filesystem::path chosen{std::wstring(engine_path.view())};
  const std::filesystem::path folder = chosen.parent_path();
  const std::string wanted = framework::download_file_name(to_utf8(chosen.filename().wstring()));
  // NTFS takes 255 UTF-16 units a name; the engine writes "NAME.crdownload" until the download is complete.
  constexpr framework::NameLimit kLimit{255, framework::NameUnit::utf16_unit, 11};
  // A name is taken when a running download has reserved it or when a file or folder of that name
  // exists. The disk alone would not tell: a download under way is written as "NAME.crdownload",
  // so a second one of the same name would find "NAME" free.
  const auto name = framework::unused_download_name(wanted, kLimit, [&](const std::string& candidate) {
    const std::wstring path = (folder / to_wide(candidate)).wstring();
    return reserved_downloads_.contains(path) || GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
  });
  if (!name) return args->put_Cancel(TRUE);
  const std::wstring path = (folder / to_wide(*name)).wstring();
  if (FAILED(args->put_ResultFilePath(path.c_str()))) return args->put_Cancel(TRUE);

  ICoreWebView2DownloadOperation* key = operation.get();
  auto watch = subscribe(
      operation, &ICoreWebView2DownloadOperation::add_StateChanged,
      &ICoreWebView2DownloadOperation::remove_StateChanged, IID_ICoreWebView2StateChangedEventHandler,
      [this, key, path](ICoreWebView2DownloadOperation* sender, IUnknown*) {
        COREWEBVIEW2_DOWNLOAD_STATE state = COREWEBVIEW2_DOWNLOAD_STATE_IN_PROGRESS;
        if (sender != nullptr && SUCCEEDED(sender->get_State(&state)) &&
            state == COREWEBVIEW2_DOWNLOAD_STATE_IN_PROGRESS) {
          return S_OK;
        }
        // The name is released first, because dropping the watch removes this very handler, and
        // `path` is one of its captures.
        reserved_downloads_.erase(path);
        download_watches_.erase(key);
        return S_OK;
      },
      "download StateChanged");
  // Without a watch the name would stay taken for the view's life: harmless, so the download goes on.
  reserved_downloads_.insert(path);
  if (watch) download_watches_[key] = std::make_unique<EventRegistration>(std::move(*watch));
  return S_OK;
}

HRESULT View::on_resource_requested(ICoreWebView2WebResourceRequestedEventArgs* args) {
  ComPtr<ICoreWebView2WebResourceRequest> request;
  // Returning without a response leaves the request to the engine, as for an address that is not
  // local.
  if (args == nullptr || FAILED(args->get_Request(request.put())) || !request) return S_OK;
  CoTaskString uri;
  if (FAILED(request->get_Uri(uri.put()))) return S_OK;
  const auto path = local_path(uri.utf8());
  if (!path) return S_OK;

  // Without a page store, or when the store has no answer for the path, the request gets a 404
  // with an empty body. The query and fragment are already cut off, so "/a?x=1" and "/a" get the
  // same answer.
  const auto answer = setup_.page_store ? framework::answer_local_request(*setup_.page_store, *path) : std::nullopt;
  const std::vector<std::uint8_t> empty;
  const std::vector<std::uint8_t>& body = answer ? answer->body : empty;
  // The stream copies the bytes, so `answer` may go when this method returns. The call returns a
  // reference that is already counted, hence adopt and not retain; null means there was no memory
  // for it.
  const auto stream = ComPtr<IStream>::adopt(SHCreateMemStream(body.data(), static_cast<UINT>(body.size())));
  if (!stream) return E_OUTOFMEMORY;
  const std::wstring headers = answer ? to_wide("Content-Type: " + answer->content_type) : std::wstring();
  ComPtr<ICoreWebView2WebResourceResponse> response;
  const HRESULT created = environment_->CreateWebResourceResponse(
      stream.get(), answer ? 200 : 404, answer ? L"OK" : L"Not Found", headers.c_str(), response.put());
  if (FAILED(created)) return created;
  return args->put_Response(response.get());
}

}  // namespace ervo::backends::win32::webview2
