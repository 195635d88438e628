// The output files of a run: whole or absent, never an input, one run at a time on a prefix.
//
// Every file a program writes is made under a temporary name beside its final one
// ("PATH.tmp.PID") and renamed into place only when the run has done its whole job, all files of
// the run together. A failed run removes its temporary files as it unwinds; a run stopped by
// SIGINT, SIGTERM or SIGHUP removes them before it dies (catchStopSignals). Either way the files
// an older run left under the same names stay as they were.
//
// A path is compared with the run's inputs and with its other outputs by what it names (device
// and inode once it exists, else the absolute path that symlinks lead to), never by spelling.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

namespace quillon {

struct InputFile;

// A whole-file output written under a temporary name in its folder ("PATH.tmp.PID") and renamed
// into place once complete; the temporary file is removed when the object goes without having
// been committed, and when a stop signal ends the program. Creating it early finds a missing or
// read-only folder before the run's work is done. A path that already names something other
// than a regular file or a symlink to one (a named pipe, /dev/null, a terminal) is written
// directly, since it cannot be replaced by renaming. A symlink stays: the file it leads to is
// replaced, as writing through it would.
struct StagedOutput {
    std::string path, temp;  // temp is empty for a direct output
    std::string target;      // what is renamed over: path, or the file a symlink at path leads to
    std::string what;
    int fd = -1;
    bool committed = false;

    StagedOutput() = default;
    StagedOutput(const StagedOutput&) = delete;
    StagedOutput& operator=(const StagedOutput&) = delete;
    ~StagedOutput();
};

void createStaged(StagedOutput& out, const std::string& path, const char* what);
// Writes text to the temporary file, for an output made piece by piece; commitStaged with the
// rest (or nothing) completes it.
void writeStaged(StagedOutput& out, std::string_view text);
// Writes the whole text, closes the temporary file and renames it to the path.
void commitStaged(StagedOutput& out, std::string_view text);

// What a path names: the file (device and inode) when it exists; else the absolute path it
// would be created at, symlinks followed as far as they lead.
struct FileIdentity {
    bool exists = false;
    bool is_device = false;  // a character device such as /dev/null or a terminal: shared by design
    uint64_t dev = 0, ino = 0;
    std::string resolved;
};
FileIdentity identify(const std::string& path);
bool sameFile(const FileIdentity& a, const FileIdentity& b);

// Fails when path names the open input in, so that an output never empties an input.
void refuseSameFile(const std::string& path, const char* what, const InputFile& in);

// The outputs of one run, committed together, and the inputs none of them may be.
struct RunOutputs {
    struct Input {
        FileIdentity id;
        std::string path, what;
    };
    std::vector<Input> inputs;
    std::deque<StagedOutput> files;  // in the order they are renamed into place
    std::vector<FileIdentity> ids;   // of files, for the comparison of outputs with each other
    std::vector<std::string> dropped;  // files of an older run removed before the renames
    std::string lock_path;
    int lock_fd = -1;

    RunOutputs() = default;
    RunOutputs(const RunOutputs&) = delete;
    RunOutputs& operator=(const RunOutputs&) = delete;
    ~RunOutputs();
};

// An input of the run, open or only named (such as a file a library opens itself).
void addInput(RunOutputs& run, const InputFile& in);
void addInputPath(RunOutputs& run, const std::string& path, const char* what);
// Fails when the path is an input of the run or one of its earlier outputs; else creates the
// temporary file.
StagedOutput& addOutput(RunOutputs& run, const std::string& path, const char* what);
// A file of an older run under the run's names that this run does not write (such as a .psi
// file beside a new run without one): removed when the run commits, so that the names hold one
// run's files.
void dropOnCommit(RunOutputs& run, const std::string& path);
// Holds "PREFIX.lock" for the rest of the run: fails, naming the prefix, while another run holds
// it. The lock file is removed when the run ends. A prefix that names a device or a pipe (an
// output such as /dev/stdout) takes no lock.
void lockPrefix(RunOutputs& run, const std::string& prefix);
// Closes every file and renames them all into place, none of it interrupted by a stop signal.
void commitOutputs(RunOutputs& run);

// A temporary file of the run's own (not an output), removed by a stop signal too; forgotten
// again once the run has removed it.
void removeOnStop(const std::string& path);
void forgetOnStop(const std::string& path);

// Makes SIGINT, SIGTERM and SIGHUP remove the temporary and lock files of the runs in progress
// and then end the program as the signal would. Called once, before any thread starts.
void catchStopSignals(const char* program);

}  // namespace quillon
