#include "platform/user_security.h"

#include "platform/directory_handles.h"
#include "platform/forced_paths.h"
#include "platform/owned_handle.h"
#include "platform/wide_text.h"

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

namespace {

constexpr std::size_t token_buffer_size = 256;
constexpr std::size_t descriptor_text_capacity = 512;

constexpr DWORD full_control = FILE_ALL_ACCESS;

// Every right that changes a file or folder, its name, its list or its protection.
constexpr DWORD any_write = FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_WRITE_EA | FILE_DELETE_CHILD |
                            FILE_WRITE_ATTRIBUTES | DELETE | WRITE_DAC | WRITE_OWNER | GENERIC_WRITE | GENERIC_ALL;

#ifdef QUILLARK_TEST_SEAMS
enum class elevation_seam { token, elevated, unelevated };
#endif

// What this module knows of the user, living as long as the process. The
// main thread reads the token, builds the descriptor and notes its first
// directory before the sweep thread starts; that thread only reads them.
struct security_state {
    // TOKEN_USER and TOKEN_OWNER of the launcher's token. An elevated run's
    // files are owned by the token's default owner (often Administrators),
    // not the user.
    alignas(8) unsigned char token_user[token_buffer_size];
    alignas(8) unsigned char token_owner[token_buffer_size];
    bool token_elevated = false;
    bool token_read = false;

    // Whether a directory the launcher created reads back with its High
    // label (Windows keeps it; Wine keeps none), and whether one was seen at all.
    bool labels_kept = false;
    bool directory_noted = false;

    // Whether a folder made with the elevated descriptor reads back as asked
    // (NTFS keeps it; Wine and FAT keep none): where the platform keeps none,
    // no folder can be closed to the user, and none is refused for it.
    bool descriptors_kept = true;
    bool descriptors_probed = false;

#ifdef QUILLARK_TEST_SEAMS
    elevation_seam elevation_for_tests = elevation_seam::token;
#endif

    PSECURITY_DESCRIPTOR owner_only_descriptor = nullptr;  // built once, never freed
};

security_state security;

bool read_token()
{
    if (security.token_read)
        return true;
    HANDLE opened = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &opened))
        return false;
    const owned_handle token(opened);
    DWORD length = 0;
    TOKEN_ELEVATION elevation = {};
    const bool read =
        GetTokenInformation(token.get(), TokenUser, security.token_user, sizeof security.token_user, &length) &&
        GetTokenInformation(token.get(), TokenOwner, security.token_owner, sizeof security.token_owner, &length) &&
        GetTokenInformation(token.get(), TokenElevation, &elevation, sizeof elevation, &length);
    security.token_elevated = read && elevation.TokenIsElevated != 0;
#ifdef QUILLARK_TEST_SEAMS
    if (security.elevation_for_tests != elevation_seam::token)
        security.token_elevated = security.elevation_for_tests == elevation_seam::elevated;
#endif
    security.token_read = read;
    return read;
}

PSID user_sid()
{
    return reinterpret_cast<TOKEN_USER *>(security.token_user)->User.Sid;
}

PSID owner_sid()
{
    return reinterpret_cast<TOKEN_OWNER *>(security.token_owner)->Owner;
}

// Full control for the user, SYSTEM and Administrators only, inherited by
// everything below, and protected from what the parent folder would pass on.
// An elevated run's folder belongs to Administrators and SYSTEM alone (its
// owner Administrators, whatever the token's default owner: that may be the
// user, whose unelevated processes would then hold it), labelled High with
// no write up: the same user's unelevated processes, which %TEMP% lets in,
// can neither write into it nor relabel it.
void compose_descriptor(wide_text_buffer &sddl, const wchar_t *user)
{
    if (security.token_elevated) {
        wide_text_append_text(sddl, L"O:BAD:P(A;OICI;FA;;;BA)(A;OICI;FA;;;SY)S:(ML;OICI;NW;;;HI)");
        return;
    }
    wide_text_append_text(sddl, L"D:P(A;OICI;FA;;;");
    wide_text_append_text(sddl, user);
    wide_text_append_text(sddl, L")(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)");
}

