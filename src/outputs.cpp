#include "outputs.h"

#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "io.h"

namespace quillon {

namespace {

// The temporary and lock files of the runs in progress, which a stop signal removes. The one
// state the process shares: the thread that takes the signals reads it, the run's thread adds
// and removes names, and a run renames its files into place while holding it, so that a signal
// never leaves half of a run's files renamed.
struct Pending {
    std::mutex lock;
    std::vector<std::string> paths;
};

Pending& pending() {
    static Pending p;
    return p;
}

void addPending(const std::string& path) {
    Pending& p = pending();
    std::lock_guard<std::mutex> hold(p.lock);
    p.paths.push_back(path);
}

// The caller holds p.lock.
void dropPendingLocked(Pending& p, const std::string& path) {
    auto at = std::find(p.paths.begin(), p.paths.end(), path);
    if (at != p.paths.end()) p.paths.erase(at);
}

void dropPending(const std::string& path) {
    Pending& p = pending();
    std::lock_guard<std::mutex> hold(p.lock);
    dropPendingLocked(p, path);
}

std::string absolutePath(const std::string& path) {
    if (!path.empty() && path[0] == '/') return path;
    char cwd[PATH_MAX];
    if (!getcwd(cwd, sizeof cwd)) return path;
    return std::string(cwd) + "/" + path;
}

std::string folderOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Closes the file's descriptor, checked: a full disk may show only here.
void closeStaged(StagedOutput& out) {
    const int fd = out.fd;
    out.fd = -1;
    if (fd >= 0 && ::close(fd) != 0) fail("cannot write %s '%s': %s", out.what.c_str(), out.path.c_str(), strerror(errno));
}

// Renames the temporary file into place; the caller holds the pending list's lock.
void renameLocked(Pending& p, StagedOutput& out) {
    if (!out.temp.empty()) {
        if (::rename(out.temp.c_str(), out.target.c_str()) != 0)
            fail("cannot write %s '%s': %s", out.what.c_str(), out.path.c_str(), strerror(errno));
        dropPendingLocked(p, out.temp);
    }
    out.committed = true;
}

const char* signalName(int sig) {
    switch (sig) {
        case SIGINT: return "SIGINT";
        case SIGTERM: return "SIGTERM";
        case SIGHUP: return "SIGHUP";
    }
    return "a signal";
}

}  // namespace

StagedOutput::~StagedOutput() {
    if (fd >= 0) ::close(fd);
    if (!committed && !temp.empty()) {
        ::unlink(temp.c_str());
        dropPending(temp);
    }
}

void createStaged(StagedOutput& out, const std::string& path, const char* what) {
    out.path = path;
    out.what = what;
    struct stat st;
    if (stat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) fail("cannot create %s '%s': %s", what, path.c_str(), strerror(EISDIR));
        if (!S_ISREG(st.st_mode)) {
            // A pipe or a device takes the bytes as they come.
            out.fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
            if (out.fd < 0) fail("cannot create %s '%s': %s", what, path.c_str(), strerror(errno));
            return;
        }
    }
    struct stat link;
    out.target = lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode) ? identify(path).resolved : path;
    const std::string base = out.target + ".tmp." + std::to_string(long(getpid()));
    for (int n = 0; out.fd < 0; ++n) {
        std::string temp = n == 0 ? base : base + "." + std::to_string(n);
        // Listed before it exists, so that a signal at any moment finds it.
        addPending(temp);
        out.fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (out.fd >= 0) {
            out.temp = temp;
            break;
        }
        const int err = errno;
        dropPending(temp);
        if (err != EEXIST || n >= 100) fail("cannot create %s '%s': %s", what, path.c_str(), strerror(err));
    }
}

void writeStaged(StagedOutput& out, std::string_view text) {
    for (size_t done = 0; done < text.size();) {
        ssize_t n = ::write(out.fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) fail("cannot write %s '%s': %s", out.what.c_str(), out.path.c_str(), strerror(n < 0 ? errno : EIO));
        done += size_t(n);
    }
}

void commitStaged(StagedOutput& out, std::string_view text) {
    writeStaged(out, text);
    closeStaged(out);
    Pending& p = pending();
    std::lock_guard<std::mutex> hold(p.lock);
    renameLocked(p, out);
}

FileIdentity identify(const std::string& path) {
    FileIdentity id;
    struct stat st;
    if (stat(path.c_str(), &st) == 0) {
        id.exists = true;
        id.is_device = S_ISCHR(st.st_mode);
        id.dev = uint64_t(st.st_dev);
        id.ino = uint64_t(st.st_ino);
        if (char* r = realpath(path.c_str(), nullptr)) {
            id.resolved = r;
            free(r);
        } else {
            id.resolved = absolutePath(path);
        }
        return id;
    }
    // Not there yet: where it would be created, following links that point to missing files.
    std::string p = absolutePath(path);
    for (int hops = 0; hops < 40; ++hops) {
        char target[PATH_MAX];
        const ssize_t n = readlink(p.c_str(), target, sizeof target - 1);
        if (n <= 0) break;
        const std::string t(target, size_t(n));
        p = t[0] == '/' ? t : folderOf(p) + "/" + t;
    }
    const std::string folder = folderOf(p), name = p.substr(p.rfind('/') + 1);
    if (char* r = realpath(folder.c_str(), nullptr)) {
        id.resolved = std::string(r) + (std::string(r) == "/" ? "" : "/") + name;
        free(r);
    } else {
        id.resolved = p;
    }
    return id;
}

