/*
 * Turns the counts of a run into a quality record, writes and reads that record as tab-separated
 * text, and gathers the records of many samples into JSON files for MultiQC's custom content.
 * estimateQc fills a QcRecord with facts, warnings and psi counts by event type; qcText prints a
 * record and readQc parses the same lines back, so the two must change together. multiqcFiles
 * merges the records of each sample, adds derived figures and builds its files as strings. Facts
 * travel as text under a key, so a key must be spelled alike where it is stored and where it is
 * looked up.
 */
#include "qc.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <set>

#include "fields.h"
#include "picture.h"

namespace quillon {

namespace {

// qcText writes this line and readQc compares against it character for character, so a change here
// makes records already on disk unreadable.
constexpr const char* kFirstLine = "#quillon qc record";

std::string number(double v, int places) {
    char buf[64];
    snprintf(buf, sizeof buf, "%.*f", places, v);
    return buf;
}

// The loop variable is unsigned so that bytes from 0x80 up, as in UTF-8 text, are not negative and
// do not fall into the control-character branch; they pass through unchanged.
std::string jsonString(const std::string& text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') out += '\\', out += char(c);
        else if (c < 0x20) {
            char buf[8];
            snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        } else out += char(c);
    }
    return out + "\"";
}

// A fact as a JSON number when it is one, else as a string.
std::string jsonValue(const std::string& value) {
    double v = 0;
    // JSON has no infinity or NaN, so those become strings. A finite number is returned as its own
    // text rather than printed again, which keeps its digits as the record has them.
    if (!value.empty() && wholeDouble(value, v) && std::isfinite(v)) return value;
    return jsonString(value);
}

std::string plural(uint64_t n, const char* one, const char* many) { return std::to_string(n) + " " + (n == 1 ? one : many); }

// The opening of a custom-content file: its section under the report's quillon heading.
std::string sectionHead(const std::string& id, const std::string& name, const std::string& description,
                        const char* plot_type) {
    // The text ends inside an open JSON object, after a comma: the caller must add at least one
    // more member and the closing brace. plot_type goes in without escaping, so it must be a plain
    // word.
    return "{\n\"id\": " + jsonString(id) + ",\n\"parent_id\": \"quillon\",\n\"parent_name\": \"quillon\",\n"
           "\"parent_description\": \"What quillon's programs found in each sample: the converter (quillon.sam2map) and "
           "the estimator (quillon.estimate).\",\n\"section_name\": " + jsonString(name) +
           ",\n\"description\": " + jsonString(description) + ",\n\"plot_type\": \"" + plot_type + "\",\n";
}

// The facts of a sample from all its records, the later record's where two have one.
std::vector<std::pair<std::string, std::string>> mergedFacts(const std::vector<QcRecord>& records) {
    // A vector with a linear search keeps the keys in the order they first appear, which sets the
    // order of the table's columns. A replaced value stays at its old place: a=1, b=2 followed by
    // a=3 gives a=3, b=2.
    std::vector<std::pair<std::string, std::string>> facts;
    for (const QcRecord& r : records)
        for (const auto& [key, value] : r.facts) {
            const std::string& k = key;  // a lambda may not capture a structured binding in C++17
            auto it = std::find_if(facts.begin(), facts.end(), [&](const auto& f) { return f.first == k; });
            if (it == facts.end()) facts.emplace_back(key, value);
            else it->second = value;
        }
    return facts;
}

// The loop does not stop at the first hit, so the last record that has the key wins, as in
// mergedFacts. The result is null when no record has it, and otherwise points into the records,
// which must outlive it.
const std::string* findFact(const std::vector<QcRecord>& records, const std::string& key) {
    const std::string* found = nullptr;
    for (const QcRecord& r : records)
        if (const std::string* v = qcValue(r, key)) found = v;
    return found;
}

}  // namespace

// The three overloads append without looking for the key, so a second call with the same key adds
// a second fact instead of replacing the first.
void qcFact(QcRecord& r, const std::string& key, uint64_t value) { r.facts.emplace_back(key, std::to_string(value)); }
void qcFact(QcRecord& r, const std::string& key, double value, int places) { r.facts.emplace_back(key, number(value, places)); }
void qcFact(QcRecord& r, const std::string& key, const std::string& value) { r.facts.emplace_back(key, value); }

