/*
 * Reads event forms from a BED12 file and finds where a genome alignment lies on them. readFormDb
 * checks each form line, stores its exons with their offsets along the form and ends with
 * indexForms, which lists the forms by genome bin. For each alignment file, chromsOfHeader
 * translates reference numbers into the database's own; for each record, layoutOf cuts the CIGAR
 * into stretches and projectRecord compares these with the forms of one bin. The index holds
 * positions in FormDb::forms, so a change to the forms calls for indexForms again.
 */
#include "projection.h"

#include <algorithm>
#include <charconv>
#include <unordered_map>

#include "fields.h"
#include "io.h"
#include "sam2map.h"

namespace quillon {

namespace {

// The number must fill the whole text: "12x" and "+5" fail. Negative numbers pass, so callers
// check the range themselves.
bool wholeInt(std::string_view text, int64_t& value) {
    if (text.empty()) return false;
    auto r = std::from_chars(text.data(), text.data() + text.size(), value);
    return r.ec == std::errc() && r.ptr == text.data() + text.size();
}

// A comma-separated list of n numbers, with or without a comma after the last.
bool numberList(std::string_view text, size_t n, std::vector<int64_t>& out) {
    out.clear();
    while (!text.empty() && out.size() < n) {
        const size_t comma = text.find(',');
        int64_t v = 0;
        if (!wholeInt(text.substr(0, comma), v)) return false;
        out.push_back(v);
        if (comma == std::string_view::npos) text = {};
        else text.remove_prefix(comma + 1);
    }
    // With n = 2, "10,20" and "10,20," pass; "10,20,30" leaves text over, "10" comes up short, and
    // "10,,20" has already failed on its empty part.
    return out.size() == n && text.empty();
}

[[noreturn]] void badLine(const InputFile& in, const char* what) {
    fail("event database '%s', line %llu: %s", in.path.c_str(), (unsigned long long)in.line_no, what);
}

}  // namespace

void indexForms(FormDb& db) {
    db.index.assign(db.chroms.size(), ChromForms{});
    std::vector<uint32_t> order(db.forms.size());
    for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
        const FormRecord &x = db.forms[a], &y = db.forms[b];
        return x.chrom != y.chrom ? x.chrom < y.chrom : x.start < y.start;
    });
    // Counts per bin first, then the entries in order of start.
    std::vector<int64_t> bins(db.chroms.size(), 0);
    // end is excluded, so the last base decides the last bin: a form ending at 16384 needs bin 0
    // only.
    for (const FormRecord& f : db.forms)
        bins[size_t(f.chrom)] = std::max(bins[size_t(f.chrom)], ((f.end - 1) >> kFormBinShift) + 1);
    for (size_t c = 0; c < db.chroms.size(); ++c) db.index[c].bin_begin.assign(size_t(bins[c]) + 1, 0);
    // Each count goes one slot above its bin, so that the running sum below turns counts into
    // beginnings: counts 2, 0, 1 are stored as 0, 2, 0, 1 and become 0, 2, 2, 3.
    for (const FormRecord& f : db.forms)
        for (int64_t b = f.start >> kFormBinShift; b <= (f.end - 1) >> kFormBinShift; ++b)
            ++db.index[size_t(f.chrom)].bin_begin[size_t(b) + 1];
    for (ChromForms& c : db.index) {
        for (size_t b = 1; b < c.bin_begin.size(); ++b) c.bin_begin[b] += c.bin_begin[b - 1];
        c.entries.resize(c.bin_begin.back());
    }
    // The write positions are a copy, because bin_begin itself must keep the beginnings.
    std::vector<std::vector<uint32_t>> fill(db.chroms.size());
    for (size_t c = 0; c < db.chroms.size(); ++c)
        fill[c].assign(db.index[c].bin_begin.begin(), db.index[c].bin_begin.end() - 1);
    // Going through the forms by start leaves every bin sorted by start, which projectRecord needs
    // to stop early.
    for (uint32_t i : order) {
        const FormRecord& f = db.forms[i];
        for (int64_t b = f.start >> kFormBinShift; b <= (f.end - 1) >> kFormBinShift; ++b)
            db.index[size_t(f.chrom)].entries[fill[size_t(f.chrom)][size_t(b)]++] = i;
    }
}

