// Cached mode across versions and starts: an upgrade links what the version
// before holds unchanged; starts of one version unpack it once.
#include "child_report.h"
#include "frames_payload.h"
#include "launcher_copy.h"
#include "launcher_run.h"
#include "payload_builder.h"
#include "records/version_order.h"
#include "scratch.h"
#include "windows_process.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

using namespace test_support;
namespace fs = std::filesystem;

namespace {

const fs::path product_folder = fs::path(L"cache") / L"Korvanta" / L"Quillark";

// How many names the file has: 2 for a file an upgrade linked.
DWORD link_count(const fs::path &file)
{
    HANDLE handle = CreateFileW(file.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr, OPEN_EXISTING, 0, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        return 0;
    BY_HANDLE_FILE_INFORMATION information = {};
    const BOOL got = GetFileInformationByHandle(handle, &information);
    CloseHandle(handle);
    return got ? information.nNumberOfLinks : 0;
}

std::u16string u16(const wchar_t *text)
{
    return std::u16string(text, text + std::wcslen(text));
}

void put_u64(std::string &bytes, std::uint64_t value)
{
    for (int i = 0; i < 8; ++i)
        bytes += static_cast<char>(value >> (8 * i));
}

// The forms a payload takes: one frame in the image (decoded in one
// stream), independent frames of 64 KiB in the image, and after it.
enum class payload_form { one_frame, frames, frames_after_image };
constexpr payload_form every_form[] = {payload_form::one_frame, payload_form::frames, payload_form::frames_after_image};
constexpr std::uint64_t frame_group = 65536;

const char *form_name(payload_form form)
{
    return form == payload_form::one_frame ? "one frame" : form == payload_form::frames ? "frames" : "frames after the image";
}

// A copy's completion record without the files' times, which each
// unpacking sets anew: "size\tdigest\t...name" lines.
std::wstring record_without_times(const fs::path &folder)
{
    const std::string bytes = read_file(folder / L".onefile_complete");
    const std::wstring text(reinterpret_cast<const wchar_t *>(bytes.data()), bytes.size() / sizeof(wchar_t));
    std::wstring kept;
    for (std::size_t at = 0; at < text.size();) {
        std::size_t end = text.find(L'\n', at);
        end = end == std::wstring::npos ? text.size() : end + 1;
        const std::wstring line = text.substr(at, end - at);
        const std::size_t first = line.find(L'\t'), second = first == std::wstring::npos ? first : line.find(L'\t', first + 1);
        kept += second == std::wstring::npos ? line : line.substr(0, first) + line.substr(second);
        at = end;
    }
    return kept;
}

class CachedUpgrade : public ::testing::Test {
protected:
    process_options options(const wchar_t *sleep_ms = L"0") const
    {
        return cached_run_options(temp_.str(), cwd_.str(), sleep_ms);
    }
    // A cached launcher of `version` whose payload is `files` (the child
    // first), listed as the packer lists them unless `list` says otherwise.
    // `payload`, when given, is its resource 27 instead of one frame, or
    // with `after_image` the payload after the image, which resource 27
    // then locates and names the digest of.
    fs::path launcher_of(const wchar_t *version, const std::vector<payload_file> &files,
                         const std::string *list = nullptr, const std::string *payload = nullptr,
                         bool after_image = false) const
    {
        const fs::path stamped = home_.path() / (std::wstring(L"stamped-") + version + L".exe");
        const fs::path launcher = home_.path() / (std::wstring(L"quillark-") + version + L".exe");
        const std::string stream = record_stream(files);
        const std::string resource = payload ? *payload : payload_resource(compress_frame(stream, {1, true}));
        const auto locator = [&](std::uint64_t offset) {
            std::string bytes = std::string(payload_format::magic, payload_format::magic_size) +
                                std::string(payload_format::locator_digest_tag, 8);
            put_u64(bytes, offset);
            put_u64(bytes, resource.size());
            return bytes + sha256(resource);
        };
        stamp_launcher(stamped, 27, after_image ? locator(0) : resource, base_);
        stamp_launcher(stamped, 31, list ? *list : payload_file_list(files), stamped);
        std::string identity;
        for (const unsigned char byte : sha256(stream))
            identity += "0123456789abcdef"[byte >> 4], identity += "0123456789abcdef"[byte & 15];
        stamp_launcher(stamped, 29, identity, stamped);
        stamp_launcher(launcher, 30,
                       identity_resource({L"Korvanta", L"Quillark", version,
                                          L"{TEMP}\\cache\\{COMPANY}\\{PRODUCT}\\{VERSION}"}),
                       stamped);
        if (after_image) {
            // A locator of the same size leaves the image as long as it was.
            const std::uint64_t image_size = fs::file_size(launcher);
            stamp_launcher(launcher, 27, locator(image_size), launcher);
            EXPECT_EQ(fs::file_size(launcher), image_size);
            write_file(launcher, read_file(launcher) + resource);
        }
        return launcher;
    }
    // The same in `form`.
    fs::path launcher_in(payload_form form, const wchar_t *version, const std::vector<payload_file> &files,
                         const std::string *list = nullptr) const
    {
        if (form == payload_form::one_frame)
            return launcher_of(version, files, list);
        const std::string framed = frames_test::grouped_payload(record_stream(files), frame_group).bytes;
        return launcher_of(version, files, list, &framed, form == payload_form::frames_after_image);
    }
    process_result run(const fs::path &launcher, const process_options &o) const
    {
        return run_process(launcher.wstring(), quoted(launcher.wstring()), o);
    }
    fs::path version_folder(const wchar_t *version) const { return temp_.path() / product_folder / version; }
    std::vector<std::wstring> beside_versions() const
    {
        std::vector<std::wstring> names;
        std::error_code error;
        for (const auto &entry : fs::directory_iterator(temp_.path() / product_folder, error))
            names.push_back(entry.path().filename().wstring());
        return names;
    }
    int unpacking_now() const
    {
        const auto names = beside_versions();
        return static_cast<int>(std::count_if(names.begin(), names.end(), [](const std::wstring &name) {
            return name.find(L".unpacking_") != std::wstring::npos;
        }));
    }
    // The application of the benchmark's kind: a child and data files.
    static std::vector<payload_file> application(int changed_seed)
    {
        return {{u"child.exe", read_file(test_program(L"test_child.exe"))},
                {u"lib\\same.dll", noise(70000, 1)},
                {u"lib\\changed.dll", noise(70000, static_cast<std::uint32_t>(changed_seed))},
                {u"docs\\readme.txt", "read me"}};
    }
    // Enough files that an unpacking lasts a while.
    static std::vector<payload_file> large_application()
    {
        std::vector<payload_file> files = {{u"child.exe", read_file(test_program(L"test_child.exe"))}};
        for (int i = 0; i < 1500; ++i)
            files.push_back({u16((L"data\\part" + std::to_wstring(i)).c_str()), noise(20000, i)});
        return files;
    }

    void expect_upgrade_decodes_only_what_it_writes(bool after_image, const process_options &options,
                                                    const fs::path &product) const;

    scratch_directory temp_{L"temp"}, cwd_{L"cwd"}, home_{L"upgrade"};
    const fs::path base_ = test_program(L"cached_launcher.exe");
};

// The files the version before holds unchanged are linked, the others
// written; the new copy reads back as its own payload either way.
// Versions of one to four numbers, as teams write them, in the order an
// upgrade and the sweep take them: missing numbers count as 0.
TEST(VersionOrder, FewerNumbersOrderAsIfPaddedWithZeros)
{
    struct order_case {
        const wchar_t *name, *than;
        bool lower;
    };
    const std::vector<order_case> cases = {
        {L"1.2.3", L"1.2.3.1", true},   {L"1.2.3.1", L"1.2.3", false}, {L"1.2.3", L"1.2.3.0", false},
        {L"1.2.3.0", L"1.2.3", false},  {L"1.2", L"1.2.0.1", true},    {L"2", L"1.9.9.9", false},
        {L"1.9.9.9", L"2", true},       {L"1.2.9", L"1.2.10", true},   {L"1.1.4", L"1.1.5", true},
        {L"7", L"7", false},            {L"1.2.3-rc.1", L"1.2.4", false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(is_lower_version(c.name, c.than), c.lower)
            << std::string(c.name, c.name + wcslen(c.name)) << " against " << std::string(c.than, c.than + wcslen(c.than));
}

TEST_F(CachedUpgrade, AnUpgradeLinksExactlyTheUnchangedFiles)
{
    ASSERT_EQ(run(launcher_of(L"3.0.0", application(2)), options()).exit_code, 0u);
    auto newer = application(3);
    newer.push_back({u"lib\\new.dll", noise(1000, 9)});
    const auto result = run(launcher_of(L"3.1.0", newer), options());
    ASSERT_EQ(result.exit_code, 0u) << result.standard_error;
    EXPECT_EQ(fs::path(parse_child_report(result.standard_output).image_directory), version_folder(L"3.1.0"));

    const fs::path folder = version_folder(L"3.1.0");
    struct expectation {
        const wchar_t *name;
        DWORD links;
    };
    for (const auto &[name, links] : std::vector<expectation>{{L"child.exe", 2},
                                                              {L"lib\\same.dll", 2},
                                                              {L"docs\\readme.txt", 2},
                                                              {L"lib\\changed.dll", 1},
                                                              {L"lib\\new.dll", 1}}) {
        SCOPED_TRACE(fs::path(name).u8string());
        EXPECT_EQ(link_count(folder / name), links);
    }
    for (const auto &file : newer) {
        const std::wstring name(file.name.begin(), file.name.end());
        EXPECT_EQ(read_file(folder / name), file.data) << fs::path(name).u8string();
    }
    EXPECT_EQ(read_file(version_folder(L"3.0.0") / L"lib" / L"changed.dll"), noise(70000, 2));

    // The new copy's record names each file's digest: the next upgrade links from it.
    const auto again = run(launcher_of(L"3.2.0", application(3)), options());
    ASSERT_EQ(again.exit_code, 0u) << again.standard_error;
    EXPECT_EQ(link_count(version_folder(L"3.2.0") / L"lib" / L"changed.dll"), 2u);
}

// An upgrade of a payload of frames decodes only the frames that hold what
// it writes: in the newer payload every frame that holds nothing but a
// piece of a file the version before has is damaged (the child's, before
// the frame where its tail meets a changed file, and a linked DLL's), and
// the upgrade still runs, its files whole; unpacked afresh, the same
// payload is refused. So in the image and after it, where the damaged
// frames are still read and hashed, the payload's digest naming them.
TEST_F(CachedUpgrade, AnUpgradeOfFramesDecodesOnlyTheFramesOfWhatItWrites)
{
    for (const payload_form form : {payload_form::frames, payload_form::frames_after_image}) {
        SCOPED_TRACE(form_name(form));
        scratch_directory temp(L"frames-temp");
        expect_upgrade_decodes_only_what_it_writes(form == payload_form::frames_after_image,
                                                   cached_run_options(temp.str(), cwd_.str(), L"0"),
                                                   temp.path() / product_folder);
    }
}

void CachedUpgrade::expect_upgrade_decodes_only_what_it_writes(bool after_image, const process_options &options,
                                                               const fs::path &product) const
{
    constexpr std::uint64_t group = frame_group;
    const auto version_folder = [&](const wchar_t *version) { return product / version; };
    const auto app = [](std::uint32_t changed_seed) {
        return std::vector<payload_file>{{u"child.exe", read_file(test_program(L"test_child.exe"))},
                                         {u"lib\\tweak.txt", noise(1000, changed_seed)},
                                         {u"lib\\same.dll", noise(200000, 1)},
                                         {u"lib\\changed.dll", noise(70000, changed_seed)},
                                         {u"docs\\readme.txt", "read me"},
                                         {u"lib\\later.dll", noise(150000, 5)}};
    };
    const auto framed = [&](const std::vector<payload_file> &files) {
        return frames_test::grouped_payload(record_stream(files), group);
    };
    const std::string older = framed(app(2)).bytes;
    const auto first = run(launcher_of(L"4.0.0", app(2), nullptr, &older, after_image), options);
    ASSERT_EQ(first.exit_code, 0u) << first.standard_output << first.standard_error;
    for (const auto &file : app(2)) {  // a cached copy unpacked from frames, each file whole
        const std::wstring name(file.name.begin(), file.name.end());
        EXPECT_EQ(read_file(version_folder(L"4.0.0") / name), file.data) << fs::path(name).u8string();
    }

    const auto newer_files = app(3);
    auto newer = framed(newer_files);
    std::size_t damaged = 0;
    std::size_t offset = payload_format::magic_size;
    for (std::uint32_t k = 0; k + 1 < newer.frame_count(); ++k) {
        const auto &entry = newer.entries[k], &next = newer.entries[k + 1];
        const std::uint32_t record = entry.first_record;
        const bool one_record_only = entry.record_count == (entry.data_offset > 0 ? 0u : 1u) &&
                                     next.data_offset > 0 && next.first_record == record;
        if (one_record_only && (record == 0 || record == 2)) {
            newer.bytes[offset + newer.frames[k].size() / 2] ^= 0x5A;
            ++damaged;
        }
        offset += newer.frames[k].size();
    }
    ASSERT_GE(damaged, 12u);
    const auto result = run(launcher_of(L"4.1.0", newer_files, nullptr, &newer.bytes, after_image), options);
    ASSERT_EQ(result.exit_code, 0u) << result.standard_output << result.standard_error;
    const fs::path folder = version_folder(L"4.1.0");
    for (const auto &file : newer_files) {
        const std::wstring name(file.name.begin(), file.name.end());
        EXPECT_EQ(read_file(folder / name), file.data) << fs::path(name).u8string();
    }
    struct expectation {
        const wchar_t *name;
        DWORD links;
    };
    for (const auto &[name, links] : std::vector<expectation>{{L"child.exe", 2},
                                                              {L"lib\\tweak.txt", 1},
                                                              {L"lib\\same.dll", 2},
                                                              {L"lib\\changed.dll", 1},
                                                              {L"docs\\readme.txt", 2},
                                                              {L"lib\\later.dll", 2}}) {
        SCOPED_TRACE(fs::path(name).u8string());
        EXPECT_EQ(link_count(folder / name), links);
    }

    scratch_directory fresh_temp{L"fresh"};
    const auto fresh = run(launcher_of(L"4.2.0", newer_files, nullptr, &newer.bytes, after_image),
                           cached_run_options(fresh_temp.str(), cwd_.str(), L"0"));
    EXPECT_EQ(fresh.exit_code, 2u) << "a fresh unpacking decodes every frame";
}

// A file of the version before that was changed after its unpacking (the
// same size, another byte, a new time, as an edit leaves it) is written.
TEST_F(CachedUpgrade, AnEarlierFileChangedSinceIsWrittenNotLinked)
{
    ASSERT_EQ(run(launcher_of(L"3.0.0", application(2)), options()).exit_code, 0u);
    const fs::path edited = version_folder(L"3.0.0") / L"lib" / L"same.dll";
    std::string bytes = read_file(edited);
    bytes[100] = static_cast<char>(bytes[100] ^ 1);
    Sleep(20);
    write_file(edited, bytes);

    const auto result = run(launcher_of(L"3.1.0", application(2)), options());
    ASSERT_EQ(result.exit_code, 0u) << result.standard_error;
    const fs::path written = version_folder(L"3.1.0") / L"lib" / L"same.dll";
    EXPECT_EQ(link_count(written), 1u);
    EXPECT_EQ(read_file(written), noise(70000, 1));
    EXPECT_EQ(read_file(edited), bytes) << "the earlier version's file was rewritten through a link";
    EXPECT_EQ(link_count(version_folder(L"3.1.0") / L"lib" / L"changed.dll"), 2u);
}

// What an upgrade links is reached from the earlier copy's folder one folder
// at a time, each opened as itself: a subfolder that is a link or a junction
// carries no file from elsewhere into the new version. Its files are written,
// the others still linked. Wine makes neither: the test build reads the
// named folder as one.
TEST_F(CachedUpgrade, NoFileIsLinkedThroughALinkInsideTheEarlierCopy)
{
    ASSERT_EQ(run(launcher_of(L"3.0.0", application(2)), options()).exit_code, 0u);
    process_options forced = options();
    forced.environment[L"QUILLARK_TEST_FORCE"] = L"reparse_point=" + (version_folder(L"3.0.0") / L"lib").wstring();
    const auto result = run(launcher_of(L"3.1.0", application(2)), forced);
    ASSERT_EQ(result.exit_code, 0u) << result.standard_error;

    const fs::path folder = version_folder(L"3.1.0");
    struct expectation {
        const wchar_t *name;
        DWORD links;
    };
    for (const auto &[name, links] : std::vector<expectation>{
             {L"lib\\same.dll", 1}, {L"lib\\changed.dll", 1}, {L"child.exe", 2}, {L"docs\\readme.txt", 2}}) {
        SCOPED_TRACE(fs::path(name).u8string());
        EXPECT_EQ(link_count(folder / name), links);
    }
    for (const auto &file : application(2)) {
        const std::wstring name(file.name.begin(), file.name.end());
        EXPECT_EQ(read_file(folder / name), file.data) << fs::path(name).u8string();
    }
}

// What could make an earlier file read back otherwise than its record says
// while its size and last-write time stay: the new version's file is then
// the payload's, and the earlier one is left as it is.
struct kept_looks {
    const char *what;
    // Changes `file` to other bytes of the same size and time; returns what it then holds.
    std::string (*change)(const fs::path &file, const fs::path &elsewhere);
};

FILETIME last_write_of(const fs::path &file)
{
    WIN32_FILE_ATTRIBUTE_DATA data = {};
    EXPECT_TRUE(GetFileAttributesExW(file.c_str(), GetFileExInfoStandard, &data));
    return data.ftLastWriteTime;
}

void put_last_write(const fs::path &file, const FILETIME &time)
{
    HANDLE handle = CreateFileW(file.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(handle, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(SetFileTime(handle, nullptr, nullptr, &time));
    CloseHandle(handle);
}

// In every form: from frames, the refused file is written afterwards from
// the frames that hold it (it is cut across them), decoded again for it.
TEST_F(CachedUpgrade, AnEarlierFileWhoseBytesChangedBehindItsSizeAndTimeIsWrittenNotLinked)
{
    const std::vector<kept_looks> cases = {
        {"a byte changed, its time put back",
         [](const fs::path &file, const fs::path &) {
             const FILETIME time = last_write_of(file);
             std::string bytes = read_file(file);
             bytes[100] = static_cast<char>(bytes[100] ^ 1);
             write_file(file, bytes);
             put_last_write(file, time);
             return bytes;
         }},
        {"replaced by a hard link to other bytes of the same size and time",
         [](const fs::path &file, const fs::path &elsewhere) {
             const FILETIME time = last_write_of(file);
             const std::string other = noise(70000, 77);
             const fs::path target = elsewhere / L"other.dll";
             write_file(target, other);
             put_last_write(target, time);
             fs::remove(file);
             EXPECT_TRUE(CreateHardLinkW(file.c_str(), target.c_str(), nullptr));
             return other;
         }},
    };
    for (const payload_form form : every_form) {
        for (const auto &c : cases) {
            SCOPED_TRACE(std::string(form_name(form)) + ", " + c.what);
            scratch_directory elsewhere(L"elsewhere");
            fs::remove_all(temp_.path() / L"cache");
            ASSERT_EQ(run(launcher_in(form, L"3.0.0", application(2)), options()).exit_code, 0u);
            const fs::path earlier = version_folder(L"3.0.0") / L"lib" / L"same.dll";
            const std::string changed = c.change(earlier, elsewhere.path());
            ASSERT_EQ(fs::file_size(earlier), 70000u);

            const auto result = run(launcher_in(form, L"3.1.0", application(3)), options());
            ASSERT_EQ(result.exit_code, 0u) << result.standard_error;
            const fs::path folder = version_folder(L"3.1.0");
            EXPECT_TRUE(read_file(folder / L"lib" / L"same.dll") == noise(70000, 1)) << "the changed bytes were linked";
            EXPECT_TRUE(read_file(earlier) == changed) << "the earlier version's file was rewritten through a link";
            EXPECT_EQ(link_count(folder / L"docs" / L"readme.txt"), 2u) << "the unchanged files are still linked";

            // The new copy's record names what its files hold: the next upgrade
            // links its own same.dll, never the changed one.
            const auto again = run(launcher_in(form, L"3.2.0", application(3)), options());
            ASSERT_EQ(again.exit_code, 0u) << again.standard_error;
            EXPECT_TRUE(read_file(version_folder(L"3.2.0") / L"lib" / L"same.dll") == noise(70000, 1));
        }
    }
}

// The version linked from goes (the sweep removes an older version nothing
// runs from): the new copy's linked files stay whole, and it starts warm.
TEST_F(CachedUpgrade, LinkedFilesOutliveTheVersionTheyCameFrom)
{
    ASSERT_EQ(run(launcher_of(L"3.0.0", application(2)), options()).exit_code, 0u);
    const fs::path newer = launcher_of(L"3.1.0", application(3));
    ASSERT_EQ(run(newer, options()).exit_code, 0u);
    // An older version put in place minutes ago may still lack its marker:
    // dated back, it is one the sweep takes.
    const fs::path record = version_folder(L"3.0.0") / L".onefile_complete";
    HANDLE handle = CreateFileW(record.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0,
                                nullptr);
    ASSERT_NE(handle, INVALID_HANDLE_VALUE);
    const FILETIME long_ago = {0, 0x01D00000};
    SetFileTime(handle, nullptr, nullptr, &long_ago);
    CloseHandle(handle);

    const auto swept = run(newer, options());
    ASSERT_EQ(swept.exit_code, 0u) << swept.standard_error;
    EXPECT_EQ(beside_versions(), (std::vector<std::wstring>{L"3.1.0"}));
    const fs::path folder = version_folder(L"3.1.0");
    EXPECT_EQ(read_file(folder / L"lib" / L"same.dll"), noise(70000, 1));
    EXPECT_EQ(link_count(folder / L"lib" / L"same.dll"), 1u);
    const auto warm = run(newer, options());
    ASSERT_EQ(warm.exit_code, 0u) << warm.standard_error;
    EXPECT_EQ(fs::path(parse_child_report(warm.standard_output).image_directory), folder);
}

// A list that does not describe the payload (a digest that its data does
// not hash to, an entry short, one more entry, another size or name) unpacks
// nothing and runs nothing, whether the copy is unpacked in one stream or
// its frames on several threads.
TEST_F(CachedUpgrade, AListThatDisagreesWithThePayloadIsRefused)
{
    const auto files = application(2);
    std::string wrong_digest = payload_file_list(files);
    wrong_digest[0] = static_cast<char>(wrong_digest[0] ^ 1);
    std::string short_list = payload_file_list(files);
    short_list.resize(short_list.size() - 10);
    auto more_files = files;
    more_files.push_back({u"lib\extra.dll", "not in the payload"});
    auto resized = files, renamed = files;
    resized[1].data += "x";
    renamed[1].name = u"lib\\renamed.dll";
    struct case_ {
        const char *label;
        std::string list;
    };
    const std::vector<case_> cases = {{"a wrong digest", wrong_digest},
                                      {"an entry short", short_list},
                                      {"one more entry", payload_file_list(more_files)},
                                      {"another size", payload_file_list(resized)},
                                      {"another name", payload_file_list(renamed)}};
    for (const payload_form form : every_form) {
        for (const auto &[label, list] : cases) {
            SCOPED_TRACE(std::string(form_name(form)) + ", " + label);
            const auto result = run(launcher_in(form, L"3.0.0", files, &list), options());
            EXPECT_EQ(result.exit_code, 2u);
            EXPECT_NE(result.standard_output.find("Error, couldn't decode attached data."), std::string::npos)
                << result.standard_output;
            EXPECT_FALSE(parse_child_report(result.standard_output).valid) << "the child ran";
            EXPECT_FALSE(fs::exists(version_folder(L"3.0.0"))) << "a copy was left";
        }
    }
}

// Four starts of a version that is not unpacked yet: one unpacks, the
// others wait for it, and all run from its copy.
TEST_F(CachedUpgrade, FourStartsAtOnceUnpackOnce)
{
    const fs::path launcher = launcher_of(L"3.1.0", large_application());
    std::vector<std::unique_ptr<started_process>> runs;
    for (int i = 0; i < 4; ++i)
        runs.push_back(std::make_unique<started_process>(launcher.wstring(), quoted(launcher.wstring()), options()));
    int most_at_once = 0;
    for (int i = 0; i < 20000 && std::any_of(runs.begin(), runs.end(), [](auto &p) { return p->running(); }); ++i) {
        most_at_once = std::max(most_at_once, unpacking_now());
        Sleep(1);
    }
    for (auto &process : runs) {
        const auto result = process->finish();
        EXPECT_EQ(result.exit_code, 0u) << result.standard_error;
        EXPECT_EQ(fs::path(parse_child_report(result.standard_output).image_directory), version_folder(L"3.1.0"));
    }
    EXPECT_EQ(most_at_once, 1) << "more than one start unpacked the version";
    EXPECT_EQ(beside_versions(), (std::vector<std::wstring>{L"3.1.0"}));
}

// The start that holds the lock is killed while it unpacks: the waiting
// start takes the lock, unpacks and runs. While the holder goes on
// unpacking (from the waiter's splash until the holder has written another
// 200 files), the waiter unpacks nothing.
TEST_F(CachedUpgrade, AKilledHolderLeavesTheLockToTheNextStart)
{
    const fs::path launcher = launcher_of(L"3.1.0", large_application());
    started_process holder(launcher.wstring(), quoted(launcher.wstring()), options());
    for (int i = 0; i < 4000 && unpacking_now() == 0 && holder.running(); ++i)
        Sleep(2);
    ASSERT_EQ(unpacking_now(), 1);
    fs::path holders_copy;
    for (const auto &name : beside_versions())
        if (name.find(L".unpacking_") != std::wstring::npos)
            holders_copy = temp_.path() / product_folder / name / L"data";
    // The parts are written in order: the first one missing, by halves.
    const auto parts_written = [&] {
        int low = 0, high = 1500;
        while (low < high) {
            const int middle = (low + high) / 2;
            std::error_code error;
            if (fs::exists(holders_copy / (L"part" + std::to_wstring(middle)), error))
                low = middle + 1;
            else
                high = middle;
        }
        return low;
    };

    started_process waiter(launcher.wstring(), quoted(launcher.wstring()), options());
    int most_at_once = 0;
    bool splash_up = false;
    for (int i = 0; i < 20000 && !splash_up && waiter.running(); ++i) {
        most_at_once = std::max(most_at_once, unpacking_now());
        splash_up = window_of(waiter.pid(), "Splash", true) != nullptr;
        if (!splash_up)
            Sleep(1);
    }
    ASSERT_TRUE(splash_up) << "the waiting start never showed its splash";
    const int written_then = parts_written();
    ASSERT_LT(written_then, 1300) << "the holder was nearly done before the waiter started";
    for (int i = 0; i < 20000 && parts_written() < written_then + 200 && holder.running(); ++i) {
        most_at_once = std::max(most_at_once, unpacking_now());
        Sleep(1);
    }
    EXPECT_GE(parts_written(), written_then + 200) << "the holder stopped unpacking";
    EXPECT_TRUE(waiter.running());
    EXPECT_EQ(most_at_once, 1) << "the second start did not wait";
    holder.kill(1);
    holder.finish();
    const auto result = waiter.finish();
    ASSERT_EQ(result.exit_code, 0u) << result.standard_error;
    EXPECT_EQ(fs::path(parse_child_report(result.standard_output).image_directory), version_folder(L"3.1.0"));
    EXPECT_TRUE(fs::exists(version_folder(L"3.1.0") / L"data" / L"part1499"));
}

// A start that holds the lock and hangs (suspended, stuck flushing to a
// failing disk; here the test holds the lock as such a start would) keeps a
// later start waiting for the lock's wait only: the later start then
// unpacks a copy of its own and runs from the version's folder.
TEST_F(CachedUpgrade, AHungHolderKeepsALaterStartOnlyForTheLocksWait)
{
    const fs::path launcher = launcher_of(L"3.1.0", application(1));
    fs::create_directories(temp_.path() / product_folder);
    const fs::path lock = temp_.path() / product_folder / L"3.1.0.onefile_lock";
    HANDLE held = CreateFileW(lock.c_str(), GENERIC_WRITE | DELETE, 0, nullptr, CREATE_ALWAYS,
                              FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    process_options waiting = options();
    waiting.environment[L"QUILLARK_TEST_TIMINGS"] += L",lock_wait=500";
    const auto result = run(launcher, waiting);
    CloseHandle(held);
    ASSERT_EQ(result.exit_code, 0u) << result.standard_error;
    EXPECT_EQ(fs::path(parse_child_report(result.standard_output).image_directory), version_folder(L"3.1.0"));
    EXPECT_TRUE(fs::exists(version_folder(L"3.1.0") / L".onefile_complete"));
}

// A stream that names a file twice: the later record wins in a cached copy
// as in a per-run folder, though the finisher may still hold the earlier
// copy's handle when the later one comes.
TEST_F(CachedUpgrade, TheLaterRecordOfANameWins)
{
    std::vector<payload_file> files = application(4);
    files.push_back({u"lib\\twice.dll", noise(300000, 1)});
    files.push_back({u"lib\\twice.dll", "the later copy"});
    for (const payload_form form : every_form) {
        SCOPED_TRACE(form_name(form));
        scratch_directory temp(L"twice-temp");
        const process_options in_temp = cached_run_options(temp.str(), cwd_.str(), L"0");
        const fs::path twice = temp.path() / product_folder / L"3.1.0" / L"lib" / L"twice.dll";
        const auto result = run(launcher_in(form, L"3.1.0", files), in_temp);
        ASSERT_EQ(result.exit_code, 0u) << result.standard_output << result.standard_error;
        EXPECT_EQ(read_file(twice), "the later copy");
        // The copy holds what its record says: the next start finds it whole.
        const auto again = run(launcher_in(form, L"3.1.0", files), in_temp);
        ASSERT_EQ(again.exit_code, 0u) << again.standard_error;
        EXPECT_EQ(read_file(twice), "the later copy");
    }
}

// A copy's first unpacking gives the same files and the same record
// (sizes, digests, names) in every form: one frame in one stream, and
// frames on several threads, each checked against the list and hashed as
// it is written, a file cut across frames read back and hashed once whole.
TEST_F(CachedUpgrade, ACopyUnpackedFromFramesOnSeveralThreadsIsTheOneFramesCopy)
{
    const std::vector<payload_file> files = {{u"child.exe", read_file(test_program(L"test_child.exe"))},
                                             {u"lib\\across.dll", noise(3 * frame_group + 123, 7)},
                                             {u"lib\\deep\\empty.txt", ""},
                                             {u"lib\\small.dll", noise(3000, 8)},
                                             {u"readme.txt", "read me"}};
    std::wstring one_frames_record;
    for (const payload_form form : every_form) {
        SCOPED_TRACE(form_name(form));
        scratch_directory temp(L"form-temp");
        const auto result = run(launcher_in(form, L"2.0.0", files), cached_run_options(temp.str(), cwd_.str(), L"0"));
        ASSERT_EQ(result.exit_code, 0u) << result.standard_output << result.standard_error;
        const fs::path folder = temp.path() / product_folder / L"2.0.0";
        for (const auto &file : files) {
            const std::wstring name(file.name.begin(), file.name.end());
            EXPECT_EQ(read_file(folder / name), file.data) << fs::path(name).u8string();
        }
        const std::wstring record = record_without_times(folder);
        if (form == payload_form::one_frame)
            one_frames_record = record;
        EXPECT_EQ(record, one_frames_record);
    }
}

// A file shared with the earlier version and changed through that
// version's folder (the same size, another byte, the time moved on, as an
// edit leaves it) is caught by the newer version's warm check, which reads
// a linked file's size and time from the file itself (the record marks it):
// the start unpacks afresh and its child runs from the newer version's bytes.
TEST_F(CachedUpgrade, ALinkedFileChangedThroughTheEarlierVersionIsCaught)
{
    ASSERT_EQ(run(launcher_of(L"3.0.0", application(2)), options()).exit_code, 0u);
    const fs::path newer = launcher_of(L"3.1.0", application(3));
    ASSERT_EQ(run(newer, options()).exit_code, 0u);
    const fs::path folder = version_folder(L"3.1.0");
    ASSERT_EQ(link_count(folder / L"lib" / L"same.dll"), 2u);
    const std::string record = read_file(folder / L".onefile_complete");
    const std::wstring text(reinterpret_cast<const wchar_t *>(record.data()), record.size() / sizeof(wchar_t));
    EXPECT_NE(text.find(L"\tlink\tlib\\same.dll\n"), std::wstring::npos) << "the record does not mark the link";
    EXPECT_EQ(text.find(L"\tlink\tlib\\changed.dll\n"), std::wstring::npos) << "a written file marked as linked";

    const fs::path edited = version_folder(L"3.0.0") / L"lib" / L"same.dll";
    std::string bytes = read_file(edited);
    bytes[100] = static_cast<char>(bytes[100] ^ 1);
    HANDLE handle = CreateFileW(edited.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(handle, INVALID_HANDLE_VALUE);
    FILETIME before = {};
    GetFileTime(handle, nullptr, nullptr, &before);
    DWORD written = 0;
    ASSERT_TRUE(WriteFile(handle, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr));
    ULARGE_INTEGER moved = {{before.dwLowDateTime, before.dwHighDateTime}};
    moved.QuadPart += 10000000;  // a second on
    const FILETIME after = {moved.LowPart, moved.HighPart};
    ASSERT_TRUE(SetFileTime(handle, nullptr, nullptr, &after));
    CloseHandle(handle);
    ASSERT_EQ(read_file(folder / L"lib" / L"same.dll"), bytes) << "the test's edit did not reach the linked name";

    const auto warm = run(newer, options());
    ASSERT_EQ(warm.exit_code, 0u) << warm.standard_error;
    EXPECT_EQ(fs::path(parse_child_report(warm.standard_output).image_directory), folder);
    EXPECT_EQ(read_file(folder / L"lib" / L"same.dll"), noise(70000, 1)) << "the changed file passed the check";
}

}  // namespace
