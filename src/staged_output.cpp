/*
 * Gathers text in memory, writes it in pieces to a temporary file and gives that file its final
 * name by a rename. An output goes through createStaged, writeStaged as often as needed,
 * closeStaged and commitStaged; until that last step succeeds, the destructor removes the
 * temporary file.
 */
#include "staged_output.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

namespace quillon {

namespace {
constexpr size_t kWriteSize = size_t(1) << 20;
}

StagedOutput::~StagedOutput() {
    if (file.fp) {
        fclose(file.fp);
        file.fp = nullptr;
    }
    if (!temp.empty() && !committed) unlink(temp.c_str());
}

void createStaged(StagedOutput& out, const std::string& path, const char* what) {
    out.path = path;
    // The suffix goes on the full path, so both names share a directory and the rename stays
    // within one file system.
    std::string tmpl = path + ".tmp-XXXXXX";
    std::vector<char> name(tmpl.begin(), tmpl.end());
    name.push_back('\0');
    const int fd = mkstemp(name.data());
    if (fd < 0) fail("cannot create %s '%s': %s", what, path.c_str(), strerror(errno));
    out.temp = name.data();
    // mkstemp makes the file private; the result gets the permissions of any new file.
    const mode_t mask = umask(0);
    // The mask can be read only by setting it, so the old one goes back at once. A mask of 022
    // gives mode 0644.
    umask(mask);
    if (fchmod(fd, 0666 & ~mask) != 0) {
        // close may change errno, so the reason is saved first.
        const int err = errno;
        close(fd);
        fail("cannot create %s '%s': %s", what, path.c_str(), strerror(err));
    }
    out.file.path = path;
    out.file.what = what;
    out.file.fp = fdopen(fd, "w");
    if (!out.file.fp) {
        const int err = errno;
        close(fd);
        fail("cannot create %s '%s': %s", what, path.c_str(), strerror(err));
    }
}

void writeStaged(StagedOutput& out, std::string_view text) {
    out.pending.append(text);
    if (out.pending.size() >= kWriteSize) {
        writeFlushed(out.file, out.pending);
        out.pending.clear();
    }
}

void closeStaged(StagedOutput& out) {
    if (!out.pending.empty()) writeFlushed(out.file, out.pending);
    out.pending.clear();
    out.pending.shrink_to_fit();
    closeOutput(out.file);
}

void commitStaged(StagedOutput& out) {
    if (rename(out.temp.c_str(), out.path.c_str()) != 0)
        fail("cannot create %s '%s': %s", out.file.what.c_str(), out.path.c_str(), strerror(errno));
    out.committed = true;
}

}  // namespace quillon
