/*
 * Runs the framework's native windows: registers one window class, creates windows, fills them
 * with content from the factory and pumps the thread's messages. initialize must come before
 * create_window, which needs the class and the stored setup. Each window's NativeWindow is owned
 * by the windows_ map, while the window's user data holds a plain pointer to it; window_procedure
 * uses that pointer to pass size, move and focus messages on to the content. Destroying the last
 * window posts the quit that ends run. Icons are converted between RGBA pixels and GDI bitmaps
 * along the way.
 */
#include "backends/win32/win32_platform.hpp"

#include <windows.h>

#include <algorithm>
#include <map>
#include <system_error>
#include <vector>

#include "os/app_folders.hpp"
#include "os/windows/icon_pixels.hpp"
#include "os/windows/win32.hpp"

namespace ervo::backends::win32 {
namespace {

constexpr wchar_t kWindowClass[] = L"ErvoStudioWindow";
// Lies in the range that Windows leaves to applications, so it cannot be mistaken for a system
// message.
constexpr UINT kLoopReady = WM_APP + 1;
// The executable's icon resource, used both as the fallback for the window class and by
// load_executable_icon.
constexpr int kDefaultIconResource = 32512;

// MulDiv rounds to the nearest pixel and multiplies in 64 bits. At 144 DPI, 800 logical pixels
// become 800 * 144 / 96 = 1200.
int scale(int logical, UINT dpi) { return ::MulDiv(logical, static_cast<int>(dpi), USER_DEFAULT_SCREEN_DPI); }

// The outer window size whose client area is `width` x `height` physical pixels at `dpi`.
SIZE outer_size(int width, int height, UINT dpi) {
  // The adjustment moves the left and top edges below zero to make room for the frame, so the size
  // has to be taken as a difference.
  RECT rect{0, 0, width, height};
  ::AdjustWindowRectExForDpi(&rect, WS_OVERLAPPEDWINDOW, FALSE, 0, dpi);
  return SIZE{rect.right - rect.left, rect.bottom - rect.top};
}

// Owns a GDI object.
struct GdiObject {
  HGDIOBJ handle = nullptr;
  ~GdiObject() {
    if (handle != nullptr) ::DeleteObject(handle);
  }
};

// A 32-bit icon made from RGBA pixels; null when the image is empty or the system refuses it.
HICON icon_from_rgba(const RgbaImage& image) {
  // The exact size match is what keeps the copy loop below inside both buffers. Widening the width
  // first makes the whole product a size_t.
  if (image.width == 0 || image.height == 0 || image.pixels.size() != std::size_t{image.width} * image.height * 4) {
    return nullptr;
  }
  BITMAPV5HEADER header{};
  header.bV5Size = sizeof header;
  header.bV5Width = static_cast<LONG>(image.width);
  header.bV5Height = -static_cast<LONG>(image.height);  // top row first
  header.bV5Planes = 1;
  header.bV5BitCount = 32;
  header.bV5Compression = BI_BITFIELDS;
  // These masks put blue in the lowest byte, so in memory a pixel reads B, G, R, A.
  header.bV5RedMask = 0x00FF0000;
  header.bV5GreenMask = 0x0000FF00;
  header.bV5BlueMask = 0x000000FF;
  header.bV5AlphaMask = 0xFF000000;
  void* bits = nullptr;
  HDC screen = ::GetDC(nullptr);
  // The bitmap owns the memory that `bits` points to, so the pixels must be written while `color`
  // is alive.
  GdiObject color{
      ::CreateDIBSection(screen, reinterpret_cast<BITMAPINFO*>(&header), DIB_RGB_COLORS, &bits, nullptr, 0)};
  ::ReleaseDC(nullptr, screen);
  if (color.handle == nullptr || bits == nullptr) return nullptr;
  auto* out = static_cast<std::uint8_t*>(bits);
  for (std::size_t i = 0; i < image.pixels.size(); i += 4) {
    // Swaps red and blue: RGBA 11 22 33 FF is stored as 33 22 11 FF, which reads as 0xFF112233
    // through the masks.
    out[i] = image.pixels[i + 2];
    out[i + 1] = image.pixels[i + 1];
    out[i + 2] = image.pixels[i];
    out[i + 3] = image.pixels[i + 3];
  }
  // CreateIconIndirect wants a mask bitmap even when the colour bitmap carries alpha.
  GdiObject mask{::CreateBitmap(static_cast<int>(image.width), static_cast<int>(image.height), 1, 1, nullptr)};
  ICONINFO info{};
  info.fIcon = TRUE;
  info.hbmColor = static_cast<HBITMAP>(color.handle);
  info.hbmMask = static_cast<HBITMAP>(mask.handle);
  // The system copies both bitmaps into the icon, so they can be deleted on return. The caller
  // owns the icon and must release it with DestroyIcon.
  return ::CreateIconIndirect(&info);
}

// Reads `bitmap` as 32-bit pixels, top row first.
std::vector<std::uint8_t> read_pixels(HBITMAP bitmap, int width, int height) {
  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof info.bmiHeader;
  info.bmiHeader.biWidth = width;
  // A negative height asks for the top row first. At 32 bits a row needs no padding, so width *
  // height * 4 bytes hold the image.
  info.bmiHeader.biHeight = -height;
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  info.bmiHeader.biCompression = BI_RGB;
  std::vector<std::uint8_t> pixels(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4);
  HDC screen = ::GetDC(nullptr);
  const int rows = ::GetDIBits(screen, bitmap, 0, static_cast<UINT>(height), pixels.data(), &info, DIB_RGB_COLORS);
  ::ReleaseDC(nullptr, screen);
  // A partial read counts as a failure, and callers recognise failure by the empty vector.
  if (rows != height) pixels.clear();
  return pixels;
}

class Win32Platform;

// One native window of the framework.
struct NativeWindow {
  // WM_DESTROY reaches the windows_ map through this pointer.
  Win32Platform* platform = nullptr;
  HWND handle = nullptr;
  // Client-area size in logical pixels; zero in both directions leaves the system's own limits in
  // place.
  framework::LogicalSize minimum{0, 0};
  // Null while the window is being created and when there is no factory, so the window procedure
  // tests it before each use.
  std::unique_ptr<WindowContent> content;
};

class Win32Platform final : public framework::Platform {
 public:
  explicit Win32Platform(ContentFactory content) : content_factory_(std::move(content)) {}