bool sameFile(const FileIdentity& a, const FileIdentity& b) {
    if (a.is_device || b.is_device) return false;
    if (a.exists && b.exists) return a.dev == b.dev && a.ino == b.ino;
    return !a.exists && !b.exists && a.resolved == b.resolved;
}

void refuseSameFile(const std::string& path, const char* what, const InputFile& in) {
    const FileIdentity out = identify(path);
    if (out.exists && !out.is_device && out.dev == in.dev && out.ino == in.ino)
        fail("%s '%s' is the same file as the %s '%s'; refusing to overwrite an input", what, path.c_str(),
             in.what.c_str(), in.path.c_str());
}

RunOutputs::~RunOutputs() {
    files.clear();  // temporary files first, then the lock that kept other runs away
    if (lock_fd >= 0) {
        ::unlink(lock_path.c_str());
        dropPending(lock_path);
        ::close(lock_fd);
    }
}

void addInput(RunOutputs& run, const InputFile& in) {
    RunOutputs::Input i;
    i.id.exists = true;
    i.id.dev = in.dev;
    i.id.ino = in.ino;
    i.path = in.path;
    i.what = in.what;
    run.inputs.push_back(std::move(i));
}

void addInputPath(RunOutputs& run, const std::string& path, const char* what) {
    RunOutputs::Input i;
    i.id = identify(path);
    if (!i.id.exists) return;  // not an input that can be overwritten
    i.path = path;
    i.what = what;
    run.inputs.push_back(std::move(i));
}

StagedOutput& addOutput(RunOutputs& run, const std::string& path, const char* what) {
    const FileIdentity id = identify(path);
    for (const RunOutputs::Input& in : run.inputs)
        if (sameFile(id, in.id))
            fail("%s '%s' is the same file as the %s '%s'; refusing to overwrite an input", what, path.c_str(),
                 in.what.c_str(), in.path.c_str());
    for (size_t k = 0; k < run.files.size(); ++k)
        if (sameFile(id, run.ids[k]))
            fail("the %s '%s' and the %s '%s' are the same file", what, path.c_str(), run.files[k].what.c_str(),
                 run.files[k].path.c_str());
    run.files.emplace_back();
    run.ids.push_back(id);
    createStaged(run.files.back(), path, what);
    return run.files.back();
}

void dropOnCommit(RunOutputs& run, const std::string& path) { run.dropped.push_back(path); }

void lockPrefix(RunOutputs& run, const std::string& prefix) {
    // A device or a pipe named as the output is written as the run goes: nothing to keep whole,
    // and often no folder beside it to hold a lock in (/dev).
    struct stat st;
    if (stat(prefix.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return;
    const std::string path = prefix + ".lock";
    for (int tries = 0;; ++tries) {
        addPending(path);  // before it can exist, as a temporary file is
        const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
        if (fd < 0) {
            const int err = errno;
            dropPending(path);
            fail("cannot create lock file '%s': %s", path.c_str(), strerror(err));
        }
        if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
            const int err = errno;
            ::close(fd);
            dropPending(path);  // the other run's file: not ours to remove
            if (err == EWOULDBLOCK)
                fail("another run is writing the files of '%s' (it holds '%s'): wait for it to end or choose another "
                     "output",
                     prefix.c_str(), path.c_str());
            fail("cannot lock '%s': %s", path.c_str(), strerror(err));
        }
        // The run that held the lock removes its file before it lets go: a lock on a file no
        // longer under the name locks nothing, so take the one that is there now.
        struct stat held, named;
        if (fstat(fd, &held) == 0 && stat(path.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
            held.st_ino == named.st_ino) {
            run.lock_fd = fd;
            run.lock_path = path;
            return;
        }
        ::close(fd);
        dropPending(path);
        if (tries >= 100) fail("cannot lock '%s': it is removed and created again all the time", path.c_str());
    }
}

void commitOutputs(RunOutputs& run) {
    for (StagedOutput& f : run.files) closeStaged(f);
    Pending& p = pending();
    std::lock_guard<std::mutex> hold(p.lock);
    for (const std::string& old : run.dropped)
        if (::unlink(old.c_str()) != 0 && errno != ENOENT)
            fail("cannot remove '%s', left by an older run: %s", old.c_str(), strerror(errno));
    for (StagedOutput& f : run.files) renameLocked(p, f);
}

void removeOnStop(const std::string& path) { addPending(path); }
void forgetOnStop(const std::string& path) { dropPending(path); }

void catchStopSignals(const char* program) {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        // A signal ignored from the start (nohup, a background job) stays ignored.
        struct sigaction was;
        if (sigaction(sig, nullptr, &was) == 0 && was.sa_handler == SIG_IGN) continue;
        sigaddset(&set, sig);
    }
    // Blocked here, before any other thread exists, so that every thread inherits it and only
    // the one below takes the signals, as an ordinary thread that may lock and unlink.
    if (pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0) return;
    std::thread([set, program]() {
        int sig = 0;
        while (sigwait(&set, &sig) != 0) {
        }
        Pending& p = pending();
        p.lock.lock();  // kept: no file is renamed into place after this
        for (const std::string& path : p.paths) ::unlink(path.c_str());
        if (isatty(STDERR_FILENO)) fputs("\r\033[K", stderr);  // over a progress line left standing
        fprintf(stderr, "%s: stopped by %s; the files of the unfinished run were removed\n", program, signalName(sig));
        fflush(stderr);
        signal(sig, SIG_DFL);
        sigset_t one;
        sigemptyset(&one);
        sigaddset(&one, sig);
        pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
        raise(sig);
        _exit(128 + sig);
    }).detach();
}

}  // namespace quillon
