// The care taken with the user's files, on Windows: the contract of
// outfile.h with the system's own calls. The output is written under a
// temporary name beside the output name and takes that name by one
// MoveFileEx at the end of a successful run; Ctrl-C, Ctrl-Break and the
// closing of the console remove the temporary first. Names come in UTF-8,
// as console.h makes them, and go to the system's wide calls in UTF-16, so
// that any name Windows allows can be worked on.
#include "outfile.h"
#include "outfile_name.h"

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

namespace {

// The longest name the wide calls take, in UTF-16 units, and the most bytes
// it can have in UTF-8: three a unit (a pair of units is four bytes).
constexpr size_t WIDE_NAME_MAX = 32767;
constexpr size_t NAME_BYTES = 3 * WIDE_NAME_MAX + 1;

// The X's of TEMPORARY_NAME, replaced by letters until a name is free.

// The temporary being written and the name it takes when kept, and the
// temporary's name in UTF-16, made before it is registered. The console
// handler runs on a thread of its own, so the registration is guarded by a
// lock that the handler holds until the process has ended.
char temporary_name[NAME_BYTES];
char output_name[NAME_BYTES];
std::wstring wide_temporary;
bool output_registered;
CRITICAL_SECTION registration;
// A handle of its own on the output, so that its time can be set after the
// stream is closed and wrote its last bytes.
HANDLE output_handle = INVALID_HANDLE_VALUE;

// errno from the system's last error, for the causes the front end reports.
int ErrnoOf(DWORD error)
{
    switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
    case ERROR_BAD_NETPATH:
        return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_WRITE_PROTECT:
        return EACCES;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
        return EEXIST;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
        return ENOSPC;
    case ERROR_FILENAME_EXCED_RANGE:
        return ENAMETOOLONG;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
        return ENOMEM;
    default:
        return EIO;
    }
}

void SetErrnoFromSystem()
{
    errno = ErrnoOf(GetLastError());
}

// name in UTF-16, for a wide call.
std::wstring Wide(const char *name)
{
    int length = static_cast<int>(strlen(name));
    int size = MultiByteToWideChar(CP_UTF8, 0, name, length, nullptr, 0);
    std::wstring wide(size > 0 ? size : 0, L'\0');
    if (size > 0)
        MultiByteToWideChar(CP_UTF8, 0, name, length, wide.data(), size);
    return wide;
}

BOOL WINAPI RemoveOutputAndDie(DWORD event)
{
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT)
        return FALSE;
    EnterCriticalSection(&registration);
    if (output_registered) {
        CloseHandle(output_handle);
        DeleteFileW(wide_temporary.c_str());
    }
    // The status the system's own handler ends the process with.
    ExitProcess(CONTROL_C_EXIT);
}

