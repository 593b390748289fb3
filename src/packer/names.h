// Payload names: UTF-16 relative paths with backslashes, and the rules that
// keep them unpackable by the launcher and acceptable to Windows.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace packer {

// UTF-8 to UTF-16; nullopt when the bytes are not valid UTF-8.
std::optional<std::u16string> utf8_to_utf16(std::string_view text);
std::string utf16_to_utf8(std::u16string_view text);

// UTF-8 text as a message may show it: control characters (C0, DEL, C1),
// which could drive a terminal, as \xHH or \u{HHHH}, and text beyond
// `limit` bytes cut with "...".
std::string shown_text(std::string_view text, std::size_t limit = 160);

// A record name as messages and listings show it: shown_text, uncut.
std::string shown_name(std::u16string_view name);

// Why Windows would refuse `component` (one file or directory name), or nullopt.
std::optional<std::string> component_problem(std::u16string_view component);

// Why the launcher or Windows would refuse the whole name, or nullopt.
std::optional<std::string> name_problem(std::u16string_view name);

// Whether `path` (below a folder, '/'-separated) matches `pattern`: `*` and
// `?` within one name (`?` one character), `**` across names ("**/" none or
// whole names), the rest as it stands, letter case included.
bool glob_matches(std::string_view pattern, std::string_view path);

// The name as Windows compares names: letter case folded.
std::u16string fold_case(std::u16string_view name);

}  // namespace packer
