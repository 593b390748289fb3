// Unpacking record streams into files and directories.
#include "extraction/file_extraction.h"
#include "launcher_copy.h"
#include "control/run_context.h"
#include "control/path_template.h"
#include "payload_builder.h"
#include "payload/payload_reader.h"
#include "platform/stop_at_once.h"
#include "scratch.h"
#include "platform/user_security.h"
#include "records/copy_finisher.h"
#include "records/folder_listing.h"
#include "windows_process.h"

#include <gtest/gtest.h>
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

using namespace test_support;

namespace {

// Copies unit by unit. wchar_t is 16 bits wide on Windows, so a surrogate pair arrives as the same
// two units and needs no conversion.
std::u16string u16(const std::wstring &text)
{
    return std::u16string(text.begin(), text.end());
}

// Copies the launcher's list from index `first` to its present end. The list belongs to the
// process and unpack_into does not clear it, so a test notes the count first and then looks only
// at what its own unpack added.
std::vector<std::wstring> known_directories_since(int first)
{
    std::vector<std::wstring> entries;
    for (int i = first; i < known_directory_count_now(); ++i)
        entries.emplace_back(known_directory(i));
    return entries;
}

// Unpacks `files` into `target` with the launcher's own code, in this process.
void unpack_into(const std::filesystem::path &target, const std::vector<payload_file> &files)
{
    static wchar_t *arguments[] = {const_cast<wchar_t *>(L"quillark.exe"), nullptr};
    the_run.argument_count = 1;
    the_run.arguments = arguments;
    ASSERT_TRUE(expand_path_template(the_run.target_directory, target.c_str(), path_capacity));
    the_run.child_executable_path[0] = L'\0';
    the_run.target_directory_created.store(false);
    const std::string frame = compress_frame(record_stream(files));
    open_payload_reader(payload_range{reinterpret_cast<const unsigned char *>(frame.data()), frame.size()});
    unpack_payload();
    close_payload_reader();
    release_target_directory_hold();  // as the run's end does: the scratch directory can go
}

TEST(FileExtraction, WritesEachFileByteForByteWhateverItsSize)
{
    scratch_directory dir(L"sizes");
    const auto target = dir.path() / L"run";
    const std::vector<payload_file> files = {
        {u16(L"main.exe"), noise(1)},
        {u16(L"empty.txt"), ""},
        {u16(L"one_chunk.bin"), noise(32768, 2)},
        {u16(L"chunk_and_a_byte.bin"), noise(32769, 3)},
        {u16(L"large.bin"), noise(1000000, 4)},
    };
    unpack_into(target, files);
    for (const auto &file : files)
        EXPECT_EQ(read_file(target / std::wstring(file.name.begin(), file.name.end())), file.data);
    EXPECT_EQ(std::wstring(the_run.child_executable_path), (target / L"main.exe").wstring());
}

// Three files in nested directories give four new entries: the target, then a, a\b and a\b\c. The
// second and third file find their directories listed already and add none. The order matters to
// the comparison, parents before children.
TEST(FileExtraction, CreatesDirectoriesOutermostFirstAndListsEachOnce)
{
    scratch_directory dir(L"deep");
    const auto target = dir.path() / L"run";
    const int before = known_directory_count_now();
    unpack_into(target, {
                            {u16(L"a\\b\\c\\first.txt"), "1"},
                            {u16(L"a\\b\\c\\second.txt"), "2"},
                            {u16(L"a\\top.txt"), "3"},
                        });
    EXPECT_EQ(read_file(target / L"a" / L"b" / L"c" / L"second.txt"), "2");
    EXPECT_EQ(read_file(target / L"a" / L"top.txt"), "3");
    const std::wstring t = target.wstring();
    EXPECT_EQ(known_directories_since(before),
              (std::vector<std::wstring>{t, t + L"\\a", t + L"\\a\\b", t + L"\\a\\b\\c"}));
}

// Wine's ntdll exports wine_get_version and Windows' own does not, so finding the export is enough
// to tell them apart.
bool running_under_wine()
{
    return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}

bool process_is_elevated()
{
    HANDLE token = nullptr;
    TOKEN_ELEVATION elevation = {};
    DWORD length = 0;
    const bool elevated = OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token) &&
                          GetTokenInformation(token, TokenElevation, &elevation, sizeof elevation, &length) &&
                          elevation.TokenIsElevated;
    if (token)
        CloseHandle(token);
    return elevated;
}

