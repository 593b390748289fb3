// Quillark (demo): stands in for the packaged editor. Opens the document
// named by its first argument in a simple editor window, shows where it runs
// from and what the launcher told it, and removes the launcher's splash
// feedback file once its window is on the screen.
//
//   QUILLARK_DEMO_STARTUP_MS=n     pretend start-up work before the window shows
//   QUILLARK_DEMO_CLOSE_AFTER_MS=n close by itself after n ms (for unattended runs)
#include <windows.h>
#include <shellapi.h>

#include <string>
#include <vector>

namespace {

// The menu commands and the controls' identifiers all arrive in the low word of WM_COMMAND's
// wparam, so the four values must stay distinct.
constexpr int editor_id = 100;
constexpr int info_id = 101;
constexpr int save_command = 200;
constexpr int exit_command = 201;
constexpr UINT_PTR close_timer = 1;

// Empty means no document was named: the title says Untitled and saving does nothing. It must be
// set before the window is created, since WM_CREATE reads the document.
std::wstring document_path;
HWND editor = nullptr;
HWND info = nullptr;
// Both fonts must exist before the window does, because WM_CREATE hands them to the controls.
HFONT text_font = nullptr;
HFONT info_font = nullptr;

// The buffer holds the longest value a variable may have, 32767 units and the null. A length of 0
// comes back for an empty variable as well as an absent one, so both read "(not set)".
std::wstring variable(const wchar_t *name)
{
    wchar_t value[32768];
    const DWORD length = GetEnvironmentVariableW(name, value, 32768);
    return length ? std::wstring(value, length) : L"(not set)";
}

std::wstring own_folder()
{
    wchar_t path[32768];
    const DWORD length = GetModuleFileNameW(nullptr, path, 32768);
    std::wstring text(path, length);
    return text.substr(0, text.rfind(L'\\'));
}

// Either kind of slash ends the folder part: C:\docs/one.txt gives one.txt, and a name without a
// slash comes back whole.
std::wstring file_name(const std::wstring &path)
{
    const auto slash = path.find_last_of(L"\\/");
    return slash == std::wstring::npos ? path : path.substr(slash + 1);
}

std::wstring widen_utf8(const std::string &bytes)
{
    // The first call only counts the units needed, the second fills the string. The size is passed
    // explicitly, so no terminating null is counted or stored.
    const int length = MultiByteToWideChar(CP_UTF8, 0, bytes.data(), static_cast<int>(bytes.size()), nullptr, 0);
    std::wstring text(length, L'\0');
    MultiByteToWideChar(CP_UTF8, 0, bytes.data(), static_cast<int>(bytes.size()), text.data(), length);
    return text;
}

std::string narrow_utf8(const std::wstring &text)
{
    const int length = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                                           nullptr, nullptr);
    std::string bytes(length, '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), bytes.data(), length, nullptr,
                        nullptr);
    return bytes;
}

// The edit control wants CR LF line ends.
std::wstring with_crlf(const std::wstring &text)
{
    std::wstring out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // "a\nb" becomes "a\r\nb", while "a\r\nb" stays as it is. The test for i == 0 comes first
        // so that a leading line feed does not look before the start.
        if (text[i] == L'\n' && (i == 0 || text[i - 1] != L'\r'))
            out += L'\r';
        out += text[i];
    }
    return out;
}

