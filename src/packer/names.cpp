/*
 * Converts payload names between UTF-8 and UTF-16, escapes text for messages, checks names against
 * the rules of the launcher and Windows, folds letter case and matches glob patterns. name_problem
 * looks at the name as a whole first and then hands each piece between backslashes to
 * component_problem; shown_name runs through utf16_to_utf8 and shown_text. Problems come back as
 * text or nullopt, not as exceptions, so the caller decides what a bad name means. No state passes
 * between calls, apart from a locale handle that fold_case creates once outside Windows.
 */
#include "names.h"

#include "payload_format.h"
#include "record_names.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cwctype>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <locale.h>
#include <wctype.h>
#endif

namespace packer {

std::optional<std::u16string> utf8_to_utf16(std::string_view text)
{
    std::u16string out;
    for (std::size_t i = 0; i < text.size();) {
        const unsigned char lead = static_cast<unsigned char>(text[i]);
        int extra = 0;
        char32_t code = 0;
        if (lead < 0x80) {
            code = lead;
        } else if ((lead & 0xE0) == 0xC0) {
            extra = 1;
            code = lead & 0x1F;
        } else if ((lead & 0xF0) == 0xE0) {
            extra = 2;
            code = lead & 0x0F;
        } else if ((lead & 0xF8) == 0xF0) {
            extra = 3;
            code = lead & 0x07;
        } else {
            return std::nullopt;
        }
        // Refuses a sequence that runs past the end before its bytes are read. In a text of 3
        // bytes, a three-byte lead at i = 1 gives 1 + 2 >= 3, so text[3] is not touched.
        if (i + extra >= text.size() && extra > 0)
            return std::nullopt;
        for (int k = 1; k <= extra; ++k) {
            const unsigned char next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80)
                return std::nullopt;
            // Each continuation byte adds six low bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
            code = (code << 6) | (next & 0x3F);
        }
        // The smallest code that needs each count of continuation bytes. C0 80 decodes to 0, below
        // 0x80, and is refused, so a character has one accepted spelling. Encoded surrogates and
        // codes above 0x10FFFF are refused too.
        static constexpr std::array<char32_t, 4> smallest = {0, 0x80, 0x800, 0x10000};
        if (code < smallest[extra] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
            return std::nullopt;
        if (code >= 0x10000) {
            // The 20 bits left are split into two halves: U+1F600 leaves 0xF600, which gives
            // 0xD83D and 0xDE00.
            code -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (code >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (code & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(code));
        }
        i += 1 + extra;
    }
    return out;
}

std::string utf16_to_utf8(std::u16string_view text)
{
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char32_t code = text[i];
        // A high surrogate joins the next unit only when that is a low one; the length is tested
        // before text[i + 1] is read. Unlike utf8_to_utf16 this conversion does not fail, so a
        // name with a lone surrogate does not convert back to itself.
        if (code >= 0xD800 && code <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
            code = 0x10000 + ((code - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        } else if (code >= 0xD800 && code <= 0xDFFF) {
            code = 0xFFFD;  // a lone surrogate, shown as the replacement character
        }
        if (code < 0x80) {
            out.push_back(static_cast<char>(code));
        } else if (code < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (code >> 6)));
            out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
        } else if (code < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (code >> 12)));
            out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (code >> 18)));
            out.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
        }
    }
    return out;
}

std::string shown_text(std::string_view text, std::size_t limit)
{
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const unsigned char byte = static_cast<unsigned char>(text[i]);
        // The limit counts bytes of output, so an escape counts at its written length. A
        // continuation byte is still let through, which keeps the cut between characters; the
        // result may therefore pass the limit by a few bytes, and by the dots.
        if (out.size() >= limit && (byte & 0xC0) != 0x80) {
            out += "...";
            break;
        }
        if (byte < 0x20 || byte == 0x7F) {
            out += fmt::format("\\x{:02X}", byte);
        } else if (byte == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
            out += fmt::format("\\u{{{:04X}}}", static_cast<unsigned char>(text[++i]));
        } else {
            out += static_cast<char>(byte);
        }
    }
    return out;
}

std::string shown_name(std::u16string_view name)
{
    return shown_text(utf16_to_utf8(name), std::string::npos);
}

#ifndef _WIN32
namespace {

char16_t ascii_upper(char16_t unit)
{
    return (unit >= u'a' && unit <= u'z') ? static_cast<char16_t>(unit - u'a' + u'A') : unit;
}

}  // namespace
#endif

std::optional<std::string> component_problem(std::u16string_view component)
{
    // Must come first: back() below needs at least one unit.
    if (component.empty())
        return "it has an empty path component";
    // Tested ahead of the rule on trailing dots, which would also catch these two but describe
    // them less well.
    if (component == u"." || component == u"..")
        return "it has a \".\" or \"..\" component";
    for (char16_t unit : component) {
        if (unit < 0x20)
            return "it contains a control character, which Windows forbids in names";
        if (std::u16string_view(u"<>:\"/\\|?*").find(unit) != std::u16string_view::npos)
            return "it contains one of < > : \" / \\ | ? *, which Windows forbids in names";
    }
    if (component.back() == u'.' || component.back() == u' ')
        return "a name ends with a dot or a space, which Windows drops";
    if (record_names::is_reserved_device_name(component.data(), component.size()))
        return "it uses a device name that Windows reserves (CON, PRN, AUX, NUL, COM0, LPT1, COM\u00B9, ...)";
    return std::nullopt;
}