// Full control for the user, SYSTEM and Administrators, inherited below, no
// one else. Wine keeps no descriptor of its own for a new directory: it turns
// it into Unix permissions and gives back the entries those allow (the user
// and SYSTEM), without the protection flag, so that part is Windows' alone.
TEST(FileExtraction, PerRunDirectoryIsTheUsersAlone)
{
    scratch_directory dir(L"owner");
    const auto target = dir.path() / L"run";
    unpack_into(target, {{u16(L"main.exe"), "m"}});

    PSECURITY_DESCRIPTOR descriptor = nullptr;
    PACL dacl = nullptr;
    PSID owner = nullptr;
    ASSERT_EQ(GetNamedSecurityInfoW(target.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION | OWNER_SECURITY_INFORMATION,
                                    &owner, nullptr, &dacl, nullptr, &descriptor),
              ERROR_SUCCESS);
    ASSERT_NE(dacl, nullptr);
    HANDLE token = nullptr;
    ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
    alignas(8) unsigned char user[256];
    DWORD length = 0;
    ASSERT_TRUE(GetTokenInformation(token, TokenUser, user, sizeof user, &length));
    alignas(8) unsigned char token_owner[256];
    ASSERT_TRUE(GetTokenInformation(token, TokenOwner, token_owner, sizeof token_owner, &length));
    CloseHandle(token);
    PSID user_sid = reinterpret_cast<TOKEN_USER *>(user)->User.Sid;
    PSID owner_sid = reinterpret_cast<TOKEN_OWNER *>(token_owner)->Owner;  // an elevated run's folder is the owner's
    alignas(8) unsigned char system_sid[SECURITY_MAX_SID_SIZE], admins_sid[SECURITY_MAX_SID_SIZE];
    DWORD size = sizeof system_sid;
    ASSERT_TRUE(CreateWellKnownSid(WinLocalSystemSid, nullptr, system_sid, &size));
    size = sizeof admins_sid;
    ASSERT_TRUE(CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, admins_sid, &size));

    bool user_has_full_control = false, admins_have_full_control = false;
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
        ACE_HEADER *header = nullptr;
        ASSERT_TRUE(GetAce(dacl, i, reinterpret_cast<void **>(&header)));
        ASSERT_EQ(header->AceType, ACCESS_ALLOWED_ACE_TYPE);
        auto *ace = reinterpret_cast<ACCESS_ALLOWED_ACE *>(header);
        PSID sid = &ace->SidStart;
        EXPECT_TRUE(EqualSid(sid, user_sid) || EqualSid(sid, owner_sid) || EqualSid(sid, system_sid) ||
                    EqualSid(sid, admins_sid))
            << "an entry for someone else";
        EXPECT_EQ(ace->Mask & FILE_ALL_ACCESS, static_cast<DWORD>(FILE_ALL_ACCESS));
        EXPECT_EQ(header->AceFlags & (OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE),
                  OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE);
        user_has_full_control |= EqualSid(sid, user_sid) || EqualSid(sid, owner_sid);
        admins_have_full_control |= EqualSid(sid, admins_sid);
    }
    // An elevated run's folder is Administrators' and SYSTEM's (Wine gives
    // back the user's entry whatever was asked).
    if (process_is_elevated() && !running_under_wine())
        EXPECT_TRUE(admins_have_full_control && !user_has_full_control);
    else
        EXPECT_TRUE(user_has_full_control);
    EXPECT_TRUE(owner && (EqualSid(owner, user_sid) || EqualSid(owner, owner_sid) || EqualSid(owner, admins_sid)));
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    ASSERT_TRUE(GetSecurityDescriptorControl(descriptor, &control, &revision));
    if (!running_under_wine()) {
        EXPECT_TRUE(control & SE_DACL_PROTECTED);
    }
    LocalFree(descriptor);
}