// Returns the first fact with the key, or null. The pointer refers to the text inside the record
// and must not be used after the record is gone.
const std::string* qcValue(const QcRecord& r, const std::string& key) {
    for (const auto& [k, v] : r.facts)
        if (k == key) return &v;
    return nullptr;
}

// Nothing is escaped here, so keys and values must hold no tab or line break. A fact's key must
// also differ from program, warning, fragment_size, events_of_type and psi_of_type, which readQc
// sends elsewhere.
std::string qcText(const QcRecord& r) {
    std::string s = std::string(kFirstLine) + "\nprogram\t" + r.program + "\n";
    for (const auto& [key, value] : r.facts) s += key + "\t" + value + "\n";
    for (const std::string& w : r.warnings) s += "warning\t" + w + "\n";
    for (const auto& [length, p] : r.fragment_sizes) {
        char buf[64];
        // Six significant digits rather than fixed decimals keep the small probabilities of the
        // tails: 0.0000123456 is written as 1.23456e-05.
        snprintf(buf, sizeof buf, "fragment_size\t%d\t%.6g\n", length, p);
        s += buf;
    }
    if (r.have_types)
        for (const auto& [type, t] : r.types) {
            s += "events_of_type\t" + type + "\t" + std::to_string(t.events) + "\t" + std::to_string(t.evidence) + "\n";
            s += "psi_of_type\t" + type + "\t";
            // The comma goes before every count but the first, since readQc refuses a list with a
            // trailing comma.
            for (int b = 0; b < kPsiBins; ++b) s += (b ? "," : "") + std::to_string(t.psi[b]);
            s += "\n";
        }
    return s;
}

// Adds to what r already holds and checks at the end only that a program is set, so the caller
// should pass a new record.
void readQc(InputFile& in, QcRecord& r) {
    std::string_view line;
    std::vector<std::string_view> f;
    // The code after each call of bad relies on fail not returning: f[1], for example, is read
    // without another check of the number of fields.
    const auto bad = [&](const char* what) {
        fail("%s '%s', line %llu: %s", in.what.c_str(), in.path.c_str(), (unsigned long long)in.line_no, what);
    };
    // An empty file fails here too, because there is no first line to compare.
    if (!nextLine(in, line) || line != kFirstLine) bad("not a quality record of quillon (its first line is not '#quillon qc record')");
    while (nextLine(in, line)) {
        if (line.empty()) continue;
        splitTabs(line, f);
        if (f.size() < 2 || f[0].empty()) bad("a line of a quality record is KEY<tab>VALUE");
        // The fields are views that do not own their text, so whatever outlives this line is
        // copied into a string.
        const std::string key(f[0]);
        if (key == "program") r.program = std::string(f[1]);
        else if (key == "warning") r.warnings.emplace_back(f[1]);
        else if (key == "fragment_size") {
            double length = 0, p = 0;
            // The length is parsed as a double and then limited to whole numbers from 0 to 1e7, so
            // the conversion to int below is exact and cannot overflow. 250 passes and 250.5 does
            // not; a NaN fails as well, since it differs from its own floor.
            if (f.size() != 3 || !wholeDouble(f[1], length) || !wholeDouble(f[2], p) || length < 0 || length > 1e7 ||
                length != std::floor(length))
                bad("fragment_size needs a length and a probability");
            r.fragment_sizes.emplace_back(int(length), p);
        } else if (key == "events_of_type") {
            uint64_t events = 0, evidence = 0;
            if (f.size() != 4 || !wholeCount(f[2], events) || !wholeCount(f[3], evidence))
                bad("events_of_type needs a type and two counts");
            // Indexing creates the type's entry when it is new, so this line and the psi_of_type
            // line of the same type may come in either order. Only this one sets have_types.
            r.types[std::string(f[1])].events = events;
            r.types[std::string(f[1])].evidence = evidence;
            r.have_types = true;
        } else if (key == "psi_of_type") {
            if (f.size() != 3) bad("psi_of_type needs a type and the counts of each tenth");
            QcRecord::TypeCounts& t = r.types[std::string(f[1])];
            std::string_view rest = f[2];
            for (int b = 0; b < kPsiBins; ++b) {
                const size_t comma = rest.find(',');
                // A comma must be absent at the last bin and present at every earlier one: too few
                // counts fail at the bin where the comma is missing, too many at the last bin.
                // Without a comma, substr(0, npos) takes all that is left.
                if ((comma == std::string_view::npos) != (b == kPsiBins - 1) || !wholeCount(rest.substr(0, comma), t.psi[b]))
                    bad("psi_of_type needs 10 counts separated by commas");
                rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
            }
        } else {
            // Any other key is kept as a fact, so a new figure needs no change in this reader.
            r.facts.emplace_back(key, std::string(f[1]));
        }
    }
    if (r.program.empty()) bad("the record names no program");
}