  ~Win32Platform() override {
    // Clearing the user data first sends WM_DESTROY to the default procedure. Otherwise its
    // handler would erase from windows_ during this loop and post a quit.
    for (auto& [handle, window] : windows_) {
      ::SetWindowLongPtrW(handle, GWLP_USERDATA, 0);
      ::DestroyWindow(handle);
    }
    if (large_icon_ != nullptr) ::DestroyIcon(large_icon_);
  }

  Status initialize(const framework::PlatformSetup& setup) override {
    setup_ = setup;
    // The manifest asks for per-monitor DPI awareness too; this covers a start without the manifest.
    ::SetProcessDpiAwarenessContext(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2);
    HINSTANCE module = ::GetModuleHandleW(nullptr);
    // With no icon set, or one that cannot be converted, large_icon_ stays null and the class
    // takes the executable's icon.
    if (setup_.default_window_icon != nullptr && setup_.default_window_icon->has_value()) {
      large_icon_ = icon_from_rgba(**setup_.default_window_icon);
    }
    WNDCLASSEXW window_class{};
    window_class.cbSize = sizeof window_class;
    window_class.lpfnWndProc = &Win32Platform::window_procedure;
    window_class.hInstance = module;
    window_class.hCursor = ::LoadCursorW(nullptr, IDC_ARROW);
    window_class.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);  // NOLINT: the documented form
    window_class.lpszClassName = kWindowClass;
    window_class.hIcon = large_icon_ != nullptr
                             ? large_icon_
                             : static_cast<HICON>(::LoadImageW(module, MAKEINTRESOURCEW(kDefaultIconResource),
                                                               IMAGE_ICON, 0, 0, LR_DEFAULTSIZE | LR_SHARED));
    // A class left by an earlier platform in the same process is accepted and reused.
    if (::RegisterClassExW(&window_class) == 0 && ::GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
      return fail("failed to register the window class: " + os::win32::os_error_text(::GetLastError()));
    }
    return {};
  }