// The system allocates the text, so it is copied and then released with LocalFree, which accepts
// null. A failed conversion is recorded with EXPECT_TRUE, since ASSERT_TRUE cannot be used in a
// function that returns a value, and gives an empty string.
std::wstring sid_text(PSID sid)
{
    wchar_t *text = nullptr;
    EXPECT_TRUE(ConvertSidToStringSidW(sid, &text));
    std::wstring copy = text ? text : L"";
    LocalFree(text);
    return copy;
}

// What the launcher asks for, read back through the system's own SDDL
// writer: the user, SYSTEM and Administrators, protected; an elevated run's
// folder Administrators and SYSTEM only, labelled High, no write up (so
// the same user's unelevated processes cannot write into it). Under Wine
// every process is elevated, and the file system keeps only the Unix modes
// of what was asked (see above): the label's effect is Windows' alone.
TEST(FileExtraction, DescriptorItAsksForFitsTheTokensElevation)
{
    HANDLE token = nullptr;
    ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
    alignas(8) unsigned char user[256], owner[256];
    TOKEN_ELEVATION elevation = {};
    DWORD length = 0;
    ASSERT_TRUE(GetTokenInformation(token, TokenUser, user, sizeof user, &length));
    ASSERT_TRUE(GetTokenInformation(token, TokenOwner, owner, sizeof owner, &length));
    ASSERT_TRUE(GetTokenInformation(token, TokenElevation, &elevation, sizeof elevation, &length));
    CloseHandle(token);
    const std::wstring user_sid = sid_text(reinterpret_cast<TOKEN_USER *>(user)->User.Sid);

    SECURITY_ATTRIBUTES attributes;
    ASSERT_TRUE(make_owner_only_attributes(attributes));
    wchar_t *text = nullptr;
    ASSERT_TRUE(ConvertSecurityDescriptorToStringSecurityDescriptorW(
        attributes.lpSecurityDescriptor, SDDL_REVISION_1, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
        &text, nullptr));
    const std::wstring sddl = text;
    LocalFree(text);
    // The label, from the descriptor's system list (Wine's SDDL writer leaves labels out).
    BOOL present = FALSE, defaulted = FALSE;
    PACL sacl = nullptr;
    ASSERT_TRUE(GetSecurityDescriptorSacl(attributes.lpSecurityDescriptor, &present, &sacl, &defaulted));
    std::wstring label;
    for (DWORD i = 0; present && sacl && i < sacl->AceCount; ++i) {
        ACE_HEADER *header = nullptr;
        ASSERT_TRUE(GetAce(sacl, i, reinterpret_cast<void **>(&header)));
        if (header->AceType != SYSTEM_MANDATORY_LABEL_ACE_TYPE)
            continue;
        auto *ace = reinterpret_cast<SYSTEM_MANDATORY_LABEL_ACE *>(header);
        label = sid_text(&ace->SidStart) + L" mask " + std::to_wstring(ace->Mask) + L" flags " +
                std::to_wstring(header->AceFlags);
    }
    if (elevation.TokenIsElevated) {
        // Administrators', whatever the token's default owner (which may be the user).
        EXPECT_EQ(sddl, L"O:BAD:P(A;OICI;FA;;;BA)(A;OICI;FA;;;SY)");
        EXPECT_EQ(label, L"S-1-16-12288 mask 1 flags 3") << "High, no write up, inherited by everything below";
    } else {
        EXPECT_EQ(sddl, L"D:P(A;OICI;FA;;;" + user_sid + L")(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)");
        EXPECT_EQ(label, L"");
    }
    std::printf("%s run: %ls\n", elevation.TokenIsElevated ? "elevated" : "unelevated", sddl.c_str());
}

TEST(FileExtraction, HomeIsTheFirstKnownDirectory)
{
    scratch_directory dir(L"home");
    unpack_into(dir.path() / L"run", {{u16(L"x.txt"), "x"}});
    wchar_t home[path_capacity];
    ASSERT_TRUE(expand_path_template(home, L"{HOME}", path_capacity));
    ASSERT_GE(known_directory_count_now(), 2);
    EXPECT_EQ(std::wstring(known_directory(0)), home);
}