std::wstring read_document()
{
    if (document_path.empty())
        return L"Start your story here.";
    HANDLE file = CreateFileW(document_path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return L"";  // a new document
    std::string bytes;
    char buffer[65536];
    DWORD got = 0;
    // At the end of the file ReadFile succeeds with 0 bytes, which ends the loop. The bytes are
    // converted only once all are gathered, since a UTF-8 character may straddle two reads.
    while (ReadFile(file, buffer, sizeof buffer, &got, nullptr) && got > 0)
        bytes.append(buffer, got);
    CloseHandle(file);
    return with_crlf(widen_utf8(bytes));
}

void save_document(HWND window)
{
    if (document_path.empty())
        return;
    // The length leaves out the terminating null that GetWindowTextW writes, hence the extra unit:
    // "Hello" gets 6 units, and the returned 5 trims the string again.
    std::wstring text(GetWindowTextLengthW(editor) + 1, L'\0');
    text.resize(GetWindowTextW(editor, text.data(), static_cast<int>(text.size())));
    const std::string bytes = narrow_utf8(text);
    // CREATE_ALWAYS empties an existing file on opening, so the text is fetched and converted
    // before this point.
    HANDLE file = CreateFileW(document_path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    DWORD written = 0;
    const bool saved = file != INVALID_HANDLE_VALUE &&
                       WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
    if (file != INVALID_HANDLE_VALUE)
        CloseHandle(file);
    if (!saved)
        MessageBoxW(window, (L"Could not save " + document_path).c_str(), L"Quillark", MB_ICONERROR);
}

// What the launcher handed over: where the files are and who started us.
std::wstring info_text()
{
    WIN32_FIND_DATAW found;
    int prompts = 0;
    HANDLE search = FindFirstFileW((own_folder() + L"\\prompts\\*.txt").c_str(), &found);
    if (search != INVALID_HANDLE_VALUE) {
        // FindFirstFileW has already delivered the first match, so it is counted before the next
        // is asked for. With no match the search handle is invalid and the count stays 0.
        do
            ++prompts;
        while (FindNextFileW(search, &found));
        FindClose(search);
    }
    return L"Running from " + own_folder() + L"  (" + std::to_wstring(prompts) + L" prompt templates bundled)\r\n" +
           L"OSTRAL_ONEFILE_PARENT = " + variable(L"OSTRAL_ONEFILE_PARENT") + L"\r\n" +
           L"OSTRAL_ONEFILE_DIRECTORY = " + variable(L"OSTRAL_ONEFILE_DIRECTORY") + L"\r\n" +
           L"OSTRAL_ORIGINAL_ARGV0 = " + variable(L"OSTRAL_ORIGINAL_ARGV0");
}

// The child's half of the splash handshake: the launcher watches this file.
void dismiss_splash()
{
    wchar_t temp[MAX_PATH + 1];
    std::wstring path(temp, GetTempPathW(MAX_PATH + 1, temp));
    while (!path.empty() && path.back() == L'\\')
        path.pop_back();
    DeleteFileW((path + L"\\onefile_" + variable(L"OSTRAL_ONEFILE_PARENT") + L"_splash_feedback.tmp").c_str());
}

void lay_out(HWND window)
{
    RECT client;
    GetClientRect(window, &client);
    const int info_height = 92;
    // The info strip keeps a fixed height at the bottom and the editor takes the rest: in a client
    // area 600 high, the editor gets 508 and the strip starts at 508.
    MoveWindow(editor, 0, 0, client.right, client.bottom - info_height, TRUE);
    MoveWindow(info, 0, client.bottom - info_height, client.right, info_height, TRUE);
}

LRESULT CALLBACK window_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam)
{
    switch (message) {
    case WM_CREATE:
        // The controls start with no size; lay_out gives them one when WM_SIZE arrives.
        editor = CreateWindowExW(WS_EX_CLIENTEDGE, L"EDIT", read_document().c_str(),
                                 WS_CHILD | WS_VISIBLE | WS_VSCROLL | ES_MULTILINE | ES_AUTOVSCROLL | ES_WANTRETURN,
                                 0, 0, 0, 0, window, reinterpret_cast<HMENU>(editor_id), nullptr, nullptr);
        info = CreateWindowExW(0, L"EDIT", info_text().c_str(), WS_CHILD | WS_VISIBLE | ES_MULTILINE | ES_READONLY,
                               0, 0, 0, 0, window, reinterpret_cast<HMENU>(info_id), nullptr, nullptr);
        SendMessageW(editor, WM_SETFONT, reinterpret_cast<WPARAM>(text_font), TRUE);
        SendMessageW(info, WM_SETFONT, reinterpret_cast<WPARAM>(info_font), TRUE);
        SendMessageW(editor, EM_SETMARGINS, EC_LEFTMARGIN | EC_RIGHTMARGIN, MAKELPARAM(24, 24));
        return 0;
    case WM_SIZE:
        lay_out(window);
        return 0;
    case WM_COMMAND:
        // The menu and the Ctrl+S accelerator both end up here. The edit controls' own
        // notifications come too, carrying 100 or 101, and match neither branch.
        if (LOWORD(wparam) == save_command)
            save_document(window);
        else if (LOWORD(wparam) == exit_command)
            PostMessageW(window, WM_CLOSE, 0, 0);
        return 0;
    case WM_TIMER:
        if (wparam == close_timer)
            PostMessageW(window, WM_CLOSE, 0, 0);
        return 0;
    case WM_DESTROY:
        // WM_CLOSE goes to DefWindowProcW, which destroys the window; this then ends the message
        // loop in wWinMain.
        PostQuitMessage(0);
        return 0;
    default:
        return DefWindowProcW(window, message, wparam, lparam);
    }
}

HMENU make_menu()
{
    HMENU file = CreatePopupMenu();
    // The text after the tab is only shown; the key itself works through the accelerator table in
    // wWinMain.
    AppendMenuW(file, MF_STRING, save_command, L"&Save\tCtrl+S");
    AppendMenuW(file, MF_SEPARATOR, 0, nullptr);
    AppendMenuW(file, MF_STRING, exit_command, L"E&xit");
    HMENU bar = CreateMenu();
    AppendMenuW(bar, MF_POPUP, reinterpret_cast<UINT_PTR>(file), L"&File");
    return bar;
}

// Being called at all means the face exists. The flag is the caller's, passed through the LPARAM,
// and returning 0 stops the enumeration after the first match.
int CALLBACK note_font(const LOGFONTW *, const TEXTMETRICW *, DWORD, LPARAM found)
{
    *reinterpret_cast<bool *>(found) = true;
    return 0;
}

// The first of the manuscript faces that this system has.
std::wstring manuscript_face()
{
    HDC screen = GetDC(nullptr);
    std::wstring chosen = L"Times New Roman";
    for (const wchar_t *face : {L"Georgia", L"Cambria", L"Liberation Serif", L"DejaVu Serif", L"Times New Roman"}) {
        LOGFONTW query = {};
        query.lfCharSet = DEFAULT_CHARSET;
        lstrcpynW(query.lfFaceName, face, LF_FACESIZE);
        bool found = false;
        EnumFontFamiliesExW(screen, &query, note_font, reinterpret_cast<LPARAM>(&found), 0);
        if (found) {
            chosen = face;
            break;
        }
    }
    ReleaseDC(nullptr, screen);
    return chosen;
}

// An absent variable, or one that does not begin with a number, gives 0, which the callers take as
// no delay and no timer.
unsigned number(const wchar_t *name)
{
    wchar_t value[32];
    return GetEnvironmentVariableW(name, value, 32) ? static_cast<unsigned>(wcstoul(value, nullptr, 10)) : 0;
}

}  // namespace

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR, int show)
{
    int count = 0;
    wchar_t **arguments = CommandLineToArgvW(GetCommandLineW(), &count);
    if (arguments && count > 1)
        document_path = arguments[1];
    Sleep(number(L"QUILLARK_DEMO_STARTUP_MS"));

    // A negative height asks for the character height, without the internal leading a positive one
    // would include.
    text_font = CreateFontW(-20, 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE, DEFAULT_CHARSET, OUT_DEFAULT_PRECIS,
                            CLIP_DEFAULT_PRECIS, CLEARTYPE_QUALITY, DEFAULT_PITCH, manuscript_face().c_str());
    info_font = CreateFontW(-14, 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE, DEFAULT_CHARSET, OUT_DEFAULT_PRECIS,
                            CLIP_DEFAULT_PRECIS, CLEARTYPE_QUALITY, DEFAULT_PITCH, L"Tahoma");
    WNDCLASSW window_class = {};
    window_class.lpfnWndProc = window_procedure;
    window_class.hInstance = instance;
    window_class.hIcon = LoadIconW(nullptr, MAKEINTRESOURCEW(32512));
    window_class.hCursor = LoadCursorW(nullptr, MAKEINTRESOURCEW(32512));
    // A system colour used as a class brush must be raised by one, so that colour 0 is not taken
    // for no brush.
    window_class.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
    window_class.lpszClassName = L"QuillarkDemoEditor";
    RegisterClassW(&window_class);

    const std::wstring title =
        L"Quillark \u2014 " + (document_path.empty() ? std::wstring(L"Untitled") : file_name(document_path));
    HWND window = CreateWindowExW(0, window_class.lpszClassName, title.c_str(), WS_OVERLAPPEDWINDOW, CW_USEDEFAULT,
                                  CW_USEDEFAULT, 1100, 720, nullptr, make_menu(), instance, nullptr);
    if (!window)
        return 1;
    RECT area;
    SystemParametersInfoW(SPI_GETWORKAREA, 0, &area, 0);
    // The window is still hidden, so it does not jump visibly. In a work area of 1920 by 1040 it
    // lands at 410, 160.
    SetWindowPos(window, nullptr, area.left + (area.right - area.left - 1100) / 2,
                 area.top + (area.bottom - area.top - 720) / 2, 0, 0, SWP_NOSIZE | SWP_NOZORDER);
    ShowWindow(window, show == SW_HIDE ? SW_SHOWNORMAL : show);
    // Paints at once instead of waiting for the message loop, so the editor has been drawn before
    // the splash is told to go.
    UpdateWindow(window);
    dismiss_splash();
    if (const unsigned close_after = number(L"QUILLARK_DEMO_CLOSE_AFTER_MS"))
        SetTimer(window, close_timer, close_after, nullptr);

    // FVIRTKEY makes 'S' a key code rather than a character, so Caps Lock does not matter.
    ACCEL save = {FCONTROL | FVIRTKEY, 'S', save_command};
    HACCEL accelerators = CreateAcceleratorTableW(&save, 1);
    MSG message;
    // GetMessageW gives 0 for WM_QUIT and -1 for an error; both end the loop.
    while (GetMessageW(&message, nullptr, 0, 0) > 0) {
        // A translated key has already been sent to the main window as WM_COMMAND, even with the
        // focus in the editor, and must not be dispatched again.
        if (!TranslateAcceleratorW(window, accelerators, &message)) {
            TranslateMessage(&message);
            DispatchMessageW(&message);
        }
    }
    return static_cast<int>(message.wParam);
}