bool build_owner_only_descriptor()
{
    wchar_t *user = nullptr;
    if (!read_token() || !ConvertSidToStringSidW(user_sid(), &user))
        return false;
    wchar_t text[descriptor_text_capacity];
    wide_text_buffer sddl = wide_text_over(text, descriptor_text_capacity);
    compose_descriptor(sddl, user);
    LocalFree(user);
    return ConvertStringSecurityDescriptorToSecurityDescriptorW(text, SDDL_REVISION_1, &security.owner_only_descriptor,
                                                                nullptr) != FALSE;
}

}  // namespace

bool make_owner_only_attributes(SECURITY_ATTRIBUTES &attributes)
{
    if (!security.owner_only_descriptor && !build_owner_only_descriptor())
        return false;
    attributes.nLength = sizeof attributes;
    attributes.lpSecurityDescriptor = security.owner_only_descriptor;
    attributes.bInheritHandle = FALSE;
    return true;
}

namespace {

bool is_well_known(PSID sid, WELL_KNOWN_SID_TYPE type)
{
    alignas(8) unsigned char known[SECURITY_MAX_SID_SIZE];
    DWORD size = sizeof known;
    return CreateWellKnownSid(type, nullptr, known, &size) && EqualSid(sid, known);
}

// The user or the token's owner (an elevated run's files are the owner's),
// and with `or_system`, SYSTEM and Administrators too. Anything that cannot
// be settled counts as someone else's.
bool owner_is_one_of_ours(HANDLE object, bool or_system)
{
    if (!read_token())
        return false;
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (GetSecurityInfo(object, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr,
                        &descriptor) != ERROR_SUCCESS)
        return false;
    // An elevated run's own folders belong to Administrators.
    const bool ours = owner && (EqualSid(owner, user_sid()) || EqualSid(owner, owner_sid()) ||
                                (security.token_elevated && is_well_known(owner, WinBuiltinAdministratorsSid)) ||
                                (or_system && (is_well_known(owner, WinLocalSystemSid) ||
                                               is_well_known(owner, WinBuiltinAdministratorsSid))));
    LocalFree(descriptor);
    return ours;
}

// One of the launcher's entries: allowed, explicit (a folder that only
// inherits TEMP's entries has the same ones, marked inherited), inherited by
// everything below, full control, for one of the accounts it lets in.
bool is_launcher_entry(const ACE_HEADER *header)
{
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE || (header->AceFlags & INHERITED_ACE) ||
        (header->AceFlags & (OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE)) != (OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE))
        return false;
    const auto *ace = reinterpret_cast<const ACCESS_ALLOWED_ACE *>(header);
    PSID sid = const_cast<DWORD *>(&ace->SidStart);
    return (ace->Mask & full_control) == full_control &&
           (EqualSid(sid, user_sid()) || EqualSid(sid, owner_sid()) || is_well_known(sid, WinLocalSystemSid) ||
            is_well_known(sid, WinBuiltinAdministratorsSid));
}

bool has_launcher_entries_only(PACL dacl)
{
    if (!dacl || dacl->AceCount == 0)
        return false;
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
        void *header = nullptr;
        if (!GetAce(dacl, i, &header) || !is_launcher_entry(static_cast<ACE_HEADER *>(header)))
            return false;
    }
    return true;
}

// The object's mandatory label (the first, the one the system reads), or none.
const SYSTEM_MANDATORY_LABEL_ACE *label_of(PACL sacl)
{
    for (DWORD i = 0; sacl && i < sacl->AceCount; ++i) {
        void *header = nullptr;
        if (GetAce(sacl, i, &header) && static_cast<ACE_HEADER *>(header)->AceType == SYSTEM_MANDATORY_LABEL_ACE_TYPE)
            return static_cast<const SYSTEM_MANDATORY_LABEL_ACE *>(header);
    }
    return nullptr;
}

