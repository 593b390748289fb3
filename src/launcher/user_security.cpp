#include "user_security.h"

#include "wide_path.h"

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

// This module owns the token's two SIDs, read once by the main thread before
// anything is created; the stale sweep's thread only reads them afterwards.
namespace {

constexpr std::size_t token_buffer_size = 256;
constexpr std::size_t descriptor_text_capacity = 512;

// TOKEN_USER and TOKEN_OWNER of the launcher's token. An elevated run's files
// are owned by the token's default owner (often Administrators), not the user.
alignas(8) unsigned char token_user[token_buffer_size];
alignas(8) unsigned char token_owner[token_buffer_size];
bool token_read = false;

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

}  // namespace

// Full control for the user, SYSTEM and Administrators only, inherited by
// everything below, and protected from what the parent folder would pass on.
// The descriptor lives as long as the process.
bool make_owner_only_attributes(SECURITY_ATTRIBUTES &attributes)
{
    static PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!descriptor) {
        wchar_t *user = nullptr;
        if (!read_token() || !ConvertSidToStringSidW(user_sid(), &user))
            return false;
        wchar_t text[descriptor_text_capacity];
        wide_path_buffer sddl = wide_path_over(text, descriptor_text_capacity);
        wide_path_append_text(sddl, L"D:P(A;OICI;FA;;;");
        wide_path_append_text(sddl, user);
        wide_path_append_text(sddl, L")(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)");
        LocalFree(user);
        if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(text, SDDL_REVISION_1, &descriptor, nullptr))
            return false;
    }
    attributes.nLength = sizeof attributes;
    attributes.lpSecurityDescriptor = descriptor;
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
