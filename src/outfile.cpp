#include "outfile.h"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

const int GUARDED_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP};
constexpr mode_t OWNER_ONLY = S_IRUSR | S_IWUSR;
// Read, write and execute for owner, group and others. The set-user-ID,
// set-group-ID and sticky bits are not copied: the output belongs to
// whoever runs the tool, and an archive of someone else must not expand
// into a set-user-ID program of root.
constexpr mode_t PERMISSION_BITS = S_IRWXU | S_IRWXG | S_IRWXO;

// The output being written, for the signal handler: its name is set before
// output_registered becomes 1 and stays unchanged while it is.
char output_name[PATH_MAX];
volatile sig_atomic_t output_registered;
// A descriptor of its own on the output, so that the permission bits and
// time can be set after the stream is closed and wrote its last bytes.
int output_descriptor = -1;

// Only async-signal-safe calls here: unlink, signal, raise. The raised
// signal is blocked while the handler runs and ends the process as soon as
// it returns.
extern "C" void RemoveOutputAndDie(int signal_number)
{
    if (output_registered)
        unlink(output_name);
    signal(signal_number, SIG_DFL);
    raise(signal_number);
}

void GuardedSignalSet(sigset_t *set)
{
    sigemptyset(set);
    for (int signal_number : GUARDED_SIGNALS)
        sigaddset(set, signal_number);
}

// Keeps the handler out while the registration and the file disagree.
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

// Removes whatever name holds without looking into it; a folder stays.
bool ClearName(const char *name)
{
    return unlink(name) == 0 || errno == ENOENT;
}

// Registers name, just created on descriptor, as the output and returns a
// stream on descriptor.
FILE *RegisterOutput(const char *name, int descriptor)
{
    strcpy(output_name, name);
    output_registered = 1;
    output_descriptor = dup(descriptor);
    FILE *stream = output_descriptor < 0 ? nullptr : fdopen(descriptor, "wb");
    if (stream == nullptr) {
        close(descriptor);
        DiscardOutput();
    }
    return stream;
}

}  // namespace

void GuardOutputs()
{
    signal(SIGPIPE, SIG_IGN);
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
    return stat(name, &file_stat) == 0 && S_ISREG(file_stat.st_mode) &&
           faccessat(AT_FDCWD, name, R_OK, AT_EACCESS) == 0;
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
    if (fstat(descriptor, &file_stat) == 0 && S_ISREG(file_stat.st_mode) && flags >= 0 &&
        fcntl(descriptor, F_SETFL, flags & ~O_NONBLOCK) == 0)
        stream = fdopen(descriptor, "rb");
    if (stream == nullptr)
        close(descriptor);
    return stream;
}

// O_EXCL with O_NOFOLLOW fails on any name that came back in between, a
// link included, rather than open what it leads to.
FILE *CreateOutput(const char *name)
{
    if (strlen(name) >= sizeof output_name) {
        errno = ENAMETOOLONG;
        return nullptr;
    }
    sigset_t saved;
    BlockGuardedSignals(&saved);
    FILE *stream = nullptr;
    if (ClearName(name)) {
        int descriptor =
            open(name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, OWNER_ONLY);
        if (descriptor >= 0)
            stream = RegisterOutput(name, descriptor);
    }
    RestoreSignals(&saved);
    return stream;
}

// The attributes come first: until the registration ends, a signal still
// removes the output rather than leave it with the wrong ones.
void KeepOutput(int source)
{
    struct stat source_stat;
    if (fstat(source, &source_stat) == 0) {
        fchmod(output_descriptor, source_stat.st_mode & PERMISSION_BITS);
        const decltype(source_stat.st_mtim) times[2] = {{0, UTIME_OMIT}, source_stat.st_mtim};
        futimens(output_descriptor, times);
    }
    output_registered = 0;
    close(output_descriptor);
    output_descriptor = -1;
}

void DiscardOutput()
{
    sigset_t saved;
    BlockGuardedSignals(&saved);
    unlink(output_name);
    output_registered = 0;
    RestoreSignals(&saved);
    if (output_descriptor >= 0)
        close(output_descriptor);
    output_descriptor = -1;
}
