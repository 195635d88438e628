/*
 * These helpers give a test its own folder, fill it with files and run programs there. A run goes
 * through a child process whose output streams are sent to files in the working folder, then read
 * back into a RunResult. Fixture builds on the same pieces, copying its inputs from the source
 * tree so that a test can alter them freely.
 */
#include "test_util.h"

#include "run_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace qtest {

TempDir::TempDir() {
    const char* base = getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/quillon-test-XXXXXX";
    // mkdtemp replaces the X characters in place, so it needs a writable, null-terminated buffer;
    // path is then taken from that buffer.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data())) ADD_FAILURE() << "mkdtemp failed";
    path = buf.data();
}

TempDir::~TempDir() {
    // Write permission is restored first, since rm cannot empty a folder that a test made
    // read-only. The status checked is that of rm alone.
    std::string cmd = "chmod -R u+w '" + path + "' 2>/dev/null; rm -rf '" + path + "'";
    if (system(cmd.c_str()) != 0) ADD_FAILURE() << "cannot remove " << path;
}

void writeFile(const std::string& path, const std::string& text) {
    std::ofstream f(path, std::ios::binary);
    f << text;
    ASSERT_TRUE(f.good()) << path;
}

// A file that cannot be opened gives an empty string, the same as an empty file.
std::string readFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

bool exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

void openText(quillon::InputFile& in, const TempDir& dir, const std::string& name, const std::string& text,
              const char* what) {
    writeFile(dir / name, text);
    quillon::openInput(in, dir / name, what);
}

RunResult runTool(const std::vector<std::string>& args, const std::string& cwd, const std::vector<std::string>& wrapper) {
    return runProgram(QUILLON_BIN, args, cwd, wrapper);
}

RunResult runProgram(const std::string& program, const std::vector<std::string>& args, const std::string& cwd,
                     const std::vector<std::string>& wrapper, const std::string& input) {
    RunResult r;
    // The child opens these after its chdir and the parent reads them from its own folder, so cwd
    // has to be absolute.
    std::string out_path = cwd + "/.stdout", err_path = cwd + "/.stderr";
    pid_t pid = fork();
    if (pid == 0) {
        if (chdir(cwd.c_str()) != 0) _exit(127);
        int in = open(input.empty() ? "/dev/null" : input.c_str(), O_RDONLY);
        int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (in < 0) _exit(126);
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        // The wrapper's words come first, so its command is what gets executed and the program
        // becomes one of its arguments.
        std::vector<std::string> words = wrapper;
        words.push_back(program);
        words.insert(words.end(), args.begin(), args.end());
        std::vector<char*> argv;
        // argv points into the strings of words, which must not change from here to execvp.
        for (std::string& w : words) argv.push_back(w.data());
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // A process ended by a signal keeps the initial -1.
    if (WIFEXITED(status)) r.status = WEXITSTATUS(status);
    r.out = readFile(out_path);
    r.err = readFile(err_path);
    unlink(out_path.c_str());
    unlink(err_path.c_str());
    return r;
}

std::string sourcePath(const std::string& relative) { return std::string(QUILLON_SOURCE_DIR) + "/" + relative; }

Fixture::Fixture() {
    for (const char* f : {"db.bed", "fzm.txt", "reads_1.txt", "reads_2.txt"})
        writeFile(dir / f, readFile(sourcePath(std::string("tests/data/e2e/") + f)));
}

std::string Fixture::expected(const std::string& name) const {
    return readFile(sourcePath("tests/data/e2e/expected/" + name));
}

void Fixture::sh(const std::string& command) const {
    EXPECT_EQ(system(("cd '" + dir.path + "' && " + command).c_str()), 0) << command;
}

void writeRunRecord(const std::string& prefix, const std::string& database, bool prior) {
    quillon::RunRecord r;
    r.database = database;
    r.prior = prior;
    r.finished = true;
    const quillon::RunNames names = quillon::runNames(prefix);
    const std::string ratio = readFile(names.ratio);
    r.ratio_bytes = int64_t(ratio.size());
    r.nums_bytes = int64_t(readFile(names.nums).size());
    // Events are counted by newlines: "a\nb\n" gives 2, but "a\nb" gives 1.
    r.events = uint64_t(std::count(ratio.begin(), ratio.end(), '\n'));
    r.psi = exists(names.psi);
    if (r.psi) r.psi_bytes = int64_t(readFile(names.psi).size());
    writeFile(names.record, quillon::runRecordText(r));
}

}  // namespace qtest
