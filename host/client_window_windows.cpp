// The window that stands in for the game client's, on Windows: every message goes to the
// module first, then clicks and keys become what the client would send.
#include <windows.h>
#include <windowsx.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client_window.h"
#include "window_layout.h"
#include "window_session.h"

namespace {

constexpr const char* CLIENT_WINDOW_CLASS = "PinnixHostClientWindow";
constexpr const char* CLIENT_WINDOW_TITLE = "Pinnix host";
// Wide enough that the transcript's half holds the lines of a click and of @pnx-auto unbroken.
constexpr int CLIENT_WIDTH = 960;
constexpr int CLIENT_HEIGHT = 540;
// The smallest the window may be made: each half still holds a few words a row, and the
// right half all the keys.
constexpr int MIN_CLIENT_WIDTH = 480;
constexpr int MIN_CLIENT_HEIGHT = 400;
constexpr int MARGIN = 10;
constexpr const char* HELP_LINES[] = {
    "Click: a step toward the pointer.",
    "1 3 7 9, no line typed: a step.",
    "Typed lines go out on Enter;",
    "one starting with @ is a command.",
    "Backspace: erase.",
    "Esc: clear the line, or end.",
    "F2: (de)activate.",
};
// Before the rest of a transcript line that does not fit its row: deeper than a call's "  ".
constexpr std::string_view CONTINUATION_INDENT = "    ";
constexpr std::string_view HELP_CONTINUATION_INDENT = "  ";
constexpr const char* TYPED_LINE_LABEL = "Line: ";

// The window's state, for the one window there is. The procedure meets messages before
// CreateWindow returns, and before WM_NCCREATE, so it cannot be handed over with the window.
WindowSession* client_session = nullptr;
HFONT transcript_font = nullptr;

// The record's window field is 32 bits wide, as the 32-bit host passes it; window handles
// are 32-bit values on 64-bit Windows too.
std::uint32_t handle_value(HWND window) {
  return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(window));
}

// The keypad with Num Lock off, which walks whether or not a line is typed: it types no digit,
// and sends the editing keys' codes; the editing keys themselves come as extended keys. The
// digit row and the keypad with Num Lock on come as characters (WM_CHAR), which the session
// takes as steps or text.
struct KeypadStep {
  WPARAM key;
  char direction;
};
constexpr KeypadStep KEYPAD_STEPS[] = {
    {VK_END, '1'},
    {VK_NEXT, '3'},
    {VK_HOME, '7'},
    {VK_PRIOR, '9'},
};

std::optional<char> keypad_step(WPARAM key, LPARAM flags) {
  const bool extended = (flags & (1 << 24)) != 0;
  for (const KeypadStep& step : KEYPAD_STEPS) {
    if (step.key == key && !extended) return step.direction;
  }
  return std::nullopt;
}

