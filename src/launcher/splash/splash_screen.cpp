#include "splash/splash_screen.h"

#include "splash/feedback_file.h"
#include "control/launcher_identity.h"
#include "control/run_context.h"
#include "platform/own_resources.h"
#include "payload_format.h"
#include "platform/session_end.h"
#include "platform/window_system_gate.h"

#include <windows.h>
#include <objbase.h>
#include <wincodec.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace {

// The splash floor's benchmark waits this long at most for the window.
constexpr DWORD splash_ready_wait_ms = 5000;
// The progress bar is drawn at most this often, and is this thin: a 720
// pixels high splash gets 5.
constexpr UINT progress_interval_ms = 50;
constexpr LONG progress_bar_min_height = 3;
constexpr LONG progress_bar_height_divisor = 144;
constexpr unsigned char progress_bar_colour[3] = {40, 180, 245};  // blue, green, red: amber
// Sent to the session window: destroy the splash and release what it holds.
constexpr UINT dismiss_message = WM_APP + 1;

// The splash's own state, living as long as the process; where the splash
// stands (its outcome, whether the child runs) is the run context's.
struct splash_state {
    // Written by the main thread in show_splash_screen before the splash
    // thread starts: the thread, the two events it sets (once the splash is
    // up or cannot be; once its first window call has returned), which the
    // main thread waits for at the end, and what the session window runs
    // when the session ends.
    HANDLE thread = nullptr;
    HANDLE ready = nullptr;
    HANDLE window_system_started = nullptr;
    void (*session_ending)() = nullptr;

    // The splash window: stored and taken by the splash thread; read by the
    // main thread, which posts to it when there is no session window.
    std::atomic<HWND> window{nullptr};
    // The session window, written by the splash thread before it sets
    // session_window_ready; the main thread posts to it only once that is set.
    HWND session_window = nullptr;
    std::atomic<bool> session_window_ready{false};
    // Whether the splash thread opened its COM apartment (splash thread only).
    bool apartment_open = false;

    // Whether there is a splash to watch: set when there is one to show;
    // cleared when the child has removed the feedback file or is ready for
    // its user, or the splash could not be shown (main thread only).
    bool active = false;

    // The progress bar (splash thread only): the splash's own pixels, kept
    // while the bar may still grow, the bar's rows, and how many of its
    // columns are drawn.
    HBITMAP progress_bitmap = nullptr;
    unsigned char *progress_pixels = nullptr;  // top-down, premultiplied BGRA
    LONG progress_width = 0, progress_height = 0, progress_rows = 0, progress_drawn = 0;
    UINT_PTR progress_timer = 0;
};

splash_state splash;

HWND create_splash_window(HBITMAP bitmap);

template <typename T>
void release(T *&object)
{
    if (object) {
        object->Release();
        object = nullptr;
    }
}

// Resource 28 in the one form the packer writes; several language entries
// mean no splash rather than one picked by the user's locale.
bool find_splash_resource(resource_bytes &found)
{
    return find_own_resource(nullptr, payload_format::splash_resource_id, found) == resource_found::one &&
           found.size > 0;
}

// A stream over a movable copy of resource 28; the stream owns the copy.
IStream *open_splash_stream()
{
    resource_bytes resource;
    if (!find_splash_resource(resource))
        return nullptr;
    const DWORD size = static_cast<DWORD>(resource.size);
    const void *bytes = resource.bytes;

    HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE, size);
    if (!block)
        return nullptr;
    void *copy = GlobalLock(block);
    if (!copy) {
        GlobalFree(block);
        return nullptr;
    }
    std::memcpy(copy, bytes, size);
    GlobalUnlock(block);

    IStream *stream = nullptr;
    if (FAILED(CreateStreamOnHGlobal(block, TRUE, &stream))) {
        GlobalFree(block);
        return nullptr;
    }
    return stream;
}