// rows belong to table.events by index. When rows is empty, the record gets no counts by type and
// no facts on read pairs or evidence, so those figures are absent rather than zero.
QcRecord estimateQc(const EventTable& table, const std::vector<EventReads>& event_reads, const MappingSummary& reads,
                    const ReadTotals& totals, int read_size, const std::vector<PsiRow>& rows) {
    QcRecord r;
    r.program = "quillon.estimate";
    // Zero or less is taken as no known length: then neither the fact nor the warning about the
    // read size is added.
    const int64_t seen = usualLength(reads.lengths);
    qcFact(r, "read_length", uint64_t(read_size));
    if (seen > 0) qcFact(r, "read_length_seen", uint64_t(seen));
    qcFact(r, "line_pairs", reads.iterations);
    qcFact(r, "ends_on_events", reads.naming_events);
    qcFact(r, "single_placements", uint64_t(totals.single));
    qcFact(r, "paired_placements", uint64_t(totals.pair));
    uint64_t with_reads = 0, junction_ends = 0, junction_pairs = 0, evidence = 0;
    for (const EventReads& e : event_reads) {
        // The comparison adds 1 or 0, which counts the events with at least one read.
        with_reads += e.read_num > 0;
        junction_ends += uint64_t(e.junc12_num + e.junc23_num + e.junc13_num);
    }
    qcFact(r, "events", uint64_t(table.events.size()));
    qcFact(r, "events_with_reads", with_reads);
    qcFact(r, "junction_read_ends", junction_ends);
    if (!rows.empty()) {
        r.have_types = true;
        for (size_t i = 0; i < rows.size() && i < table.events.size(); ++i) {
            const std::string& name = table.events[i].name;
            // The type is the first two characters of the event's name, so a name starting with SE
            // counts under SE; a shorter name is used whole.
            QcRecord::TypeCounts& t = r.types[name.substr(0, std::min<size_t>(2, name.size()))];
            ++t.events;
            // Summed before the check below, so the read pairs of events without an estimate count
            // too.
            junction_pairs += uint64_t(rows[i].j12 + rows[i].j23 + rows[i].j13);
            // An event without an estimate raises only the type's event count. Every event that
            // raises evidence also falls in one psi bin, so the bins of a type add up to its
            // evidence, by which multiqcFiles divides.
            if (!rows[i].estimate.known) continue;
            ++t.evidence;
            ++evidence;
            // With ten bins, psi 0.37 gives 3.7 and so bin 3, while psi 1 gives 10, which the
            // clamp puts into bin 9, the last.
            ++t.psi[std::clamp(int(rows[i].estimate.psi * kPsiBins), 0, kPsiBins - 1)];
        }
        qcFact(r, "junction_read_pairs", junction_pairs);
        qcFact(r, "events_with_evidence", evidence);
    }
    // The warnings of the run's checks, by what they are about.
    if (reads.unknown.hits > 0)
        r.warnings.push_back(plural(reads.unknown.hits, "hit", "hits") + " named events that the database does not hold");
    if (reads.mates_differ > 0)
        r.warnings.push_back("the read names of " + plural(reads.mates_differ, "line pair", "line pairs") +
                             " differ between the mapping files");
    if (reads.unreadable > 0)
        r.warnings.push_back(plural(reads.unreadable, "mapping line", "mapping lines") + " had a hit list that could not be read to its end");
    if (reads.end2_extra > 0) r.warnings.push_back("the end-2 mapping file has " + plural(reads.end2_extra, "line", "lines") + " more");
    if (totals.longer_than_form > 0)
        r.warnings.push_back(plural(uint64_t(totals.longer_than_form), "placement", "placements") +
                             " of read pairs had a fragment longer than its form");
    if (seen > 0 && seen != read_size)
        r.warnings.push_back("the read size (-s) is " + std::to_string(read_size) + ", but the reads are " +
                             std::to_string(seen) + " bases long");
    // Requires that some line pairs were read, so that empty input does not raise this warning.
    if (reads.iterations > 0 && reads.naming_events == 0) r.warnings.push_back("no read has a hit on an event of the database");
    return r;
}

