/*
 * Turns the .psi text of each run into RunEvidence, checked field by field, and the finished
 * EventDiff results into a tab-separated table. Runs are read one after another into a shared
 * DiffRuns: the first one read fixes the event names and their order, and each later one is held
 * against them line by line, so that an index stands for the same event in the names, in every run
 * and in the results. Input that breaks a rule ends in fail with a message naming the file, so a
 * run counts as complete only once readPsiRun has returned.
 */
#include "diff_files.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <tuple>

#include "fields.h"
#include "run_files.h"

namespace quillon {

// The names stand in the order in which diffTable appends its fields; nothing but this order ties
// a value to its column, so a change to one needs the same change to the other.
std::string diffHeader(const std::string& a, const std::string& b, bool with_basis) {
    return "name\tpsi_" + a + "\tpsi_" + b + "\tdelta\tdelta_low\tdelta_high\tprob\tcall\truns_" + a + "\treads_" + a +
           "\truns_" + b + "\treads_" + b + (with_basis ? "\tevidence" : "");
}

namespace {

// The columns read, by their names in the header.
enum Column {
    // The values index both kColumnNames and the positions found in a header, with kColumns as
    // their number: a new column goes before kColumns and at the same place in kColumnNames.
    kName, kPsi, kLongReads, kLongPositions, kShortReads, kShortPositions, kDispersionColumn,
    kCol12, kCol23, kCol13, kCol12Positions, kCol23Positions, kCol13Positions, kColumns
};
// The array's size comes from kColumns, so a name left out here would leave a null pointer at the
// end rather than fail to compile.
constexpr const char* kColumnNames[kColumns] = {
    psiColumnName(PsiColumn::name),          psiColumnName(PsiColumn::psi),
    psiColumnName(PsiColumn::long_reads),    psiColumnName(PsiColumn::long_positions),
    psiColumnName(PsiColumn::short_reads),   psiColumnName(PsiColumn::short_positions),
    psiColumnName(PsiColumn::dispersion),    psiColumnName(PsiColumn::j12),
    psiColumnName(PsiColumn::j23),           psiColumnName(PsiColumn::j13),
    psiColumnName(PsiColumn::j12_positions), psiColumnName(PsiColumn::j23_positions),
    psiColumnName(PsiColumn::j13_positions)};

// Finite numbers only: an infinite or NaN count of positions or dispersion would poison every
// posterior of the comparison.
bool finiteDouble(std::string_view text, double& value) { return wholeDouble(text, value) && std::isfinite(value); }

// Counts below 2^53, so that sums of them stay exact in double.
bool finiteCount(std::string_view text, int64_t& value) {
    auto r = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars stops at the first character that is no digit, so the test of r.ptr is what
    // refuses "12x" or "12.0", both of which it would read as 12.
    return r.ec == std::errc() && r.ptr == text.data() + text.size() && value >= 0 && value < (int64_t(1) << 53);
}

// field is the index in the split line, from 0; the message counts from 1, so index 4 is reported
// as field 5.
[[noreturn]] void failNamed(const InputFile& in, const char* column, std::string_view value, int field, const char* what) {
    fail("%s '%s', line %llu: %s '%s' (field %d) is not %s", in.what.c_str(), in.path.c_str(),
         (unsigned long long)in.line_no, column, shown(value).c_str(), field + 1, what);
}

[[noreturn]] void failField(const InputFile& in, int column, std::string_view value, int field, const char* what) {
    failNamed(in, kColumnNames[column], value, field, what);
}

// The columns of the transcript estimate, which a run given it has after `evidence`, and the
// evidence column, which says whether the line's psi rests on it.
enum TxColumn { kEvidence, kTxPsi, kTxLow, kTxHigh, kTxPairs, kTxColumns };
// Indexed by TxColumn, so in its order.
constexpr const char* kTxColumnNames[kTxColumns] = {
    psiColumnName(PsiColumn::evidence), psiColumnName(PsiColumn::tx_psi), psiColumnName(PsiColumn::tx_low),
    psiColumnName(PsiColumn::tx_high), psiColumnName(PsiColumn::tx_pairs)};

// A ratio or an end of its interval: a number from 0 to 1, or NA (known false).
bool ratioOrNA(std::string_view text, double& value, bool& known) {
    // NA succeeds with value left as it was; other text sets known even when it is then refused,
    // so known means something only when the result is true.
    known = text != "NA";
    return !known || (finiteDouble(text, value) && value >= 0 && value <= 1);
}

// Whether a line's psi rests on the transcript estimate: evidence "transcripts", or
// "transcripts,junctions" and "transcripts,junctions disagree" (its blend with the junction
// estimate, or the transcript estimate where the run had no junction estimate to fall back on).
// A blend named after the junctions ("j12:j13,transcripts blended") rests on them.
bool restsOnTranscripts(std::string_view evidence) {
    // The word must open the field and be followed by its end or a comma, so a longer word that
    // merely begins with it does not count, nor does one that comes later in the list.
    const std::string_view word = kTranscriptsEvidence;
    return evidence.substr(0, word.size()) == word && (evidence.size() == word.size() || evidence[word.size()] == ',');
}

// The transcript estimate of a line of a run that has its columns: read and checked; sets the
// run's transcripts, tx_psi and tx_pairs where the line's psi rests on it and it has informative
// pairs. Returns whether the line's psi rests on it.
bool readTranscriptEstimate(const InputFile& in, const std::vector<std::string_view>& fields, const int* at,
                            std::string_view name, RunEvidence& run) {
    // Nothing is bounds-checked here: the caller must have found every column of TxColumn in the
    // header and made sure that the line reaches the last of them.
    const auto field = [&](int c) { return fields[size_t(at[c])]; };
    double psi = 0, low = 0, high = 0;
    bool known = false, low_known = false, high_known = false;
    for (const auto& [c, value, is] : {std::tuple<int, double*, bool*>{kTxPsi, &psi, &known},
                                       {kTxLow, &low, &low_known}, {kTxHigh, &high, &high_known}})
        if (!ratioOrNA(field(c), *value, *is))
            failNamed(in, kTxColumnNames[c], field(c), at[c], "a number from 0 to 1 nor NA");
    // Stays 0 when the field is NA, so the later tests of pairs > 0 need no separate case for it.
    double pairs = 0;
    const std::string_view pairs_text = field(kTxPairs);
    const bool pairs_known = pairs_text != "NA";
    // Below 2^53 pairs, as the read counts, so that the table's sums of them stay exact.
    if (pairs_known && !(finiteDouble(pairs_text, pairs) && pairs >= 0 && pairs < double(int64_t(1) << 53)))
        failNamed(in, kTxColumnNames[kTxPairs], pairs_text, at[kTxPairs], "a number of pairs (0 or more) nor NA");
    const bool rests = restsOnTranscripts(field(kEvidence));
    // The checks build on each other: once the first has passed, known speaks for both ends of the
    // interval too, and the second can compare them. They apply to lines whose psi rests on the
    // junctions as well. An estimate of NA beside 0 pairs is accepted; beside 3 pairs it is not.
    const char* fault = nullptr;
    if (low_known != known || high_known != known) fault = "the transcript estimate and its interval are not all NA or all numbers";
    else if (known && !(low <= high)) fault = "the transcript estimate's interval ends below its start";
    else if (known && !pairs_known) fault = "a transcript estimate without its informative pairs";
    else if (!known && pairs_known && pairs > 0) fault = "informative pairs without a transcript estimate";
    else if (rests && !known) fault = "the evidence is the transcript estimate, but there is none";
    if (fault)
        fail("%s '%s', line %llu: event '%s': %s (tx_psi '%s', tx_low '%s', tx_high '%s', tx_pairs '%s', evidence '%s')",
             in.what.c_str(), in.path.c_str(), (unsigned long long)in.line_no, shown(name).c_str(), fault,
             shown(field(kTxPsi)).c_str(), shown(field(kTxLow)).c_str(), shown(field(kTxHigh)).c_str(),
             shown(pairs_text).c_str(), shown(field(kEvidence)).c_str());
    // An estimate from no informative pair (its interval all but 0 to 1) tells nothing.
    if (!rests || !(pairs > 0)) return rests;
    // Reached only with an estimate and with pairs above 0, as the likelihood on the grid
    // requires. A tx_psi of 0.8 from 50 pairs, for example, gives the likelihood p^40 (1 - p)^10.
    run.transcripts = true;
    run.tx_psi = psi;
    run.tx_pairs = pairs;
    return true;
}

}  // namespace

void openRun(InputFile& in, const std::string& prefix) { openInput(in, runNames(prefix).psi, "psi file"); }

void readPsiRun(InputFile& in, bool in_a, DiffRuns& runs) {
    // Has to be settled before the emplace_back below, after which one of the groups is no longer
    // empty and no run would pass for the first.
    const bool first = runs.a.runs.empty() && runs.b.runs.empty();
    GroupEvidence& group = in_a ? runs.a : runs.b;
    group.runs.emplace_back();
    // The reference stays valid because no other run is added to the group before this function
    // returns.
    std::vector<RunEvidence>& out = group.runs.back();

    std::string_view line;
    if (!nextLine(in, line)) fail("%s '%s' is empty: it has no header line", in.what.c_str(), in.path.c_str());
    std::vector<std::string_view> fields;
    splitTabs(line, fields);
    int at[kColumns];
    size_t need = 0;
    for (int c = 0; c < kColumns; ++c) {
        // The search runs through the whole header, so a name that stands there twice takes its
        // last place.
        at[c] = -1;
        for (size_t k = 0; k < fields.size(); ++k)
            if (fields[k] == kColumnNames[c]) at[c] = int(k);
        if (at[c] < 0)
            fail("%s '%s', line 1: the header has no column '%s' (is it the .psi file of quillon.estimate --psi?)",
                 in.what.c_str(), in.path.c_str(), kColumnNames[c]);
        // One more than the highest index in use, so that a single comparison per line covers
        // every access by column: with the last column at index 12, a line needs 13 fields. Fields
        // beyond that are ignored.
        need = std::max(need, size_t(at[c]) + 1);
    }
    // The transcript estimate's columns: all of them, with the evidence column, or none.
    int tx_at[kTxColumns];
    bool with_tx = false;
    for (int c = 0; c < kTxColumns; ++c) {
        tx_at[c] = -1;
        for (size_t k = 0; k < fields.size(); ++k)
            if (fields[k] == kTxColumnNames[c]) tx_at[c] = int(k);
        // The evidence column alone does not count, as a run without the transcript estimate may
        // have it too; one of the tx columns makes all of them required.
        with_tx = with_tx || (c != kEvidence && tx_at[c] >= 0);
    }
    if (with_tx) {
        for (int c = 0; c < kTxColumns; ++c)
            if (tx_at[c] < 0)
                fail("%s '%s', line 1: the header has columns of the transcript estimate but no column '%s'",
                     in.what.c_str(), in.path.c_str(), kTxColumnNames[c]);
        // Widens the length check to these columns, on which readTranscriptEstimate relies.
        for (int c = 0; c < kTxColumns; ++c) need = std::max(need, size_t(tx_at[c]) + 1);
        runs.transcript_columns = true;
    }

    size_t event = 0;
    std::string previous;
    if (!first) out.reserve(runs.names.size());
    while (nextLine(in, line)) {
        const unsigned long long no = in.line_no;
        splitTabs(line, fields);
        if (fields.size() < need) {
            const char* missing = nullptr;
            for (int c = 0; c < kColumns && !missing; ++c)
                if (size_t(at[c]) >= fields.size()) missing = kColumnNames[c];
            // Without the estimate's columns an index of -1 would become a huge size_t and match
            // here. It cannot get that far: need then comes from the columns of the first loop
            // alone, and that loop has already found the missing one.
            for (int c = 0; c < kTxColumns && !missing; ++c)
                if (size_t(tx_at[c]) >= fields.size()) missing = kTxColumnNames[c];
            fail("%s '%s', line %llu: %zu fields, so none for column '%s'", in.what.c_str(), in.path.c_str(), no,
                 fields.size(), missing);
        }
        const std::string_view name = fields[size_t(at[kName])];
        if (name.empty()) fail("%s '%s', line %llu: the event has no name", in.what.c_str(), in.path.c_str(), no);
        // Strictly rising names make equal ones neighbours, so comparing with the previous line is
        // enough to find duplicates. The order is by characters, not by number: "e10" comes before
        // "e2".
        if (event > 0 && std::string_view(previous) >= name)
            fail("%s '%s', line %llu: event '%s' %s", in.what.c_str(), in.path.c_str(), no, shown(name).c_str(),
                 std::string_view(previous) == name ? "is listed twice"
                                                    : ("comes after '" + shown(previous) + "', out of name order").c_str());
        if (first) {
            runs.names.emplace_back(name);
        } else if (event >= runs.names.size() || runs.names[event] != name) {
            if (event >= runs.names.size())
                fail("%s '%s', line %llu is event '%s', but %s '%s' ends after line %zu: the runs were not made with "
                     "one event database",
                     in.what.c_str(), in.path.c_str(), no, shown(name).c_str(), in.what.c_str(),
                     runs.first_path.c_str(), runs.names.size() + 1);
            // The same line number serves for both files, as event i stands on the same line in
            // each.
            fail("%s '%s', line %llu is event '%s', but line %llu of %s '%s' is '%s': the runs were not made with one "
                 "event database",
                 in.what.c_str(), in.path.c_str(), no, shown(name).c_str(), no, in.what.c_str(), runs.first_path.c_str(),
                 shown(runs.names[event]).c_str());
        }
        // Copied, since name is only a view of the current line and is needed once the next has
        // been read.
        previous.assign(name);

        RunEvidence run;
        PsiEvidence& ev = run.evidence;
        const std::string_view psi = fields[size_t(at[kPsi])];
        // Parsed only to check the field. The ratio itself is not kept: the comparison works from
        // the evidence, and of psi only whether it is NA matters below.
        double value = 0;
        if (psi != "NA" && !(finiteDouble(psi, value) && value >= 0 && value <= 1))
            failField(in, kPsi, psi, at[kPsi], "a number from 0 to 1 nor NA");
        if (!finiteCount(fields[size_t(at[kLongReads])], ev.n_long))
            failField(in, kLongReads, fields[size_t(at[kLongReads])], at[kLongReads], "a read count");
        if (!finiteCount(fields[size_t(at[kShortReads])], ev.n_short))
            failField(in, kShortReads, fields[size_t(at[kShortReads])], at[kShortReads], "a read count");
        if (!(finiteDouble(fields[size_t(at[kLongPositions])], ev.e_long) && ev.e_long >= 0))
            failField(in, kLongPositions, fields[size_t(at[kLongPositions])], at[kLongPositions],
                      "a number of positions (0 or more)");
        if (!(finiteDouble(fields[size_t(at[kShortPositions])], ev.e_short) && ev.e_short >= 0))
            failField(in, kShortPositions, fields[size_t(at[kShortPositions])], at[kShortPositions],
                      "a number of positions (0 or more)");
        if (!(finiteDouble(fields[size_t(at[kDispersionColumn])], ev.dispersion) && ev.dispersion >= 0 && ev.dispersion < 1))
            failField(in, kDispersionColumn, fields[size_t(at[kDispersionColumn])], at[kDispersionColumn], "a number from 0 to below 1");
        JunctionReads& j = run.junctions;
        // Pairs each column with the member it fills, so that a message names the column whose
        // field was refused.
        const std::pair<Column, int64_t*> counts[] = {{kCol12, &j.n12}, {kCol23, &j.n23}, {kCol13, &j.n13}};
        for (const auto& [column, count] : counts)
            if (!finiteCount(fields[size_t(at[column])], *count))
                failField(in, column, fields[size_t(at[column])], at[column], "a read count");
        const std::pair<Column, double*> positions[] = {{kCol12Positions, &j.e12}, {kCol23Positions, &j.e23}, {kCol13Positions, &j.e13}};
        for (const auto& [column, value] : positions)
            if (!(finiteDouble(fields[size_t(at[column])], *value) && *value >= 0))
                failField(in, column, fields[size_t(at[column])], at[column], "a number of positions (0 or more)");
        // The order matters: without the estimate's columns tx_at holds -1, and with_tx keeps the
        // call from indexing with it. A true result does not imply run.transcripts, which stays
        // false when there are no informative pairs.
        const bool rests = with_tx && readTranscriptEstimate(in, fields, tx_at, name, run);
        if (rests && psi == "NA")
            fail("%s '%s', line %llu: event '%s' rests on the transcript estimate, but its psi is NA", in.what.c_str(),
                 in.path.c_str(), no, shown(name).c_str());
        // A ratio rests on evidence; NA says there is none, whatever the counts. A ratio of the
        // transcript estimate may have no junction read: its junctions are evidence where they
        // give a likelihood.
        const bool junctions = ev.n_long + ev.n_short > 0 && ev.e_long > 0 && ev.e_short > 0;
        // known speaks of the junction evidence. A line with psi 0.7 that rests on 40 transcript
        // pairs and has no junction read gets known false and transcripts true, and useTranscripts
        // may still make it known. Where psi rests on the junctions, known follows psi alone, and
        // the check below refuses a ratio without reads or positions.
        run.known = psi != "NA" && (!rests || junctions);
        if (run.known && !junctions)
            fail("%s '%s', line %llu: event '%s' has a ratio, but its evidence (%lld and %lld reads on %s and %s "
                 "positions) gives none",
                 in.what.c_str(), in.path.c_str(), no, shown(name).c_str(), (long long)ev.n_long,
                 (long long)ev.n_short, shown(fields[size_t(at[kLongPositions])]).c_str(),
                 shown(fields[size_t(at[kShortPositions])]).c_str());
        out.push_back(run);
        ++event;
    }
    if (first) {
        // Set once the whole first file has been read; later runs name it in their messages.
        runs.first_path = in.path;
    } else if (event < runs.names.size()) {
        // The loop has caught extra and differing events, so what remains is a file that stops
        // early. Its last line is event + 1, counting the header.
        fail("%s '%s' ends after line %zu, but %s '%s' goes on with event '%s': the runs were not made with one event "
             "database",
             in.what.c_str(), in.path.c_str(), event + 1, in.what.c_str(), runs.first_path.c_str(),
             shown(runs.names[event]).c_str());
    }
}

namespace {

// A number to four decimals, without a minus sign on a value that rounds to 0.
void appendFixed(std::string& s, double v) {
    char buf[32];
    snprintf(buf, sizeof buf, "%.4f", v);
    // -0.00003 prints as "-0.0000" and loses its sign, while -0.00006 prints as "-0.0001" and
    // keeps it.
    s += strcmp(buf, "-0.0000") == 0 ? "0.0000" : buf;
}

}  // namespace

// results, and basis when given, must hold an entry for each name in the same order, as they are
// indexed without a check.
std::string diffTable(const std::vector<std::string>& names, const std::vector<EventDiff>& results,
                      const std::string& a, const std::string& b, const std::vector<DiffBasis>* basis) {
    std::string s = diffHeader(a, b, basis != nullptr);
    s += '\n';
    for (size_t i = 0; i < names.size(); ++i) {
        const EventDiff& r = results[i];
        s += names[i];
        s += '\t';
        // A group's ratio is also shown when it alone has evidence; the change needs both groups,
        // so the four columns after the ratios are then NA.
        if (r.both || r.alone_a) appendFixed(s, r.psi_a);
        else s += "NA";
        s += '\t';
        if (r.both || r.alone_b) appendFixed(s, r.psi_b);
        else s += "NA";
        for (double v : {r.delta, r.low, r.high, r.prob}) {
            s += '\t';
            if (r.both) appendFixed(s, v);
            else s += "NA";
        }
        s += '\t';
        // An event that could not be compared is kept apart from one compared and not called, so
        // "no" always stands beside a probability.
        s += r.both ? (r.call ? "yes" : "no") : "no evidence";
        // The counts are written in every case, so that a line without a comparison still shows
        // which group lacked evidence.
        s += '\t' + std::to_string(r.runs_a) + '\t' + std::to_string(r.reads_a);
        s += '\t' + std::to_string(r.runs_b) + '\t' + std::to_string(r.reads_b);
        if (basis) {
            s += '\t';
            s += basisName((*basis)[i]);
        }
        s += '\n';
    }
    return s;
}

}  // namespace quillon
