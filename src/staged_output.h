// Whole-file outputs that appear only when they are complete.
//
// A staged output is written to a temporary file beside its final name and renamed into place
// once every output of the run has been written and closed, so that a run that fails leaves
// neither a half-written file nor a temporary one (and an older file of that name untouched).
#pragma once

#include <string>
#include <string_view>

#include "io.h"

namespace quillon {

struct StagedOutput {
    std::string path;     // the final name
    std::string temp;     // where it is written; removed unless it was renamed
    OutputFile file;
    std::string pending;  // text gathered for the next write
    bool committed = false;

    StagedOutput() = default;
    StagedOutput(const StagedOutput&) = delete;
    StagedOutput& operator=(const StagedOutput&) = delete;
    ~StagedOutput();
};

// Creates the temporary file; fails with "cannot create <what> '<path>': <reason>".
void createStaged(StagedOutput& out, const std::string& path, const char* what);
// Adds text, written to the file in large pieces.
void writeStaged(StagedOutput& out, std::string_view text);
// Writes what is pending and closes the file, failing on any write error.
void closeStaged(StagedOutput& out);
// Renames the closed file to its final name.
void commitStaged(StagedOutput& out);

}  // namespace quillon