// samples[i] holds the records of names[i], so samples needs at least as many entries as names.
// The names become keys of JSON objects and should therefore differ from each other.
std::vector<ReportFile> multiqcFiles(const std::vector<std::string>& names,
                                     const std::vector<std::vector<QcRecord>>& samples) {
    std::vector<ReportFile> files;

    // General statistics: a few columns per sample.
    struct Column {
        // Matched against the keys of a sample's facts; a sample without that fact gets no entry
        // in the column.
        const char* key;
        const char* title;
        const char* description;
        const char* format;
    };
    // Two of these keys, pairs_on_forms_percent and warnings, are computed from the records in the
    // loop over the samples below.
    static const Column kColumns[] = {
        {"pairs_in", "Pairs", "read pairs in the aligner's output (quillon.sam2map)", "{:,.0f}"},
        {"pairs_on_forms_percent", "% on forms", "read pairs with a hit of either end on a form", "{:,.1f}"},
        {"read_length", "Read length", "bases per read end (the most frequent length)", "{:,.0f}"},
        {"fragment_mean", "Fragment", "mean fragment size (bases)", "{:,.1f}"},
        {"fragment_sd", "Fragment sd", "standard deviation of the fragment size (bases)", "{:,.1f}"},
        {"junction_read_pairs", "Junction reads", "read pairs across the junctions of the events (quillon.estimate --psi)", "{:,.0f}"},
        {"events_with_evidence", "Events", "events with evidence: a psi estimate", "{:,.0f}"},
        {"warnings", "Warnings", "warnings of quillon's programs for the sample", "{:,.0f}"},
    };
    std::string g = sectionHead("quillon_general", "General statistics", "", "generalstats");
    g += "\"pconfig\": [\n";
    // As in all lists built here, the separator goes before each item but the first, because JSON
    // allows no trailing comma.
    for (size_t c = 0; c < std::size(kColumns); ++c)
        g += std::string(c ? ",\n" : "") + "{" + jsonString(kColumns[c].key) + ": {\"title\": " + jsonString(kColumns[c].title) +
             ", \"description\": " + jsonString(kColumns[c].description) + ", \"format\": " + jsonString(kColumns[c].format) +
             ", \"scale\": \"" + (std::string(kColumns[c].key) == "warnings" ? "OrRd" : "GnBu") + "\"}}";
    g += "\n],\n\"data\": {\n";
    std::string table;  // the rows of every figure; the head, with each column's format, follows
    std::vector<std::pair<std::string, bool>> columns;  // every fact's key, and whether every value is a whole number
    std::string warning_rows;
    // One pass fills the rows of three files: the general statistics, the table of every figure
    // and the warnings.
    for (size_t i = 0; i < names.size(); ++i) {
        const std::vector<QcRecord>& rs = samples[i];
        std::vector<std::pair<std::string, std::string>> facts = mergedFacts(rs);
        uint64_t warnings = 0;
        std::string warning_text;
        for (const QcRecord& r : rs)
            for (const std::string& w : r.warnings) {
                ++warnings;
                warning_text += (warning_text.empty() ? "" : "; ") + r.program + ": " + w;
            }
        const std::string* pairs = findFact(rs, "pairs_in");
        const std::string* on = findFact(rs, "pairs_on_forms");
        double p = 0, o = 0;
        // The percentage is left out when either count is missing or not a number, or when there
        // are no pairs to divide by. 180 of 240 pairs gives 75.00.
        if (pairs && on && wholeDouble(*pairs, p) && wholeDouble(*on, o) && p > 0)
            facts.emplace_back("pairs_on_forms_percent", number(100 * o / p, 2));
        // Changes only the merged copy, not the record. The same copy feeds the table of every
        // figure, so read_length shows the seen length there too.
        if (const std::string* seen = findFact(rs, "read_length_seen"))  // what the reads are, over what -s said
            for (auto& fact : facts)
                if (fact.first == "read_length") fact.second = *seen;
        // Added even when it is 0, so a sample without warnings still shows a number.
        facts.emplace_back("warnings", std::to_string(warnings));
        g += std::string(i ? ",\n" : "") + jsonString(names[i]) + ": {";
        bool first = true;
        // The outer loop runs over the columns, so the entries follow the order of kColumns
        // whatever the order of the facts.
        for (const Column& c : kColumns)
            for (const auto& [key, value] : facts)
                if (key == c.key) {
                    g += std::string(first ? "" : ", ") + jsonString(key) + ": " + jsonValue(value);
                    first = false;
                    break;
                }
        g += "}";
        table += std::string(i ? ",\n" : "") + jsonString(names[i]) + ": {";
        first = true;
        for (const auto& [key, value] : facts) {
            table += std::string(first ? "" : ", ") + jsonString(key) + ": " + jsonValue(value);
            first = false;
            uint64_t whole = 0;
            const std::string& k = key;  // a lambda may not capture a structured binding in C++17
            auto it = std::find_if(columns.begin(), columns.end(), [&](const auto& c) { return c.first == k; });
            if (it == columns.end()) it = columns.insert(columns.end(), {key, true});
            // The flag can only go from true to false: a single value such as 75.00 or a word in
            // one sample gives the column two decimals for all samples.
            it->second = it->second && wholeCount(value, whole);
        }
        table += "}";
        // Every sample gets a row, with the word none where it has no warnings, so that its
        // absence is not mistaken for a missing record.
        warning_rows += std::string(i ? ",\n" : "") + jsonString(names[i]) + ": {\"warnings\": " +
                        jsonString(warning_text.empty() ? "none" : warning_text) + "}";
    }
    files.push_back({"quillon_general_mqc.json", g + "\n}\n}\n"});
    // Built only after the loop, since the format of a column is not settled until the values of
    // every sample have been seen.
    std::string head = sectionHead("quillon_facts", "Every figure", "Every figure of quillon's quality records, and the warnings.", "table");
    head += "\"pconfig\": {\"col1_header\": \"Sample\"},\n\"headers\": {";
    for (size_t c = 0; c < columns.size(); ++c)
        head += std::string(c ? ", " : "") + jsonString(columns[c].first) + ": {\"format\": \"" +
                (columns[c].second ? "{:,.0f}" : "{:,.2f}") + "\"}";
    files.push_back({"quillon_facts_mqc.json", head + "},\n\"data\": {\n" + table + "\n}\n}\n"});
    files.push_back({"quillon_warnings_mqc.json",
                     sectionHead("quillon_warnings", "Warnings", "Every warning that quillon's programs printed for each sample.", "table") +
                         "\"pconfig\": {\"col1_header\": \"Sample\"},\n\"headers\": {\"warnings\": {\"title\": \"Warnings\", "
                         "\"scale\": false}},\n\"data\": {\n" + warning_rows + "\n}\n}\n"});

    // The fragment sizes of each library, where their probability is worth drawing.
    std::string f = sectionHead("quillon_fragment_sizes", "Fragment sizes",
                                "The fragment-size distribution of each library, from the read pairs with both ends on one "
                                "form (quillon.sam2map --fzm).",
                                "linegraph");
    f += "\"pconfig\": {\"xlab\": \"fragment size (bases)\", \"ylab\": \"probability\", \"ymin\": 0},\n\"data\": {\n";
    bool any = false;
    for (size_t i = 0; i < names.size(); ++i) {
        std::string points;
        for (const QcRecord& r : samples[i])
            for (const auto& [length, p] : r.fragment_sizes)
                if (p >= 1e-5) {
                    char buf[64];
                    // The length is quoted because the key of a JSON object must be a string.
                    snprintf(buf, sizeof buf, "%s\"%d\": %.6g", points.empty() ? "" : ", ", length, p);
                    points += buf;
                }
        // A sample without points is left out, and the file is written only if some sample has a
        // curve.
        if (points.empty()) continue;
        f += std::string(any ? ",\n" : "") + jsonString(names[i]) + ": {" + points + "}";
        any = true;
    }
    if (any) files.push_back({"quillon_fragment_sizes_mqc.json", f + "\n}\n}\n"});

    // Events with evidence by type, and the distribution of psi by type.
    std::set<std::string> types;
    for (const auto& rs : samples)
        for (const QcRecord& r : rs)
            if (r.have_types)
                for (const auto& t : r.types) types.insert(t.first);
    if (!types.empty()) {
        std::string b = sectionHead("quillon_evidence", "Events with evidence",
                                    "Per event type, the events with evidence of their forms (reads across the junctions "
                                    "that tell the forms apart), from quillon.estimate --psi.",
                                    "bargraph");
        b += "\"pconfig\": {\"ylab\": \"events\", \"cpswitch_c_active\": true},\n\"categories\": [";
        bool first = true;
        for (const std::string& t : types) b += std::string(first ? "" : ", ") + jsonString(t), first = false;
        b += "],\n\"data\": {\n";
        any = false;
        for (size_t i = 0; i < names.size(); ++i) {
            for (const QcRecord& r : samples[i]) {
                if (!r.have_types) continue;
                b += std::string(any ? ",\n" : "") + jsonString(names[i]) + ": {";
                first = true;
                for (const auto& [type, t] : r.types)
                    b += std::string(first ? "" : ", ") + jsonString(type) + ": " + std::to_string(t.evidence), first = false;
                b += "}";
                any = true;
                // Only the first record with counts by type is used, because a second would repeat
                // the sample's name as a key.
                break;
            }
        }
        files.push_back({"quillon_evidence_mqc.json", b + "\n}\n}\n"});
        for (const std::string& type : types) {
            std::string p = sectionHead("quillon_psi_" + type, "psi of " + type + " events",
                                        "The share of the " + type + " events with evidence whose psi lies in each tenth "
                                        "from 0 to 1 (at its middle), per sample.",
                                        "linegraph");
            p += "\"pconfig\": {\"xlab\": \"psi\", \"ylab\": \"% of the events with evidence\", \"xmin\": 0, \"xmax\": 1, "
                 "\"ymin\": 0},\n\"data\": {\n";
            any = false;
            for (size_t i = 0; i < names.size(); ++i)
                for (const QcRecord& r : samples[i]) {
                    const auto it = r.types.find(type);
                    // Skipping zero evidence also keeps the division below valid. The search then
                    // goes on to the sample's next record.
                    if (!r.have_types || it == r.types.end() || it->second.evidence == 0) continue;
                    p += std::string(any ? ",\n" : "") + jsonString(names[i]) + ": {";
                    for (int bin = 0; bin < kPsiBins; ++bin) {
                        char buf[64];
                        // The point sits at the middle of its bin: with ten bins, bin 0 is drawn
                        // at 0.05 and bin 9 at 0.95. A bin with 12 of 48 events gives 25.00.
                        snprintf(buf, sizeof buf, "%s\"%.2f\": %.2f", bin ? ", " : "", (bin + 0.5) / kPsiBins,
                                 100.0 * double(it->second.psi[bin]) / double(it->second.evidence));
                        p += buf;
                    }
                    p += "}";
                    any = true;
                    break;
                }
            // A type for which no sample has evidence gets no file.
            if (any) files.push_back({"quillon_psi_" + type + "_mqc.json", p + "\n}\n}\n"});
        }
    }
    return files;
}

}  // namespace quillon