PSID level_of(const SYSTEM_MANDATORY_LABEL_ACE *label)
{
    return const_cast<DWORD *>(&label->SidStart);
}

// The High mandatory label, and no other.
bool has_high_label(PACL sacl)
{
    const SYSTEM_MANDATORY_LABEL_ACE *label = label_of(sacl);
    return label && is_well_known(level_of(label), WinHighLabelSid);
}

bool reads_back_high_label(HANDLE directory)
{
    PACL sacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (GetSecurityInfo(directory, SE_FILE_OBJECT, LABEL_SECURITY_INFORMATION, nullptr, nullptr, nullptr, &sacl,
                        &descriptor) != ERROR_SUCCESS)
        return false;
    const bool high = has_high_label(sacl);
    LocalFree(descriptor);
    return high;
}

bool is_administrators_or_system(PSID sid)
{
    return is_well_known(sid, WinBuiltinAdministratorsSid) || is_well_known(sid, WinLocalSystemSid);
}

// No entry lets anyone but Administrators and SYSTEM change anything, the
// entries children inherit included. A missing list lets everyone in.
bool only_administrators_write(PACL dacl)
{
    if (!dacl)
        return false;
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
        void *entry = nullptr;
        if (!GetAce(dacl, i, &entry))
            return false;
        const auto *header = static_cast<ACE_HEADER *>(entry);
        if (header->AceType == ACCESS_DENIED_ACE_TYPE || header->AceType == ACCESS_DENIED_OBJECT_ACE_TYPE ||
            header->AceType == ACCESS_DENIED_CALLBACK_ACE_TYPE)
            continue;
        if (header->AceType != ACCESS_ALLOWED_ACE_TYPE)
            return false;  // an allowing kind whose holder this does not read
        const auto *ace = static_cast<const ACCESS_ALLOWED_ACE *>(entry);
        if ((ace->Mask & any_write) && !is_administrators_or_system(const_cast<DWORD *>(&ace->SidStart)))
            return false;
    }
    return true;
}

// High or System, with no write up: no token below High writes it, whatever
// its list says (the label's policy refuses write-up before the list is read).
bool labelled_against_write_up(PACL sacl)
{
    const SYSTEM_MANDATORY_LABEL_ACE *label = label_of(sacl);
    return label && (label->Mask & SYSTEM_MANDATORY_LABEL_NO_WRITE_UP) &&
           (is_well_known(level_of(label), WinHighLabelSid) || is_well_known(level_of(label), WinSystemLabelSid));
}

}  // namespace

bool token_is_elevated()
{
    return read_token() && security.token_elevated;
}

bool only_elevated_can_write(HANDLE object)
{
    PSID owner = nullptr;
    PACL dacl = nullptr, sacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (GetSecurityInfo(object, SE_FILE_OBJECT,
                        OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION | LABEL_SECURITY_INFORMATION, &owner,
                        nullptr, &dacl, &sacl, &descriptor) != ERROR_SUCCESS)
        return false;
    // The owner may always rewrite the list: it must be one of the two.
    const bool closed = labelled_against_write_up(sacl) ||
                        (owner && is_administrators_or_system(owner) && only_administrators_write(dacl));
    LocalFree(descriptor);
    return closed;
}

// The probe folder is made where the cached folders lie, with the
// descriptor an elevated run gives what it makes, read back, and removed.
void prove_descriptors_kept(const wchar_t *probe_folder)
{
    if (security.descriptors_probed || !token_is_elevated())
        return;
    SECURITY_ATTRIBUTES attributes;
    if (!make_owner_only_attributes(attributes) || !CreateDirectoryW(probe_folder, &attributes))
        return;
    if (const owned_handle probe = open_as_itself(probe_folder, nullptr, READ_CONTROL); probe.valid()) {
        security.descriptors_probed = true;
        security.descriptors_kept = only_elevated_can_write(probe.get());
    }
    RemoveDirectoryW(probe_folder);
}

