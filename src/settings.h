// The one setting, auto-activation: read from PNX.ini at start, turned into the
// activation request to the host, toggled by "@pnx-auto", written back at stop.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

// Reads the setting from the module's folder into the state and asks the host to
// enable or disable the module accordingly, exactly once.
void load_settings() noexcept;

// Writes the setting to the file the latest start read it from. A failed write is
// reported to the user and keeps the setting in memory; the file is left as
// platform::ini_write leaves it after a failure.
void save_settings() noexcept;

// The toggle command: -1 when the words are the one word "PNX-AUTO" in any ASCII
// case, 0 otherwise.
int settings_command(int count, char** words) noexcept;

// Converts a stored value as the settings file's integers are read: leading blanks,
// an optional sign, then decimal digits that fit a signed 32-bit integer, or hex
// digits of at most 32 bits after "$", "x", "X", "0x" or "0X"; the whole text must be
// used. Returns nullopt for anything else.
std::optional<std::int32_t> parse_setting_integer(std::string_view text) noexcept;
