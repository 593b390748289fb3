#include "splash_screen.h"

#include "launcher_state.h"
#include "path_template.h"
#include "payload_format.h"
#include "user_security.h"

#include <windows.h>
#include <objbase.h>
#include <shlwapi.h>
#include <wincodec.h>

#include <cassert>
#include <cstring>

namespace {

constexpr wchar_t feedback_template[] = L"{TEMP}\\onefile_{PID}_splash_feedback.tmp";

template <typename T>
void release(T *&object)
{
    if (object) {
        object->Release();
        object = nullptr;
    }
}

// A stream over a movable copy of resource 28; the stream owns the copy.
IStream *open_splash_stream()
{
    HRSRC resource = FindResourceA(nullptr, MAKEINTRESOURCEA(payload_format::splash_resource_id),
                                   MAKEINTRESOURCEA(payload_format::rcdata_resource_type));
    if (!resource)
        return nullptr;
    const DWORD size = SizeofResource(nullptr, resource);
    HGLOBAL loaded = LoadResource(nullptr, resource);
    if (!loaded)
        return nullptr;
    const void *bytes = LockResource(loaded);
    if (!bytes)
        return nullptr;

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
    if (FAILED(source->CopyPixels(nullptr, stride, stride * height, static_cast<BYTE *>(pixels))))
        return nullptr;
    return bitmap;
}

// One name, a plain file: not a directory, not a link, not a hard link to
// another file.
bool is_plain_single_file(HANDLE file)
{
    BY_HANDLE_FILE_INFORMATION information;
    return GetFileInformationByHandle(file, &information) &&
           !(information.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) &&
           information.nNumberOfLinks == 1;
}

// Opens an existing feedback file as itself (never through a link), for
// `access`, if it is the launcher's own kind: a plain file of this user.
HANDLE open_own_feedback_file(DWORD access)
{
    HANDLE file = CreateFileW(feedback_file_path, access | READ_CONTROL, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file != INVALID_HANDLE_VALUE && (!is_plain_single_file(file) || !owned_by_current_user(file))) {
        CloseHandle(file);
        return INVALID_HANDLE_VALUE;
    }
    return file;
}

// Created as a new file where nothing stands, never through a planted link
// or junction. One that stands already is emptied and reused only when it is
// the leftover of an earlier launcher of this user with the same process id;
// anything else is left untouched. Whether it was created is not examined
// further: a poll that finds no file dismisses the splash.
void create_feedback_file()
{
    HANDLE file = CreateFileW(feedback_file_path,
                              GENERIC_WRITE,                 // dwDesiredAccess
                              FILE_SHARE_WRITE,              // dwShareMode
                              nullptr,                       // lpSecurityAttributes
                              CREATE_NEW,                    // dwCreationDisposition
                              FILE_FLAG_OPEN_REPARSE_POINT,  // dwFlagsAndAttributes
                              nullptr);                      // hTemplateFile
    if (file == INVALID_HANDLE_VALUE && GetLastError() == ERROR_FILE_EXISTS) {
        file = open_own_feedback_file(GENERIC_WRITE);
        if (file != INVALID_HANDLE_VALUE && !SetEndOfFile(file)) {
            CloseHandle(file);
            file = INVALID_HANDLE_VALUE;
        }
    }
    if (file == INVALID_HANDLE_VALUE)
        return;
    CloseHandle(file);
    feedback_file_created.store(true);
}

}  // namespace

// Every failure up to the window means no splash, silently; COM stays
// initialised for the rest of the run either way.
void show_splash_screen()
{
    CoInitialize(nullptr);
    IStream *stream = open_splash_stream();
    if (!stream)
        return;
    IWICBitmapSource *source = decode_splash(stream);
    if (!source)
        return;
    HBITMAP bitmap = splash_bitmap(source);
    release(source);
    if (!bitmap)
        return;
    splash_window = create_splash_window(bitmap);

    if (!expand_path_template(feedback_file_path, feedback_template, path_capacity))
        return;
    create_feedback_file();
    splash_active = true;
}

// Signed 32-bit arithmetic, halves truncated toward zero.
POINT centred_on_work_area(const RECT &work_area, LONG width, LONG height)
{
    POINT position;
    position.x = work_area.left + (work_area.right - work_area.left - width) / 2;
    position.y = work_area.top + (work_area.bottom - work_area.top - height) / 2;
    return position;
}

// Drawn once through UpdateLayeredWindow with per-pixel alpha: the window
// needs no window procedure of its own and no message loop.
HWND create_splash_window(HBITMAP bitmap)
{
    WNDCLASSA window_class = {};
    window_class.lpfnWndProc = DefWindowProcA;
    window_class.hCursor = LoadCursorA(nullptr, IDC_ARROW);
    window_class.lpszClassName = "Splash";
    RegisterClassA(&window_class);

    splash_window = CreateWindowExA(WS_EX_LAYERED,           // dwExStyle
                                  "Splash",                  // lpClassName
                                  nullptr,                   // lpWindowName
                                  WS_POPUP | WS_VISIBLE,     // dwStyle
                                  0, 0, 0, 0,                // x, y, width, height
                                  nullptr, nullptr,          // parent, menu
                                  nullptr, nullptr);         // instance, creation data
    assert(splash_window != NULL);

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
    UpdateLayeredWindow(splash_window, screen, &position, &size, memory, &source, 0, &blend, ULW_ALPHA);
    SelectObject(memory, replaced);
    DeleteDC(memory);
    ReleaseDC(nullptr, screen);
    return splash_window;
}

// Only the file's existence counts: once the child has removed it, the splash goes.
void poll_splash_feedback()
{
    if (PathFileExistsW(feedback_file_path))
        return;
    if (splash_window) {
        DestroyWindow(splash_window);
        splash_window = nullptr;
    }
    splash_active = false;
}

// The end of the run: the child is gone and nothing polls the file any more.
// Only the launcher's own file goes, as itself.
void remove_feedback_file()
{
    if (!feedback_file_created.exchange(false))
        return;
    HANDLE file = open_own_feedback_file(DELETE);
    if (file == INVALID_HANDLE_VALUE)
        return;
    FILE_DISPOSITION_INFO disposition = {TRUE};
    SetFileInformationByHandle(file, FileDispositionInfo, &disposition, sizeof disposition);
    CloseHandle(file);
}
