// A launcher's bill of materials: every file of its payload with its size
// and SHA-256, each program file's version block and signature state, the
// launcher template it was made from and the packer that made it, as a
// CycloneDX 1.5 JSON document.
#pragma once

#include "authenticode.h"
#include "payload_inspect.h"
#include "product_identity.h"
#include "version_resource.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace packer {

struct material {
    std::string name;  // the record's name, UTF-8, split by backslashes
    std::uint64_t size = 0;
    std::string sha256;  // hex
    bool program = false;
    bool library = false;   // a program file that is a DLL
    std::string signature;  // for a program file: "signed" (it holds), "unsigned" or "damaged"
    std::string signer;     // the subject's common name of a signature that holds
    std::optional<version_strings> version;
};

// Decodes the payload once, hashing each record; for a program file also
// its signature and its version block (from its resource section, when
// that is within its bound).
std::vector<material> payload_materials(const payload_source &payload);

struct launcher_materials {
    std::string file_name;   // the launcher's file name
    std::string sha256;      // of the finished launcher file (signed, when it was)
    product_identity identity;
    bool cached_mode = false;
    std::string template_sha256;
    std::string template_identity;  // the identity format the template reads
    std::string packer_version;
    std::string timestamp;  // ISO 8601 from SOURCE_DATE_EPOCH, or empty: the document then has none
    std::vector<material> files;
};

std::string cyclonedx_document(const launcher_materials &launcher);

// The SHA-256 (hex) of a file, read in pieces.
std::string file_sha256(const std::filesystem::path &file);

}  // namespace packer
