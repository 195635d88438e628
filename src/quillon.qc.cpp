// quillon.qc: the quality report of a study from the quality records of its samples, as the
// files of MultiQC's custom content.
//
// The run: options; every record read; the report's files staged, written and renamed into place.
#include <cstdio>
#include <string>
#include <vector>

#include "cli.h"
#include "io.h"
#include "qc.h"

namespace {

using quillon::Parsed;

constexpr const char* kProgram = "quillon.qc";

struct Settings {
    std::string out;  // the folder of the report's files
    bool have_out = false;
    std::vector<std::string> names;                // the samples, in the order first given
    std::vector<std::vector<std::string>> files;   // the records of each
    bool help = false, version = false;
};

constexpr int kVersion = 256;

// The options: their help lines and what each does with its value. The first is the required
// one, which the help lists apart.
const quillon::CliOption<Settings> kOptions[] = {
    {{'o', "out", "FOLDER", "the folder the files go to (it must exist): quillon_*_mqc.json"},
     quillon::storeText<Settings, &Settings::out, &Settings::have_out>},
    quillon::helpOption<Settings>(),
    quillon::versionOption<Settings>(kVersion),
};

void printUsage() {
    const std::vector<quillon::CliRow> rows = quillon::cliRows(kOptions);
    const quillon::CliLayout layout{24, false};
    const std::string text =
        "Usage: quillon.qc -o FOLDER SAMPLE=RECORD...\n"
        "\n"
        "Gathers the quality records that quillon.sam2map --qc and quillon.estimate --qc write\n"
        "for each sample into the files of a study's quality report, which MultiQC shows\n"
        "(multiqc FOLDER ...): general-statistics columns, a table of every figure and warning,\n"
        "the fragment sizes of each library, the events with evidence by type and the\n"
        "distribution of psi by event type. Name a sample once for each of its records.\n"
        "\n" +
        quillon::optionGroups(rows, 1, layout);
    fputs(text.c_str(), stdout);
    fflush(stdout);
}

void printHelp() {
    printUsage();
    fputs("\n"
          "Exit status: 0 when every file was written, 1 when the run failed (a record that cannot\n"
          "be read or is not one), 2 for a bad command line.\n",
          stdout);
    fflush(stdout);
}

Parsed usageError(const std::string& what) { return quillon::usageError(kProgram, "%s", what.c_str()); }

Parsed parseOptions(int argc, char** argv, Settings& s) {
    std::vector<std::string> words;
    const std::string fault = quillon::parseWithTable(argc, argv, kOptions, s, words);
    if (s.help) return Parsed::help;
    if (s.version) return Parsed::version;
    if (!fault.empty()) return usageError(fault);
    if (!s.have_out || s.out.empty()) return usageError("no output folder given: -o FOLDER is required");
    if (words.empty()) return usageError("no record given: name them as SAMPLE=RECORD");
    for (const std::string& word : words) {
        const size_t eq = word.find('=');
        if (eq == std::string::npos || eq == 0 || eq + 1 == word.size())
            return usageError("'" + word + "': give a record as SAMPLE=RECORD");
        const std::string name = word.substr(0, eq);
        size_t k = 0;
        while (k < s.names.size() && s.names[k] != name) ++k;
        if (k == s.names.size()) s.names.push_back(name), s.files.emplace_back();
        s.files[k].push_back(word.substr(eq + 1));
    }
    return Parsed::run;
}

int run(const Settings& s) {
    std::vector<std::vector<quillon::QcRecord>> records(s.names.size());
    for (size_t i = 0; i < s.names.size(); ++i)
        for (const std::string& path : s.files[i]) {
            quillon::InputFile in;
            openInput(in, path, "quality record");
            records[i].emplace_back();
            readQc(in, records[i].back());
        }
    const std::vector<quillon::ReportFile> files = quillon::multiqcFiles(s.names, records);
    const std::string folder = s.out.back() == '/' ? s.out : s.out + "/";
    // The report's files are renamed into place together, as every program's files.
    quillon::RunOutputs outputs;
    for (const std::vector<std::string>& paths : s.files)
        for (const std::string& path : paths) addInputPath(outputs, path, "quality record");
    for (const quillon::ReportFile& f : files) writeStaged(addOutput(outputs, folder + f.name, "report file"), f.text);
    commitOutputs(outputs);
    fprintf(stderr, "quillon.qc: %zu sample%s, %zu report file%s written to '%s'\n", s.names.size(),
            s.names.size() == 1 ? "" : "s", files.size(), files.size() == 1 ? "" : "s", s.out.c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    Settings settings;
    const Parsed parsed = parseOptions(argc, argv, settings);
    return quillon::finishMain(kProgram, parsed, printUsage, printHelp, [&] { return run(settings); });
}
