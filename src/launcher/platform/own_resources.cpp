#include "platform/own_resources.h"

#include "payload_format.h"

#include <windows.h>

#include <cstdint>

namespace {

BOOL CALLBACK count_language(HMODULE, LPCWSTR, LPCWSTR, WORD, LONG_PTR count)
{
    ++*reinterpret_cast<int *>(count);
    return TRUE;
}

// The image's extent as mapped: a module loaded as a data file or image
// resource has its handle's low bits set.
bool image_extent(HMODULE module, const unsigned char *&base, std::uint64_t &size)
{
    base = reinterpret_cast<const unsigned char *>(reinterpret_cast<ULONG_PTR>(module) & ~static_cast<ULONG_PTR>(3));
    const auto *dos = reinterpret_cast<const IMAGE_DOS_HEADER *>(base);
    if (dos->e_magic != IMAGE_DOS_SIGNATURE)
        return false;
    const auto *nt = reinterpret_cast<const IMAGE_NT_HEADERS *>(base + dos->e_lfanew);
    if (nt->Signature != IMAGE_NT_SIGNATURE)
        return false;
    size = nt->OptionalHeader.SizeOfImage;
    return true;
}

}  // namespace

resource_found find_own_resource(HMODULE module, int id, resource_bytes &found)
{
    if (!module)
        module = GetModuleHandleW(nullptr);
    const auto *type = MAKEINTRESOURCEW(payload_format::rcdata_resource_type);
    HRSRC resource = FindResourceW(module, MAKEINTRESOURCEW(id), type);
    if (!resource)
        return resource_found::missing;
    int languages = 0;
    EnumResourceLanguagesW(module, type, MAKEINTRESOURCEW(id), count_language, reinterpret_cast<LONG_PTR>(&languages));
    if (languages != 1)
        return resource_found::ambiguous;
    HGLOBAL loaded = LoadResource(module, resource);
    const auto *bytes = loaded ? static_cast<const unsigned char *>(LockResource(loaded)) : nullptr;
    if (!bytes)
        return resource_found::missing;
    const std::uint64_t size = SizeofResource(module, resource);
    const unsigned char *base = nullptr;
    std::uint64_t extent = 0;
    if (!image_extent(module, base, extent) || bytes < base || static_cast<std::uint64_t>(bytes - base) > extent ||
        size > extent - static_cast<std::uint64_t>(bytes - base))
        return resource_found::outside;
    found.bytes = bytes;
    found.size = size;
    return resource_found::one;
}

bool is_console_launcher()
{
    const unsigned char *base = nullptr;
    std::uint64_t size = 0;
    if (!image_extent(GetModuleHandleW(nullptr), base, size))
        return false;
    const auto *dos = reinterpret_cast<const IMAGE_DOS_HEADER *>(base);
    const auto *nt = reinterpret_cast<const IMAGE_NT_HEADERS *>(base + dos->e_lfanew);
    return nt->OptionalHeader.Subsystem == IMAGE_SUBSYSTEM_WINDOWS_CUI;
}

bool read_own_path(wchar_t *path, unsigned long capacity)
{
    const DWORD length = GetModuleFileNameW(nullptr, path, capacity);
    if (length == 0 || length >= capacity)
        return false;
    path[length] = L'\0';
    return true;
}