// The single frame of the PNG in `stream`, converted to premultiplied BGRA.
IWICBitmapSource *decode_splash(IStream *stream)
{
    IWICBitmapDecoder *decoder = nullptr;
    if (FAILED(CoCreateInstance(CLSID_WICPngDecoder, nullptr, CLSCTX_INPROC_SERVER, IID_IWICBitmapDecoder,
                                reinterpret_cast<void **>(&decoder))) ||
        !decoder) {
        release(stream);
        return nullptr;
    }
    UINT frames = 0;
    IWICBitmapFrameDecode *frame = nullptr;
    if (FAILED(decoder->Initialize(stream, WICDecodeMetadataCacheOnLoad)) || FAILED(decoder->GetFrameCount(&frames)) ||
        frames != 1 || FAILED(decoder->GetFrame(0, &frame))) {
        release(decoder);
        release(stream);
        return nullptr;
    }
    IWICBitmapSource *converted = nullptr;
    WICConvertBitmapSource(GUID_WICPixelFormat32bppPBGRA, frame, &converted);
    release(frame);
    release(decoder);
    release(stream);
    return converted;
}

// A top-down 32-bit DIB section holding the converted pixels, or none.
HBITMAP splash_bitmap(IWICBitmapSource *source)
{
    UINT width = 0, height = 0;
    if (FAILED(source->GetSize(&width, &height)) || width == 0 || height == 0)
        return nullptr;

    BITMAPINFO info = {};
    info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    info.bmiHeader.biWidth = static_cast<LONG>(width);
    info.bmiHeader.biHeight = -static_cast<LONG>(height);
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;

    void *pixels = nullptr;
    HDC screen = GetDC(nullptr);
    HBITMAP bitmap = CreateDIBSection(screen, &info, DIB_RGB_COLORS, &pixels, nullptr, 0);
    ReleaseDC(nullptr, screen);
    if (!bitmap)
        return nullptr;

    const UINT stride = 4 * width;
    if (FAILED(source->CopyPixels(nullptr, stride, stride * height, static_cast<BYTE *>(pixels)))) {
        DeleteObject(bitmap);
        return nullptr;
    }
    return bitmap;
}

// What can be told in microseconds, before the feedback file is made: the
// PNG signature, then an IHDR chunk of its 13 bytes with a width and height.
// A child looks for the file to know whether a splash is up, so an image
// that plainly cannot be drawn makes none.
bool has_splash_image()
{
    static const unsigned char signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    static const unsigned char header_chunk[8] = {0, 0, 0, 13, 'I', 'H', 'D', 'R'};
    resource_bytes resource;
    if (!find_splash_resource(resource) || resource.size < 8 + 8 + 13 + 4)
        return false;
    const unsigned char *bytes = resource.bytes;
    const auto nonzero = [](const unsigned char *at) { return (at[0] | at[1] | at[2] | at[3]) != 0; };
    return std::memcmp(bytes, signature, 8) == 0 && std::memcmp(bytes + 8, header_chunk, 8) == 0 &&
           nonzero(bytes + 16) && nonzero(bytes + 20);
}

// Whether the splash is still wanted now that its image is ready: not
// dismissed, and its feedback file not removed by a child that runs. Before
// the child runs the file's absence means nothing (another program may
// have taken it, or it could not be made): the splash covers the unpacking.
bool still_wanted()
{
    return the_run.splash.load() == splash_outcome::pending &&
           !(the_run.child_running.load() && feedback_file_removed());
}

bool settle(splash_outcome outcome)
{
    splash_outcome pending = splash_outcome::pending;
    return the_run.splash.compare_exchange_strong(pending, outcome);
}

void CALLBACK progress_tick(HWND, UINT, UINT_PTR, DWORD);

