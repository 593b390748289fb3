/*
 * Fills a fixed XML text with a product's identity to make the launcher's application manifest.
 * The name and the description pass through the escaping first, then fmt puts the values into the
 * text by field name; nothing is kept between calls.
 */
#include "launcher_manifest.h"

#include <fmt/format.h>

namespace packer {
namespace {

// This is a fmt format string: {name}, {version}, {description} and {level} are fields that
// launcher_manifest fills, so a literal brace added here would have to be doubled.
constexpr const char *manifest_text = R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<assembly xmlns="urn:schemas-microsoft-com:asm.v1" manifestVersion="1.0">
  <assemblyIdentity type="win32" name="{name}" version="{version}" processorArchitecture="amd64"/>
  <description>{description}</description>
  <trustInfo xmlns="urn:schemas-microsoft-com:asm.v3">
    <security>
      <requestedPrivileges>
        <requestedExecutionLevel level="{level}" uiAccess="false"/>
      </requestedPrivileges>
    </security>
  </trustInfo>
  <dependency>
    <dependentAssembly>
      <assemblyIdentity type="win32" name="Microsoft.Windows.Common-Controls" version="6.0.0.0"
                        processorArchitecture="*" publicKeyToken="6595b64144ccf1df" language="*"/>
    </dependentAssembly>
  </dependency>
  <application xmlns="urn:schemas-microsoft-com:asm.v3">
    <windowsSettings>
      <longPathAware xmlns="http://schemas.microsoft.com/SMI/2016/WindowsSettings">true</longPathAware>
    </windowsSettings>
  </application>
</assembly>
)";

// Markup characters as entities, in text and in attribute values alike (a
// "]]>" in text, a quote in an attribute); what XML cannot hold at all never
// gets here (complete_identity refuses it).
std::string escaped(const std::string &text)
{
    // One pass over the input, never over the output, so the ampersand of an entity is not escaped
    // again: "a<b" becomes "a&lt;b", not "a&amp;lt;b".
    std::string out;
    for (const char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&apos;"; break;
        default: out += c;
        }
    }
    return out;
}

}  // namespace

std::string launcher_manifest(const product_identity &identity)
{
    return fmt::format(manifest_text, fmt::arg("name", escaped(identity.manifest_name)),
                       fmt::arg("version", four_part_version(identity.version)), fmt::arg("description", escaped(identity.description)),
                       fmt::arg("level", identity.execution_level));
}

}  // namespace packer
