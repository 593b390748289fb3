// What a built launcher declares: its PE header, version block, manifest and
// icons; quillark.exe with the build's defaults, and a made-up product's.
#include "launcher_copy.h"
#include "launcher_run.h"
#include "scratch.h"
#include "windows_process.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <vector>

using namespace test_support;

namespace {

// Checks what built launchers declare against a table of expected values. identities() supplies
// one row per launcher, and each parameterised test runs once per row. SetUp maps the launcher as
// data and resource() copies single resources out of that mapping, while the header and version
// tests go by path_ and read the file themselves. The last test stands apart from the table: it
// runs the made-up product's launcher and has a probe expand templates with that launcher's
// identity.
struct identity {
    const char *label;
    // A function, not a path, so the location is worked out in SetUp and not while the table is
    // built.
    std::filesystem::path (*launcher)();
    DWORD version_ms, version_ls;
    std::vector<std::pair<std::wstring, std::wstring>> strings;
    // Searched for as one substring, so the attribute order and the single space between them must
    // match the manifest exactly.
    std::string manifest_identity;
    bool has_splash;
};

std::filesystem::path made_up_launcher()
{
    return build_path(MADE_UP_LAUNCHER_UNIX_PATH);
}

const std::vector<identity> &identities()
{
    // The order matters: the suite's name generator at the end takes index 0 to be quillark.exe.
    static const std::vector<identity> all = {
        {"quillark.exe", built_launcher, 0x00010001u, 0x00040000u,
         {{L"CompanyName", L"Korvanta"},
          {L"FileDescription", L"A Novel Editor with AI capabilities"},
          {L"FileVersion", L"1.1.4.0"},
          {L"InternalName", L"quillark"},
          {L"OriginalFilename", L"quillark.exe"},
          {L"ProductName", L"Quillark"},
          {L"ProductVersion", L"1.1.4.0"}},
         "name=\"Korvanta.Quillark\" version=\"1.1.4.0\"", true},
        {"made-up product", made_up_launcher, 0x00020003u, 0x00000007u,
         {{L"CompanyName", L"Brightwell Labs"},
          {L"FileDescription", L"Notes that drift in"},
          {L"FileVersion", L"2.3.0.7"},
          {L"InternalName", L"zephyr"},
          {L"LegalCopyright", L"Copyright 2026 Brightwell Labs"},
          {L"OriginalFilename", L"zephyr.exe"},
          {L"ProductName", L"Zephyr Notes"},
          {L"ProductVersion", L"2.3.0.7"}},
         "name=\"Brightwell.ZephyrNotes\" version=\"2.3.0.7\"", false},
    };
    return all;
}

class LauncherResources : public ::testing::TestWithParam<identity> {
protected:
    void SetUp() override
    {
        path_ = GetParam().launcher();
        // Mapped as data, the launcher runs no code and loads no imports; only its resources can
        // be reached.
        module_ = LoadLibraryExW(path_.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
        ASSERT_NE(module_, nullptr) << "cannot load " << path_;
    }
    void TearDown() override
    {
        // TearDown also runs after SetUp's assertion has failed, and then there is no module to
        // free.
        if (module_)
            FreeLibrary(module_);
    }

    // Gives an empty string for an absent resource, which the tests use both to detect a missing
    // one and to expect one.
    std::string resource(LPCWSTR type, LPCWSTR name)
    {
        HRSRC found = FindResourceW(module_, name, type);
        if (!found)
            return {};
        const void *bytes = LockResource(LoadResource(module_, found));
        // The explicit size keeps zero bytes inside binary resources, and the copy stays valid
        // after FreeLibrary.
        return std::string(static_cast<const char *>(bytes), SizeofResource(module_, found));
    }

    std::filesystem::path path_;
    HMODULE module_ = nullptr;
};

TEST_P(LauncherResources, IsA64BitGuiProgram)
{
    const std::string image = read_file(path_);
    ASSERT_GT(image.size(), sizeof(IMAGE_DOS_HEADER));
    const auto *dos = reinterpret_cast<const IMAGE_DOS_HEADER *>(image.data());
    ASSERT_EQ(dos->e_magic, IMAGE_DOS_SIGNATURE);
    // e_lfanew is an offset into the file, which fits because image holds the raw bytes. The
    // signature, machine and magic lie at the same offsets in a 32-bit header, so a 32-bit
    // launcher fails the checks below cleanly.
    const auto *nt = reinterpret_cast<const IMAGE_NT_HEADERS64 *>(image.data() + dos->e_lfanew);
    ASSERT_EQ(nt->Signature, IMAGE_NT_SIGNATURE);
    EXPECT_EQ(nt->FileHeader.Machine, IMAGE_FILE_MACHINE_AMD64);
    EXPECT_EQ(nt->OptionalHeader.Magic, IMAGE_NT_OPTIONAL_HDR64_MAGIC);
    EXPECT_EQ(nt->OptionalHeader.Subsystem, IMAGE_SUBSYSTEM_WINDOWS_GUI);
}

TEST_P(LauncherResources, VersionBlockNamesTheProduct)
{
    const std::wstring file = path_.wstring();
    DWORD ignored = 0;
    // The size is 0 when the file has no version block, which leaves the vector empty for the next
    // assertion.
    std::vector<char> block(GetFileVersionInfoSizeW(file.c_str(), &ignored));
    ASSERT_FALSE(block.empty());
    ASSERT_TRUE(GetFileVersionInfoW(file.c_str(), 0, static_cast<DWORD>(block.size()), block.data()));

    VS_FIXEDFILEINFO *fixed = nullptr;
    UINT size = 0;
    // The query returns a pointer into block, not a copy, so block must outlive fixed and the
    // string values below.
    ASSERT_TRUE(VerQueryValueW(block.data(), L"\\", reinterpret_cast<void **>(&fixed), &size));
    EXPECT_EQ(fixed->dwFileVersionMS, GetParam().version_ms);
    EXPECT_EQ(fixed->dwFileVersionLS, GetParam().version_ls);
    EXPECT_EQ(fixed->dwProductVersionMS, GetParam().version_ms);
    EXPECT_EQ(fixed->dwProductVersionLS, GetParam().version_ls);

    for (const auto &[name, expected] : GetParam().strings) {
        wchar_t *value = nullptr;
        UINT length = 0;
        // The string table's key is the language, 0409 for US English, followed by the code page,
        // 04B0 for Unicode.
        const std::wstring query = L"\\StringFileInfo\\040904B0\\" + name;
        // Must be fatal: after a failed query value would still be null, and no string can be
        // built from that.
        ASSERT_TRUE(VerQueryValueW(block.data(), query.c_str(), reinterpret_cast<void **>(&value), &length)) << name;
        EXPECT_EQ(std::wstring(value), expected) << name;
    }
}

TEST_P(LauncherResources, ManifestNamesTheProductAsksForInvokerLongPathsAndCommonControls6WithoutDpi)
{
    const std::string manifest = resource(RT_MANIFEST, MAKEINTRESOURCEW(1));
    ASSERT_FALSE(manifest.empty());
    EXPECT_NE(manifest.find(GetParam().manifest_identity), std::string::npos) << manifest;
    // The longPathAware element is matched in two pieces, so that a namespace attribute may stand
    // between its name and its value.
    for (const char *wanted : {"level=\"asInvoker\"", "<longPathAware", ">true</longPathAware>",
                               "name=\"Microsoft.Windows.Common-Controls\"", "version=\"6.0.0.0\""})
        EXPECT_NE(manifest.find(wanted), std::string::npos) << wanted;
    for (const char *unwanted : {"dpiAware", "dpiAwareness", "requireAdministrator", "highestAvailable"})
        EXPECT_EQ(manifest.find(unwanted), std::string::npos) << unwanted;
}

#pragma pack(push, 2)
// One entry as stored in the icon group, 14 bytes long. With default alignment the struct would be
// padded to 16, and each entry after the first would be read from the wrong place.
struct icon_group_entry {
    BYTE width, height, colours, reserved;
    WORD planes, bit_count;
    DWORD bytes;
    WORD id;
};
#pragma pack(pop)

TEST_P(LauncherResources, IconGroupHoldsSixSizesFrom256Down)
{
    const std::string group = resource(RT_GROUP_ICON, MAKEINTRESOURCEW(1));
    ASSERT_GE(group.size(), 6u);
    // The group opens with three 16-bit words, the last of which, at offset 4, is the number of
    // entries.
    const WORD count = *reinterpret_cast<const WORD *>(group.data() + 4);
    ASSERT_EQ(count, 6);
    // Six entries make 6 + 6 * 14 = 90 bytes; the exact size keeps the loop's reads inside group.
    ASSERT_EQ(group.size(), 6 + count * sizeof(icon_group_entry));
    std::vector<int> sizes;
    for (int i = 0; i < count; ++i) {
        const auto *entry = reinterpret_cast<const icon_group_entry *>(group.data() + 6 + i * sizeof(icon_group_entry));
        EXPECT_EQ(entry->width, entry->height);
        // A width has a single byte, so 256 is stored as 0.
        sizes.push_back(entry->width == 0 ? 256 : entry->width);
        // An entry whose icon is absent gives size 0 here and so differs from the size it
        // declares.
        EXPECT_EQ(resource(RT_ICON, MAKEINTRESOURCEW(entry->id)).size(), entry->bytes);
    }
    EXPECT_EQ(sizes, (std::vector<int>{256, 128, 64, 48, 32, 16}));
}

TEST_P(LauncherResources, SplashIsAPngAndPayloadStartsWithTheMagic)
{
    // Without a splash the resource must be absent or empty. Where one is expected but absent,
    // substr(0, 8) of the empty string is still valid and the comparison simply fails.
    if (GetParam().has_splash)
        EXPECT_EQ(resource(RT_RCDATA, MAKEINTRESOURCEW(28)).substr(0, 8), "\x89PNG\r\n\x1a\n");
    else
        EXPECT_EQ(resource(RT_RCDATA, MAKEINTRESOURCEW(28)), "");
    EXPECT_EQ(resource(RT_RCDATA, MAKEINTRESOURCEW(27)).substr(0, 3), "QJX");
}

// GoogleTest accepts only letters, digits and underscores in these names, so the labels, with
// their dot, space and hyphen, cannot serve.
INSTANTIATE_TEST_SUITE_P(Launchers, LauncherResources, ::testing::ValuesIn(identities()),
                         [](const auto &info) { return info.index == 0 ? "quillark" : "made_up_product"; });

// The made-up product's path templates take its own identity, and it runs its application.
TEST(MadeUpProduct, TemplatesTakeItsIdentityAndItRunsItsApplication)
{
    const auto probe = test_program(L"launcher_probe.exe").wstring();
    process_options options;
    // The probe is a different program, so the expected names can only come from the launcher
    // passed with --identity-from.
    const auto expanded = run_process(probe,
                                      quoted(probe) + L" --identity-from " + quoted(made_up_launcher().wstring()) +
                                          L" expand 4096 \"{COMPANY}|{PRODUCT}|{VERSION}\"",
                                      options);
    EXPECT_EQ(expanded.standard_output, "expanded:Brightwell Labs|Zephyr Notes|2.3.0.7");

    const auto run = run_launcher(made_up_launcher());
    EXPECT_EQ(run.result.exit_code, 0u) << run.result.standard_error;
    EXPECT_TRUE(run.report.valid) << "its application did not run";
    EXPECT_TRUE(run.left_in_temp.empty());
}

}  // namespace