// A handle that reads nothing, for asking about what name leads to; a
// folder opens too.
HANDLE OpenForQuery(const char *name)
{
    return CreateFileW(Wide(name).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                       OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

// Whether handle is on a file on a disk, not a folder, a device (NUL, CON)
// or a pipe. errno tells why not: EISDIR for a folder, 0 otherwise.
bool IsRegularFile(HANDLE handle)
{
    BY_HANDLE_FILE_INFORMATION info;
    errno = 0;
    if (GetFileType(handle) != FILE_TYPE_DISK || !GetFileInformationByHandle(handle, &info))
        return false;
    if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
        errno = EISDIR;
        return false;
    }
    return true;
}

// A binary stream of the C library on handle, which it then owns; without
// one, the handle is closed and errno is ENOMEM.
FILE *StreamOn(HANDLE handle, int access, const char *mode)
{
    int descriptor = _open_osfhandle(reinterpret_cast<intptr_t>(handle), access | _O_BINARY);
    FILE *stream = descriptor < 0 ? nullptr : _fdopen(descriptor, mode);
    if (stream == nullptr) {
        if (descriptor < 0)
            CloseHandle(handle);
        else
            _close(descriptor);
        errno = ENOMEM;
    }
    return stream;
}

HANDLE HandleOf(int descriptor)
{
    return reinterpret_cast<HANDLE>(_get_osfhandle(descriptor));
}

// The folder part of name, up to and with its last separator or drive.
size_t FolderLength(const char *name)
{
    size_t folder = 0;
    for (size_t i = 0; name[i] != '\0'; i++)
        if (IsPathSeparator(name[i]))
            folder = i + 1;
    return folder;
}

// temporary_name = the folder part of name, then TEMPORARY_NAME.
bool NameTemporary(const char *name)
{
    return NameOutputAndTemporary(name, FolderLength(name), output_name, sizeof output_name,
                                  temporary_name, sizeof temporary_name);
}

// CREATE_NEW fails on any name that exists, a link included, rather than
// open what it leads to.
HANDLE CreateTemporary()
{
    uint32_t seed = GetCurrentProcessId() * 2654435761u ^ GetTickCount();
    for (int attempt = 0; attempt < NAME_TRIES; attempt++) {
        VaryTemporary(temporary_name, seed, attempt);
        wide_temporary = Wide(temporary_name);
        HANDLE handle = CreateFileW(wide_temporary.c_str(), GENERIC_WRITE | FILE_WRITE_ATTRIBUTES,
                                    FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
        if (handle != INVALID_HANDLE_VALUE || GetLastError() != ERROR_FILE_EXISTS)
            return handle;
    }
    return INVALID_HANDLE_VALUE;
}

}  // namespace

// The colon of a drive ends a folder part too: "C:.profile" is the file
// .profile in drive C's current folder.
bool IsPathSeparator(char c)
{
    return c == '/' || c == '\\' || c == ':';
}

void GuardOutputs()
{
    InitializeCriticalSection(&registration);
    SetConsoleCtrlHandler(RemoveOutputAndDie, TRUE);
}

bool IsReadableRegularFile(const char *name)
{
    HANDLE handle = OpenForQuery(name);
    if (handle == INVALID_HANDLE_VALUE) {
        SetErrnoFromSystem();
        return false;
    }
    bool regular = IsRegularFile(handle);
    int cause = errno;
    CloseHandle(handle);
    errno = cause;
    return regular && _waccess(Wide(name).c_str(), 4) == 0;
}

FILE *OpenInput(const char *name)
{
    HANDLE handle = CreateFileW(Wide(name).c_str(), GENERIC_READ,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        SetErrnoFromSystem();
        return nullptr;
    }
    if (!IsRegularFile(handle)) {
        int cause = errno;
        CloseHandle(handle);
        errno = cause;
        return nullptr;
    }
    return StreamOn(handle, _O_RDONLY, "rb");
}

InputStamp StampInput(int descriptor)
{
    BY_HANDLE_FILE_INFORMATION info = {};
    GetFileInformationByHandle(HandleOf(descriptor), &info);
    InputStamp stamp;
    stamp.size = static_cast<int64_t>(info.nFileSizeHigh) << 32 | info.nFileSizeLow;
    stamp.time = static_cast<int64_t>(info.ftLastWriteTime.dwHighDateTime) << 32 |
                 info.ftLastWriteTime.dwLowDateTime;
    return stamp;
}

bool InputChanged(int descriptor, const InputStamp &stamp)
{
    InputStamp now = StampInput(descriptor);
    return now.size != stamp.size || now.time != stamp.time;
}

bool SameFile(const char *a, const char *b)
{
    HANDLE handles[2] = {OpenForQuery(a), OpenForQuery(b)};
    BY_HANDLE_FILE_INFORMATION info[2];
    bool same = handles[0] != INVALID_HANDLE_VALUE && handles[1] != INVALID_HANDLE_VALUE &&
                GetFileInformationByHandle(handles[0], &info[0]) &&
                GetFileInformationByHandle(handles[1], &info[1]) &&
                info[0].dwVolumeSerialNumber == info[1].dwVolumeSerialNumber &&
                info[0].nFileIndexHigh == info[1].nFileIndexHigh &&
                info[0].nFileIndexLow == info[1].nFileIndexLow;
    for (HANDLE handle : handles)
        if (handle != INVALID_HANDLE_VALUE)
            CloseHandle(handle);
    return same;
}

FILE *CreateOutput(const char *name)
{
    DWORD attributes = GetFileAttributesW(Wide(name).c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        errno = EISDIR;
        return nullptr;
    }
    if (!NameTemporary(name))
        return nullptr;
    EnterCriticalSection(&registration);
    HANDLE handle = CreateTemporary();
    DWORD error = GetLastError();
    bool made = handle != INVALID_HANDLE_VALUE &&
                DuplicateHandle(GetCurrentProcess(), handle, GetCurrentProcess(), &output_handle, 0,
                                FALSE, DUPLICATE_SAME_ACCESS);
    if (made)
        output_registered = true;
    else if (handle != INVALID_HANDLE_VALUE)
        error = GetLastError();
    LeaveCriticalSection(&registration);
    if (!made) {
        if (handle != INVALID_HANDLE_VALUE) {
            CloseHandle(handle);
            DeleteFileW(wide_temporary.c_str());
        }
        errno = ErrnoOf(error);
        return nullptr;
    }
    FILE *stream = StreamOn(handle, _O_WRONLY, "wb");
    if (stream == nullptr)
        DiscardOutput();
    return stream;
}

// Windows has no permission bits to copy and no owner to give: the output
// takes the time of its source and the access its folder gives. Until the
// move, the console handler still removes the temporary.
bool KeepOutput(int source)
{
    FILETIME written;
    if (GetFileTime(HandleOf(source), nullptr, nullptr, &written))
        SetFileTime(output_handle, nullptr, nullptr, &written);
    // The move is the run's commit point: the lock is taken for good, so
    // that a console event from then on waits in the handler until the
    // process ends with the status that tells what the name holds.
    EnterCriticalSection(&registration);
    bool kept = CloseHandle(output_handle) &&
                MoveFileExW(wide_temporary.c_str(), Wide(output_name).c_str(),
                            MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
    DWORD error = GetLastError();
    output_handle = INVALID_HANDLE_VALUE;
    if (kept)
        output_registered = false;
    if (!kept) {
        DiscardOutput();
        errno = ErrnoOf(error);
    }
    return kept;
}

void DiscardOutput()
{
    EnterCriticalSection(&registration);
    if (output_handle != INVALID_HANDLE_VALUE)
        CloseHandle(output_handle);
    output_handle = INVALID_HANDLE_VALUE;
    if (output_registered)
        DeleteFileW(wide_temporary.c_str());
    output_registered = false;
    LeaveCriticalSection(&registration);
}
