// Helpers shared by the tests: a temporary folder, files written and read whole, and running
// the built tool.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "io.h"

namespace qtest {

// A fresh folder under $TMPDIR (or /tmp), removed with everything in it at the end of the test.
struct TempDir {
    std::string path;
    TempDir();
    ~TempDir();
    std::string operator/(const std::string& name) const { return path + "/" + name; }
};

void writeFile(const std::string& path, const std::string& text);
std::string readFile(const std::string& path);
bool exists(const std::string& path);

// Opens text written to a file in dir as an input of the given kind.
void openText(quillon::InputFile& in, const TempDir& dir, const std::string& name, const std::string& text,
              const char* what = "test file");

struct RunResult {
    int status = -1;  // exit status, or -1 when the process did not exit normally
    std::string out, err;
};

// Runs the built quillon.estimate with the arguments in the folder cwd, standard input empty;
// wrapper, when given, is a command that runs it (such as one that changes the user).
RunResult runTool(const std::vector<std::string>& args, const std::string& cwd,
                  const std::vector<std::string>& wrapper = {});
// The same for another program of the suite, by the path of its binary; standard input is read
// from the file input when one is named.
RunResult runProgram(const std::string& program, const std::vector<std::string>& args, const std::string& cwd,
                     const std::vector<std::string>& wrapper = {}, const std::string& input = "");

// Writes the run record PREFIX.run for run files made by hand (PREFIX.ratio, PREFIX.nums and,
// when it exists, PREFIX.psi), as quillon.estimate writes it for its runs: the database
// fingerprint as given, and the sizes of the files as they are.
void writeRunRecord(const std::string& prefix, const std::string& database = "00000000000000aa", bool prior = false);

// The path of a file in the source tree, such as "tests/data/e2e/db.bed".
std::string sourcePath(const std::string& relative);

// A fresh folder holding the hand-made fixture of tests/data/e2e: a database of two events, a
// fragment table and ten read pairs whose counts were worked out by hand.
struct Fixture {
    TempDir dir;
    Fixture();
    // An expected output of the fixture's run, from tests/data/e2e/expected.
    std::string expected(const std::string& name) const;
    // Runs a shell command in the folder; the test fails if it does.
    void sh(const std::string& command) const;
};

}  // namespace qtest
