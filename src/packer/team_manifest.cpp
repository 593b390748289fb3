#include "team_manifest.h"

#include "names.h"
#include "output_file.h"
#include "packer_error.h"
#include "product_identity.h"

#include <expat.h>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>

namespace packer {
namespace {

// 1,048,576 bytes, which also keeps the size well within the int that XML_Parse takes.
constexpr std::uint64_t max_manifest_bytes = 1u << 20;
constexpr char assembly_v1[] = "urn:schemas-microsoft-com:asm.v1";
constexpr char assembly_v3[] = "urn:schemas-microsoft-com:asm.v3";
// The namespaces of <windowsSettings> entries (2005, 2011, 2013, 2016, 2017...).
constexpr char windows_settings_prefix[] = "http://schemas.microsoft.com/SMI/";
constexpr char common_controls[] = "Microsoft.Windows.Common-Controls";
constexpr char common_controls_key[] = "6595b64144ccf1df";
// Names come from expat as "namespace\nlocal name": no name and no
// normalised attribute value holds a line break.
constexpr char separator = '\n';

// `text` holds the element's direct text only: on_text appends to the innermost open element, so
// the text of a child stays with the child.
struct element {
    std::string space, name;
    std::map<std::string, std::string> attributes;  // by local name; namespaced ones are the name with its space
    std::string text;
};

bool equal_ignoring_case(const std::string &a, const std::string &b)
{
    // tolower is defined for the values of unsigned char, not for a negative char, hence the
    // casts.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

std::string trimmed(const std::string &text)
{
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos)
        return "";
    // In "  true\n" the first kept character is at 2 and the last at 5, so 5 - 2 + 1 = 4
    // characters are taken.
    return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

// An absent attribute and an empty one give the same result; the checks refuse or pass over both
// alike.
std::string attribute(const element &e, const std::string &name)
{
    const auto found = e.attributes.find(name);
    return found == e.attributes.end() ? std::string() : found->second;
}

// What the checks need as the document goes by: the path of open elements
// and what was found so far. The first refusal stops the reader.
struct manifest_reader {
    XML_Parser parser = nullptr;
    std::vector<element> open;
    std::optional<std::string> refusal;
    bool common_controls_found = false;
    bool long_path_aware = false;
    std::string execution_level;

    void refuse(std::string why)
    {
        if (!refusal)
            refusal = std::move(why);
        // XML_FALSE stops the parser for good, and XML_Parse then reports an error. That is why
        // check_team_manifest looks at `refusal` before it looks at the parser's result.
        XML_StopParser(parser, XML_FALSE);
    }

    // Whether the open elements are exactly `names`, from the root down.
    bool under(std::initializer_list<const char *> names) const
    {
        if (open.size() != names.size())
            return false;
        std::size_t at = 0;
        for (const char *n : names)
            if (open[at].space != assembly_v1 || open[at++].name != n)
                return false;
        return true;
    }

    // After a refusal the reader may still be called back: nothing more is looked at.
    void start(const element &e)
    {
        if (refusal)
            return;
        if (open.empty()) {
            if (e.space != assembly_v1 || e.name != "assembly")
                return refuse(fmt::format("its root is <{}>{}, not an <assembly> of {}", e.name,
                                          e.space.empty() ? "" : " of " + shown_text(e.space), assembly_v1));
            if (attribute(e, "manifestVersion") != "1.0")
                return refuse("its <assembly> does not say manifestVersion=\"1.0\"");
        }
        if (e.space == assembly_v1 && e.name == "assemblyIdentity" && open.size() == 1) {
            try {
                check_assembly_version(attribute(e, "version"));
            } catch (const packer_error &error) {
                return refuse(fmt::format("in its assemblyIdentity, {}", error.what()));
            }
        }
        if (e.space == assembly_v1 && e.name == "assemblyIdentity" && under({"assembly", "dependency", "dependentAssembly"}) &&
            attribute(e, "name") == common_controls && attribute(e, "version").rfind("6.", 0) == 0 &&
            equal_ignoring_case(attribute(e, "publicKeyToken"), common_controls_key))
            common_controls_found = true;
        if (e.name == "requestedExecutionLevel" && (e.space == assembly_v3 || e.space == assembly_v1 ||
                                                    e.space == "urn:schemas-microsoft-com:asm.v2")) {
            execution_level = attribute(e, "level");
            if (execution_level != "asInvoker" && execution_level != "highestAvailable" &&
                execution_level != "requireAdministrator")
                return refuse(fmt::format("its requestedExecutionLevel is '{}'; Windows takes asInvoker, "
                                          "highestAvailable or requireAdministrator",
                                          shown_text(execution_level)));
        }
        open.push_back(e);
    }

    void end()
    {
        if (refusal || open.empty())
            return;
        // The settings are judged when the element ends, as its text is complete only then.
        const element e = std::move(open.back());
        open.pop_back();
        // Compared by prefix, because the rest of the namespace changes with the year in which a
        // setting came in.
        if (e.space.rfind(windows_settings_prefix, 0) != 0)
            return;
        const std::string value = trimmed(e.text);
        if (e.name == "longPathAware" && equal_ignoring_case(value, "true"))
            long_path_aware = true;
        // "false" and "unaware" say what the launcher relies on; anything
        // else (true, per monitor, system...) makes Windows stop scaling it.
        if ((e.name == "dpiAware" && !equal_ignoring_case(value, "false")) ||
            (e.name == "dpiAwareness" && !equal_ignoring_case(value, "unaware")))
            refuse(fmt::format("it declares DPI awareness (<{0}>{1}</{0}>): the launcher places its splash in "
                               "unscaled pixels, which Windows scales only for a program that is not DPI aware; "
                               "leave <{0}> out",
                               e.name, shown_text(value)));
    }
};

// "urn:schemas-microsoft-com:asm.v1\nassembly" is split into its namespace and "assembly"; a name
// without a separator has an empty namespace.
element element_of(const char *qualified, const char **attributes)
{
    element e;
    const std::string name(qualified);
    const auto split = name.find(separator);
    e.space = split == std::string::npos ? "" : name.substr(0, split);
    e.name = split == std::string::npos ? name : name.substr(split + 1);
    // expat passes names and values in turn, ended by a null name. A namespaced key has its line
    // break turned into a colon, so it cannot be taken for the plain attribute of the same local
    // name.
    for (const char **at = attributes; at[0]; at += 2) {
        std::string key(at[0]);
        if (const auto mark = key.find(separator); mark != std::string::npos)
            key[mark] = ':';
        e.attributes[key] = at[1];
    }
    return e;
}

void XMLCALL on_start(void *data, const char *name, const char **attributes)
{
    // `data` is the manifest_reader that check_team_manifest sets with XML_SetUserData.
    static_cast<manifest_reader *>(data)->start(element_of(name, attributes));
}

void XMLCALL on_end(void *data, const char *)
{
    static_cast<manifest_reader *>(data)->end();
}

void XMLCALL on_text(void *data, const char *text, int length)
{
    auto &reader = *static_cast<manifest_reader *>(data);
    // expat may deliver one run of text in several calls, and without a closing null, so each
    // piece is appended by its length.
    if (!reader.open.empty())
        reader.open.back().text.append(text, static_cast<std::size_t>(length));
}

// Windows' manifest reader takes no document type; one could also make
// entities expand beyond any bound.
void XMLCALL on_doctype(void *data, const char *, const char *, const char *, int)
{
    static_cast<manifest_reader *>(data)->refuse("it has a document type declaration (<!DOCTYPE>), which Windows' "
                                                 "manifest reader does not take");
}

// Read as UTF-8 whatever it declares: a declaration of another encoding
// would make Windows read these bytes otherwise.
void XMLCALL on_declaration(void *data, const char *, const char *encoding, int)
{
    // `encoding` is null when the declaration names none, and XML then means UTF-8 by default.
    if (encoding && !equal_ignoring_case(encoding, "UTF-8"))
        static_cast<manifest_reader *>(data)->refuse(
            fmt::format("it declares the encoding {}; the manifest must be UTF-8", shown_text(encoding)));
}

struct parser_deleter {
    void operator()(XML_ParserStruct *parser) const { XML_ParserFree(parser); }
};

}  // namespace

team_manifest check_team_manifest(std::string bytes, const std::string &name)
{
    if (bytes.size() > max_manifest_bytes)
        throw packer_error(fmt::format("{}: the manifest is {} bytes; at most {} are taken", name, bytes.size(),
                                       max_manifest_bytes));
    // expat would follow a byte order mark into UTF-16; XML in UTF-8 holds no 0 byte.
    if (bytes.find('\0') != std::string::npos)
        throw packer_error(fmt::format("{}: the manifest is refused: it is not UTF-8 (UTF-16?); the manifest must "
                                       "be UTF-8",
                                       name));
    std::unique_ptr<XML_ParserStruct, parser_deleter> parser(XML_ParserCreateNS("UTF-8", separator));
    if (!parser)
        throw packer_error("out of memory for the manifest's reader");
    manifest_reader reader;
    reader.parser = parser.get();
    XML_SetUserData(parser.get(), &reader);
    XML_SetElementHandler(parser.get(), on_start, on_end);
    XML_SetCharacterDataHandler(parser.get(), on_text);
    XML_SetStartDoctypeDeclHandler(parser.get(), on_doctype);
    XML_SetXmlDeclHandler(parser.get(), on_declaration);
    // XML_TRUE says that these are all the bytes, so a document that breaks off with elements
    // still open is an error.
    const bool parsed = XML_Parse(parser.get(), bytes.data(), static_cast<int>(bytes.size()), XML_TRUE) == XML_STATUS_OK;
    if (reader.refusal)
        throw packer_error(fmt::format("{}: the manifest is refused: {}", name, *reader.refusal));
    // expat counts lines from 1 but columns from 0, hence the 1 added to the column.
    if (!parsed)
        throw packer_error(fmt::format("{}: the manifest is not well-formed XML in UTF-8: {} (line {}, column {})",
                                       name, XML_ErrorString(XML_GetErrorCode(parser.get())),
                                       XML_GetCurrentLineNumber(parser.get()),
                                       XML_GetCurrentColumnNumber(parser.get()) + 1));
    if (!reader.common_controls_found)
        throw packer_error(fmt::format(
            "{}: the manifest is refused: it has no dependency on Common Controls 6 ({} version 6.0.0.0, "
            "publicKeyToken {}), with which the launcher's messages are drawn; add the <dependency> that the "
            "packer's own manifest has (build without --manifest shows it in the launcher)",
            name, common_controls, common_controls_key));
    team_manifest manifest;
    // The manifest goes on byte for byte as it was given; nothing is added or rewritten.
    manifest.bytes = std::move(bytes);
    manifest.execution_level = reader.execution_level.empty() ? "asInvoker" : reader.execution_level;
    if (!reader.long_path_aware)
        manifest.warnings.push_back(fmt::format("{}: the manifest does not declare longPathAware: paths of the "
                                                "unpacked files over 260 characters fail where Windows allows "
                                                "longer ones",
                                                name));
    return manifest;
}

team_manifest read_team_manifest(const std::string &file)
{
    return check_team_manifest(read_whole_file(std::filesystem::u8path(file), max_manifest_bytes, "the manifest"),
                               file);
}

}  // namespace packer