#ifdef QUILLARK_TEST_SEAMS
void take_as_elevated_for_tests(bool elevated)
{
    security.elevation_for_tests = elevated ? elevation_seam::elevated : elevation_seam::unelevated;
    security.token_read = false;
    security.directory_noted = false;
    security.labels_kept = false;
    security.descriptors_probed = false;
    security.descriptors_kept = true;
    if (security.owner_only_descriptor)
        LocalFree(security.owner_only_descriptor);
    security.owner_only_descriptor = nullptr;
}

void take_descriptors_as_kept_for_tests()
{
    security.descriptors_probed = true;
    security.descriptors_kept = true;
}
#endif

bool carries_launcher_descriptor(HANDLE directory)
{
    if (!read_token())
        return false;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (GetSecurityInfo(directory, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr,
                        &descriptor) != ERROR_SUCCESS)
        return false;
    const bool entries = has_launcher_entries_only(dacl);
    LocalFree(descriptor);
    return entries && (!security.token_elevated || !security.labels_kept || reads_back_high_label(directory));
}

void note_created_directory(HANDLE directory)
{
    if (security.directory_noted || !read_token())
        return;
    security.directory_noted = true;
    security.labels_kept = security.token_elevated && reads_back_high_label(directory);
}

bool can_prove_folder_descriptors()
{
    return read_token() && (!security.token_elevated || security.directory_noted);
}

bool owned_by_current_user(HANDLE object)
{
    return owner_is_one_of_ours(object, false);
}

bool owned_by_trusted_account(HANDLE object)
{
    return owner_is_one_of_ours(object, true);
}

// The owner is read on the handle that then serves the caller, so nothing
// can be put in the entry's place between the check and the use.
HANDLE open_own_entry(const wchar_t *path, DWORD access, DWORD share)
{
    owned_handle entry(CreateFileW(path, access | READ_CONTROL, share, nullptr, OPEN_EXISTING,
                                   FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (entry.valid() && !owned_by_current_user(entry.get()))
        return INVALID_HANDLE_VALUE;
    return entry.release();
}

namespace {

bool is_plain_single_file(HANDLE file)
{
    BY_HANDLE_FILE_INFORMATION information;
    return GetFileInformationByHandle(file, &information) &&
           !(information.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) &&
           information.nNumberOfLinks == 1;
}

}  // namespace

HANDLE open_own_plain_file(const wchar_t *path, DWORD access, DWORD share)
{
    owned_handle file(open_own_entry(path, access, share));
    if (file.valid() && !is_plain_single_file(file.get()))
        return INVALID_HANDLE_VALUE;
    return file.release();
}

bool is_trusted_entry(HANDLE entry, const wchar_t *path, bool folder, bool run_from)
{
    FILE_ATTRIBUTE_TAG_INFO tag = {};
    return GetFileInformationByHandleEx(entry, FileAttributeTagInfo, &tag, sizeof tag) &&
           ((tag.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) == folder &&
           !(tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) && !is_forced_reparse_point(path) &&
           owned_by_trusted_account(entry) &&
           (!run_from || !token_is_elevated() || !security.descriptors_kept || only_elevated_can_write(entry));
}

folder_found look_at_folder(const wchar_t *folder, bool run_from)
{
    const owned_handle entry = open_as_itself(folder, nullptr, READ_CONTROL | FILE_READ_ATTRIBUTES);
    if (!entry.valid())
        return GetLastError() == ERROR_FILE_NOT_FOUND || GetLastError() == ERROR_PATH_NOT_FOUND ? folder_found::missing
                                                                                                 : folder_found::refused;
    return is_trusted_entry(entry.get(), folder, true, run_from) ? folder_found::trusted : folder_found::refused;
}