FormDb readFormDb(const std::string& path) {
    FormDb db;
    db.path = path;
    InputFile in;
    openInput(in, path, "event database");
    std::unordered_map<std::string, int32_t> chrom_id, name_id;
    std::vector<std::string_view> f;
    std::vector<int64_t> sizes, starts;
    std::string_view line;
    while (nextLine(in, line)) {
        if (line.empty() || line[0] == '#' || line.rfind("track", 0) == 0 || line.rfind("browser", 0) == 0) continue;
        splitTabs(line, f);
        // The name in field 4 is needed to tell whether the line is a form. The full count is
        // asked for only after that, so a line of 4 to 11 fields that names no form is skipped.
        if (f.size() < 4) badLine(in, "fewer than 12 tab-separated fields (a BED12 line)");
        const std::string_view name = formName(f[3]);
        if (name.empty()) continue;  // not a form
        if (f.size() < 12) badLine(in, "fewer than 12 tab-separated fields (a BED12 line)");
        FormRecord r{};
        int64_t n = 0;
        if (!wholeInt(f[1], r.start) || !wholeInt(f[2], r.end) || r.start < 0 || r.end <= r.start)
            badLine(in, "the start and end (fields 2 and 3) are not a span of the sequence");
        if (f[5] != "+" && f[5] != "-") badLine(in, "the strand (field 6) is neither + nor -");
        r.minus = f[5] == "-";
        if (!wholeInt(f[9], n) || n < 1 || n > 1000000) badLine(in, "the block count (field 10) is not a number of blocks");
        if (!numberList(f[10], size_t(n), sizes) || !numberList(f[11], size_t(n), starts))
            badLine(in, "the block sizes and starts (fields 11 and 12) are not as many numbers as the block count");
        r.first_exon = uint32_t(db.exons.size());
        int64_t at = r.start;
        for (int64_t k = 0; k < n; ++k) {
            // Block starts count from the line's start. A line at 1000 with sizes 100,50 and
            // starts 0,400 gives exons 1000-1100 at offset 0 and 1400-1450 at offset 100, length
            // 150.
            const int64_t s = r.start + starts[size_t(k)], e = s + sizes[size_t(k)];
            if (sizes[size_t(k)] < 1 || s < at || e > r.end)
                badLine(in, "the blocks overlap, are out of order, are empty or leave the line's span");
            if (k == 0 && s != r.start) badLine(in, "the first block does not start at the line's start");
            // The first block also has s == at, and without k > 0 it would stretch the last exon
            // of the form before. Blocks 1000-1100 and 1100-1400 become one exon 1000-1400, so
            // n_exons can be less than the block count.
            if (s == at && k > 0) db.exons.back().end = e;  // touching blocks: one exon
            else db.exons.push_back(FormExon{s, e, r.length});
            r.length += e - s;
            at = e;
        }
        if (at != r.end) badLine(in, "the last block does not end at the line's end");
        r.n_exons = uint32_t(db.exons.size()) - r.first_exon;
        // emplace keeps the id of a name already seen, so ids run from 0 without gaps and match
        // the positions in db.chroms; name_id and db.names work alike.
        auto [c, new_chrom] = chrom_id.emplace(std::string(f[0]), int32_t(db.chroms.size()));
        if (new_chrom) db.chroms.emplace_back(f[0]);
        r.chrom = c->second;
        auto [nm, new_name] = name_id.emplace(std::string(name), int32_t(db.names.size()));
        if (new_name) db.names.emplace_back(name);
        r.name = nm->second;
        db.forms.push_back(r);
    }
    if (db.forms.empty())
        fail("event database '%s' holds no form (no BED12 line named NAME[L] or NAME[S])", path.c_str());
    if (db.forms.size() >= (size_t(1) << 31)) fail("event database '%s' holds too many forms", path.c_str());
    indexForms(db);
    return db;
}

// Names must match exactly: "chr1" and "1" are different sequences. The map's keys point into
// db.chroms and live only for this call.
std::vector<int32_t> chromsOfHeader(const FormDb& db, const sam_hdr_t* header) {
    std::unordered_map<std::string_view, int32_t> id;
    for (size_t c = 0; c < db.chroms.size(); ++c) id.emplace(db.chroms[c], int32_t(c));
    std::vector<int32_t> out(size_t(header->n_targets), -1);
    for (int32_t t = 0; t < header->n_targets; ++t) {
        auto it = id.find(header->target_name[t]);
        if (it != id.end()) out[size_t(t)] = it->second;
    }
    return out;
}

std::vector<std::string> chromsNotInHeader(const FormDb& db, const std::vector<int32_t>& chrom_of_tid) {
    std::vector<bool> seen(db.chroms.size(), false);
    for (int32_t c : chrom_of_tid)
        if (c >= 0) seen[size_t(c)] = true;
    std::vector<std::string> missing;
    for (size_t c = 0; c < db.chroms.size(); ++c)
        if (!seen[c]) missing.push_back(db.chroms[c]);
    return missing;
}

