/*
 * Builds the section in two passes: the first computes where each part will lie, the second writes
 * the parts in that same order. After the sort, a resource's index ties together its id directory,
 * its data entry and its data offset, so the list must not be reordered in between. Offsets count
 * from the section's start, not from the start of `image`.
 */
#include "resource_section.h"

#include "little_endian.h"
#include "packer_error.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>

namespace packer {
namespace {

constexpr std::uint32_t directory_size = 16, entry_size = 8, data_entry_size = 16;
// Set in an entry's offset when it leads to another directory; clear when it leads to a data
// entry.
constexpr std::uint32_t subdirectory_flag = 0x80000000;

// No characteristics, time or version: the same inputs give the same bytes.
void put_directory(std::string &bytes, std::size_t id_entries)
{
    // The first 12 of a directory's 16 bytes; the two counts that follow are named entries, of
    // which there are none, and id entries.
    bytes.append(12, '\0');
    put_u16(bytes, 0);
    put_u16(bytes, static_cast<std::uint32_t>(id_entries));
}

}  // namespace

std::uint32_t append_resource_section(std::string &image, std::vector<resource_entry> resources,
                                      std::uint32_t section_rva)
{
    // Sorting also puts equal pairs side by side, so the check below needs to compare neighbours
    // only.
    std::stable_sort(resources.begin(), resources.end(),
                     [](const resource_entry &a, const resource_entry &b) { return a.type != b.type ? a.type < b.type : a.id < b.id; });
    for (std::size_t i = 1; i < resources.size(); ++i) {
        if (resources[i].type == resources[i - 1].type && resources[i].id == resources[i - 1].id)
            throw packer_error(fmt::format("resource type {} id {} given twice", resources[i].type, resources[i].id));
    }
    // An ordered map, so walking it visits the types in the order of the sorted resources.
    std::map<std::uint16_t, std::size_t> per_type;
    for (const auto &resource : resources)
        ++per_type[resource.type];

    // Where each part starts: the root, a directory per type, one per id, the data entries, the data.
    std::uint32_t at = directory_size + entry_size * static_cast<std::uint32_t>(per_type.size());
    std::map<std::uint16_t, std::uint32_t> type_directory;
    // With two types of one resource each, the root takes 32 bytes, the type directories start at
    // 32 and 56, the id directories at 80, the data entries at 128 and the data at 160.
    for (const auto &[type, count] : per_type) {
        type_directory[type] = at;
        at += directory_size + entry_size * static_cast<std::uint32_t>(count);
    }
    const std::uint32_t id_directories = at;
    const std::uint32_t id_directory_size = directory_size + entry_size;
    const std::uint32_t data_entries = id_directories + id_directory_size * static_cast<std::uint32_t>(resources.size());
    std::uint32_t data_at = data_entries + data_entry_size * static_cast<std::uint32_t>(resources.size());
    std::vector<std::uint32_t> data_offsets;
    for (const auto &resource : resources) {
        // Rounds up to a multiple of eight: data that ends at 165 puts the next at 168.
        data_at = (data_at + 7) & ~7u;
        data_offsets.push_back(data_at);
        // Compares the size with the room left, since a sum in 32 bits could wrap and seem to fit.
        if (resource.data.size() > 0xFFFFFFFFu - data_at - section_rva)
            throw packer_error("the resources do not fit in a PE image's 4 GiB");
        data_at += static_cast<std::uint32_t>(resource.data.size());
    }

    std::string bytes;
    put_directory(bytes, per_type.size());
    for (const auto &[type, count] : per_type) {
        put_u32(bytes, type);
        put_u32(bytes, subdirectory_flag | type_directory[type]);
    }
    for (const auto &[type, count] : per_type) {
        put_directory(bytes, count);
        for (std::size_t i = 0; i < resources.size(); ++i) {
            if (resources[i].type != type)
                continue;
            put_u32(bytes, resources[i].id);
            // `i` counts over all resources, not within the type, because the id directories lie
            // in one run.
            put_u32(bytes, subdirectory_flag | (id_directories + id_directory_size * static_cast<std::uint32_t>(i)));
        }
    }
    for (std::size_t i = 0; i < resources.size(); ++i) {
        put_directory(bytes, 1);
        put_u32(bytes, 0);  // LANG_NEUTRAL, SUBLANG_NEUTRAL
        put_u32(bytes, data_entries + data_entry_size * static_cast<std::uint32_t>(i));
    }
    for (std::size_t i = 0; i < resources.size(); ++i) {
        // A data entry holds an address relative to the image, unlike the directory offsets, hence
        // the added section_rva.
        put_u32(bytes, section_rva + data_offsets[i]);
        put_u32(bytes, static_cast<std::uint32_t>(resources[i].data.size()));
        put_u32(bytes, 0);  // code page
        put_u32(bytes, 0);
    }
    const std::size_t start = image.size();
    image.reserve(start + data_at);
    image += bytes;
    for (std::size_t i = 0; i < resources.size(); ++i) {
        // Fills the gap up to the aligned offset with zeros; the offsets ascend, so this never
        // cuts anything off.
        image.resize(start + data_offsets[i], '\0');
        image += resources[i].data;
        std::string().swap(resources[i].data);  // the payload is held once, not twice
    }
    // Ends with the last resource's final byte, without padding.
    return data_at;
}

}  // namespace packer
