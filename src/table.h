// One table of the results of many samples: per event a line, per sample a group of columns.
//
// Each sample is the -o PREFIX of a quillon.estimate run, whose PREFIX.ratio and PREFIX.nums (and,
// when the run wrote one, PREFIX.psi) are read whole into a compact SampleTable holding, per event,
// the text of the cells the table needs. The tables are then merged by name: every file lists its
// events in byte-wise name order, so one walk over all of them gives the lines of the table in
// that order, and an event that some sample lacks is found on the way.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "io.h"

namespace quillon {

// The columns a sample can have in the table, in their default order.
enum class SampleColumn { ratio_ml, ratio_map, reads, psi, psi_low, psi_high, evidence };
constexpr int kSampleColumns = 7;
// The name of a column, as in the header ("SAMPLE.<name>") and in --columns.
const char* columnName(SampleColumn column);
// The column of a name; false when there is none.
bool columnByName(std::string_view name, SampleColumn& column);
// The columns that come from the .psi file.
inline bool fromPsi(SampleColumn c) { return c >= SampleColumn::psi; }

// A sample of the table: its name in the header and the -o PREFIX of its run.
struct SampleRun {
    std::string sample, prefix;
};

// Reads a sample sheet: a header line naming (at least) the columns "sample" and "prefix", then a
// line per sample; other columns are ignored, and so are empty lines. Fails on a line without
// both fields, an empty sample name and a name given twice.
void readSampleSheet(InputFile& in, std::vector<SampleRun>& runs);

// The events of one sample and the text of its cells, one row per event in name order.
struct SampleTable {
    struct Row {
        uint64_t name_at;     // the name in text
        uint32_t name_len;
        uint32_t cells_len;  // the cells follow the name in text, tab-separated
    };
    std::string text;
    std::vector<Row> rows;
    std::string_view name(size_t i) const { return std::string_view(text).substr(rows[i].name_at, rows[i].name_len); }
    std::string_view cells(size_t i) const {
        return std::string_view(text).substr(rows[i].name_at + rows[i].name_len, rows[i].cells_len);
    }
};

// Reads the ratio file and the counts file of one run (and its psi file when a column needs it),
// and keeps, per event, the cells of the columns. Fails on a file that cannot be opened or read,
// on a line that is not a line of its kind of file, on lines out of name order or listed twice,
// and when the files do not list the same events.
void readSample(const SampleRun& run, const std::vector<SampleColumn>& columns, SampleTable& table);

// readSample for every run, on up to `threads` threads, each sample read whole by one of them.
// The tables and any failure do not depend on the number of threads: when several samples fail,
// the failure reported is that of the first of them.
void readSamples(const std::vector<SampleRun>& runs, const std::vector<SampleColumn>& columns, int threads,
                 std::vector<SampleTable>& tables);

// The same on files already opened (psi is not read when no column needs it).
void readSampleFiles(InputFile& ratio, InputFile& nums, InputFile* psi, const std::vector<SampleColumn>& columns,
                     SampleTable& table);

// The gene of each event, from an events table (a header naming "name", "gene_id" and
// "gene_name", one line per event), sorted by name.
struct EventGenes {
    std::string path;  // for messages
    struct Gene {
        std::string name, gene_id, gene_name;
    };
    std::vector<Gene> genes;
};

// Fails on a header without the three columns, a line with fewer fields than the header needs,
// and an event listed twice.
void readEventGenes(InputFile& in, EventGenes& genes);

struct TableLayout {
    std::vector<SampleRun> runs;         // the samples, in the order of their columns
    std::vector<SampleColumn> columns;   // per sample
    bool allow_missing = false;          // an event that a sample lacks gets NA instead of failing
};

// The header line of the table, with its line feed.
std::string tableHeader(const TableLayout& layout, bool gene_columns);

// Writes the lines of the table after the header, in name order: the events of every sample and
// of the events table (genes may be null). The text is handed to sink in pieces of about a
// megabyte. Fails on an event missing from a sample or from the events table, unless
// allow_missing.
void writeTableLines(const TableLayout& layout, const std::vector<SampleTable>& samples, const EventGenes* genes,
                     const std::function<void(std::string_view)>& sink);

}  // namespace quillon
