#include "user_security.h"

#include "wide_text.h"

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

// This module owns the token's two SIDs and the owner-only descriptor. The
// main thread reads the token and builds the descriptor before anything is
// created; the sweep thread only reads them afterwards. Both live as long as
// the process.
namespace {

constexpr std::size_t token_buffer_size = 256;
constexpr std::size_t descriptor_text_capacity = 512;

// TOKEN_USER and TOKEN_OWNER of the launcher's token. An elevated run's files
// are owned by the token's default owner (often Administrators), not the user.
alignas(8) unsigned char token_user[token_buffer_size];
alignas(8) unsigned char token_owner[token_buffer_size];
bool token_read = false;

PSECURITY_DESCRIPTOR owner_only_descriptor = nullptr;

bool read_token()
{
    if (token_read)
        return true;
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token))
        return false;
    DWORD length = 0;
    const bool read = GetTokenInformation(token, TokenUser, token_user, sizeof token_user, &length) &&
                      GetTokenInformation(token, TokenOwner, token_owner, sizeof token_owner, &length);
    CloseHandle(token);
    token_read = read;
    return read;
}

PSID user_sid()
{
    return reinterpret_cast<TOKEN_USER *>(token_user)->User.Sid;
}

PSID owner_sid()
{
    return reinterpret_cast<TOKEN_OWNER *>(token_owner)->Owner;
}

// Full control for the user, SYSTEM and Administrators only, inherited by
// everything below, and protected from what the parent folder would pass on.
bool build_owner_only_descriptor()
{
    wchar_t *user = nullptr;
    if (!read_token() || !ConvertSidToStringSidW(user_sid(), &user))
        return false;
    wchar_t text[descriptor_text_capacity];
    wide_text_buffer sddl = wide_text_over(text, descriptor_text_capacity);
    wide_text_append_text(sddl, L"D:P(A;OICI;FA;;;");
    wide_text_append_text(sddl, user);
    wide_text_append_text(sddl, L")(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)");
    LocalFree(user);
    return ConvertStringSecurityDescriptorToSecurityDescriptorW(text, SDDL_REVISION_1, &owner_only_descriptor,
                                                                nullptr) != FALSE;
}

}  // namespace

bool make_owner_only_attributes(SECURITY_ATTRIBUTES &attributes)
{
    if (!owner_only_descriptor && !build_owner_only_descriptor())
        return false;
    attributes.nLength = sizeof attributes;
    attributes.lpSecurityDescriptor = owner_only_descriptor;
    attributes.bInheritHandle = FALSE;
    return true;
}

// Anything that cannot be settled counts as someone else's.
bool owned_by_current_user(HANDLE object)
{
    if (!read_token())
        return false;
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (GetSecurityInfo(object, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr,
                        &descriptor) != ERROR_SUCCESS)
        return false;
    const bool mine = owner && (EqualSid(owner, user_sid()) || EqualSid(owner, owner_sid()));
    LocalFree(descriptor);
    return mine;
}

// The owner is read on the handle that then serves the caller, so nothing
// can be put in the entry's place between the check and the use.
HANDLE open_own_entry(const wchar_t *path, DWORD access, DWORD share)
{
    HANDLE entry = CreateFileW(path, access | READ_CONTROL, share, nullptr, OPEN_EXISTING,
                               FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (entry != INVALID_HANDLE_VALUE && !owned_by_current_user(entry)) {
        CloseHandle(entry);
        return INVALID_HANDLE_VALUE;
    }
    return entry;
}

bool is_plain_single_file(HANDLE file)
{
    BY_HANDLE_FILE_INFORMATION information;
    return GetFileInformationByHandle(file, &information) &&
           !(information.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) &&
           information.nNumberOfLinks == 1;
}