  Status create_window(framework::WindowOptions options) override {
    // The profile folder and the title are settled before any window exists, so a failure up to
    // here has nothing to undo.
    auto profile = os::app_data_folder(setup_.application_id);
    if (!profile) return std::unexpected(profile.error());
    std::error_code error;
    std::filesystem::create_directories(*profile, error);
    if (error) return fail("failed to create the browser profile folder: " + error.message());

    auto title = os::win32::to_utf16(options.title);
    if (!title) return std::unexpected(title.error());
    auto window = std::make_unique<NativeWindow>();
    window->platform = this;
    window->minimum = options.minimum_inner_size.value_or(framework::LogicalSize{0, 0});
    // Created hidden at the system DPI, then sized for the DPI of the monitor it landed on.
    HWND handle =
        ::CreateWindowExW(0, kWindowClass, title->c_str(), WS_OVERLAPPEDWINDOW, CW_USEDEFAULT, CW_USEDEFAULT,
                          CW_USEDEFAULT, CW_USEDEFAULT, nullptr, nullptr, ::GetModuleHandleW(nullptr), window.get());
    if (handle == nullptr) return fail("failed to create the window: " + os::win32::os_error_text(::GetLastError()));
    window->handle = handle;
    NativeWindow* raw = window.get();
    // From here the map owns the NativeWindow. It lives on the heap, so the pointer in the user
    // data stays good while the map grows.
    windows_.emplace(handle, std::move(window));

    // The window's own icon (title bar, task bar, Alt+Tab): the default window icon, else the executable's.
    HICON icon = reinterpret_cast<HICON>(::GetClassLongPtrW(handle, GCLP_HICON));  // NOLINT: the documented form
    if (icon != nullptr) {
      ::SendMessageW(handle, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(icon));
      ::SendMessageW(handle, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(icon));
    }

    const UINT dpi = ::GetDpiForWindow(handle);
    // 800 x 600 logical at 144 DPI asks for a 1200 x 900 client area, and outer_size adds the
    // frame.
    const SIZE size = outer_size(scale(options.inner_size.width, dpi), scale(options.inner_size.height, dpi), dpi);
    ::SetWindowPos(handle, nullptr, 0, 0, size.cx, size.cy, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);

    if (content_factory_) {
      // The request points at `options`, which ends with this call, so a factory must not keep
      // that pointer.
      const ContentRequest request{handle, &options, &setup_, *profile};
      auto content = content_factory_(request);
      if (!content) {
        // The user data is cleared before DestroyWindow, so WM_DESTROY skips its handler and a
        // failed first window does not post a quit.
        windows_.erase(handle);
        ::SetWindowLongPtrW(handle, GWLP_USERDATA, 0);
        ::DestroyWindow(handle);
        return std::unexpected(content.error());
      }
      raw->content = std::move(*content);
      // The WM_SIZE messages sent so far found no content, so the content gets its first size
      // here.
      RECT client{};
      ::GetClientRect(handle, &client);
      if (raw->content) raw->content->fit_to(client);
    }
    ::ShowWindow(handle, SW_SHOWDEFAULT);
    ::UpdateWindow(handle);
    return {};
  }

  int run(std::move_only_function<void()> on_ready) override {
    MSG message{};
    // Makes the thread's message queue, so that the ready notice can wait in it.
    ::PeekMessageW(&message, nullptr, WM_USER, WM_USER, PM_NOREMOVE);
    ::PostThreadMessageW(::GetCurrentThreadId(), kLoopReady, 0, 0);
    for (;;) {
      // Zero means WM_QUIT, whose wParam is the exit code; a negative value is an error, reported
      // as exit code 1.
      const BOOL got = ::GetMessageW(&message, nullptr, 0, 0);
      if (got == 0) return static_cast<int>(message.wParam);
      if (got < 0) return 1;
      // A message posted to the thread has no window, so DispatchMessageW would deliver it to
      // nobody; it must be handled here.
      if (message.hwnd == nullptr && message.message == kLoopReady) {
        // The exchange empties on_ready before calling it, so a repeated notice finds nothing to
        // run.
        if (on_ready) std::exchange(on_ready, nullptr)();
        continue;
      }
      ::TranslateMessage(&message);
      ::DispatchMessageW(&message);
    }
  }

