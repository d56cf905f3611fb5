// The window that stands in for the game client's, on Windows: every message goes to the
// module first, then clicks and keys become what the client would send.
#include <windows.h>
#include <windowsx.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <optional>
#include <vector>

#include "client_window.h"
#include "window_session.h"

namespace {

constexpr const char* CLIENT_WINDOW_CLASS = "PinnixHostClientWindow";
constexpr const char* CLIENT_WINDOW_TITLE = "Pinnix host";
constexpr int CLIENT_WIDTH = 720;
constexpr int CLIENT_HEIGHT = 480;
constexpr int MARGIN = 10;
constexpr const char* HELP_LINES[] = {
    "Click: a step toward the pointer.  Keys 1 3 7 9: a step.",
    "F2: activate or deactivate Pinnix.  Esc: end.",
};

// The window's state, for the one window there is. The procedure meets messages before
// CreateWindow returns, and before WM_NCCREATE, so it cannot be handed over with the window.
WindowSession* client_session = nullptr;
HFONT transcript_font = nullptr;

// The record's window field is 32 bits wide, as the 32-bit host passes it; window handles
// are 32-bit values on 64-bit Windows too.
std::uint32_t handle_value(HWND window) {
  return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(window));
}

// The keys that walk: the digit row, and the keypad with Num Lock on or off. With it off the
// keypad sends the editing keys' codes; the editing keys themselves come as extended keys.
struct MovementKey {
  WPARAM key;
  char direction;
  bool keypad_only;
};
constexpr MovementKey MOVEMENT_KEYS[] = {
    {'1', '1', false}, {VK_NUMPAD1, '1', false}, {VK_END, '1', true},
    {'3', '3', false}, {VK_NUMPAD3, '3', false}, {VK_NEXT, '3', true},
    {'7', '7', false}, {VK_NUMPAD7, '7', false}, {VK_HOME, '7', true},
    {'9', '9', false}, {VK_NUMPAD9, '9', false}, {VK_PRIOR, '9', true},
};

std::optional<char> movement_direction(WPARAM key, LPARAM flags) {
  const bool extended = (flags & (1 << 24)) != 0;
  for (const MovementKey& movement : MOVEMENT_KEYS) {
    if (movement.key == key && !(movement.keypad_only && extended)) return movement.direction;
  }
  return std::nullopt;
}

void paint_client_window(HWND window) {
  PAINTSTRUCT paint;
  HDC dc = BeginPaint(window, &paint);
  RECT client;
  GetClientRect(window, &client);
  const int centre_x = static_cast<int>(client.right) / 2;
  const int centre_y = static_cast<int>(client.bottom) / 2;
  HGDIOBJ old_font = SelectObject(dc, transcript_font);
  SetBkMode(dc, TRANSPARENT);
  TEXTMETRICA metrics;
  GetTextMetricsA(dc, &metrics);
  const int line_height = static_cast<int>(metrics.tmHeight + metrics.tmExternalLeading);
  auto text_at = [&](int x, int y, const std::string& text) {
    TextOutA(dc, x, y, text.c_str(), static_cast<int>(text.size()));
  };

  // The four steps a click walks, split at the centre.
  HPEN quarter_pen = CreatePen(PS_DOT, 1, RGB(190, 190, 190));
  HGDIOBJ old_pen = SelectObject(dc, quarter_pen);
  MoveToEx(dc, centre_x, 0, nullptr);
  LineTo(dc, centre_x, static_cast<int>(client.bottom));
  MoveToEx(dc, 0, centre_y, nullptr);
  LineTo(dc, static_cast<int>(client.right), centre_y);
  SelectObject(dc, old_pen);
  DeleteObject(quarter_pen);
  SetTextColor(dc, RGB(150, 150, 150));
  SIZE label;
  GetTextExtentPoint32A(dc, "m 7", 3, &label);
  const int left = centre_x - MARGIN / 2 - static_cast<int>(label.cx);
  const int right = centre_x + MARGIN / 2;
  const int above = centre_y - MARGIN / 2 - line_height;
  const int below = centre_y + MARGIN / 2;
  text_at(left, above, "m 7");
  text_at(right, above, "m 9");
  text_at(left, below, "m 1");
  text_at(right, below, "m 3");

  int y = MARGIN;
  SetTextColor(dc, RGB(90, 90, 90));
  for (const char* help : HELP_LINES) {
    text_at(MARGIN, y, help);
    y += line_height;
  }
  SetTextColor(dc, client_session->active() ? RGB(0, 120, 0) : RGB(170, 0, 0));
  text_at(MARGIN, y, client_session->active() ? "Pinnix is active." : "Pinnix is inactive.");
  y += 2 * line_height;
  // The newest lines of the transcript that fit below.
  SetTextColor(dc, RGB(0, 0, 0));
  const std::vector<std::string>& lines = client_session->lines();
  const int bottom = static_cast<int>(client.bottom) - MARGIN;
  const std::size_t room = static_cast<std::size_t>(std::max(0, (bottom - y) / line_height));
  const std::size_t first = lines.size() > room ? lines.size() - room : 0;
  for (std::size_t at = first; at < lines.size(); ++at, y += line_height) {
    text_at(MARGIN, y, lines[at]);
  }
  SelectObject(dc, old_font);
  EndPaint(window, &paint);
}