TEST(FileExtraction, SecondRecordOfANameWinsButTheChildStaysTheFirst)
{
    scratch_directory dir(L"twice");
    const auto target = dir.path() / L"run";
    unpack_into(target, {{u16(L"app.exe"), "first, longer"}, {u16(L"app.exe"), "second"}});
    EXPECT_EQ(read_file(target / L"app.exe"), "second");
    EXPECT_EQ(std::wstring(the_run.child_executable_path), (target / L"app.exe").wstring());
}

// A heal unpacks again through the finisher of an unpacking that was
// abandoned: the files it is given from then on are hashed and flushed.
TEST(CopyFinisher, StartedAgainAfterAnAbandonedUnpackingItFinishesFilesAgain)
{
    ASSERT_TRUE(start_copy_finisher());
    abandon_unpacked_files();
    ASSERT_TRUE(start_copy_finisher());
    scratch_directory dir(L"finisher");
    const auto path = dir.path() / L"healed.txt";
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    const std::string data = "healed data";
    DWORD written = 0;
    ASSERT_TRUE(WriteFile(file, data.data(), static_cast<DWORD>(data.size()), &written, nullptr));
    unpacked_file *unpacked = begin_unpacked_file(L"healed.txt", nullptr);
    ASSERT_NE(unpacked, nullptr);
    std::memcpy(take_finisher_slot(), data.data(), data.size());
    give_finisher_slot(unpacked, data.size(), true, file);
    bool digests_hold = false;
    EXPECT_TRUE(finish_unpacked_files(digests_hold));
    EXPECT_TRUE(digests_hold);
    const unsigned char *digest = unpacked_file_digest(L"healed.txt");
    ASSERT_NE(digest, nullptr) << "the file was not hashed";
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(digest), 32), sha256(data));
    // Closed by the finisher: the file can be opened without sharing.
    HANDLE reopened = CreateFileW(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_NE(reopened, INVALID_HANDLE_VALUE);
    CloseHandle(reopened);
}

bool collect_listed(const listed_file &file, void *context)
{
    static_cast<std::vector<std::wstring> *>(context)->push_back(file.name);
    return true;
}

// The completion record is written from a listing on the folder's held
// handle, which an earlier listing may have run to its end: every listing
// on it finds every file.
TEST(FolderListing, ASecondListingOnTheHeldHandleFindsEveryFileAgain)
{
    scratch_directory dir(L"listed");
    write_file(dir.path() / L"a.txt", "a");
    std::filesystem::create_directories(dir.path() / L"sub");
    write_file(dir.path() / L"sub" / L"b.txt", "b");
    HANDLE held = CreateFileW(dir.path().c_str(), FILE_LIST_DIRECTORY | SYNCHRONIZE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    for (int listing = 0; listing < 2; ++listing) {
        SCOPED_TRACE(listing);
        std::vector<std::wstring> names;
        EXPECT_TRUE(walk_folder_files(dir.str().c_str(), held, collect_listed, &names));
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, (std::vector<std::wstring>{L"a.txt", L"sub\\b.txt"}));
    }
    CloseHandle(held);
}

// The launcher's list tells "Data" from "data", while the file system takes them for one
// directory. The second creation therefore meets a directory that is already there, which must
// count as success, and b.txt can be read through either spelling.
TEST(FileExtraction, NamesDifferingInCaseShareTheDirectoryAndAreBothListed)
{
    scratch_directory dir(L"case");
    const auto target = dir.path() / L"run";
    const int before = known_directory_count_now();
    unpack_into(target, {{u16(L"Data\\a.txt"), "a"}, {u16(L"data\\b.txt"), "b"}});
    EXPECT_EQ(read_file(target / L"Data" / L"b.txt"), "b");
    const std::wstring t = target.wstring();
    EXPECT_EQ(known_directories_since(before), (std::vector<std::wstring>{t, t + L"\\Data", t + L"\\data"}));
}

