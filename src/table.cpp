/*
 * Reads the result files of several runs into one compact text table per sample, then merges those
 * tables by event name into one tab-separated table. A sample sheet supplies the runs, readSamples
 * fills one table per run on several threads, and writeTableLines moves one cursor through each
 * table, writing the least name next. That merge relies on every input being strictly ascending by
 * name: readSampleFiles refuses lines that are not, while readEventGenes sorts its own. The header
 * and the lines are built separately, so both must be given the same layout, with the tables in
 * the order of its runs.
 */
#include "table.h"

#include <algorithm>
#include <new>

#include "fields.h"
#include "parallel.h"
#include "run_files.h"

namespace quillon {

namespace {

constexpr size_t kPiece = size_t(1) << 20;  // bytes of table text handed to the sink at a time

// The first two are the ratio file's, the rest those of the .psi file's header.
constexpr const char* kColumnNames[kSampleColumns] = {
    "ratio_ml", "ratio_map", "reads", psiColumnName(PsiColumn::psi), psiColumnName(PsiColumn::psi_low),
    psiColumnName(PsiColumn::psi_high), psiColumnName(PsiColumn::evidence)};

// Both ends pass, so 0 and 1 are ratios. A NaN fails both comparisons and is refused even if it
// parses.
bool isRatio(std::string_view text) {
    double v = 0;
    return wholeDouble(text, v) && v >= 0 && v <= 1;
}

// The column of the header named name, -1 when none is. A '#' before the first name is not part
// of it, as some tables mark their header so.
int headerColumn(const std::vector<std::string_view>& header, std::string_view name) {
    // The first match wins when a name occurs twice. Only the local view loses its '#', so the
    // header itself still shows it in messages.
    for (size_t k = 0; k < header.size(); ++k) {
        std::string_view h = header[k];
        if (k == 0 && !h.empty() && h[0] == '#') h.remove_prefix(1);
        if (h == name) return int(k);
    }
    return -1;
}

// Call this while the header is still the last line read, because the message takes its line
// number from the file's current position.
int requireColumn(const InputFile& in, const std::vector<std::string_view>& header, const char* name) {
    const int k = headerColumn(header, name);
    if (k < 0)
        fail("%s '%s', line %llu: the header has no column '%s'", in.what.c_str(), in.path.c_str(),
             (unsigned long long)in.line_no, name);
    return k;
}

// Fails unless a field of each of the columns is on the line.
void requireFields(const InputFile& in, const std::vector<std::string_view>& header,
                   const std::vector<std::string_view>& fields, std::initializer_list<int> columns) {
    // Every index must come from a column that was found: a -1 would turn into a huge size_t and
    // then index the header out of range. With columns 0 and 4 and a line of three fields, 4 >= 3
    // fails and is reported as field 5. Surplus fields are accepted.
    for (int k : columns)
        if (size_t(k) >= fields.size())
            fail("%s '%s', line %llu: %zu fields, so none for column '%s' (field %d of the header)", in.what.c_str(),
                 in.path.c_str(), (unsigned long long)in.line_no, fields.size(), shown(header[size_t(k)]).c_str(),
                 k + 1);
}

// Where a .psi file keeps the columns of the table.
struct PsiColumns {
    int name = -1;
    int column[kSampleColumns];  // by SampleColumn, -1 for a column not read
};

// The views in header point into header_text, so the caller must keep both alive and leave the
// text unchanged for as long as it uses the header.
PsiColumns readPsiHeader(InputFile& psi, const std::vector<SampleColumn>& columns,
                         std::vector<std::string_view>& header, std::string& header_text) {
    std::string_view line;
    if (!nextLine(psi, line)) fail("%s '%s' is empty: it has no header line", psi.what.c_str(), psi.path.c_str());
    header_text.assign(line);  // the fields below point into it, past later reads
    splitTabs(header_text, header);
    PsiColumns where;
    where.name = requireColumn(psi, header, psiColumnName(PsiColumn::name));
    for (int k = 0; k < kSampleColumns; ++k) where.column[k] = -1;
    // Only requested columns are demanded, so a file without an evidence column is accepted when
    // nobody asks for evidence.
    for (SampleColumn c : columns)
        if (fromPsi(c)) where.column[int(c)] = requireColumn(psi, header, columnName(c));
    return where;
}

}  // namespace

// Indexes by the enum's value, so the order of kColumnNames must follow that of SampleColumn.
const char* columnName(SampleColumn column) { return kColumnNames[int(column)]; }

// The match is exact, including case, and column is left untouched when there is none.
bool columnByName(std::string_view name, SampleColumn& column) {
    for (int k = 0; k < kSampleColumns; ++k)
        if (name == kColumnNames[k]) {
            column = SampleColumn(k);
            return true;
        }
    return false;
}

// Appends to runs, keeping what is already there. A sheet with just a header adds nothing and is
// no error.
void readSampleSheet(InputFile& in, std::vector<SampleRun>& runs) {
    std::string_view line;
    std::string header_text;
    std::vector<std::string_view> header, fields;
    int sample_col = -1, prefix_col = -1;
    const size_t first = runs.size();
    while (nextLine(in, line)) {
        if (withoutCR(line).empty()) continue;
        // A negative sample_col also means that no header has been seen yet, so the first line
        // that is not empty becomes the header, even after leading blank ones.
        if (sample_col < 0) {
            header_text.assign(line);
            splitTabs(header_text, header);
            sample_col = requireColumn(in, header, "sample");
            prefix_col = requireColumn(in, header, "prefix");
            continue;
        }
        splitTabs(line, fields);
        requireFields(in, header, fields, {sample_col, prefix_col});
        const std::string_view sample = fields[size_t(sample_col)], prefix = fields[size_t(prefix_col)];
        if (sample.empty() || prefix.empty())
            fail("%s '%s', line %llu: an empty %s", in.what.c_str(), in.path.c_str(), (unsigned long long)in.line_no,
                 sample.empty() ? "sample name" : "prefix");
        // Names are compared only with those added by this call. Two samples may share a prefix,
        // but not a name, since the name labels the columns.
        for (size_t k = first; k < runs.size(); ++k)
            if (runs[k].sample == sample)
                fail("%s '%s', line %llu: sample '%s' is listed twice", in.what.c_str(), in.path.c_str(),
                     (unsigned long long)in.line_no, shown(sample).c_str());
        runs.push_back({std::string(sample), std::string(prefix)});
    }
    if (sample_col < 0) fail("%s '%s' is empty: it has no header line", in.what.c_str(), in.path.c_str());
}

// Reads the files in step, one event per round, and appends to table. The psi pointer must not be
// null when a requested column comes from the psi file.
void readSampleFiles(InputFile& ratio, InputFile& nums, InputFile* psi, const std::vector<SampleColumn>& columns,
                     SampleTable& table) {
    bool need_psi = false;
    for (SampleColumn c : columns) need_psi = need_psi || fromPsi(c);
    // An unneeded psi file is dropped here, so neither its length nor its event names are compared
    // with the ratio file.
    if (!need_psi) psi = nullptr;
    std::vector<std::string_view> psi_header, pf;
    std::string psi_header_text;
    PsiColumns where;
    if (psi) where = readPsiHeader(*psi, columns, psi_header, psi_header_text);

    std::string_view pline;
    RunLine rl;
    for (;;) {
        const bool have_r = nextRunLine(ratio, nums, rl);
        // The psi file is read even when the run's lines have ended, so that a surplus psi line is
        // noticed. The file that ended goes first to failUneven, the one with a line left second.
        const bool have_p = psi && nextLine(*psi, pline);
        if (psi && have_p != have_r) failUneven(have_r ? *psi : ratio, have_r ? ratio : *psi);
        if (!have_r) return;

        const unsigned long long line = rl.line;
        const std::string_view name = rl.name();
        // Names must rise strictly, byte by byte, so "E10" comes before "E9". The merge finds
        // equal names only at its cursors and would miss an event that came out of order.
        if (!table.rows.empty()) {
            const std::string_view before = table.name(table.rows.size() - 1);
            if (name <= before)
                fail("%s '%s', line %llu: event '%s' %s: the lines are not those of one run", ratio.what.c_str(),
                     ratio.path.c_str(), line, shown(name).c_str(),
                     name == before ? "is listed twice" : ("comes after '" + shown(before) + "', out of name order").c_str());
        }
        const uint64_t reads = rl.reads;
        if (psi) {
            splitTabs(pline, pf);
            requireFields(*psi, psi_header, pf, {where.name});
            if (pf[size_t(where.name)] != name)
                fail("%s '%s', line %llu is event '%s', but line %llu of %s '%s' is '%s': the two files are not of one "
                     "run",
                     psi->what.c_str(), psi->path.c_str(), (unsigned long long)psi->line_no,
                     shown(pf[size_t(where.name)]).c_str(), line, ratio.what.c_str(), ratio.path.c_str(),
                     shown(name).c_str());
        }

        // Rows store offsets because text may move as it grows. For a four-byte name at offset 100
        // with cells "12", tab, "0.5", the row is 100, 4, 6, and the next name starts at 110. The
        // cells length counts the tabs between cells, but none stands between the name and the
        // cells.
        SampleTable::Row row;
        row.name_at = table.text.size();
        row.name_len = uint32_t(name.size());
        table.text.append(name);
        const size_t cells_at = table.text.size();
        for (size_t k = 0; k < columns.size(); ++k) {
            if (k) table.text.push_back('\t');
            const SampleColumn c = columns[k];
            switch (c) {
                case SampleColumn::ratio_ml: table.text.append(rl.ratio[1]); break;
                case SampleColumn::ratio_map: table.text.append(rl.ratio[2]); break;
                case SampleColumn::reads: table.text.append(std::to_string(reads)); break;
                default: {
                    // This index is never -1 here, because readPsiHeader has resolved every
                    // requested psi column.
                    const int at = where.column[int(c)];
                    requireFields(*psi, psi_header, pf, {at});
                    const std::string_view v = pf[size_t(at)];
                    // Evidence is exempt from the range check, so the check for blanks below is
                    // the only one it gets.
                    if (c != SampleColumn::evidence && v != "NA" && !isRatio(v))
                        fail("%s '%s', line %llu: %s '%s' (field %d) is neither a number from 0 to 1 nor NA",
                             psi->what.c_str(), psi->path.c_str(), (unsigned long long)psi->line_no, columnName(c),
                             shown(v).c_str(), at + 1);
                    if (v.empty() || v.find_first_of(" \t") != std::string_view::npos)
                        fail("%s '%s', line %llu: %s '%s' (field %d) is empty or holds a blank", psi->what.c_str(),
                             psi->path.c_str(), (unsigned long long)psi->line_no, columnName(c), shown(v).c_str(),
                             at + 1);
                    table.text.append(v);
                }
            }
        }
        row.cells_len = uint32_t(table.text.size() - cells_at);
        table.rows.push_back(row);
    }
}

void readSample(const SampleRun& run, const std::vector<SampleColumn>& columns, SampleTable& table) {
    InputFile ratio, nums, psi;
    openInput(ratio, run.prefix + ".ratio", "ratio file");
    openInput(nums, run.prefix + ".nums", "counts file");
    // The psi file is opened only for a column that needs it, so a run that wrote none can still
    // be tabulated for the other columns.
    bool need_psi = false;
    for (SampleColumn c : columns) need_psi = need_psi || fromPsi(c);
    if (need_psi) openInput(psi, run.prefix + ".psi", "psi file");
    readSampleFiles(ratio, nums, need_psi ? &psi : nullptr, columns, table);
}

void readSamples(const std::vector<SampleRun>& runs, const std::vector<SampleColumn>& columns, int threads,
                 std::vector<SampleTable>& tables) {
    // All slots exist before the threads start, and each task touches only its own index, so no
    // lock is needed. The memory flags are chars because the packed bits of a vector<bool> would
    // share bytes between threads.
    tables.assign(runs.size(), SampleTable());
    std::vector<std::string> errors(runs.size());
    std::vector<char> out_of_memory(runs.size(), 0);
    // Each sample's failure is kept and the first in the order of the samples reported, so that
    // the message does not depend on which thread read which sample first.
    forEach(runs.size(), threads, [&](int, size_t k) {
        // Failures are caught inside the task, so one bad sample does not keep the others from
        // being read.
        try {
            readSample(runs[k], columns, tables[k]);
        } catch (const Failure& f) {
            errors[k] = f.what();
        } catch (const std::bad_alloc&) {
            out_of_memory[k] = 1;
        }
    });
    // If samples 2 and 5 both fail, sample 2 is reported even when 5 failed earlier. Both kinds of
    // failure are checked per sample to keep that order.
    for (size_t k = 0; k < runs.size(); ++k) {
        if (out_of_memory[k]) throw std::bad_alloc();
        if (!errors[k].empty()) throw Failure(errors[k]);
    }
}

// The gene list must arrive empty: the indices kept in lines count from 0 and are used directly as
// positions in it.
void readEventGenes(InputFile& in, EventGenes& genes) {
    genes.path = in.path;
    std::string_view line;
    std::string header_text;
    std::vector<std::string_view> header, fields;
    if (!nextLine(in, line)) fail("%s '%s' is empty: it has no header line", in.what.c_str(), in.path.c_str());
    header_text.assign(line);
    splitTabs(header_text, header);
    const int name = requireColumn(in, header, "name");
    const int id = requireColumn(in, header, "gene_id");
    const int gname = requireColumn(in, header, "gene_name");
    struct Seen {
        size_t gene;
        unsigned long long line;
    };
    // Sorting these small pairs instead of the genes keeps each event's line number at hand for
    // the duplicate message.
    std::vector<Seen> lines;
    while (nextLine(in, line)) {
        if (withoutCR(line).empty()) continue;
        splitTabs(line, fields);
        requireFields(in, header, fields, {name, id, gname});
        if (fields[size_t(name)].empty())
            fail("%s '%s', line %llu: an empty event name", in.what.c_str(), in.path.c_str(),
                 (unsigned long long)in.line_no);
        genes.genes.push_back({std::string(fields[size_t(name)]), std::string(fields[size_t(id)]),
                               std::string(fields[size_t(gname)])});
        lines.push_back({lines.size(), in.line_no});
    }
    std::stable_sort(lines.begin(), lines.end(),
                     [&](const Seen& a, const Seen& b) { return genes.genes[a.gene].name < genes.genes[b.gene].name; });
    for (size_t k = 1; k < lines.size(); ++k)
        if (genes.genes[lines[k].gene].name == genes.genes[lines[k - 1].gene].name)
            fail("%s '%s', line %llu: event '%s' is listed twice (first on line %llu)", in.what.c_str(),
                 in.path.c_str(), lines[k].line, shown(genes.genes[lines[k].gene].name).c_str(), lines[k - 1].line);
    std::vector<EventGenes::Gene> sorted;
    sorted.reserve(lines.size());
    // The genes are moved out only now, since the sort and the duplicate check read their names
    // through the indices.
    for (const Seen& s : lines) sorted.push_back(std::move(genes.genes[s.gene]));
    genes.genes = std::move(sorted);
}

// Samples form the outer loop: A and B with reads and psi give A.reads, A.psi, B.reads, B.psi, the
// order in which the lines are written. Pass gene_columns as true exactly when writeTableLines
// gets a gene table.
std::string tableHeader(const TableLayout& layout, bool gene_columns) {
    std::string h = "name\ttype";
    if (gene_columns) h += "\tgene_id\tgene_name";
    for (const SampleRun& run : layout.runs)
        for (SampleColumn c : layout.columns) h += "\t" + run.sample + "." + columnName(c);
    h += '\n';
    return h;
}

// samples[s] must be the table read for layout.runs[s] with these same columns. A missing event is
// found only on reaching it, so the sink may already have received earlier pieces when this fails.
void writeTableLines(const TableLayout& layout, const std::vector<SampleTable>& samples, const EventGenes* genes,
                     const std::function<void(std::string_view)>& sink) {
    const size_t n = samples.size();
    std::vector<size_t> at(n, 0);
    size_t gene_at = 0;
    std::string missing_cells;  // the cells of a sample that lacks the event
    for (size_t k = 0; k < layout.columns.size(); ++k) missing_cells += k ? "\tNA" : "NA";
    const auto ratioPath = [&](size_t s) { return layout.runs[s].prefix + ".ratio"; };

    std::string text;
    for (;;) {
        // The next event in name order is the least of the ones at the cursors.
        bool any = false;
        std::string_view name;
        if (genes && gene_at < genes->genes.size()) {
            name = genes->genes[gene_at].name;
            any = true;
        }
        // With cursors at A3, A1 and A1, the least name is A1: the last two samples supply cells
        // and advance, while the first stays at A3 and counts as lacking A1.
        for (size_t s = 0; s < n; ++s)
            if (at[s] < samples[s].rows.size() && (!any || samples[s].name(at[s]) < name)) {
                name = samples[s].name(at[s]);
                any = true;
            }
        if (!any) break;

        // The first place that holds the event, for a message about one that lacks it.
        const bool in_genes = genes && gene_at < genes->genes.size() && genes->genes[gene_at].name == name;
        // This is settled before any cursor moves, as the loops below advance them. It ends at n
        // when only the events table holds the name, and then origin does not use it.
        size_t first = 0;
        while (first < n && !(at[first] < samples[first].rows.size() && samples[first].name(at[first]) == name))
            ++first;
        const auto origin = [&]() {
            if (in_genes) return "of events table '" + genes->path + "'";
            return "of sample '" + layout.runs[first].sample + "' (ratio file '" + ratioPath(first) + "')";
        };

        text.append(name);
        text += '\t';
        // The type is the first two bytes of the event name; a shorter name gives what it has.
        text.append(name.substr(0, 2));
        if (genes) {
            if (in_genes) {
                const EventGenes::Gene& g = genes->genes[gene_at++];
                text += '\t';
                text += g.gene_id;
                text += '\t';
                text += g.gene_name;
            } else if (layout.allow_missing) {
                text += "\tNA\tNA";
            } else {
                fail("event '%s' %s is not in events table '%s': were they made from one annotation? "
                     "(--allow-missing writes NA)",
                     shown(name).c_str(), origin().c_str(), genes->path.c_str());
            }
        }
        // Every sample that holds the name steps past it, so each event gets one line and the walk
        // comes to an end.
        for (size_t s = 0; s < n; ++s) {
            text += '\t';
            if (at[s] < samples[s].rows.size() && samples[s].name(at[s]) == name) {
                text.append(samples[s].cells(at[s]));
                ++at[s];
            } else if (layout.allow_missing) {
                text += missing_cells;
            } else {
                fail("event '%s' %s is not in sample '%s' (ratio file '%s'): were the runs made with one event "
                     "database? (--allow-missing writes NA)",
                     shown(name).c_str(), origin().c_str(), layout.runs[s].sample.c_str(), ratioPath(s).c_str());
            }
        }
        text += '\n';
        // The size is tested after a whole line, so a piece never ends inside one and may exceed
        // kPiece. The buffer is reused, so the sink must finish with the text before it returns.
        if (text.size() >= kPiece) {
            sink(text);
            text.clear();
        }
    }
    // Hands over the remainder; with no events at all, the sink is never called.
    if (!text.empty()) sink(text);
}

}  // namespace quillon