// usable turns true only at the very end, so after an early return piece may be half filled and
// must not be used. 5S20M300N30M at 1080 gives the stretches 1080-1100 and 1400-1430 with
// clip_left 5.
void layoutOf(RecordLayout& layout, int64_t pos, const uint32_t* cigar, uint32_t n_cigar) {
    layout.piece.clear();
    layout.clip_left = layout.clip_right = 0;
    layout.usable = false;
    int64_t at = pos, piece_start = pos;
    bool aligned = false;  // an operation that aligns bases has come
    bool clipped_right = false;
    for (uint32_t i = 0; i < n_cigar; ++i) {
        const uint32_t op = bam_cigar_op(cigar[i]);
        const int64_t len = bam_cigar_oplen(cigar[i]);
        if (op == BAM_CSOFT_CLIP || op == BAM_CHARD_CLIP) {
            // Hard-clipped bases are missing from the record but belong to the read all the same.
            if (aligned) {
                layout.clip_right += len;
                clipped_right = true;
            } else {
                layout.clip_left += len;
            }
            continue;
        }
        if (op == BAM_CPAD) continue;
        if (clipped_right) return;  // a clip inside the alignment
        aligned = true;
        if (op == BAM_CREF_SKIP) {
            // An N first, last or next to another N leaves an empty stretch: not a splice.
            if (at == piece_start) return;
            layout.piece.push_back(piece_start);
            layout.piece.push_back(at);
            at += len;
            piece_start = at;
        } else if (bam_cigar_type(op) & 2) {
            at += len;
        }
    }
    // Catches a CIGAR that is empty, holds only clips or insertions, or ends in an N.
    if (at == piece_start) return;
    layout.piece.push_back(piece_start);
    layout.piece.push_back(at);
    layout.usable = true;
}

void projectRecord(const FormDb& db, int32_t chrom, const RecordLayout& layout, bool reverse, ClipRule clips,
                   std::vector<FormPlace>& out) {
    if (!layout.usable || chrom < 0) return;
    if (clips == ClipRule::drop && (layout.clip_left > 0 || layout.clip_right > 0)) return;
    const ChromForms& index = db.index[size_t(chrom)];
    const int64_t first = layout.piece.front(), last = layout.piece.back();  // genome span of the alignment
    // The bin of the first base is enough: a form that holds the alignment covers that base and is
    // therefore listed there.
    const size_t bin = size_t(first >> kFormBinShift);
    if (bin + 1 >= index.bin_begin.size()) return;
    const size_t n_pieces = layout.piece.size() / 2;
    for (uint32_t k = index.bin_begin[bin]; k < index.bin_begin[bin + 1]; ++k) {
        const FormRecord& f = db.forms[index.entries[k]];
        if (f.start > first) break;  // entries of a bin are in order of start
        if (f.end < last) continue;
        const FormExon* ex = db.exons.data() + f.first_exon;
        const uint32_t n_ex = f.n_exons;
        // The exon of the first stretch, then each N must step to the very next exon.
        uint32_t e = 0;
        while (e < n_ex && ex[e].end < layout.piece[1]) ++e;
        if (e == n_ex || ex[e].start > first) continue;
        const uint32_t first_exon = e;
        bool fits = true;
        for (size_t p = 1; p < n_pieces && fits; ++p) {
            const int64_t s = layout.piece[2 * p], en = layout.piece[2 * p + 1];
            // The stretch before the N must end exactly where its exon ends, and the next must
            // begin exactly where the next exon begins. It may stop short inside that exon, but a
            // further N then fails in the next round.
            fits = layout.piece[2 * p - 1] == ex[e].end && e + 1 < n_ex && ex[e + 1].start == s && en <= ex[e + 1].end;
            ++e;
        }
        if (!fits || ex[e].end < last) continue;
        // Offsets along the form in genomic order, the clipped bases laid on along it.
        const int64_t lo = ex[first_exon].offset + (first - ex[first_exon].start) - layout.clip_left;
        const int64_t hi = ex[e].offset + (last - ex[e].start) + layout.clip_right;  // one past the last base
        if (lo < 0 || hi > f.length) continue;  // the read would run off the form
        FormPlace place;
        place.form = index.entries[k];
        // The minus form is read from its other end, so start and end swap roles and the strand
        // flips. With length 150, the place 75-130 becomes 20-75 and pos1 is 21.
        if (f.minus) {
            place.start = f.length - hi;
            place.end = f.length - lo;
            place.reverse = !reverse;
        } else {
            place.start = lo;
            place.end = hi;
            place.reverse = reverse;
        }
        place.pos1 = place.start + 1;
        out.push_back(place);
    }
}

}  // namespace quillon
