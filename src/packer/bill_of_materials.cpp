#include "bill_of_materials.h"

#include "names.h"
#include "packer_error.h"
#include "pe_image.h"
#include "sha256.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <memory>

namespace packer {
namespace {

class material_visitor final : public record_visitor {
public:
    explicit material_visitor(std::vector<material> &found) : found_(found) {}
    void begin(const std::u16string &name, std::uint64_t size) override
    {
        current_ = material{};
        current_.name = utf16_to_utf8(name);
        for (char &c : current_.name)
            if (c == '/')
                c = '\\';
        current_.size = size;
        hash_ = std::make_unique<sha256_stream>();
        signature_ = std::make_unique<authenticode_reader>();
        version_ = std::make_unique<version_block_reader>();
    }
    void data(const char *bytes, std::size_t count) override
    {
        hash_->update(std::string_view(bytes, count));
        signature_->feed(bytes, count);
        version_->feed(bytes, count);
    }
    void end() override
    {
        current_.sha256 = hash_->hex();
        const signature_info info = signature_->finish();
        current_.program = info.is_pe;
        if (info.is_pe) {
            current_.signature = !info.has_signature ? "unsigned" : info.holds() ? "signed" : "damaged";
            if (info.holds())
                current_.signer = info.signer;
            current_.version = version_->finish();
            current_.library = version_->is_library();
        }
        found_.push_back(std::move(current_));
    }

private:
    std::vector<material> &found_;
    material current_;
    std::unique_ptr<sha256_stream> hash_;
    std::unique_ptr<authenticode_reader> signature_;
    std::unique_ptr<version_block_reader> version_;
};

nlohmann::json property(const std::string &name, const std::string &value)
{
    // A braced list of pairs that each start with a string becomes a JSON object, not an array.
    return {{"name", "payload-packer:" + name}, {"value", value}};
}

nlohmann::json sha256_hash(const std::string &hex)
{
    // The array is spelled out so that a single hash still forms a list.
    return nlohmann::json::array({{{"alg", "SHA-256"}, {"content", hex}}});
}

// A UUID (version 5 layout) from the launcher's digest: the same launcher,
// the same serial number.
std::string serial_number(const std::string &sha256)
{
    // Needs at least 32 hex digits. Digit 12 becomes the version, and digit 16 keeps its low two
    // bits under the UUID variant: "f" is 15, 15 & 3 is 3, giving "b"; "6" gives "a".
    std::string hex = sha256.substr(0, 32);
    hex[12] = '5';
    hex[16] = "89ab"[std::stoi(hex.substr(16, 1), nullptr, 16) & 3];
    return fmt::format("urn:uuid:{}-{}-{}-{}-{}", hex.substr(0, 8), hex.substr(8, 4), hex.substr(12, 4),
                       hex.substr(16, 4), hex.substr(20, 12));
}

// A payload file as a component. One whose version block names its product
// is listed as what a scanner matches it by: an application (a library for
// a DLL) named after the product, at the product's version, supplied and
// published by the company; where it was found, its record's name, is its
// evidence and a property. Any other file is a file under its own name.
nlohmann::json file_component(const material &file, std::size_t order, const std::string &reference)
{
    using nlohmann::json;
    const bool named = file.version && !file.version->product.empty();
    json component = {{"type", named ? (file.library ? "library" : "application") : "file"},
                      {"bom-ref", reference}};
    if (file.version && !file.version->company.empty()) {
        component["supplier"] = {{"name", file.version->company}};
        component["publisher"] = file.version->company;
    }
    component["name"] = named ? file.version->product : file.name;
    if (file.version && !file.version->product_version.empty())
        component["version"] = file.version->product_version;
    component["hashes"] = sha256_hash(file.sha256);
    if (named)
        component["evidence"] = {{"occurrences", json::array({{{"location", file.name}}})}};
    json properties = json::array();
    if (named)
        properties.push_back(property("file", file.name));
    properties.push_back(property("size", std::to_string(file.size)));
    properties.push_back(property("order", std::to_string(order)));
    if (file.program) {
        properties.push_back(property("signature", file.signature));
        if (!file.signer.empty())
            properties.push_back(property("signer", file.signer));
        if (file.version && !file.version->file_version.empty())
            properties.push_back(property("file-version", file.version->file_version));
    }
    component["properties"] = properties;
    return component;
}

}  // namespace

std::vector<material> payload_materials(const payload_source &payload)
{
    std::vector<material> found;
    material_visitor visitor(found);
    const payload_report report = inspect_payload(payload, &visitor);
    // One fault rejects the whole list, since a partial one would pass for complete; the message
    // carries the first fault alone.
    if (!report.faults.empty())
        throw packer_error(fmt::format("the payload cannot be listed for the bill of materials: {}",
                                       report.faults.front()));
    return found;
}

std::string cyclonedx_document(const launcher_materials &launcher)
{
    using nlohmann::json;
    json properties = json::array({property("file", launcher.file_name),
                                   property("mode", launcher.cached_mode ? "cached" : "per-run"),
                                   property("target-template", launcher.identity.target_template)});
    // The child's fixed arguments and variables, in order: part of what runs.
    for (const auto &argument : launcher.identity.arguments)
        properties.push_back(property("argument", argument));
    for (const auto &variable : launcher.identity.environment)
        properties.push_back(property("environment", variable));
    json root_component = {{"type", "application"},
                           {"bom-ref", "launcher"},
                           {"name", launcher.identity.product},
                           {"version", launcher.identity.version},
                           {"publisher", launcher.identity.company},
                           {"hashes", sha256_hash(launcher.sha256)},
                           {"properties", properties}};
    json metadata = {{"tools",
                      {{"components", json::array({{{"type", "application"},
                                                    {"name", "payload-packer"},
                                                    {"version", launcher.packer_version}}})}}},
                     {"component", root_component}};
    if (!launcher.timestamp.empty())
        metadata["timestamp"] = launcher.timestamp;

    json components = json::array();
    components.push_back({{"type", "application"},
                          {"bom-ref", "launcher-template"},
                          {"name", "launcher template"},
                          {"version", launcher.packer_version},
                          {"hashes", sha256_hash(launcher.template_sha256)},
                          {"properties", json::array({property("identity-format", launcher.template_identity)})}});
    json depends = json::array({"launcher-template"});
    for (std::size_t i = 0; i < launcher.files.size(); ++i) {
        const std::string reference = "file:" + std::to_string(i);
        components.push_back(file_component(launcher.files[i], i, reference));
        depends.push_back(reference);
    }
    const json document = {{"bomFormat", "CycloneDX"},
                           {"specVersion", "1.5"},
                           {"serialNumber", serial_number(launcher.sha256)},
                           {"version", 1},
                           {"metadata", metadata},
                           {"components", components},
                           {"dependencies", json::array({{{"ref", "launcher"}, {"dependsOn", depends}}})}};
    return document.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
}

std::string file_sha256(const std::filesystem::path &file)
{
    std::ifstream in(file, std::ios::binary);
    if (!in)
        throw packer_error(fmt::format("{}: cannot read", file.u8string()));
    sha256_stream hash;
    std::vector<char> piece(1 << 20);
    while (in) {
        in.read(piece.data(), static_cast<std::streamsize>(piece.size()));
        // The last read usually falls short and sets the stream's fail state, yet gcount still
        // tells how many bytes came, so the tail is hashed before the loop ends. An empty file
        // gives the digest of no bytes.
        hash.update(std::string_view(piece.data(), static_cast<std::size_t>(in.gcount())));
    }
    return hash.hex();
}

}  // namespace packer
