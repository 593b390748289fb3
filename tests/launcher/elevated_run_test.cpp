// An elevated run (taken as one through the test seam): what it makes is
// Administrators' and SYSTEM's alone, and a cached folder it would run or
// link from must be closed to the user's unelevated processes. Wine keeps
// no descriptor of its own (it gives back the entries the Unix permissions
// allow: the user and SYSTEM), so there the read-back shows what Wine makes
// of the request, and the refusal rests on the seam that takes the platform
// as one that keeps descriptors.
#include "payload_builder.h"
#include "planted.h"
#include "scratch.h"
#include "control/run_context.h"
#include "control/path_template.h"
#include "extraction/file_extraction.h"
#include "payload/payload_reader.h"
#include "platform/user_security.h"

#include <gtest/gtest.h>
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <string>
#include <vector>

using namespace test_support;
namespace fs = std::filesystem;

namespace {

bool running_under_wine()
{
    return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}

std::u16string u16(const wchar_t *text)
{
    return std::u16string(text, text + std::wcslen(text));
}

void unpack_into(const fs::path &target, const std::vector<payload_file> &files)
{
    static wchar_t *arguments[] = {const_cast<wchar_t *>(L"quillark.exe"), nullptr};
    the_run.argument_count = 1;
    the_run.arguments = arguments;
    ASSERT_TRUE(expand_path_template(the_run.target_directory, target.c_str(), path_capacity));
    the_run.target_directory_created.store(false);
    const std::string frame = compress_frame(record_stream(files));
    open_payload_reader(payload_range{reinterpret_cast<const unsigned char *>(frame.data()), frame.size()});
    unpack_payload();
    close_payload_reader();
    release_target_directory_hold();
}

HANDLE open_for_reading_control(const fs::path &path)
{
    return CreateFileW(path.c_str(), READ_CONTROL, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                       OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
}

bool closed_to_the_user(const fs::path &path)
{
    HANDLE object = open_for_reading_control(path);
    EXPECT_NE(object, INVALID_HANDLE_VALUE) << path;
    const bool closed = only_elevated_can_write(object);
    CloseHandle(object);
    return closed;
}

std::wstring sddl_of(const SECURITY_ATTRIBUTES &attributes)
{
    wchar_t *text = nullptr;
    EXPECT_TRUE(ConvertSecurityDescriptorToStringSecurityDescriptorW(
        attributes.lpSecurityDescriptor, SDDL_REVISION_1, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
        &text, nullptr));
    std::wstring copy = text ? text : L"";
    LocalFree(text);
    return copy;
}

std::wstring sddl_read_back(const fs::path &path)
{
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    EXPECT_EQ(GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                    nullptr, nullptr, nullptr, nullptr, &descriptor),
              static_cast<DWORD>(ERROR_SUCCESS));
    wchar_t *text = nullptr;
    ConvertSecurityDescriptorToStringSecurityDescriptorW(descriptor, SDDL_REVISION_1,
                                                         OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &text,
                                                         nullptr);
    std::wstring copy = text ? text : L"";
    LocalFree(text);
    LocalFree(descriptor);
    return copy;
}

class ElevatedRun : public ::testing::Test {
protected:
    void TearDown() override { take_as_elevated_for_tests(true); }  // as Wine's own token is
    scratch_directory dir_{L"elevated"};
};

// Elevated, the folder the run makes and everything below it lets only
// Administrators and SYSTEM write; unelevated, the user too (as before).
TEST_F(ElevatedRun, WhatItMakesLetsOnlyAdministratorsAndSystemWrite)
{
    for (const bool elevated : {true, false}) {
        SCOPED_TRACE(elevated ? "elevated" : "unelevated");
        take_as_elevated_for_tests(elevated);
        const fs::path target = dir_.path() / (elevated ? L"elevated_run" : L"plain_run");
        unpack_into(target, {{u16(L"main.exe"), "m"}, {u16(L"lib\\part.dll"), "p"}});
        SECURITY_ATTRIBUTES asked;
        ASSERT_TRUE(make_owner_only_attributes(asked));
        const std::wstring sddl = sddl_of(asked);
        if (elevated)
            EXPECT_EQ(sddl, L"O:BAD:P(A;OICI;FA;;;BA)(A;OICI;FA;;;SY)");
        else
            EXPECT_NE(sddl.find(L"(A;OICI;FA;;;BA)"), std::wstring::npos) << sddl;
        for (const fs::path &made : {target, target / L"lib", target / L"lib" / L"part.dll"}) {
            const std::wstring read_back = sddl_read_back(made);
            std::printf("%s, %ls reads back as %ls\n", elevated ? "elevated" : "unelevated",
                        made.filename().c_str(), read_back.c_str());
            if (!running_under_wine()) {
                EXPECT_EQ(closed_to_the_user(made), elevated) << made;
            }
        }
    }
}

// The probe tells whether the platform keeps what an elevated run asks for:
// it leaves nothing behind, and where nothing is kept (Wine) no folder can be
// closed to the user, so none is refused for that.
TEST_F(ElevatedRun, TheProbeLeavesNothingAndFindsWhetherTheFolderKeepsItsDescriptor)
{
    take_as_elevated_for_tests(true);
    const fs::path user_folder = dir_.path() / L"3.1.0";
    fs::create_directories(user_folder);
    const fs::path probe = dir_.path() / L"3.1.0.replaced_1_2";
    prove_descriptors_kept(probe.c_str());
    EXPECT_FALSE(fs::exists(probe)) << "the probe stayed";
    const folder_found found = look_at_folder(user_folder.c_str(), true);
    EXPECT_EQ(found, running_under_wine() ? folder_found::trusted : folder_found::refused);
}

// Where descriptors are kept: a folder the user's unelevated processes can
// write is refused for an elevated run to run or link from, and only then.
TEST_F(ElevatedRun, AFolderTheUserCanWriteIsRefusedForAnElevatedRunOnly)
{
    const fs::path user_folder = dir_.path() / L"3.1.0";
    fs::create_directories(user_folder);
    // And one that grants the user's own write access explicitly.
    const fs::path granted = dir_.path() / L"3.0.0";
    fs::create_directories(granted);
    EXPLICIT_ACCESS_W grant = {};
    BuildExplicitAccessWithNameW(&grant, const_cast<wchar_t *>(L"CURRENT_USER"), FILE_GENERIC_WRITE, GRANT_ACCESS,
                                 SUB_CONTAINERS_AND_OBJECTS_INHERIT);
    PACL with_grant = nullptr;
    ASSERT_EQ(SetEntriesInAclW(1, &grant, nullptr, &with_grant), static_cast<DWORD>(ERROR_SUCCESS));
    ASSERT_EQ(SetNamedSecurityInfoW(const_cast<wchar_t *>(granted.c_str()), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                                    nullptr, nullptr, with_grant, nullptr),
              static_cast<DWORD>(ERROR_SUCCESS));
    LocalFree(with_grant);

    take_as_elevated_for_tests(true);
    take_descriptors_as_kept_for_tests();
    for (const fs::path &folder : {user_folder, granted}) {
        SCOPED_TRACE(folder.filename().u8string());
        EXPECT_EQ(look_at_folder(folder.c_str(), true), folder_found::refused) << "run from";
        EXPECT_EQ(look_at_folder(folder.c_str(), false), folder_found::trusted) << "a folder above it";
    }
    if (!running_under_wine()) {
        const fs::path own = dir_.path() / L"3.2.0";
        ASSERT_TRUE(make_launcher_folder(own));
        EXPECT_EQ(look_at_folder(own.c_str(), true), folder_found::trusted) << "its own kind";
    }
    take_as_elevated_for_tests(false);
    for (const fs::path &folder : {user_folder, granted})
        EXPECT_EQ(look_at_folder(folder.c_str(), true), folder_found::trusted) << "unelevated";
}

}  // namespace