// A bar is drawn only when the launcher carries a total, and only over the
// pixels it is given; the bitmap is the bar's from here on.
bool start_progress_bar(HBITMAP bitmap)
{
    DIBSECTION section = {};
    if (identity.splash_progress_total == 0 || GetObjectW(bitmap, sizeof section, &section) != sizeof section ||
        !section.dsBm.bmBits)
        return false;
    const LONG height = section.dsBm.bmHeight;
    const LONG rows = height / progress_bar_height_divisor > progress_bar_min_height ? height / progress_bar_height_divisor
                                                                                    : progress_bar_min_height;
    if (rows > height)
        return false;
    splash.progress_timer = SetTimer(nullptr, 0, progress_interval_ms, progress_tick);
    if (splash.progress_timer == 0)
        return false;
    splash.progress_bitmap = bitmap;
    splash.progress_pixels = static_cast<unsigned char *>(section.dsBm.bmBits);
    splash.progress_width = section.dsBm.bmWidth;
    splash.progress_height = height;
    splash.progress_rows = rows;
    return true;
}

void stop_progress_bar()
{
    if (splash.progress_timer)
        KillTimer(nullptr, splash.progress_timer);
    splash.progress_timer = 0;
    if (splash.progress_bitmap)
        DeleteObject(splash.progress_bitmap);
    splash.progress_bitmap = nullptr;
    splash.progress_pixels = nullptr;
}

// The bar takes each pixel's own alpha: it follows the image's shape
// (nothing in a transparent corner, half a bar in a half-transparent rim).
void paint_progress_columns(LONG from, LONG to)
{
    GdiFlush();
    for (LONG y = splash.progress_height - splash.progress_rows; y < splash.progress_height; ++y)
        for (LONG x = from; x < to; ++x) {
            unsigned char *pixel =
                splash.progress_pixels + (static_cast<std::size_t>(y) * splash.progress_width + x) * 4;
            const unsigned alpha = pixel[3];
            for (int channel = 0; channel < 3; ++channel)
                pixel[channel] = static_cast<unsigned char>((progress_bar_colour[channel] * alpha + 127) / 255);
        }
}

// Only the bar's rows go to the window again, not the whole image.
void show_progress_rows(HWND window)
{
    HDC memory = CreateCompatibleDC(nullptr);
    if (!memory)
        return;
    HGDIOBJ replaced = SelectObject(memory, splash.progress_bitmap);
    SIZE size = {splash.progress_width, splash.progress_height};
    POINT source = {0, 0};
    BLENDFUNCTION blend = {AC_SRC_OVER, 0, 255, AC_SRC_ALPHA};
    RECT dirty = {0, splash.progress_height - splash.progress_rows, splash.progress_width, splash.progress_height};
    UPDATELAYEREDWINDOWINFO update = {};
    update.cbSize = sizeof update;
    update.psize = &size;
    update.hdcSrc = memory;
    update.pptSrc = &source;
    update.pblend = &blend;
    update.dwFlags = ULW_ALPHA;
    update.prcDirty = &dirty;
    UpdateLayeredWindowIndirect(window, &update);
    SelectObject(memory, replaced);
    DeleteDC(memory);
}

// Every 50 ms: the bar grows to what the unpacking has written. It ends
// full, or where it stands once the child runs (the count is final then; a
// warm start, which unpacks nothing, never draws one).
void CALLBACK progress_tick(HWND, UINT, UINT_PTR, DWORD)
{
    HWND window = splash.window.load();
    if (!window || !splash.progress_pixels) {
        stop_progress_bar();
        return;
    }
    const bool final_count = the_run.child_running.load();
    std::uint64_t done = the_run.unpacked_data_bytes.load(std::memory_order_relaxed);
    if (done > identity.splash_progress_total)
        done = identity.splash_progress_total;
    const LONG columns =
        static_cast<LONG>(static_cast<double>(done) / static_cast<double>(identity.splash_progress_total) *
                          static_cast<double>(splash.progress_width));
    if (columns > splash.progress_drawn) {
        paint_progress_columns(splash.progress_drawn, columns);
        splash.progress_drawn = columns;
        show_progress_rows(window);
    }
    if (final_count || splash.progress_drawn >= splash.progress_width)
        stop_progress_bar();
}

