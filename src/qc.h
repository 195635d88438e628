// The quality record of a run: the few facts about a sample that the program which knows them
// writes beside its outputs (with --qc FILE), and the files of a study's quality report that
// quillon.qc makes from the records of all samples, for MultiQC to show.
//
// A record is text, a line per fact, its fields tab-separated:
//
//   #quillon qc record
//   program          quillon.sam2map
//   KEY              VALUE                       one figure of the run, such as pairs_in 60000
//   warning          TEXT                        every warning the run printed
//   fragment_size    LENGTH  PROBABILITY         the library's fragment sizes
//   events_of_type   TYPE    EVENTS  EVIDENCE    events of a type, and those with evidence
//   psi_of_type      TYPE    N0,N1,...,N9        how many events of the type have psi in each tenth
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "assign.h"
#include "io.h"
#include "mapping.h"
#include "psi.h"
#include "txdb.h"

namespace quillon {

constexpr int kPsiBins = 10;

struct QcRecord {
    std::string program;
    std::vector<std::pair<std::string, std::string>> facts;  // in the order written
    std::vector<std::string> warnings;
    std::vector<std::pair<int, double>> fragment_sizes;  // length, probability
    struct TypeCounts {
        uint64_t events = 0, evidence = 0;
        uint64_t psi[kPsiBins] = {};  // events with evidence, by the tenth their psi lies in
    };
    std::map<std::string, TypeCounts> types;
    bool have_types = false;  // events_of_type lines (a .psi estimate) were written
};

void qcFact(QcRecord& r, const std::string& key, uint64_t value);
void qcFact(QcRecord& r, const std::string& key, double value, int places);
void qcFact(QcRecord& r, const std::string& key, const std::string& value);
// The value of a fact, or nullptr.
const std::string* qcValue(const QcRecord& r, const std::string& key);

// The record as text, and read back. Fails on a line that is not one of a record.
std::string qcText(const QcRecord& r);
void readQc(InputFile& in, QcRecord& r);

// What quillon.estimate knows of a run: its reads (what the read loop counted of each event, in
// the table's order, and its summary) and, with the .psi estimate (rows not empty), the events
// with evidence by type and their ratios; the warnings its checks printed, by what they were
// about.
QcRecord estimateQc(const EventTable& table, const std::vector<EventReads>& event_reads, const MappingSummary& reads,
                    const ReadTotals& totals, int read_size, const std::vector<PsiRow>& rows);

// The files of a study's quality report, for MultiQC's custom content (names ending in _mqc):
// general-statistics columns, a table of every fact and warning, the fragment sizes as a line
// plot, the events with evidence by type as bars, and the distribution of psi by event type per
// sample as line plots. samples[i] holds the records of sample names[i].
struct ReportFile {
    std::string name, text;
};
std::vector<ReportFile> multiqcFiles(const std::vector<std::string>& names,
                                     const std::vector<std::vector<QcRecord>>& samples);

}  // namespace quillon