 private:
  static LRESULT CALLBACK window_procedure(HWND handle, UINT message, WPARAM wparam, LPARAM lparam) {
    // The pointer passed to CreateWindowExW arrives here. The message still goes on to the default
    // procedure, whose result lets the creation continue.
    if (message == WM_NCCREATE) {
      const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lparam);
      ::SetWindowLongPtrW(handle, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    }
    auto* window = reinterpret_cast<NativeWindow*>(::GetWindowLongPtrW(handle, GWLP_USERDATA));
    // Null for messages that come before WM_NCCREATE, such as the first WM_GETMINMAXINFO, and for
    // those after the pointer was cleared.
    if (window == nullptr) return ::DefWindowProcW(handle, message, wparam, lparam);
    switch (message) {
      case WM_GETMINMAXINFO: {
        const UINT dpi = ::GetDpiForWindow(handle);
        if (window->minimum.width > 0 || window->minimum.height > 0) {
          // Worked out anew for each message, because the DPI changes when the window moves to
          // another monitor.
          const SIZE minimum = outer_size(scale(window->minimum.width, dpi), scale(window->minimum.height, dpi), dpi);
          auto* limits = reinterpret_cast<MINMAXINFO*>(lparam);
          limits->ptMinTrackSize.x = minimum.cx;
          limits->ptMinTrackSize.y = minimum.cy;
        }
        return 0;
      }
      case WM_DPICHANGED: {
        // The system's suggestion keeps the logical size on the new monitor.
        const auto* suggested = reinterpret_cast<const RECT*>(lparam);
        ::SetWindowPos(handle, nullptr, suggested->left, suggested->top, suggested->right - suggested->left,
                       suggested->bottom - suggested->top, SWP_NOZORDER | SWP_NOACTIVATE);
        return 0;
      }
      case WM_SIZE:
        if (window->content) {
          window->content->set_visible(wparam != SIZE_MINIMIZED);
          // A minimised window has no useful client area, so the content keeps its last size until
          // the window is restored.
          if (wparam == SIZE_MINIMIZED) return 0;
          RECT client{};
          ::GetClientRect(handle, &client);
          window->content->fit_to(client);
        }
        return 0;
      case WM_MOVE:
        if (window->content) window->content->window_moved();
        return 0;
      case WM_SETFOCUS:
        // Activation gives the focus to the top-level window; keystrokes are meant for the page.
        if (window->content) window->content->focus();
        return 0;
      case WM_DESTROY: {
        // `platform` is copied out because the erase below frees `window`. The user data is
        // cleared before that, so messages sent during or after the content's teardown cannot
        // reach freed memory.
        Win32Platform* platform = window->platform;
        ::SetWindowLongPtrW(handle, GWLP_USERDATA, 0);
        platform->windows_.erase(handle);
        if (platform->windows_.empty()) ::PostQuitMessage(0);
        return 0;
      }
      default:
        return ::DefWindowProcW(handle, message, wparam, lparam);
    }
  }

  ContentFactory content_factory_;
  framework::PlatformSetup setup_;
  // Owned, and set only when the setup's icon was converted. The class's fallback icon is loaded
  // with LR_SHARED and must not be destroyed.
  HICON large_icon_ = nullptr;
  std::map<HWND, std::unique_ptr<NativeWindow>> windows_;
};

}  // namespace

std::unique_ptr<framework::Platform> create_win32_platform(ContentFactory content) {
  return std::make_unique<Win32Platform>(std::move(content));
}

// Loads the icon at the system's large size, reads its colour and mask bitmaps and merges them
// into RGBA. Any step that fails gives nullopt, as does an icon without a colour bitmap.
std::optional<RgbaImage> load_executable_icon() {
  int width = ::GetSystemMetrics(SM_CXICON);
  int height = ::GetSystemMetrics(SM_CYICON);
  if (width < 1) width = 32;
  if (height < 1) height = 32;
  HMODULE module = ::GetModuleHandleW(nullptr);
  if (module == nullptr) return std::nullopt;
  // Loaded without LR_SHARED, so this copy is ours and is destroyed before the return.
  auto* icon = static_cast<HICON>(
      ::LoadImageW(module, MAKEINTRESOURCEW(kDefaultIconResource), IMAGE_ICON, width, height, LR_DEFAULTCOLOR));
  if (icon == nullptr) return std::nullopt;
  ICONINFO info{};
  const bool have_info = ::GetIconInfo(icon, &info) != 0;
  // GetIconInfo hands out new bitmaps that the caller must delete, which the two GdiObjects do on
  // leaving the function.
  GdiObject color{have_info ? info.hbmColor : nullptr};
  GdiObject mask{have_info ? info.hbmMask : nullptr};
  std::optional<RgbaImage> image;
  if (color.handle != nullptr) {
    BITMAP shape{};
    // The bitmap's real size is used from here on, not the size that was requested.
    if (::GetObjectW(color.handle, sizeof shape, &shape) == sizeof shape && shape.bmWidth > 0 && shape.bmHeight > 0) {
      const auto color_pixels = read_pixels(static_cast<HBITMAP>(color.handle), shape.bmWidth, shape.bmHeight);
      // A missing or unreadable mask is passed on as an empty vector, whereas unreadable colour
      // pixels end the attempt.
      const auto mask_pixels = mask.handle != nullptr
                                   ? read_pixels(static_cast<HBITMAP>(mask.handle), shape.bmWidth, shape.bmHeight)
                                   : std::vector<std::uint8_t>();
      if (!color_pixels.empty()) {
        auto rgba = windows::icon_pixels_to_rgba(color_pixels, mask_pixels);
        if (rgba) {
          image = RgbaImage{static_cast<std::uint32_t>(shape.bmWidth), static_cast<std::uint32_t>(shape.bmHeight),
                            std::move(*rgba)};
        }
      }
    }
  }
  ::DestroyIcon(icon);
  return image;
}

}  // namespace ervo::backends::win32