// Every failure up to the window means no splash, silently. The bitmap lives
// only until the window has its pixels, or while a progress bar grows.
void show_splash_image()
{
    splash.apartment_open = SUCCEEDED(CoInitialize(nullptr));
    IStream *stream = open_splash_stream();
    IWICBitmapSource *source = stream ? decode_splash(stream) : nullptr;
    HBITMAP bitmap = source ? splash_bitmap(source) : nullptr;
    release(source);
    if (!bitmap) {
        // No image to show: no feedback file either, unless the child took it already.
        settle(splash_outcome::failed);
        remove_feedback_file();
        return;
    }
    HWND window = still_wanted() ? create_splash_window(bitmap) : nullptr;
    if (!window) {
        DeleteObject(bitmap);
        settle(splash_outcome::failed);
        return;
    }
    splash.window.store(window);
    if (!settle(splash_outcome::shown)) {
        DeleteObject(bitmap);
        DestroyWindow(window);  // dismissed meanwhile: it would only outstay the run
        splash.window.store(nullptr);
    } else if (!start_progress_bar(bitmap)) {
        DeleteObject(bitmap);
    }
}

// On the splash thread: the window goes, and the apartment with it.
void dismiss_on_this_thread()
{
    stop_progress_bar();
    if (HWND window = splash.window.exchange(nullptr))
        DestroyWindow(window);
    if (splash.apartment_open)
        CoUninitialize();
    splash.apartment_open = false;
}

// The splash thread: once the unpacking's threads run (the window system's
// gate), the session window for the whole run, then the image decoded and
// on the screen, then its messages until the process ends.
DWORD WINAPI splash_thread(void *)
{
    wait_at_window_system_gate();
    splash.session_window = create_session_window(dismiss_message, dismiss_on_this_thread, splash.session_ending);
    splash.session_window_ready.store(splash.session_window != nullptr);
    if (splash.session_window)
        SetEvent(splash.window_system_started);
    show_splash_image();
    SetEvent(splash.window_system_started);  // without a session window, the splash's was the first
    SetEvent(splash.ready);
    MSG message;
    while (GetMessageW(&message, nullptr, 0, 0) > 0) {
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
    return 0;
}

}  // namespace

// The main thread goes on unpacking, and starts the child, while the splash
// thread decodes the image and puts up the window; the feedback file is
// created here, before unpacking (and before the splash thread, which looks
// at it), as the child may look for it as soon as it runs. Without a splash
// image there is no feedback file, and a splash thread that cannot be
// started only means no splash.
void show_splash_screen(void (*on_session_end)())
{
    splash.session_ending = on_session_end;
    splash.ready = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    splash.window_system_started = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!splash.ready || !splash.window_system_started)
        return;
    // Watched even when its feedback file could not be made: a poll after
    // the child's start that finds no file dismisses it.
    const bool with_image = has_splash_image();
    if (with_image) {
        create_feedback_file();
        splash.active = true;
    }
    splash.thread = CreateThread(nullptr, 0, splash_thread, nullptr, 0, nullptr);
    if (!splash.thread && splash.active) {
        remove_feedback_file();
        splash.active = false;
    }
}

// For the end of a run, and the splash floor's benchmark: until the window is
// up, or cannot be. Under Wine the first window of a session starts Wine's
// desktop from inside the process that makes it; a launcher that ended in
// the middle of that left the desktop holding the launcher's standard
// handles, and a caller reading its output then waited for ever.
void wait_for_splash_screen()
{
    if (splash.thread)
        WaitForSingleObject(splash.ready, splash_ready_wait_ms);
}

// The end of a run waits only while the splash thread is inside its first
// window call, the one that may start Wine's desktop (see above); never for
// the image's decode, nor for the window that follows it.
void wait_for_window_system_start()
{
    if (splash.thread)
        WaitForSingleObject(splash.window_system_started, splash_ready_wait_ms);
}

void note_child_started()
{
    the_run.child_running.store(true);
}

bool splash_awaits_feedback()
{
    return splash.active;
}

// Posted, never sent: the main thread does not wait for the splash thread.
// A splash whose image is not ready yet never comes up.
void dismiss_splash_screen()
{
    settle(splash_outcome::abandoned);
    open_window_system_gate();
    if (splash.session_window_ready.load())
        PostMessageW(splash.session_window, dismiss_message, 0, 0);
    else if (HWND window = splash.window.load())
        PostMessageW(window, WM_CLOSE, 0, 0);  // no session window: the splash's own procedure ends it
}

