// What the built quillark.exe declares: its PE header, version block, manifest and icons.
#include "launcher_copy.h"
#include "scratch.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <vector>

using namespace test_support;

namespace {

class LauncherResources : public ::testing::Test {
protected:
    void SetUp() override
    {
        module_ = LoadLibraryExW(built_launcher().c_str(), nullptr,
                                 LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
        ASSERT_NE(module_, nullptr) << "cannot load " << built_launcher();
    }
    void TearDown() override
    {
        if (module_)
            FreeLibrary(module_);
    }

    std::string resource(LPCWSTR type, LPCWSTR name)
    {
        HRSRC found = FindResourceW(module_, name, type);
        if (!found)
            return {};
        const void *bytes = LockResource(LoadResource(module_, found));
        return std::string(static_cast<const char *>(bytes), SizeofResource(module_, found));
    }

    HMODULE module_ = nullptr;
};

TEST_F(LauncherResources, IsA64BitGuiProgram)
{
    const std::string image = read_file(built_launcher());
    ASSERT_GT(image.size(), sizeof(IMAGE_DOS_HEADER));
    const auto *dos = reinterpret_cast<const IMAGE_DOS_HEADER *>(image.data());
    ASSERT_EQ(dos->e_magic, IMAGE_DOS_SIGNATURE);
    const auto *nt = reinterpret_cast<const IMAGE_NT_HEADERS64 *>(image.data() + dos->e_lfanew);
    ASSERT_EQ(nt->Signature, IMAGE_NT_SIGNATURE);
    EXPECT_EQ(nt->FileHeader.Machine, IMAGE_FILE_MACHINE_AMD64);
    EXPECT_EQ(nt->OptionalHeader.Magic, IMAGE_NT_OPTIONAL_HDR64_MAGIC);
    EXPECT_EQ(nt->OptionalHeader.Subsystem, IMAGE_SUBSYSTEM_WINDOWS_GUI);
}

TEST_F(LauncherResources, VersionBlockNamesTheProduct)
{
    const std::wstring file = built_launcher().wstring();
    DWORD ignored = 0;
    std::vector<char> block(GetFileVersionInfoSizeW(file.c_str(), &ignored));
    ASSERT_FALSE(block.empty());
    ASSERT_TRUE(GetFileVersionInfoW(file.c_str(), 0, static_cast<DWORD>(block.size()), block.data()));

    VS_FIXEDFILEINFO *fixed = nullptr;
    UINT size = 0;
    ASSERT_TRUE(VerQueryValueW(block.data(), L"\\", reinterpret_cast<void **>(&fixed), &size));
    EXPECT_EQ(fixed->dwFileVersionMS, 0x00010001u);
    EXPECT_EQ(fixed->dwFileVersionLS, 0x00040000u);
    EXPECT_EQ(fixed->dwProductVersionMS, 0x00010001u);
    EXPECT_EQ(fixed->dwProductVersionLS, 0x00040000u);

    const std::vector<std::pair<std::wstring, std::wstring>> strings = {
        {L"CompanyName", L"Korvanta"},
        {L"FileDescription", L"A Novel Editor with AI capabilities"},
        {L"FileVersion", L"1.1.4.0"},
        {L"InternalName", L"quillark"},
        {L"OriginalFilename", L"quillark.exe"},
        {L"ProductName", L"Quillark"},
        {L"ProductVersion", L"1.1.4.0"},
    };
    for (const auto &[name, expected] : strings) {
        wchar_t *value = nullptr;
        UINT length = 0;
        const std::wstring query = L"\\StringFileInfo\\040904B0\\" + name;
        ASSERT_TRUE(VerQueryValueW(block.data(), query.c_str(), reinterpret_cast<void **>(&value), &length)) << name;
        EXPECT_EQ(std::wstring(value), expected) << name;
    }
}

TEST_F(LauncherResources, ManifestAsksForInvokerLongPathsAndCommonControls6WithoutDpi)
{
    const std::string manifest = resource(RT_MANIFEST, MAKEINTRESOURCEW(1));
    ASSERT_FALSE(manifest.empty());
    for (const char *wanted : {"level=\"asInvoker\"", "<longPathAware", ">true</longPathAware>",
                               "name=\"Microsoft.Windows.Common-Controls\"", "version=\"6.0.0.0\""})
        EXPECT_NE(manifest.find(wanted), std::string::npos) << wanted;
    for (const char *unwanted : {"dpiAware", "dpiAwareness", "requireAdministrator", "highestAvailable"})
        EXPECT_EQ(manifest.find(unwanted), std::string::npos) << unwanted;
}

#pragma pack(push, 2)
struct icon_group_entry {
    BYTE width, height, colours, reserved;
    WORD planes, bit_count;
    DWORD bytes;
    WORD id;
};
#pragma pack(pop)

TEST_F(LauncherResources, IconGroupHoldsSixSizesFrom256Down)
{
    const std::string group = resource(RT_GROUP_ICON, MAKEINTRESOURCEW(1));
    ASSERT_GE(group.size(), 6u);
    const WORD count = *reinterpret_cast<const WORD *>(group.data() + 4);
    ASSERT_EQ(count, 6);
    ASSERT_EQ(group.size(), 6 + count * sizeof(icon_group_entry));
    std::vector<int> sizes;
    for (int i = 0; i < count; ++i) {
        const auto *entry = reinterpret_cast<const icon_group_entry *>(group.data() + 6 + i * sizeof(icon_group_entry));
        EXPECT_EQ(entry->width, entry->height);
        sizes.push_back(entry->width == 0 ? 256 : entry->width);
        EXPECT_EQ(resource(RT_ICON, MAKEINTRESOURCEW(entry->id)).size(), entry->bytes);
    }
    EXPECT_EQ(sizes, (std::vector<int>{256, 128, 64, 48, 32, 16}));
}

TEST_F(LauncherResources, SplashIsAPngAndPayloadStartsWithTheMagic)
{
    EXPECT_EQ(resource(RT_RCDATA, MAKEINTRESOURCEW(28)).substr(0, 8), "\x89PNG\r\n\x1a\n");
    EXPECT_EQ(resource(RT_RCDATA, MAKEINTRESOURCEW(27)).substr(0, 3), "QJX");
}

}  // namespace
