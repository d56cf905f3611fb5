// Text from scripts, command lines and modules, made safe to show on a terminal and in a
// transcript.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// `bytes` with whatever a terminal would act on or cannot show spelled out as \xNN: control
// characters (C0, DEL, and C1 however encoded) and bytes that are not UTF-8. A backslash is
// doubled, so that the spelling reads one way only. All other text, UTF-8 included, passes.
std::string escaped(std::string_view bytes);

// escaped() in double quotes, with the quote itself escaped: a text as transcripts show it.
std::string quoted_text(std::string_view bytes);

// escaped() of at most the first `limit` bytes, and "..." when that cut something off: for
// messages that quote what was given.
std::string excerpt(std::string_view bytes, std::size_t limit = 40);

// escaped() of a file's path in at most `columns` columns (a character each): when the whole
// does not fit, the start of its folder and its file name with "..." between them, as much of
// the start as fits; a file name that alone does not fit, its end after "...".
std::string shortened_path(std::string_view path, std::size_t columns);
