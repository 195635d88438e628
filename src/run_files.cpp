/*
 * Turns a run's events and settings into text files and reads them back, checking that files read
 * together belong to one run and runs read together to one database. Writing gives each event one
 * tab-separated line in each of two files, and gives the run a record of keys and values with its
 * fingerprint and file sizes. Reading goes through studyRuns, which loads each run's record before
 * it compares the runs, and nextRunLine, which walks the two line files in step. A failed check
 * ends in fail, which does not return, so a caller that gets a result has one that passed.
 */
#include "run_files.h"

#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>

#include "fields.h"

namespace quillon {

namespace {

void appendInt(std::string& s, int64_t v) {
    // The longest value, -9223372036854775808, takes 20 characters and a NUL, so n is the full
    // length and the append stays inside b.
    char b[24];
    int n = snprintf(b, sizeof b, "%lld", (long long)v);
    s.append(b, size_t(n));
}

// Four decimals as C's fixed-point conversion writes them, "inf" and "nan" included.
void appendFixed(std::string& s, double v) {
    // The largest double has 309 digits before the point; with sign, point, decimals and NUL that
    // is 316 bytes, so nothing is cut off.
    char b[400];
    int n = snprintf(b, sizeof b, "%.4f", v);
    s.append(b, size_t(n));
}

// The end is exclusive: callers pass a start and start plus size, so an exon at 100 of size 50
// gives "100,150". The comma keeps the pair one field of a tab-separated line.
void appendInterval(std::string& s, int64_t from, int64_t to) {
    appendInt(s, from);
    s += ',';
    appendInt(s, to);
}

// NaN fails both comparisons, so a ratio that appendFixed wrote as "nan" is refused on reading; 0
// and 1 themselves pass.
bool isRatio(std::string_view text, double& v) { return wholeDouble(text, v) && v >= 0 && v <= 1; }

// The first line of a run record, which tells it from any other file.
constexpr const char* kRecordHead = "#quillon.estimate run";
// readRunRecord accepts this number alone, so raising it makes the records already written
// unreadable.
constexpr int kRecordFormat = 1;

// 64-bit FNV-1a, fed field by field with a separator after each.
struct Fingerprint {
    // Another start value, or another order of the fields fed in, changes the fingerprints, and
    // runs already recorded would no longer match new ones of the same database.
    uint64_t h = 0xcbf29ce484222325ull;
    void add(std::string_view bytes) {
        // The unsigned char matters: a signed one would spread its sign over the high bits for
        // bytes above 127. The product wraps modulo 2^64, as the hash needs.
        for (unsigned char c : bytes) h = (h ^ c) * 0x100000001b3ull;
        // The separator keeps field borders in the hash, so "ab" then "c" differs from "a" then
        // "bc".
        h = (h ^ 0xff) * 0x100000001b3ull;
    }
    // Numbers are hashed as decimal digits, so the result depends on neither byte order nor
    // locale. to_chars writes no NUL, hence the length taken from r.ptr.
    void add(int64_t v) {
        char b[24];
        const auto r = std::to_chars(b, b + sizeof b, v);
        add(std::string_view(b, size_t(r.ptr - b)));
    }
};

// Only the exact lower-case words count; on anything else out keeps its value.
bool parseYesNo(std::string_view v, bool& out) {
    if (v == "yes") out = true;
    else if (v == "no") out = false;
    else return false;
    return true;
}

bool parseBytes(std::string_view v, int64_t& out) {
    uint64_t n = 0;
    // The bound comes before the cast: 2^63 and above would turn negative, and checkRecordedSize
    // takes a negative size as unknown.
    if (!wholeCount(v, n) || n > uint64_t(INT64_MAX)) return false;
    out = int64_t(n);
    return true;
}

}  // namespace

// The values fill RunNames by position, so their order must follow its declaration.
RunNames runNames(const std::string& prefix) {
    return {prefix + ".log", prefix + ".ratio", prefix + ".nums", prefix + ".psi", prefix + ".run"};
}

// The short header is the start of the long one, so a column has the same index in both.
std::string psiHeader(bool with_tx) {
    std::string h;
    for (int k = 0; k < (with_tx ? kPsiTxColumns : kPsiColumns); ++k) {
        if (k) h += '\t';
        h += kPsiColumnNames[k];
    }
    h += '\n';
    return h;
}

// A name shorter than two characters gives what it has. Except for CA, the result points into the
// caller's name and must not outlive it.
std::string_view priorTypeCode(std::string_view event_name) {
    const std::string_view code = event_name.substr(0, 2);
    return code == "ME" ? std::string_view("CA") : code;
}

void writeResultLines(const TXdb_entry& ev, int read_size, OutputFile& ratio, OutputFile& nums) {
    std::string ratio_line, nums_line;
    appendResultLines(ev, read_size, ratio_line, nums_line);
    writeFlushed(ratio, ratio_line);
    writeFlushed(nums, nums_line);
}

void appendResultLines(const TXdb_entry& ev, int read_size, std::string& ratio, std::string& nums) {
    const int64_t start = ev.start;
    // Block starts are offsets from the event's start: start 1000 and offset 300 put the exon at
    // 1300.
    const int64_t e2 = start + ev.block_starts[1], e3 = start + ev.block_starts[2];
    const double rs = double(read_size);
    // Coverage is read bases per exon base, and a junction read counts at full length on both
    // exons it joins. With read size 50, 6 exon reads, 3 and 1 junction reads and an exon of 100,
    // it is 50 * 10 / 100 = 5.
    const double cov1 = rs * double(ev.exon1_num + ev.junc12_num + ev.junc13_num) / double(ev.block_sizes[0]);
    const double cov2 = rs * double(ev.exon2_num + ev.junc12_num + ev.junc23_num) / double(ev.block_sizes[1]);
    const double cov3 = rs * double(ev.exon3_num + ev.junc23_num + ev.junc13_num) / double(ev.block_sizes[2]);
    const double cov_long = double(ev.read_num) * rs / double(ev.long_len);

    std::string place;  // chrom, the three exon intervals and the strand, shared by both lines
    place += ev.chrom;
    place += '\t';
    appendInterval(place, start, start + ev.block_sizes[0]);
    place += '\t';
    appendInterval(place, e2, e2 + ev.block_sizes[1]);
    place += '\t';
    appendInterval(place, e3, e3 + ev.block_sizes[2]);
    place += '\t';
    place += ev.strand;

    // The fields add up to kRatioFields, which nextRunLine demands: name, 2 ratios, 5 of place, 3
    // junctions, 4 coverages, 3 sizes make 18. Adding one here means changing that constant and
    // the readers' indexes.
    std::string& line = ratio;
    line += ev.name;
    line += '\t';
    appendFixed(line, double(ev.ratio_ml));
    line += '\t';
    appendFixed(line, double(ev.ratio_map));
    line += '\t';
    line += place;
    for (int64_t v : {ev.junc12_num, ev.junc23_num, ev.junc13_num}) {
        line += '\t';
        appendInt(line, v);
    }
    for (double v : {cov1, cov2, cov3, cov_long}) {
        line += '\t';
        appendFixed(line, v);
    }
    for (int32_t v : ev.block_sizes) {
        line += '\t';
        appendInt(line, v);
    }
    line += '\n';

    // Name and the 5 fields of place put the first count at index 6, which is kFirstCount; the six
    // counts bring the line to kCountFields.
    nums += ev.name;
    nums += '\t';
    nums += place;
    for (int64_t v : {ev.exon1_num, ev.exon2_num, ev.exon3_num, ev.junc12_num, ev.junc23_num, ev.junc13_num}) {
        nums += '\t';
        appendInt(nums, v);
    }
    nums += '\n';
}

void failUneven(const InputFile& shorter, const InputFile& longer) {
    fail("%s '%s' ends after line %llu, but %s '%s' goes on: the two files are not of one run", shorter.what.c_str(),
         shorter.path.c_str(), (unsigned long long)shorter.line_no, longer.what.c_str(), longer.path.c_str());
}

bool nextRunLine(InputFile& ratio, InputFile& nums, RunLine& out) {
    std::string_view rline, nline;
    // Both files are read before either result is tested; stopping at the end of the ratio file
    // would miss a longer counts file.
    const bool have_r = nextLine(ratio, rline);
    const bool have_n = nextLine(nums, nline);
    if (have_r != have_n) failUneven(have_r ? nums : ratio, have_r ? ratio : nums);
    if (!have_r) return false;
    const unsigned long long line = ratio.line_no;
    out.line = line;
    const int rn = splitFields(rline, out.ratio, kRatioFields);
    if (rn != kRatioFields)
        fail("%s '%s', line %llu: %d fields, where a line of a ratio file has %d", ratio.what.c_str(),
             ratio.path.c_str(), line, rn, kRatioFields);
    for (int k : {1, 2})
        if (!isRatio(out.ratio[k], k == 1 ? out.ratio_ml : out.ratio_map))
            fail("%s '%s', line %llu: %s '%s' (field %d) is not a number from 0 to 1", ratio.what.c_str(),
                 ratio.path.c_str(), line, k == 1 ? "ratio_ml" : "ratio_map", shown(out.ratio[k]).c_str(), k + 1);
    const int nn = splitFields(nline, out.nums, kCountFields);
    if (nn != kCountFields)
        fail("%s '%s', line %llu: %d fields, where a line of a counts file has %d", nums.what.c_str(),
             nums.path.c_str(), line, nn, kCountFields);
    // Equal line counts do not prove that the files match, so the names are compared as exact text
    // on each line.
    if (out.nums[0] != out.ratio[0])
        fail("%s '%s', line %llu is event '%s', but line %llu of %s '%s' is '%s': the two files are not of one run",
             nums.what.c_str(), nums.path.c_str(), line, shown(out.nums[0]).c_str(), line, ratio.what.c_str(),
             ratio.path.c_str(), shown(out.ratio[0]).c_str());
    // Reset here because a caller may pass the same RunLine for line after line. Counts of 6, 0,
    // 2, 3, 1 and 0 give 12.
    out.reads = 0;
    for (int k = kFirstCount; k < kCountFields; ++k) {
        uint64_t v = 0;
        if (!wholeCount(out.nums[k], v))
            fail("%s '%s', line %llu: '%s' (field %d) is not a read count", nums.what.c_str(), nums.path.c_str(),
                 line, shown(out.nums[k]).c_str(), k + 1);
        out.reads += v;
    }
    return true;
}

// Events are hashed in table order, so equal databases give equal fingerprints only if their
// tables hold the events in the same order.
std::string databaseFingerprint(const EventTable& table) {
    Fingerprint f;
    f.add(int64_t(table.events.size()));
    for (const TXdb_entry& ev : table.events) {
        f.add(ev.name);
        f.add(ev.chrom);
        // Wrapped as a one-character view, since a bare char would pick the integer overload and
        // be hashed as a number.
        f.add(std::string_view(&ev.strand, 1));
        f.add(int64_t(ev.start));
        for (int k = 0; k < 3; ++k) {
            f.add(int64_t(ev.block_starts[k]));
            f.add(int64_t(ev.block_sizes[k]));
        }
    }
    char hex[17];
    snprintf(hex, sizeof hex, "%016llx", (unsigned long long)f.h);
    return hex;
}

std::string runRecordText(const RunRecord& r) {
    std::string s = std::string(kRecordHead) + "\n";
    s += "format\t" + std::to_string(kRecordFormat) + "\n";
    s += "database\t" + r.database + "\n";
    s += "events\t" + std::to_string(r.events) + "\n";
    s += std::string("prior\t") + (r.prior ? "yes" : "no") + "\n";
    s += std::string("psi\t") + (r.psi ? "yes" : "no") + "\n";
    if (r.tx) s += "tx\tyes\n";  // written only then, so that the record of a run without it is as it was
    s += "ratio_bytes\t" + std::to_string(r.ratio_bytes) + "\n";
    s += "nums_bytes\t" + std::to_string(r.nums_bytes) + "\n";
    // Without this line the reader keeps psi_bytes at -1, which checkRecordedSize does not
    // compare.
    if (r.psi) s += "psi_bytes\t" + std::to_string(r.psi_bytes) + "\n";
    // Written last, so a record cut off before this line reads as unfinished and is refused.
    s += std::string("finished\t") + (r.finished ? "yes" : "no") + "\n";
    return s;
}

void readRunRecord(const std::string& prefix, RunRecord& r) {
    // Clears what the caller's record held, so keys absent from the file get their defaults and
    // not an earlier run's values.
    r = RunRecord();
    r.path = runNames(prefix).record;
    InputFile in;
    struct stat st;
    // Only a missing file gets this advice; other stat failures are left to openInput.
    if (stat(r.path.c_str(), &st) != 0 && errno == ENOENT)
        fail("run '%s' has no run record '%s': it did not finish, or was made by an older quillon.estimate; run "
             "quillon.estimate for it again",
             prefix.c_str(), r.path.c_str());
    openInput(in, r.path, "run record");
    std::string_view line;
    if (!nextLine(in, line) || line != kRecordHead)
        fail("%s '%s', line 1: not the record of a quillon.estimate run", in.what.c_str(), in.path.c_str());
    bool have_format = false, have_database = false, have_events = false;
    std::string_view fields[3];
    while (nextLine(in, line)) {
        // The third slot lets a line with a second tab be told from a good one, as n is then not
        // 2.
        const int n = splitFields(line, fields, 3);
        const std::string_view key = fields[0], value = n > 1 ? fields[1] : std::string_view();
        bool ok = n == 2;
        if (!ok) {
        } else if (key == "format") {
            uint64_t v = 0;
            ok = wholeCount(value, v) && v == uint64_t(kRecordFormat);
            have_format = ok;
        } else if (key == "database") {
            r.database = std::string(value);
            have_database = ok = !value.empty();
        } else if (key == "events") {
            ok = have_events = wholeCount(value, r.events);
        } else if (key == "prior") {
            ok = parseYesNo(value, r.prior);
        } else if (key == "psi") {
            ok = parseYesNo(value, r.psi);
        } else if (key == "tx") {
            ok = parseYesNo(value, r.tx);
        } else if (key == "finished") {
            ok = parseYesNo(value, r.finished);
        } else if (key == "ratio_bytes") {
            ok = parseBytes(value, r.ratio_bytes);
        } else if (key == "nums_bytes") {
            ok = parseBytes(value, r.nums_bytes);
        } else if (key == "psi_bytes") {
            ok = parseBytes(value, r.psi_bytes);
        }  // other keys are for later versions
        // An unknown key with a value leaves ok true and passes; without a value it fails like any
        // other line. A repeated key overwrites the earlier value.
        if (!ok)
            fail("%s '%s', line %llu: '%s' is not a key and its value", in.what.c_str(), in.path.c_str(),
                 (unsigned long long)in.line_no, shown(line).c_str());
    }
    // These three have no usable default. The other keys may be absent: flags then stay false and
    // sizes -1.
    if (!have_format || !have_database || !have_events)
        fail("%s '%s' lacks its %s: not the record of a quillon.estimate run", in.what.c_str(), in.path.c_str(),
             !have_format ? "format" : !have_database ? "database" : "events");
    if (!r.finished)
        fail("run '%s' did not finish (its record '%s' says so); run quillon.estimate for it again", prefix.c_str(),
             r.path.c_str());
}

// The member pointer picks the size to compare, such as &RunRecord::ratio_bytes. A negative size
// on either side means unknown and passes.
void checkRecordedSize(const RunRecord& record, const InputFile& file, int64_t RunRecord::*bytes) {
    const int64_t want = record.*bytes;
    if (file.file_size < 0 || want < 0 || file.file_size == want) return;
    fail("%s '%s' holds %lld bytes, but the run record '%s' says %lld: it is not the file of that run; run "
         "quillon.estimate again",
         file.what.c_str(), file.path.c_str(), (long long)file.file_size, record.path.c_str(), (long long)want);
}

void checkRunsBelongTogether(const std::vector<StudyRun>& runs, bool other_databases) {
    // Compares each pair once, so 4 runs take 6 comparisons, and the run given earlier is named
    // first. None or one run passes.
    for (size_t i = 0; i < runs.size(); ++i)
        for (size_t j = 0; j < i; ++j) {
            if (sameFile(runs[i].id, runs[j].id))
                fail("run '%s' and run '%s' are the same run (the same files): give each run once",
                     runs[j].prefix.c_str(), runs[i].prefix.c_str());
            if (!other_databases && runs[i].record.database != runs[j].record.database)
                fail("run '%s' and run '%s' were made with different event databases (fingerprints %s and %s in their "
                     "run records): runs of one study must use one database",
                     runs[j].prefix.c_str(), runs[i].prefix.c_str(), runs[j].record.database.c_str(),
                     runs[i].record.database.c_str());
        }
}

std::vector<StudyRun> studyRuns(const std::vector<std::string>& prefixes, const char* ending, bool other_databases) {
    std::vector<StudyRun> runs(prefixes.size());
    for (size_t k = 0; k < prefixes.size(); ++k) {
        runs[k].prefix = prefixes[k];
        // The record comes first, so an unfinished run is reported as such before its result file
        // is looked at. runs[k] stays the run of prefixes[k].
        readRunRecord(prefixes[k], runs[k].record);
        runs[k].id = identify(prefixes[k] + ending);
    }
    checkRunsBelongTogether(runs, other_databases);
    return runs;
}

}  // namespace quillon