std::optional<std::string> name_problem(std::u16string_view name)
{
    if (name.empty())
        return "the name is empty";
    // Counts code units, not characters: one outside the basic plane takes two.
    if (name.size() > payload_format::max_name_units)
        return "the name is " + std::to_string(name.size()) + " UTF-16 code units long; the launcher takes at most " +
               std::to_string(payload_format::max_name_units);
    // component_problem would refuse these names as well, for an empty component or a forbidden
    // character; testing here gives the clearer reason.
    if (name.front() == u'\\' || name.front() == u'/' || (name.size() >= 2 && name[1] == u':'))
        return "the name is absolute or names a drive";
    // The prefix is compared only at the start of the whole name, so a deeper component may begin
    // with the same text.
    const std::size_t prefix = std::char_traits<char>::length(payload_format::launcher_own_name_prefix);
    if (name.size() >= prefix &&
        record_names::equals_ascii(name.data(), prefix, payload_format::launcher_own_name_prefix))
        return std::string("a top-level name starting with \"") + payload_format::launcher_own_name_prefix +
               "\" is the launcher's own in a cached copy (its record and markers)";
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = name.find(u'\\', start);
        // For "a\b" this checks "a", then "b" with end at npos. After a trailing backslash, start
        // equals the size and the empty piece is refused as an empty component.
        const auto problem = component_problem(name.substr(start, end == std::u16string_view::npos ? end : end - start));
        if (problem)
            return problem;
        if (end == std::u16string_view::npos)
            return std::nullopt;
        start = end + 1;
    }
}

std::u16string fold_case(std::u16string_view name)
{
    std::u16string folded(name);
#ifdef _WIN32
    // LCMapStringEx treats a source length of 0 as an error, so an empty name skips the call. The
    // result has room for exactly as many units as the name.
    if (!folded.empty())
        LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE, reinterpret_cast<LPCWSTR>(name.data()),
                      static_cast<int>(name.size()), reinterpret_cast<LPWSTR>(folded.data()),
                      static_cast<int>(folded.size()), nullptr, nullptr, 0);
#else
    // Created on the first call and kept for the life of the process. If the locale cannot be had,
    // only ASCII letters are folded.
    static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    for (char16_t &unit : folded) {
        if (unit < 0x80)
            unit = ascii_upper(unit);
        else if (utf8 && (unit < 0xD800 || unit > 0xDFFF))
            unit = static_cast<char16_t>(towupper_l(static_cast<wint_t>(unit), utf8));
    }
#endif
    return folded;
}

namespace {

// The bytes of the UTF-8 sequence that starts at `at` (1 for a stray byte),
// so that `?` and `*` take whole characters.
std::size_t sequence_length(std::string_view text, std::size_t at)
{
    const unsigned char lead = static_cast<unsigned char>(text[at]);
    const std::size_t length = lead >= 0xF0 && lead <= 0xF7 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    // Clamped to the bytes that are left, so that j + step in glob_matches never indexes past the
    // end of a row, even for a path cut inside a character.
    return lead >= 0xF8 ? 1 : std::min(length, text.size() - at);
}

}  // namespace

// Over the pattern's tokens from the end: whether the pattern from token i
// matches the path from byte j, one row of the table at a time (time and
// memory bounded by the two lengths, whatever the stars).
bool glob_matches(std::string_view pattern, std::string_view path)
{
    enum kind { literal, one, star, globstar, globstar_slash };
    struct token {
        kind what;
        char unit;
    };
    std::vector<token> tokens;
    for (std::size_t at = 0; at < pattern.size();) {
        if (pattern.compare(at, 3, "**/") == 0) {
            tokens.push_back({globstar_slash, 0});
            at += 3;
        } else if (pattern.compare(at, 2, "**") == 0) {
            tokens.push_back({globstar, 0});
            at += 2;
        } else if (pattern[at] == '*') {
            tokens.push_back({star, 0});
            ++at;
        } else if (pattern[at] == '?') {
            tokens.push_back({one, 0});
            ++at;
        } else {
            // Literals are single bytes, so a multi-byte character in the pattern becomes several
            // tokens that match one after another.
            tokens.push_back({literal, pattern[at++]});
        }
    }
    const std::size_t n = path.size();
    // next[j] says whether the tokens after the current one match the path from byte j. The extra
    // place at n stands for the end of the path.
    std::vector<char> next(n + 1, 0), row(n + 1, 0);
    next[n] = 1;  // no tokens left: only the end of the path matches
    for (std::size_t i = tokens.size(); i-- > 0;) {
        const token t = tokens[i];
        bool slash_then_rest = false;  // "**/": some later '/' ends the names it takes
        // Goes from the end because the star cases read row[j + 1] or row[j + step], which must
        // already belong to this token.
        for (std::size_t j = n + 1; j-- > 0;) {
            const bool more = j < n;
            const std::size_t step = more ? sequence_length(path, j) : 0;
            switch (t.what) {
            case literal: row[j] = more && path[j] == t.unit && next[j + 1]; break;
            case one: row[j] = more && path[j] != '/' && next[j + step]; break;
            // A star either takes nothing, which leaves next[j], or takes one character and stays
            // the current token, which is row[j + step].
            case star: row[j] = next[j] || (more && path[j] != '/' && row[j + step]); break;
            case globstar: row[j] = next[j] || (more && row[j + 1]); break;
            case globstar_slash:
                slash_then_rest = slash_then_rest || (more && path[j] == '/' && next[j + 1]);
                row[j] = next[j] || slash_then_rest;
                break;
            }
        }
        // The finished row becomes the one to look back at; the old one is overwritten in full for
        // the next token.
        std::swap(next, row);
    }
    return next[0] != 0;
}

}  // namespace packer
