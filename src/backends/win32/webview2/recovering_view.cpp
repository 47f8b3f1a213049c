#include "backends/win32/webview2/recovering_view.hpp"

#include <chrono>
#include <utility>

namespace ervo::backends::win32::webview2 {

struct RecoveringView::Shared {
  RecoveringView* owner = nullptr;  // null once the window's content is gone
  std::string shown_url;            // the address of the latest page-load notice
};

RecoveringView::RecoveringView(HWND window, ViewSetup setup, EnvironmentMaker remake_environment, LineWriter write_line)
    : window_(window),
      setup_(std::move(setup)),
      remake_environment_(std::move(remake_environment)),
      write_line_(std::move(write_line)),
      budget_(setup_.recovery_backoff),
      shared_(std::make_shared<Shared>()) {
  shared_->owner = this;
  shared_->shown_url = setup_.url;
  auto hook = std::move(setup_.on_page_load);
  setup_.on_page_load = [shared = shared_, hook = std::move(hook)](const framework::PageLoadEvent& event) {
    if (!event.url.empty()) shared->shown_url = event.url;
    if (hook) hook(event);
  };
  setup_.on_process_end = [weak = std::weak_ptr<Shared>(shared_)](ProcessEnd end, std::string reason) {
    const auto shared = weak.lock();
    if (shared && shared->owner) shared->owner->on_process_end(end, reason);
  };
}

RecoveringView::~RecoveringView() {
  if (pending_) ::KillTimer(window_, reinterpret_cast<UINT_PTR>(this));
  shared_->owner = nullptr;
}

void RecoveringView::create(ComPtr<ICoreWebView2Environment> environment, HWND window, ViewSetup setup,
                            EnvironmentMaker remake_environment, LineWriter write_line, CreatedCallback done) {
  auto self = std::unique_ptr<RecoveringView>(
      new RecoveringView(window, std::move(setup), std::move(remake_environment), std::move(write_line)));
  RecoveringView* raw = self.get();
  // The callback is a copyable function object and cannot hold a unique_ptr itself, so ownership
  // travels in a shared pair that the callback empties.
  auto pending =
      std::make_shared<std::pair<std::unique_ptr<RecoveringView>, CreatedCallback>>(std::move(self), std::move(done));
  View::create(environment.get(), window, raw->setup_, [pending](Result<std::unique_ptr<View>> view) {
    auto [content, finish] = std::move(*pending);
    if (!view) return finish(std::unexpected(view.error()));
    content->view_ = std::move(*view);
    finish(std::move(content));
  });
}

// Works on a copy, so the hooks and all else in setup_ stay for later remakes: opened at /a with
// the latest notice at /b, the next view starts at /b.
ViewSetup RecoveringView::next_setup() const {
  ViewSetup setup = setup_;
  setup.url = shared_->shown_url;
  return setup;
}

void RecoveringView::on_process_end(ProcessEnd end, const std::string& reason) {
  const auto delay = budget_.delay_for_end(framework::RecoveryBudget::Clock::now());
  const auto what =
      end == ProcessEnd::page ? framework::EngineEnd::page_process : framework::EngineEnd::browser_process;
  if (write_line_) write_line_(framework::recovery_line(what, reason, delay));
  // The engine is gone with its browser process: this view can only be closed, from outside its own handler.
  if (end == ProcessEnd::browser) retired_ = std::move(view_);
  if (delay <= framework::RecoveryBudget::Clock::duration::zero()) return recover(end);
  // Until the timer, the window shows what the engine left: no page of the shell's own replaces the studio. A
  // browser-process end outranks a page end still waiting, since the view that would reload is gone.
  if (!pending_ || end == ProcessEnd::browser) pending_ = end;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(delay).count();
  ::SetTimer(window_, reinterpret_cast<UINT_PTR>(this), static_cast<UINT>(ms), &RecoveringView::on_recovery_due);
}

void RecoveringView::recover(ProcessEnd end) {
  if (end == ProcessEnd::page) {
    if (view_) view_->reload();
    return;
  }
  make_view_again();
}

// The timer is killed before its view goes, so the address it carries names a live view.
void CALLBACK RecoveringView::on_recovery_due(HWND window, UINT, UINT_PTR timer, DWORD) {
  ::KillTimer(window, timer);
  auto* self = reinterpret_cast<RecoveringView*>(timer);
  if (!self->pending_) return;
  const ProcessEnd end = *std::exchange(self->pending_, std::nullopt);
  self->recover(end);
}

void RecoveringView::make_view_again() {
  if (!remake_environment_) return;
  const HWND window = window_;
  remake_environment_(
      [weak = std::weak_ptr<Shared>(shared_), window](Result<ComPtr<ICoreWebView2Environment>> environment) {
        const auto shared = weak.lock();
        if (!shared || !shared->owner) return;
        RecoveringView& self = *shared->owner;
        if (!environment) {
          if (self.write_line_) self.write_line_("webview: cannot be made again: " + environment.error().message);
          return;
        }
        // The window's content can go away during either asynchronous step, so the owner is looked
        // up again in each completion.
        View::create(environment->get(), window, self.next_setup(), [weak](Result<std::unique_ptr<View>> view) {
          const auto live = weak.lock();
          if (!live || !live->owner) return;
          RecoveringView& owner = *live->owner;
          if (!view) {
            if (owner.write_line_) owner.write_line_("webview: cannot be made again: " + view.error().message);
            return;
          }
          owner.adopt(std::move(*view));
        });
      });
}

// The new view takes the window's present state: its size, whether it is minimised, whether it has the focus.
void RecoveringView::adopt(std::unique_ptr<View> view) {
  view_ = std::move(view);
  RECT client{};
  ::GetClientRect(window_, &client);
  view_->fit_to(client);
  if (!visible_) view_->set_visible(false);
  if (::GetFocus() == window_) view_->focus();
}

void RecoveringView::fit_to(const RECT& client_area) {
  if (view_) view_->fit_to(client_area);
}

void RecoveringView::focus() {
  if (view_) view_->focus();
}

void RecoveringView::window_moved() {
  if (view_) view_->window_moved();
}

void RecoveringView::set_visible(bool visible) {
  // Remembered even while there is no view, so that adopt can hide a view made in a minimised
  // window.
  visible_ = visible;
  if (view_) view_->set_visible(visible);
}

}  // namespace ervo::backends::win32::webview2
