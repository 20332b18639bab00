#include "outfile.h"
#include "outfile_name.h"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>

namespace {

// The signals that end a process by default, may be caught, and come from
// users, timers or limits: SIGQUIT is Ctrl-\ at a terminal, SIGXCPU a
// limit of processor time.
const int GUARDED_SIGNALS[] = {SIGINT,  SIGTERM, SIGHUP,  SIGQUIT,   SIGALRM,
                               SIGUSR1, SIGUSR2, SIGXCPU, SIGVTALRM, SIGPROF};
// Read, write and execute for owner, group and others. The set-user-ID,
// set-group-ID and sticky bits are not copied: an archive of someone else
// must not expand into a set-user-ID program.
constexpr mode_t PERMISSION_BITS = S_IRWXU | S_IRWXG | S_IRWXO;

// The output's folder, held open from the creation of the temporary to its
// end: the temporary is created, renamed and removed relative to it, so
// that a folder moved or replaced meanwhile is still the one written to.
int folder_descriptor = -1;
// The temporary being written (a name in that folder), for the signal
// handler: it is set before output_registered becomes 1 and stays unchanged
// while it is.
char temporary_name[sizeof TEMPORARY_NAME];
volatile sig_atomic_t output_registered;
// The name the output takes in its folder when kept.
char output_name[PATH_MAX];
// A descriptor of its own on the output, so that the attributes can be set
// after the stream is closed and wrote its last bytes.
int output_descriptor = -1;

// Only async-signal-safe calls here: unlinkat, signal, raise. The raised
// signal is blocked while the handler runs and ends the process as soon as
// it returns.
extern "C" void RemoveOutputAndDie(int signal_number)
{
    if (output_registered)
        unlinkat(folder_descriptor, temporary_name, 0);
    signal(signal_number, SIG_DFL);
    raise(signal_number);
}

void GuardedSignalSet(sigset_t *set)
{
    sigemptyset(set);
    for (int signal_number : GUARDED_SIGNALS)
        sigaddset(set, signal_number);
}

// Keeps the handler out while the registration and the files disagree.
void BlockGuardedSignals(sigset_t *saved)
{
    sigset_t set;
    GuardedSignalSet(&set);
    sigprocmask(SIG_BLOCK, &set, saved);
}

void RestoreSignals(const sigset_t *saved)
{
    sigprocmask(SIG_SETMASK, saved, nullptr);
}

// Opens the folder part of name (up to its last '/', or "." when it has
// none) as folder_descriptor, and sets output_name to the rest and
// temporary_name to TEMPORARY_NAME.
bool OpenFolder(const char *name)
{
    const char *slash = strrchr(name, '/');
    size_t folder = slash == nullptr ? 0 : static_cast<size_t>(slash - name) + 1;
    char folder_name[PATH_MAX];
    if (folder >= sizeof folder_name || strlen(name + folder) >= sizeof output_name) {
        errno = ENAMETOOLONG;
        return false;
    }
    memcpy(folder_name, name, folder);
    folder_name[folder] = '\0';
    strcpy(output_name, name + folder);
    memcpy(temporary_name, TEMPORARY_NAME, sizeof TEMPORARY_NAME);
    folder_descriptor = open(folder == 0 ? "." : folder_name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    return folder_descriptor >= 0;
}

void CloseFolder()
{
    if (folder_descriptor >= 0)
        close(folder_descriptor);
    folder_descriptor = -1;
}

// A new, empty file of a free name in the folder, made as mkostemp makes
// one, which has no form that takes a folder's descriptor: O_EXCL fails on
// any name that exists, a link included, rather than open what it leads to,
// and the mode is owner-only.
int CreateTemporary()
{
    uint32_t seed = static_cast<uint32_t>(getpid()) * 2654435761u ^ static_cast<uint32_t>(time(nullptr));
    for (int attempt = 0; attempt < NAME_TRIES; attempt++) {
        VaryTemporary(temporary_name, seed, attempt);
        int descriptor = openat(folder_descriptor, temporary_name,
                                O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR);
        if (descriptor >= 0 || errno != EEXIST)
            return descriptor;
    }
    return -1;
}

// The owner and group of the source where this process may give them (as
// root), else its group where the user belongs to it, else neither; then the
// permission bits, after the owner since a change of owner may clear some.
void CopyAttributes(const struct stat &source)
{
    if (fchown(output_descriptor, source.st_uid, source.st_gid) != 0 &&
        fchown(output_descriptor, static_cast<uid_t>(-1), source.st_gid) != 0) {
        // The output stays with the owner and group it was created with.
    }
    fchmod(output_descriptor, source.st_mode & PERMISSION_BITS);
    const decltype(source.st_mtim) times[2] = {{0, UTIME_OMIT}, source.st_mtim};
    futimens(output_descriptor, times);
}

// A standard descriptor closed when the tool starts would be the next one
// opened: the output would take it, and what the program prints would go
// into the output. /dev/null takes its place; the lower ones are open by
// then, so it lands there.
void OpenClosedStandardDescriptors()
{
    for (int descriptor = STDIN_FILENO; descriptor <= STDERR_FILENO; descriptor++)
        if (fcntl(descriptor, F_GETFD) == -1 && errno == EBADF)
            open("/dev/null", descriptor == STDIN_FILENO ? O_RDONLY : O_WRONLY);
}

}  // namespace

bool IsPathSeparator(char c)
{
    return c == '/';
}

void GuardOutputs()
{
    OpenClosedStandardDescriptors();
    signal(SIGPIPE, SIG_IGN);
    signal(SIGXFSZ, SIG_IGN);
    struct sigaction action = {};
    action.sa_handler = RemoveOutputAndDie;
    GuardedSignalSet(&action.sa_mask);
    for (int signal_number : GUARDED_SIGNALS) {
        struct sigaction previous;
        if (sigaction(signal_number, nullptr, &previous) == 0 && previous.sa_handler != SIG_IGN)
            sigaction(signal_number, &action, nullptr);
    }
}

bool IsReadableRegularFile(const char *name)
{
    struct stat file_stat;
    if (stat(name, &file_stat) != 0 || faccessat(AT_FDCWD, name, R_OK, AT_EACCESS) != 0)
        return false;
    errno = S_ISDIR(file_stat.st_mode) ? EISDIR : 0;
    return S_ISREG(file_stat.st_mode);
}

// O_NONBLOCK keeps the open from waiting for a writer, should a FIFO have
// taken the name since it was looked at; it is cleared again for the reads.
FILE *OpenInput(const char *name)
{
    int descriptor = open(name, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (descriptor < 0)
        return nullptr;
    struct stat file_stat;
    int flags = fcntl(descriptor, F_GETFL);
    FILE *stream = nullptr;
    errno = 0;
    if (fstat(descriptor, &file_stat) == 0 && S_ISREG(file_stat.st_mode) && flags >= 0 &&
        fcntl(descriptor, F_SETFL, flags & ~O_NONBLOCK) == 0)
        stream = fdopen(descriptor, "rb");
    if (stream == nullptr) {
        int cause = errno;
        close(descriptor);
        errno = cause;
    }
    return stream;
}

InputStamp StampInput(int descriptor)
{
    constexpr int64_t NANOSECONDS = 1000000000;
    struct stat file_stat = {};
    fstat(descriptor, &file_stat);
    return {file_stat.st_size, file_stat.st_mtim.tv_sec * NANOSECONDS + file_stat.st_mtim.tv_nsec};
}

bool InputChanged(int descriptor, const InputStamp &stamp)
{
    InputStamp now = StampInput(descriptor);
    return now.size != stamp.size || now.time != stamp.time;
}

bool SameFile(const char *a, const char *b)
{
    struct stat a_stat, b_stat;
    return stat(a, &a_stat) == 0 && stat(b, &b_stat) == 0 && a_stat.st_dev == b_stat.st_dev &&
           a_stat.st_ino == b_stat.st_ino;
}

FILE *CreateOutput(const char *name)
{
    if (!OpenFolder(name))
        return nullptr;
    struct stat name_stat;
    if (fstatat(folder_descriptor, output_name, &name_stat, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISDIR(name_stat.st_mode)) {
        CloseFolder();
        errno = EISDIR;
        return nullptr;
    }
    sigset_t saved;
    BlockGuardedSignals(&saved);
    int descriptor = CreateTemporary();
    if (descriptor >= 0)
        output_registered = 1;
    RestoreSignals(&saved);
    if (descriptor < 0) {
        int cause = errno;
        CloseFolder();
        errno = cause;
        return nullptr;
    }
    output_descriptor = dup(descriptor);
    FILE *stream = output_descriptor < 0 ? nullptr : fdopen(descriptor, "wb");
    if (stream == nullptr) {
        int cause = errno;
        close(descriptor);
        DiscardOutput();
        errno = cause;
    }
    return stream;
}

// The rename is the run's commit point: from the moment it is tried, the
// guarded signals stay blocked until the process ends, so that the status
// it ends with is the one the run reports, which tells what the name holds
// (a signal then pending is dropped at exit). Before it, a signal still
// removes the temporary.
bool KeepOutput(int source)
{
    struct stat source_stat;
    if (fstat(source, &source_stat) == 0)
        CopyAttributes(source_stat);
    int closed = close(output_descriptor);
    output_descriptor = -1;
    BlockGuardedSignals(nullptr);
    bool kept = closed == 0 && renameat(folder_descriptor, temporary_name, folder_descriptor, output_name) == 0;
    int cause = errno;
    if (kept) {
        output_registered = 0;
        CloseFolder();
    } else {
        DiscardOutput();
        errno = cause;
    }
    return kept;
}

// Keeps the signals as they are: blocked for good once KeepOutput has
// tried the rename.
void DiscardOutput()
{
    sigset_t saved;
    BlockGuardedSignals(&saved);
    if (output_registered)
        unlinkat(folder_descriptor, temporary_name, 0);
    output_registered = 0;
    CloseFolder();
    RestoreSignals(&saved);
    if (output_descriptor >= 0)
        close(output_descriptor);
    output_descriptor = -1;
}