TEST(FileExtraction, LongestNameIsAcceptedWhenThePathFits)
{
    scratch_directory dir(L"long");
    const auto target = dir.path() / L"r";
    // 1023 units in components short enough for the host's file system.
    std::wstring name;
    // Each pass adds 201 units, 200 letters and a backslash. Five passes give 1005, a sixth would
    // go past 1023, and the line after the loop fills the remaining 18 with the file's own name.
    while (name.size() + 201 < 1023)
        name += std::wstring(200, L'n') + L"\\";
    name += std::wstring(1023 - name.size(), L'f');
    ASSERT_EQ(name.size(), 1023u);
    // main.exe goes first because the first record's path becomes the child's path, which has a
    // tighter limit than the paths of later records.
    unpack_into(target, {{u16(L"main.exe"), "m"}, {u16(name), "deep"}});
    EXPECT_EQ(read_file(target.wstring() + L"\\" + name), "deep");
}

// The result does not depend on whether a drive Q: is mapped: a bare drive is taken as existing,
// in either case of the letter, and uses up no entry of the list.
TEST(DirectoryCreation, BareDriveCountsAsExistingAndIsNotListed)
{
    const int before = known_directory_count_now();
    EXPECT_TRUE(create_directory_once(L"Q:"));
    EXPECT_TRUE(create_directory_once(L"q:"));
    EXPECT_EQ(known_directory_count_now(), before);
}

TEST(DirectoryCreation, FileInPlaceOfADirectoryCountsAsExistingAndTheOpenFails)
{
    scratch_directory dir(L"file_in_way");
    write_file(dir.path() / L"a", "a file");
    // A full list takes no further entries, and the search for `a` below would then fail for a
    // reason that has nothing to do with this test.
    ASSERT_LT(known_directory_count_now(), 1024);
    const std::wstring a = dir.str() + L"\\a";
    // Creating `a` finds the name taken, which counts as existing and puts it on the list. The
    // failure comes one level further down, where `b` cannot be made below a file.
    EXPECT_FALSE(create_containing_directories((a + L"\\b\\c.txt").c_str()));
    const auto listed = known_directories_since(0);
    EXPECT_NE(std::find(listed.begin(), listed.end(), a), listed.end());
    // Neither path has a directory part to create: one has no backslash, the other only the
    // leading one. Both must succeed without doing anything.
    EXPECT_TRUE(create_containing_directories(L"no_backslash.txt"));
    EXPECT_TRUE(create_containing_directories(L"\\at_the_root.txt"));
}

TEST(DirectoryCreation, DeepMissingPathIsCreatedLevelByLevel)
{
    scratch_directory dir(L"levels");
    std::wstring path = dir.str();
    // 300 levels of two units each add 600 units to the scratch path, well beyond the 260 of
    // MAX_PATH.
    for (int i = 0; i < 300; ++i)
        path += L"\\l";
    EXPECT_TRUE(create_containing_directories((path + L"\\file").c_str()));
    EXPECT_NE(GetFileAttributesW(path.c_str()) & FILE_ATTRIBUTE_DIRECTORY, 0u);
}

// Runs after the other tests of this process, which it leaves with a full list.
TEST(KnownDirectoryLimit, ListStopsGrowingAt1024)
{
    scratch_directory dir(L"many");
    const auto target = dir.path() / L"run";
    std::vector<payload_file> files;
    // With c entries listed already, 1100 - c files in directories of their own, plus the target,
    // would bring the list to 1101 if it had no limit. As c is at most 1024, there are at least 76
    // files, so d1 exists. The last file lies beyond the limit and must be written all the same:
    // its directory is created, just not listed.
    for (int i = 0; i < 1100 - known_directory_count_now(); ++i)
        files.push_back({u16(L"d" + std::to_wstring(i) + L"\\f.txt"), std::to_string(i)});
    unpack_into(target, files);
    EXPECT_EQ(known_directory_count_now(), 1024);
    EXPECT_EQ(read_file(target / L"d1" / L"f.txt"), "1");
    EXPECT_EQ(read_file(target / (L"d" + std::to_wstring(files.size() - 1)) / L"f.txt"),
              std::to_string(files.size() - 1));
}

// What ends the process is watched from outside, through the probe.
struct unpack_run {
    process_result result;
    // What the scratch directory holds after the run, as paths relative to it and without the
    // frame file.
    std::vector<std::filesystem::path> left;
};