// The window in three parts around the centre, where the dotted lines that split the four
// steps cross: the transcript left of the vertical line, whether Pinnix is active and the keys
// right of it, and the typed line at the bottom, below a rule where the vertical line ends.
// No text goes into the band of the horizontal line and the steps' labels, nor across the
// vertical line: rows are wrapped to their half, and clipped to it as well.
void paint_client_window(HWND window) {
  PAINTSTRUCT paint;
  HDC dc = BeginPaint(window, &paint);
  RECT client;
  GetClientRect(window, &client);
  const int width = static_cast<int>(client.right);
  const int height = static_cast<int>(client.bottom);
  const int centre_x = width / 2;
  const int centre_y = height / 2;
  HGDIOBJ old_font = SelectObject(dc, transcript_font);
  SetBkMode(dc, TRANSPARENT);
  TEXTMETRICA metrics;
  GetTextMetricsA(dc, &metrics);
  const int line_height = static_cast<int>(metrics.tmHeight + metrics.tmExternalLeading);
  const int char_width = std::max(1, static_cast<int>(metrics.tmAveCharWidth));
  auto text_in = [&](const RECT& clip, int y, const std::string& text) {
    ExtTextOutA(dc, static_cast<int>(clip.left), y, ETO_CLIPPED, &clip, text.c_str(),
                static_cast<UINT>(text.size()), nullptr);
  };
  auto text_at = [&](int x, int y, const std::string& text) {
    TextOutA(dc, x, y, text.c_str(), static_cast<int>(text.size()));
  };

  // The typed line's place, at the bottom below a rule.
  const int typed_y = height - MARGIN - line_height;
  const int rule_y = typed_y - MARGIN / 2;

  // The four steps a click walks, split at the centre.
  HPEN quarter_pen = CreatePen(PS_DOT, 1, RGB(190, 190, 190));
  HGDIOBJ old_pen = SelectObject(dc, quarter_pen);
  MoveToEx(dc, centre_x, 0, nullptr);
  LineTo(dc, centre_x, rule_y);
  MoveToEx(dc, 0, centre_y, nullptr);
  LineTo(dc, width, centre_y);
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

  // The rows either half has: above the labels and below them, down to the rule.
  const std::vector<int> tops = row_tops(MARGIN, rule_y - MARGIN / 2, above - MARGIN / 2,
                                         below + line_height + MARGIN / 2, line_height);
  const RECT left_half{MARGIN, 0, centre_x - MARGIN, rule_y};
  const RECT right_half{centre_x + MARGIN, 0, width - MARGIN, rule_y};
  auto columns_of = [&](const RECT& half) {
    return static_cast<std::size_t>(
        std::max(1, static_cast<int>(half.right - half.left) / char_width));
  };

  // Right: whether Pinnix is active, and the keys.
  std::size_t row = 0;
  SetTextColor(dc, client_session->active() ? RGB(0, 120, 0) : RGB(170, 0, 0));
  if (row < tops.size()) {
    text_in(right_half, tops[row],
            client_session->active() ? "Pinnix is active." : "Pinnix is inactive.");
  }
  row += 2;
  SetTextColor(dc, RGB(90, 90, 90));
  for (const char* help : HELP_LINES) {
    for (const std::string& help_row :
         wrapped(help, columns_of(right_half), HELP_CONTINUATION_INDENT)) {
      if (row < tops.size()) text_in(right_half, tops[row], help_row);
      ++row;
    }
  }

  // Left: the newest lines of the transcript whose rows fit, the newest at the bottom; only a
  // line with more rows than the half has is shown in part, its end.
  const auto& lines = client_session->lines();
  std::vector<std::string> shown;  // from the bottom up
  for (std::size_t at = lines.size(); at > 0; --at) {
    const std::vector<std::string> rows =
        wrapped(lines[at - 1], columns_of(left_half), CONTINUATION_INDENT);
    if (!shown.empty() && shown.size() + rows.size() > tops.size()) break;
    for (auto newest = rows.rbegin(); newest != rows.rend() && shown.size() < tops.size();
         ++newest) {
      shown.push_back(*newest);
    }
  }
  SetTextColor(dc, RGB(0, 0, 0));
  for (std::size_t at = 0; at < shown.size(); ++at) {
    text_in(left_half, tops[at], shown[shown.size() - 1 - at]);
  }

  // The typed line, as a chat line: its end, where it is too long to fit.
  HPEN rule_pen = CreatePen(PS_SOLID, 1, RGB(190, 190, 190));
  old_pen = SelectObject(dc, rule_pen);
  MoveToEx(dc, 0, rule_y, nullptr);
  LineTo(dc, width, rule_y);
  SelectObject(dc, old_pen);
  DeleteObject(rule_pen);
  const int label_width = static_cast<int>(std::strlen(TYPED_LINE_LABEL)) * char_width;
  // What fits after the label, less a column for the caret.
  const std::size_t room_for_typed =
      static_cast<std::size_t>(std::max(4, (width - 2 * MARGIN - label_width) / char_width - 1));
  const std::string& typed = client_session->typed_line();
  const std::string shown_typed = typed.size() > room_for_typed
                                      ? "..." + typed.substr(typed.size() - (room_for_typed - 3))
                                      : typed;
  SetTextColor(dc, RGB(90, 90, 90));
  text_at(MARGIN, typed_y, TYPED_LINE_LABEL);
  SetTextColor(dc, RGB(0, 0, 160));
  text_at(MARGIN + label_width, typed_y, shown_typed + "_");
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
        if (!client_session->clear_line()) {
          SendMessageA(window, WM_CLOSE, 0, 0);
          return 0;
        }
      } else if (wparam == VK_F2) {
        client_session->toggle_active();
      } else if (wparam == VK_RETURN) {
        client_session->enter_line();
      } else if (wparam == VK_BACK) {
        client_session->erase_character();
      } else if (std::optional<char> direction = keypad_step(wparam, lparam)) {
        client_session->walk(*direction);
      } else {
        break;
      }
      InvalidateRect(window, nullptr, TRUE);
      return 0;
    case WM_CHAR:
      // In the ANSI code page, as the client passes text on. Enter, Backspace and Escape come
      // here too, as control characters, which the session does not take as text.
      client_session->type_character(static_cast<char>(wparam));
      InvalidateRect(window, nullptr, TRUE);
      return 0;
    case WM_PAINT:
      paint_client_window(window);
      return 0;
    case WM_GETMINMAXINFO: {
      RECT smallest{0, 0, MIN_CLIENT_WIDTH, MIN_CLIENT_HEIGHT};
      AdjustWindowRect(&smallest, WS_OVERLAPPEDWINDOW, FALSE);
      reinterpret_cast<MINMAXINFO*>(lparam)->ptMinTrackSize = {smallest.right - smallest.left,
                                                               smallest.bottom - smallest.top};
      return 0;
    }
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
