// The fuzzers' shared parts (harness.h), and the front end's fatal_error as
// the fuzzers take it.
#include "harness.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bitio.h"
#include "lzss/index.h"
#include "lzss/lzss.h"
#include "lzss/tree.h"

ScratchFile::ScratchFile(const char *label)
{
    fd_ = memfd_create(label, MFD_CLOEXEC);
    if (fd_ < 0)
        Fail("memfd_create failed");
    name_ = "/proc/self/fd/" + std::to_string(fd_);
}

void ScratchFile::Fill(const uint8_t *data, size_t size, size_t zero_tail)
{
    if (ftruncate(fd_, 0) != 0)
        Fail("cannot empty a scratch file");
    size_t done = 0;
    while (done < size) {
        ssize_t written = pwrite(fd_, data + done, size - done, static_cast<off_t>(done));
        if (written <= 0)
            Fail("cannot write a scratch file");
        done += static_cast<size_t>(written);
    }
    // Growing the file fills the new tail with zero bytes.
    if (ftruncate(fd_, static_cast<off_t>(size + zero_tail)) != 0)
        Fail("cannot extend a scratch file");
}

int64_t ScratchFile::Size() const
{
    struct stat file_stat;
    if (fstat(fd_, &file_stat) != 0)
        Fail("cannot stat a scratch file");
    return file_stat.st_size;
}

void ClearCodec()
{
    memset(window, 0, sizeof window);
    memset(tree, 0, sizeof tree);
    memset(&engine, 0, sizeof engine);
}

namespace {

// The bit layer's stop, carried out of ExpandFile to ExpandScratch.
struct FatalStop {
    const char *message;
};

// Whether ExpandFile runs, where a fatal stop is how a stream cut short ends.
bool stop_expected = false;

}  // namespace

Expansion ExpandScratch(const ScratchFile &file)
{
    BitFile *input = OpenInputBitFile(file.name());
    if (input == nullptr)
        Fail("OpenInputBitFile failed on the scratch stream");
    char *expanded = nullptr;
    size_t expanded_size = 0;
    FILE *output = open_memstream(&expanded, &expanded_size);
    if (output == nullptr)
        Fail("open_memstream failed");
    Expansion result{{}, EXPAND_DONE, nullptr};
    stop_expected = true;
    try {
        result.status = ExpandFile(input, output);
    } catch (const FatalStop &stop) {
        result.stop = stop.message;
    }
    stop_expected = false;
    CloseInputBitFile(input);
    if (fclose(output) != 0)
        Fail("closing the expanded output failed");
    if (result.stop == nullptr && result.status == EXPAND_WRITE_FAILED)
        Fail("ExpandFile reported a write error on a memory stream");
    if (result.stop == nullptr && result.status == EXPAND_READ_FAILED)
        Fail("ExpandFile reported a read error on a memory file");
    result.bytes.assign(expanded, expanded + expanded_size);
    free(expanded);
    return result;
}

void Fail(const char *what)
{
    fprintf(stderr, "lzbor fuzz: %s\n", what);
    abort();
}

// The bit layer's I/O failures and truncated streams end up here. During an
// expansion the stop goes back to ExpandScratch, whose caller judges it;
// anywhere else it is a finding.
void fatal_error(const char *message)
{
    if (stop_expected)
        throw FatalStop{message};
    fprintf(stderr, "lzbor fuzz: fatal_error: %s", message);
    abort();
}

// The bit layer prints a progress dot per 2048 bytes to standard output;
// libFuzzer reports on standard error, which stays readable this way.
extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    if (freopen("/dev/null", "w", stdout) == nullptr)
        Fail("cannot send standard output to /dev/null");
    return 0;
}