// `damage`, if given, changes the frame before the probe unpacks it.
unpack_run probe_unpack(const std::vector<payload_file> &files, const std::wstring &target,
                        const scratch_directory &where, void (*damage)(std::string &) = nullptr)
{
    std::string frame = compress_frame(record_stream(files), {3, damage != nullptr});
    if (damage)
        damage(frame);
    write_file(where.path() / L"frame.bin", frame);
    process_options options;
    // The probe is given the frame by its bare name, which resolves only because it starts in the
    // scratch directory.
    options.current_directory = where.str();
    const auto probe = test_program(L"launcher_probe.exe").wstring();
    unpack_run run;
    run.result = run_process(probe, quoted(probe) + L" unpack frame.bin " + quoted(target), options);
    // Removed before the directory is listed, so that `left` shows only what the unpacking, or the
    // test beforehand, put there.
    std::filesystem::remove(where.path() / L"frame.bin");
    run.left = where.entries();
    return run;
}

TEST(FileExtractionProcess, EndRecordAloneCreatesNothingAndNeverLooksUpHome)
{
    scratch_directory where(L"nothing");
    const auto run = probe_unpack({}, where.str() + L"\\run", where);
    // The probe prints the child path and the count after unpacking, so an empty path and a zero
    // show that no file was unpacked and no directory recorded, the home directory included. The
    // line ends are \r\n because the probe's standard output is in text mode.
    EXPECT_EQ(run.result.standard_output, "child:\r\nknown directories:0\r\n");
    EXPECT_EQ(run.result.exit_code, 0u);
    EXPECT_TRUE(run.left.empty());
}