LRESULT CALLBACK client_window_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  client_session->pass_message(handle_value(window), message);
  switch (message) {
    case WM_LBUTTONDOWN: {
      RECT client;
      GetClientRect(window, &client);
      client_session->press_at(GET_X_LPARAM(lparam), GET_Y_LPARAM(lparam),
                               static_cast<int>(client.right), static_cast<int>(client.bottom));
      InvalidateRect(window, nullptr, TRUE);
      return 0;
    }
    case WM_KEYDOWN:
      if (wparam == VK_ESCAPE) {
        SendMessageA(window, WM_CLOSE, 0, 0);
        return 0;
      }
      if (wparam == VK_F2) {
        client_session->toggle_active();
        InvalidateRect(window, nullptr, TRUE);
        return 0;
      }
      if (std::optional<char> direction = movement_direction(wparam, lparam)) {
        client_session->walk(*direction);
        InvalidateRect(window, nullptr, TRUE);
        return 0;
      }
      break;
    case WM_PAINT:
      paint_client_window(window);
      return 0;
    case WM_DESTROY:
      PostQuitMessage(0);
      return 0;
  }
  return DefWindowProcA(window, message, wparam, lparam);
}

}  // namespace

bool client_window_available() {
  return true;
}

int run_client_window(WindowSession& session) {
  HINSTANCE instance = GetModuleHandleA(nullptr);
  WNDCLASSA window_class{};
  window_class.style = CS_HREDRAW | CS_VREDRAW;
  window_class.lpfnWndProc = client_window_procedure;
  window_class.hInstance = instance;
  window_class.hCursor = LoadCursorA(nullptr, reinterpret_cast<LPCSTR>(IDC_ARROW));
  window_class.hbrBackground = static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH));
  window_class.lpszClassName = CLIENT_WINDOW_CLASS;
  if (RegisterClassA(&window_class) == 0) {
    std::cerr << "pinnix-host: cannot open the window (error " << GetLastError() << ")\n";
    return 2;
  }
  transcript_font =
      CreateFontA(-16, 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE, DEFAULT_CHARSET, OUT_DEFAULT_PRECIS,
                  CLIP_DEFAULT_PRECIS, CLEARTYPE_QUALITY, FIXED_PITCH | FF_MODERN, "Courier New");
  client_session = &session;
  RECT frame{0, 0, CLIENT_WIDTH, CLIENT_HEIGHT};
  AdjustWindowRect(&frame, WS_OVERLAPPEDWINDOW, FALSE);
  HWND window = CreateWindowExA(0, CLIENT_WINDOW_CLASS, CLIENT_WINDOW_TITLE, WS_OVERLAPPEDWINDOW,
                                CW_USEDEFAULT, CW_USEDEFAULT, frame.right - frame.left,
                                frame.bottom - frame.top, nullptr, nullptr, instance, nullptr);
  if (window == nullptr) {
    std::cerr << "pinnix-host: cannot open the window (error " << GetLastError() << ")\n";
    client_session = nullptr;
    DeleteObject(transcript_font);
    UnregisterClassA(CLIENT_WINDOW_CLASS, instance);
    return 2;
  }
  session.start();
  ShowWindow(window, SW_SHOWNORMAL);
  UpdateWindow(window);
  MSG message{};
  BOOL got;
  while ((got = GetMessageA(&message, nullptr, 0, 0)) > 0) {
    TranslateMessage(&message);
    DispatchMessageA(&message);
  }
  // Only a broken message queue ends the loop with the window still there.
  if (got < 0) DestroyWindow(window);
  // The client shuts down and lets go of the module.
  session.stop();
  client_session = nullptr;
  DeleteObject(transcript_font);
  UnregisterClassA(CLIENT_WINDOW_CLASS, instance);
  return got < 0 ? 1 : 0;
}