// Signed 32-bit arithmetic, halves truncated toward zero.
POINT centred_on_work_area(const RECT &work_area, LONG width, LONG height)
{
    POINT position;
    position.x = work_area.left + (work_area.right - work_area.left - width) / 2;
    position.y = work_area.top + (work_area.bottom - work_area.top - height) / 2;
    return position;
}

namespace {

// Drawn once through UpdateLayeredWindow with per-pixel alpha: the window
// needs no window procedure of its own and no message loop. A window that
// cannot be made (no desktop to make it on, exhausted window resources)
// means no splash.
HWND create_splash_window(HBITMAP bitmap)
{
    WNDCLASSA window_class = {};
    window_class.lpfnWndProc = DefWindowProcA;
    window_class.hCursor = LoadCursorA(nullptr, IDC_ARROW);
    window_class.lpszClassName = "Splash";
    RegisterClassA(&window_class);

    HWND window = CreateWindowExA(WS_EX_LAYERED,             // dwExStyle
                                  "Splash",                  // lpClassName
                                  nullptr,                   // lpWindowName
                                  WS_POPUP | WS_VISIBLE,     // dwStyle
                                  0, 0, 0, 0,                // x, y, width, height
                                  nullptr, nullptr,          // parent, menu
                                  nullptr, nullptr);         // instance, creation data
    if (!window)
        return nullptr;

    BITMAP image = {};
    GetObjectA(bitmap, sizeof image, &image);
    MONITORINFO monitor = {};
    monitor.cbSize = sizeof monitor;
    GetMonitorInfoA(MonitorFromPoint(POINT{0, 0}, MONITOR_DEFAULTTOPRIMARY), &monitor);
    POINT position = centred_on_work_area(monitor.rcWork, image.bmWidth, image.bmHeight);
    SIZE size = {image.bmWidth, image.bmHeight};

    HDC screen = GetDC(nullptr);
    HDC memory = CreateCompatibleDC(screen);
    HGDIOBJ replaced = SelectObject(memory, bitmap);
    POINT source = {0, 0};
    BLENDFUNCTION blend = {AC_SRC_OVER, 0, 255, AC_SRC_ALPHA};
    UpdateLayeredWindow(window, screen, &position, &size, memory, &source, 0, &blend, ULW_ALPHA);
    SelectObject(memory, replaced);
    DeleteDC(memory);
    ReleaseDC(nullptr, screen);
    return window;
}

}  // namespace

namespace {

// What EnumWindows looks for, through its parameter.
struct window_search {
    DWORD pid;
    bool found;
};

BOOL CALLBACK note_visible_window(HWND window, LPARAM parameter)
{
    auto &search = *reinterpret_cast<window_search *>(parameter);
    DWORD pid = 0;
    GetWindowThreadProcessId(window, &pid);
    search.found = pid == search.pid && IsWindowVisible(window);
    return !search.found;
}

// Ready for its user: a visible top-level window of its own, or waiting for
// input with none pending, whichever the platform shows first. A child that
// knows nothing of the feedback file is ready so.
bool child_is_ready(HANDLE child)
{
    if (WaitForInputIdle(child, 0) == 0)
        return true;
    window_search search = {GetProcessId(child), false};
    if (search.pid != 0)
        EnumWindows(note_visible_window, reinterpret_cast<LPARAM>(&search));
    return search.found;
}

}  // namespace

// The splash goes once the child has removed the file or is ready for its
// user; the wait loop then blocks without a timeout. A splash that cannot be
// shown has no feedback file to watch.
void poll_splash_feedback(HANDLE child)
{
    if (the_run.splash.load() == splash_outcome::failed) {
        remove_feedback_file();
        splash.active = false;
        return;
    }
    if (feedback_file_exists() && !child_is_ready(child))
        return;
    dismiss_splash_screen();
    splash.active = false;
}