TEST(FileExtractionProcess, OverlongNamesAndPathsStopAtOnce)
{
    scratch_directory where(L"overlong");
    const std::wstring short_target = where.str() + L"\\r";
    // The filler brings the target to 1101 units whatever the length of the scratch path: that
    // path, a backslash, and 1100 minus its length. With "\m.exe" the first path has 1107, over
    // its limit of 1023.
    const std::wstring long_target = where.str() + L"\\" + std::wstring(1100 - where.str().size(), L't');
    const std::wstring longer_target = where.str() + L"\\" + std::wstring(3200 - where.str().size(), L't');
    struct overlong_case {
        const char *what;
        std::wstring target;
        std::vector<payload_file> files;
    };
    const std::vector<overlong_case> cases = {
        {"name of 1024 units", short_target, {{u16(L"m.exe"), "m"}, {u16(std::wstring(1024, L'n')), "x"}}},
        {"first path over 1023 units", long_target, {{u16(L"m.exe"), "m"}}},
        {"record path over 4095 units", longer_target, {{u16(L"m.exe"), "m"}, {u16(std::wstring(900, L'n')), "x"}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const auto run = probe_unpack(c.files, c.target, where);
        // A stop at once says nothing on either stream; the exit code alone tells it from a
        // reported failure, which ends with 2 and a message.
        EXPECT_EQ(run.result.standard_output, "");
        EXPECT_EQ(run.result.standard_error, "");
        EXPECT_EQ(run.result.exit_code, stop_at_once_status);
    }
}

// A failure once the per-run directory exists takes the directory along, and
// every character of the path reaches the caller (UTF-8 on a pipe), one
// outside the BMP included.
TEST(FileExtractionProcess, FileThatCannotBeOpenedIsReportedWithItsWholePathAndNothingStays)
{
    for (const std::wstring folder : {L"run", L"\u041f\u0451\u0442\u0440 \u6f22\u5b57 \U0001D11E\\run"}) {
        scratch_directory where(L"open");
        const std::wstring target = where.str() + L"\\" + folder;
        // The second record makes `taken` a directory, so the third cannot open a file of that
        // name. By then the target holds m.exe and a subdirectory, which the cleanup has to remove
        // as well.
        const auto run = probe_unpack({{u16(L"m.exe"), "m"}, {u16(L"taken\\x.txt"), "x"}, {u16(L"taken"), "y"}},
                                      target, where);
        const std::wstring path = target + L"\\taken";
        char utf8[4096];
        // U+1D11E is two units in UTF-16, D834 DD1E, and must reach the pipe as the four bytes F0
        // 9D 84 9E. Converting the units one at a time would not give this text.
        ASSERT_GT(WideCharToMultiByte(CP_UTF8, 0, path.c_str(), -1, utf8, sizeof utf8, nullptr, nullptr), 0);
        EXPECT_EQ(run.result.standard_error, "Error, failed to open '" + std::string(utf8) + "' for writing.\r\n");
        EXPECT_EQ(run.result.exit_code, 2u);
        EXPECT_FALSE(std::filesystem::exists(target));
    }
}

// The per-run directory is the launcher's alone: one that stands already
// (another account may have planted it, and links in it) is refused.
TEST(FileExtractionProcess, TargetThatAlreadyExistsIsRefusedAndNothingIsWrittenIntoIt)
{
    scratch_directory where(L"planted");
    const std::filesystem::path target = where.path() / L"onefile_1_2";
    std::filesystem::create_directories(target);
    write_file(target / L"planted.dll", "theirs");
    // The second record bears the name of the file already there, so any writing into the
    // directory would show in its contents, and m.exe would show in the listing.
    const auto run = probe_unpack({{u16(L"m.exe"), "m"}, {u16(L"planted.dll"), "ours"}}, target.wstring(), where);
    EXPECT_EQ(run.result.standard_error, "Error, target directory '" + target.string() + "' already exists.\r\n");
    EXPECT_EQ(run.result.exit_code, 2u);
    EXPECT_EQ(run.left, (std::vector<std::filesystem::path>{L"onefile_1_2", L"onefile_1_2\\planted.dll"}));
    EXPECT_EQ(read_file(target / L"planted.dll"), "theirs");
}

// Names that would leave the per-run directory or open something other
// than a file in it are a damaged payload, refused before anything is
// written for them.
TEST(FileExtractionProcess, NamesThatLeaveTheDirectoryOrNameADeviceAreRefused)
{
    // The groups are: dot components, with either slash; rooted paths and empty components;
    // colons, for drives and streams; a network path; device names in any case, with an extension
    // or a space after them, where the superscripts 1 to 3 count as digits; and trailing dots or
    // spaces, which Windows strips from a name.
    const std::vector<std::wstring> names = {
        L"..\\escaped.txt", L"a\\..\\..\\escaped.txt", L"a/../../escaped.txt", L".", L"a\\.\\b.txt",
        L"\\rooted.txt", L"a\\\\b.txt", L"C:\\escaped.txt", L"C:escaped.txt", L"file.txt:stream",
        L"\\\\server\\share\\x.txt", L"CON", L"nul.txt", L"a\\Com1.log", L"LPT9", L"aux .txt", L"CONOUT$",
        L"COM0", L"lpt0.log", L"COM\u00B9", L"LPT\u00B2.txt", L"com\u00B3", L"trailing.", L"trailing ", L"...",
    };
    scratch_directory where(L"names");
    for (const auto &name : names) {
        SCOPED_TRACE(testing::PrintToString(name));
        // Two levels deep, so that a file escaping by one level would land in `deep`, still inside
        // the scratch directory, and appear in the listing.
        const std::wstring target = where.str() + L"\\deep\\run";
        const auto run = probe_unpack({{u16(L"m.exe"), "m"}, {u16(name), "x"}}, target, where);
        EXPECT_EQ(run.result.standard_output, "Error, couldn't decode attached data.\r\n");
        EXPECT_EQ(run.result.exit_code, 2u);
        EXPECT_EQ(run.left, (std::vector<std::filesystem::path>{L"deep"})) << "nothing but the parent, made for m.exe";
        // The parent outlives the failed run, so it is removed to give each name an empty scratch
        // directory to start from.
        std::filesystem::remove_all(where.path() / L"deep");
    }
    // Names that only look close stay fine.
    const std::wstring target = where.str() + L"\\ok";
    // Near misses of the rules above: a name that starts with two dots but goes on, a longer word
    // than CON, a two-digit COM number, a superscript four, which is no device digit, and spaces
    // and dots inside a name.
    const auto run = probe_unpack({{u16(L"m.exe"), "m"}, {u16(L"..data\\.hidden"), "1"}, {u16(L"CONSOLE.txt"), "2"},
                                   {u16(L"COM10"), "3"}, {u16(L"COM\u2074"), "5"}, {u16(L"a b\\c.d.e"), "4"}},
                                  target, where);
    EXPECT_EQ(run.result.exit_code, 0u) << run.result.standard_output;
}

// The decoder runs up to 2 MiB ahead of the writing: a fault it meets there
// is reported only when the writing reaches it, after any fault before it.
struct pipeline_fault_case {
    const char *what;
    const wchar_t *drive;       // where the per-run directory goes (Q: is full after 1 MiB)
    std::string expected_error; // the start of what standard error or output says
};

TEST(FileExtractionProcess, PipelineReportsTheFirstFaultInStreamOrder)
{
    const std::vector<pipeline_fault_case> cases = {
        {"a damaged checksum, met by the decoder while the big file is still being written", L"",
         "Error, couldn't decode attached data."},
        {"a disk that fills while the decoder has already met the damaged checksum", L"Q:",
         "Error, couldn't unpack file to target path. ([Error 112] "},
    };
    scratch_directory where(L"pipeline");
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const bool on_q = std::wstring(c.drive) == L"Q:";
        if (on_q && GetFileAttributesW(L"Q:\\") == INVALID_FILE_ATTRIBUTES) {
            std::printf("no small disk mapped as Q:; the full-disk case is not run\n");
            // Goes on to the next case instead of skipping the test, as the case that needs no
            // drive still counts.
            continue;
        }
        const std::wstring target =
            on_q ? L"Q:\\pipe_" + std::to_wstring(GetCurrentProcessId()) : where.str() + L"\\run";
        // The big file has 1.5 MiB: less than the decoder's 2 MiB lead, so the decoder can reach
        // the end of the frame while the file is being written, and more than the 1 MiB that Q:
        // holds. The flipped bit lies in the last but one byte of the frame, behind the data of
        // the records.
        const auto run = probe_unpack({{u16(L"m.exe"), "m"}, {u16(L"big.bin"), noise(1536 * 1024)}, {u16(L"z"), "z"}},
                                      target, where, [](std::string &frame) { frame[frame.size() - 2] ^= 0x20; });
        // The decoding message goes to standard output and the write failure to standard error, so
        // both are joined and one comparison serves either case.
        const std::string said = run.result.standard_error + run.result.standard_output;
        EXPECT_EQ(said.rfind(c.expected_error, 0), 0u) << said;
        EXPECT_EQ(run.result.exit_code, 2u);
        EXPECT_FALSE(std::filesystem::exists(target)) << "the reported failure removed the directory";
        // Clears up if the expectation above has failed. The target on Q: lies outside the scratch
        // directory.
        std::filesystem::remove_all(target);
    }
}

// Drive Q: is a small tmpfs that the test set-up maps into the Wine prefix.
TEST(FileExtractionProcess, WriteFailureOnAFullDiskIsReportedWithTheSystemsText)
{
    if (GetFileAttributesW(L"Q:\\") == INVALID_FILE_ATTRIBUTES)
        GTEST_SKIP() << "no small disk mapped as Q:";
    scratch_directory where(L"full");
    // The process id keeps test runs that share the drive out of each other's directory.
    const std::wstring target = L"Q:\\run_" + std::to_wstring(GetCurrentProcessId());
    const auto run = probe_unpack({{u16(L"m.exe"), "m"}, {u16(L"big.bin"), noise(4 << 20)}}, target, where);
    // 112 is ERROR_DISK_FULL. The system's own text follows and varies with its language, so only
    // the start is compared: rfind with position 0 can match nowhere but at the beginning.
    EXPECT_EQ(run.result.standard_error.rfind("Error, couldn't unpack file to target path. ([Error 112] ", 0), 0u)
        << run.result.standard_error;
    EXPECT_EQ(run.result.exit_code, 2u);
    EXPECT_FALSE(std::filesystem::exists(target)) << "the reported failure removed the directory";
    std::filesystem::remove_all(target);
}

}  // namespace
