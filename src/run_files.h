// The files of a quillon.estimate run: PREFIX.log, PREFIX.ratio, PREFIX.nums, PREFIX.psi and the
// run record PREFIX.run, their names, their formats, and the readers the downstream programs
// (quillon.prior, quillon.table, quillon.diff) take them with.
//
// The run record is written last and only by a run that finished: a key and a value per line,
// telling which event database the run read (a fingerprint of its events, not of its path),
// whether it had a prior, whether it wrote a .psi file and how many bytes each result file
// holds, so that the programs that read several runs can tell runs that belong together from
// runs that do not, and a run's own files from files of another run under its names.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "io.h"
#include "txdb.h"

namespace quillon {

// The names of a run's files.
struct RunNames {
    std::string log, ratio, nums, psi, record;
};
RunNames runNames(const std::string& prefix);

// Fields of a line of the ratio file: name, ratio_ml, ratio_map, sequence, three exons, strand,
// three junction counts, four coverages, three exon sizes.
constexpr int kRatioFields = 18;
// Fields of a line of the counts file: name, sequence, three exons, strand, six read counts.
constexpr int kCountFields = 12;
constexpr int kFirstCount = 6;  // the field of the first count

// The columns of a .psi file, in their order. A run given the transcript estimate (--tx) has four
// more after evidence: that estimate as it was read (tx_psi, tx_low, tx_high and tx_pairs, the
// effective pairs its interval rests on; NA where it has none), whichever estimate psi took.
enum class PsiColumn {
    name, psi, psi_low, psi_high, long_reads, long_positions, short_reads, short_positions, dispersion,
    j12, j23, j13, j12_positions, j23_positions, j13_positions, evidence, tx_psi, tx_low, tx_high, tx_pairs
};
constexpr int kPsiColumns = 16;    // without the transcript estimate
constexpr int kPsiTxColumns = 20;  // with it
constexpr const char* kPsiColumnNames[kPsiTxColumns] = {
    "name", "psi", "psi_low", "psi_high", "long_reads", "long_positions", "short_reads", "short_positions",
    "dispersion", "j12", "j23", "j13", "j12_positions", "j23_positions", "j13_positions", "evidence",
    "tx_psi", "tx_low", "tx_high", "tx_pairs"};
// The evidence of a line whose psi is the transcript estimate: this word, alone or before a
// comma and what the run says more of it.
constexpr const char* kTranscriptsEvidence = "transcripts";
constexpr const char* psiColumnName(PsiColumn c) { return kPsiColumnNames[int(c)]; }
// The header line of a .psi file, with its line feed.
std::string psiHeader(bool with_tx = false);

// The type code of an event for its prior: its name's first two characters, ME counting as CA
// (a mutually exclusive pair of exons is a cassette exon to its prior).
std::string_view priorTypeCode(std::string_view event_name);

struct EventReads;     // assign.h
struct EventEstimate;  // estimate.h

// Appends the event's line of the ratio file to ratio and its line of the counts file to nums:
// its place, its reads' counts and coverages, its estimate.
void appendResultLines(const TXdb_entry& event, const EventReads& reads, const EventEstimate& estimate, int read_size,
                       std::string& ratio, std::string& nums);
// Writes the event's line of the ratio file and then of the counts file, each flushed.
void writeResultLines(const TXdb_entry& event, const EventReads& reads, const EventEstimate& estimate, int read_size,
                      OutputFile& ratio, OutputFile& nums);

// One event of a run, read from its line of the ratio file and its line of the counts file.
struct RunLine {
    std::string_view ratio[kRatioFields];  // the fields; ratio[0] is the name
    std::string_view nums[kCountFields];
    double ratio_ml = 0, ratio_map = 0;
    uint64_t reads = 0;  // the six counts summed: read ends counted on the event
    unsigned long long line = 0;
    std::string_view name() const { return ratio[0]; }
};

// Reads the next line of both files, which list the events of one run in one order. Returns
// false at the end of both; fails when one ends before the other, on a line that is not a line
// of its kind of file, on ratios that are not numbers from 0 to 1, counts that are not counts,
// and lines that are not of one event.
bool nextRunLine(InputFile& ratio, InputFile& nums, RunLine& line);

// Fails when one of two files read line by line together ended before the other.
[[noreturn]] void failUneven(const InputFile& shorter, const InputFile& longer);

// The run record.
struct RunRecord {
    std::string path;      // where it was read from, for messages
    std::string database;  // the fingerprint of the events, as written
    uint64_t events = 0;
    bool prior = false;  // the run had a prior (-b)
    bool psi = false;    // the run wrote PREFIX.psi
    bool tx = false;     // its psi took the transcript estimate where it could (--tx)
    bool finished = false;
    int64_t ratio_bytes = -1, nums_bytes = -1, psi_bytes = -1;
};

// The fingerprint of a database: of its events as loaded (names, chromosomes, strands, exons),
// so that a copy or a re-sorted file gives the same one and an edited coordinate another.
std::string databaseFingerprint(const EventTable& table);

std::string runRecordText(const RunRecord& record);

// Reads PREFIX.run. Fails when it is missing (a run that did not finish, or one made before runs
// were recorded: to be made again), is not a run record, or does not say that the run finished.
void readRunRecord(const std::string& prefix, RunRecord& record);

// Fails unless the open file holds the bytes the record says it does (a file of another run
// copied or written under the run's name); a pipe is not checked.
void checkRecordedSize(const RunRecord& record, const InputFile& file, int64_t RunRecord::*bytes);

// The runs a program reads together: given by their prefixes, each with its record and the
// identity of one of its files.
struct StudyRun {
    std::string prefix;
    RunRecord record;
    FileIdentity id;  // of the run's main file (.ratio, or .psi for quillon.diff)
};

// Fails, naming both runs, on a run given twice (the same files under any spelling) and, unless
// other_databases, on runs of different event databases.
void checkRunsBelongTogether(const std::vector<StudyRun>& runs, bool other_databases);

// Reads the records of the runs and the identity of each run's file with the given ending
// (".ratio" or ".psi"), and checks that they belong together.
std::vector<StudyRun> studyRuns(const std::vector<std::string>& prefixes, const char* ending, bool other_databases);

}  // namespace quillon
