// Launchers that payload-packer build made, read back through the system:
// their resources against the windres build's, how both run, and the
// image checksum that the system computes.
#include "launcher_copy.h"
#include "launcher_run.h"
#include "scratch.h"

#include <gtest/gtest.h>
#include <windows.h>
#include <imagehlp.h>

#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

using namespace test_support;

namespace {

// A launcher's image loaded for its resources alone.
class resource_image {
public:
    // Throws when loading fails, so the other members can rely on a valid module_. The destructor
    // does not run for an object whose constructor threw, so FreeLibrary is not called on null.
    explicit resource_image(const std::filesystem::path &file)
        : module_(LoadLibraryExW(file.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE))
    {
        if (!module_)
            throw std::runtime_error("cannot load " + file.string());
    }
    ~resource_image() { FreeLibrary(module_); }
    // Each object owns its module handle; a copy would free it a second time.
    resource_image(const resource_image &) = delete;
    resource_image &operator=(const resource_image &) = delete;

    // The bytes of resource `type`/`id`, as the launcher looks its own up; nullopt when absent.
    std::optional<std::string> bytes(WORD type, WORD id) const
    {
        HRSRC found = FindResourceW(module_, MAKEINTRESOURCEW(id), MAKEINTRESOURCEW(type));
        if (!found)
            return std::nullopt;
        const void *data = LockResource(LoadResource(module_, found));
        // Copied out with its full size, so the result may hold zero bytes and outlive the image.
        return std::string(static_cast<const char *>(data), SizeofResource(module_, found));
    }

    // Collects the numeric ids of one type. A type with no resources gives an empty set, and being
    // a set, the result compares equal whatever order the ids were listed in.
    std::set<WORD> ids(WORD type) const
    {
        std::set<WORD> found;
        // The callback must be a plain function pointer, so the lambda captures nothing and
        // reaches the set through the context argument.
        EnumResourceNamesW(
            module_, MAKEINTRESOURCEW(type),
            [](HMODULE, LPCWSTR, LPWSTR name, LONG_PTR context) {
                // A resource may also be named by a string; its pointer cut down to a WORD would
                // be a meaningless id, so such names are passed over.
                if (IS_INTRESOURCE(name))
                    reinterpret_cast<std::set<WORD> *>(context)->insert(static_cast<WORD>(reinterpret_cast<ULONG_PTR>(name)));
                // FALSE would stop the enumeration after the first name.
                return TRUE;
            },
            reinterpret_cast<LONG_PTR>(&found));
        return found;
    }

private:
    HMODULE module_;
};

std::string read_file(const std::filesystem::path &file)
{
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(PackedLauncher, ResourcesEqualTheWindresBuildsAndBothRunTheApplicationAlike)
{
    const auto packed_file = test_program(L"launcher_with_child.exe");
    const auto windres_file = test_program(L"windres_launcher.exe");
    {
        // Both images are released at the end of this block, before the launchers are run.
        const resource_image packed(packed_file), windres(windres_file);
        // Type 3 is RT_ICON, the single images that the icon group refers to.
        const std::set<WORD> icons = packed.ids(3);
        EXPECT_EQ(icons.size(), 6u);
        EXPECT_EQ(icons, windres.ids(3));
        // The types are 14 for the icon group, 16 for the version block, 24 for the manifest and
        // 10 for raw data. The six icons join below, which makes twelve comparisons.
        std::vector<std::pair<WORD, WORD>> compared = {{14, 1}, {16, 1}, {24, 1}, {10, 27}, {10, 28}, {10, 30}};
        for (const WORD icon : icons)
            compared.emplace_back(3, icon);
        for (const auto &[type, id] : compared) {
            SCOPED_TRACE("type " + std::to_string(type) + " id " + std::to_string(id));
            const auto ours = packed.bytes(type, id);
            // Two absent resources would compare equal, so presence is asserted first.
            ASSERT_TRUE(ours.has_value());
            // Comparing inside EXPECT_TRUE keeps the binary contents out of the failure message.
            EXPECT_TRUE(ours == windres.bytes(type, id)) << "the packer's bytes differ from windres'";
        }
        EXPECT_FALSE(packed.bytes(10, 29).has_value()) << "a launcher with a run folder names no payload identity";
    }
    // The cached launcher packs the same folder: its 29 is what `identity` wrote for the windres build.
    const resource_image cached(test_program(L"cached_launcher.exe"));
    EXPECT_EQ(cached.bytes(10, 29).value_or(""), read_file(build_path(WINDRES_PAYLOAD_IDENTITY_UNIX_PATH)));

    // The quotes must survive the launcher: the child should see three arguments, with `two words`
    // as a single one.
    const auto ours = run_launcher(packed_file, L"launcher \"two words\" x");
    const auto theirs = run_launcher(windres_file, L"launcher \"two words\" x");
    for (const auto *run : {&ours, &theirs}) {
        EXPECT_EQ(run->result.exit_code, 0u) << run->result.standard_error;
        EXPECT_TRUE(run->report.valid);
        EXPECT_TRUE(run->left_in_temp.empty());
    }
    // The first argument is each launcher's own path.
    ASSERT_EQ(ours.report.arguments.size(), 3u);
    // Element 0 is compared with itself, which leaves only the two passed arguments to be checked.
    EXPECT_EQ(ours.report.arguments, (std::vector<std::wstring>{ours.report.arguments[0], L"two words", L"x"}));
    EXPECT_EQ(theirs.report.arguments, (std::vector<std::wstring>{theirs.report.arguments[0], L"two words", L"x"}));
    // Only the number of variables is compared, not their names or values.
    EXPECT_EQ(ours.report.environment.size(), theirs.report.environment.size());
    EXPECT_EQ(ours.report.standard_output, theirs.report.standard_output);
    // With equal counts, finding each of our names in the other report proves that the two sets of
    // names are the same.
    ASSERT_EQ(ours.report.files.size(), theirs.report.files.size());
    for (const auto &[name, file] : ours.report.files) {
        SCOPED_TRACE(name);
        // Fatal, because at() below throws for a name that is not there.
        ASSERT_EQ(theirs.report.files.count(name), 1u);
        EXPECT_EQ(file.size, theirs.report.files.at(name).size);
        EXPECT_EQ(file.hash, theirs.report.files.at(name).hash);
    }
}

TEST(PackedLauncher, ChecksumIsWhatTheSystemComputes)
{
    for (const auto &launcher : {built_launcher(), test_program(L"launcher_with_child.exe"),
                                 test_program(L"zephyr.exe"), test_program(L"cached_launcher.exe")}) {
        SCOPED_TRACE(launcher.string());
        DWORD in_header = 0, computed = 0;
        // The call returns both the checksum stored in the header and the one it computes from the
        // file's contents.
        ASSERT_EQ(MapFileAndCheckSumW(launcher.c_str(), &in_header, &computed), CHECKSUM_SUCCESS);
        // Zero is what the field holds when no checksum was written, so that case gets its own
        // failure.
        EXPECT_NE(in_header, 0u);
        EXPECT_EQ(in_header, computed);
    }
}

}  // namespace
