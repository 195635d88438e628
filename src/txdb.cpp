#include "txdb.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <numeric>

#include "fields.h"

namespace quillon {

namespace {

[[noreturn]] void badNumber(const InputFile& in, int column, const char* field, std::string_view text, IntScan why) {
    fail("%s '%s', line %llu, column %d (%s): '%.*s' is %s", in.what.c_str(), in.path.c_str(),
         (unsigned long long)in.line_no, column, field, int(std::min<size_t>(text.size(), 40)), text.data(),
         why == IntScan::out_of_range ? "out of range" : "not a number");
}

int32_t columnInt(const InputFile& in, int column, const char* field, std::string_view text) {
    int32_t v = 0;
    IntScan r = scanInt(text, v);
    if (r != IntScan::ok) badNumber(in, column, field, text, r);
    return v;
}

// A comma list of exactly three numbers, with an optional "," after the last. White space at its
// end, such as the carriage return of a line ended by CR LF, is no item.
void blockList(const InputFile& in, int column, const char* field, std::string_view text, int32_t out[3]) {
    while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
    if (!text.empty() && text.back() == ',') text.remove_suffix(1);
    int n = 0;
    for (;;) {
        size_t comma = text.find(',');
        std::string_view item = text.substr(0, comma);
        if (n == 3)
            fail("%s '%s', line %llu, column %d (%s): more than three blocks", in.what.c_str(), in.path.c_str(),
                 (unsigned long long)in.line_no, column, field);
        out[n++] = columnInt(in, column, field, item);
        if (comma == std::string_view::npos) break;
        text.remove_prefix(comma + 1);
    }
    if (n != 3)
        fail("%s '%s', line %llu, column %d (%s): %d block%s where three are needed", in.what.c_str(), in.path.c_str(),
             (unsigned long long)in.line_no, column, field, n, n == 1 ? "" : "s");
}

[[noreturn]] __attribute__((format(printf, 4, 5))) void badColumn(const InputFile& in, int column, const char* field,
                                                                 const char* fmt, ...) {
    char msg[512];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(msg, sizeof msg, fmt, ap);
    va_end(ap);
    fail("%s '%s', line %llu, column %d (%s): %s", in.what.c_str(), in.path.c_str(), (unsigned long long)in.line_no,
         column, field, msg);
}

// The place of an event as the read assignment and the result files take it: a start from 0,
// a strand, and three blocks of no negative size, in order without overlap, within the line's
// span. Anything else would count reads on exons that are not there.
void checkPlace(const InputFile& in, const TXdb_entry& e, std::string_view strand) {
    if (e.start < 0) badColumn(in, 2, "start", "%d is negative", e.start);
    if (strand != "+" && strand != "-")
        badColumn(in, 6, "strand", "'%s' is not + or -", shown(strand).c_str());
    const int64_t span = int64_t(e.end) - e.start;
    int64_t before = 0;  // where the block before ends, relative to the start
    for (int b = 0; b < 3; ++b) {
        const int64_t from = e.block_starts[b], size = e.block_sizes[b];
        if (size < 0) badColumn(in, 11, "block sizes", "block %d has the size %lld", b + 1, (long long)size);
        if (from < 0) badColumn(in, 12, "block starts", "block %d starts at %lld, before the line's start", b + 1, (long long)from);
        if (b > 0 && from < before)
            badColumn(in, 12, "block starts", "block %d starts at %lld, before block %d ends at %lld; blocks go in order without overlap",
                      b + 1, (long long)from, b, (long long)before);
        if (from + size > span)
            badColumn(in, 12, "block starts",
                      "block %d ends at %lld, past the line's end at %lld (column 3 less column 2)", b + 1,
                      (long long)(from + size), (long long)span);
        before = from + size;
    }
}

struct Column {
    int number;
    const char* code;  // printed on standard output when the column is missing
    const char* name;
};

[[noreturn]] void missingColumn(const InputFile& in, const Column& c) {
    printLine(c.code);
    fail("%s '%s', line %llu: long-form line has no column %d (%s) (%s)", in.what.c_str(), in.path.c_str(),
         (unsigned long long)in.line_no, c.number, c.name, c.code);
}

// Whether the line holds "[L]", the marker of a long-form line, anywhere.
bool holdsLongMarker(std::string_view line) {
    const char* p = line.data();
    const char* const end = p + line.size();
    while (end - p >= 3 && (p = static_cast<const char*>(memchr(p, '[', size_t(end - p - 2)))) != nullptr) {
        if (p[1] == 'L' && p[2] == ']') return true;
        ++p;
    }
    return false;
}

}  // namespace

void adviseHugePages(void* p, size_t bytes) {
#ifdef MADV_HUGEPAGE
    constexpr uintptr_t kHuge = uintptr_t(1) << 21;
    uintptr_t from = (uintptr_t(p) + kHuge - 1) & ~(kHuge - 1), to = (uintptr_t(p) + bytes) & ~(kHuge - 1);
    if (to > from) madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
#else
    (void)p;
    (void)bytes;
#endif
}

int32_t findEvent(const EventTable& table, std::string_view name) { return findEvent(table, name, nameKey(name)); }

int32_t findEvent(const EventTable& table, std::string_view name, const NameKey& k) {
    if (table.slots.empty()) return -1;
    const size_t mask = table.slots.size() - 1;
    for (size_t i = k.hash & mask;; i = (i + 1) & mask) {
        const EventTable::Slot& s = table.slots[i];
        if (s.event == 0) return -1;
        if (s.hash == k.hash && s.name_len == name.size() && s.head[0] == k.head[0] && s.head[1] == k.head[1] &&
            (name.size() <= 16 || memcmp(table.names.data() + s.name_at + 16, name.data() + 16, name.size() - 16) == 0))
            return int32_t(s.event - 1);
    }
}

EventShape shapeOf(const TXdb_entry& e) {
    return EventShape{{e.block_sizes[0], e.block_sizes[1], e.block_sizes[2]}, e.strand};
}

void indexEvents(EventTable& table) {
    // The order of the names, sorted on their first 16 bytes (big-endian words compare as the
    // bytes do) and on the whole names where those agree: the records themselves move once.
    // std::string compares as unsigned bytes, so a name that is a prefix of another comes first;
    // of equal names, the first in the table stays.
    struct Key {
        uint64_t word[2];
        uint32_t index;
    };
    const size_t all = table.events.size();
    std::vector<Key> order(all);
    for (size_t i = 0; i < all; ++i) {
        const std::string& name = table.events[i].name;
        unsigned char b[16] = {};
        memcpy(b, name.data(), std::min<size_t>(16, name.size()));
        Key& k = order[i];
        k.word[0] = k.word[1] = 0;
        for (int j = 0; j < 16; ++j) k.word[j / 8] = k.word[j / 8] << 8 | b[j];
        k.index = uint32_t(i);
    }
    std::sort(order.begin(), order.end(), [&](const Key& a, const Key& b) {
        if (a.word[0] != b.word[0]) return a.word[0] < b.word[0];
        if (a.word[1] != b.word[1]) return a.word[1] < b.word[1];
        const int c = table.events[a.index].name.compare(table.events[b.index].name);
        return c != 0 ? c < 0 : a.index < b.index;
    });
    // The read loop reaches into the index at random: on huge pages its addresses cost no TLB
    // misses. The records move into memory asked for such pages too (their counts from the read
    // loop are kept apart, in EventReads, which are on such pages of their own).
    std::vector<TXdb_entry> records;
    records.reserve(all);
    adviseHugePages(records.data(), all * sizeof(TXdb_entry));
    for (const Key& k : order) {
        TXdb_entry& e = table.events[k.index];
        if (!records.empty() && records.back().name == e.name) continue;  // a later line of a name
        records.push_back(std::move(e));
    }
    table.events.swap(records);
    const size_t n = table.events.size();
    size_t cap = 16;
    while (cap < 2 * n) cap *= 2;
    table.slots.clear();
    table.slots.shrink_to_fit();
    table.slots.reserve(cap);
    adviseHugePages(table.slots.data(), cap * sizeof(EventTable::Slot));
    table.slots.assign(cap, EventTable::Slot{{0, 0}, 0, 0, 0, 0});
    table.names.clear();
    table.shapes.clear();
    for (const TXdb_entry& e : table.events) table.shapes.push_back(shapeOf(e));
    for (size_t e = 0; e < n; ++e) {
        const std::string& name = table.events[e].name;
        if (table.names.size() + name.size() > UINT32_MAX) fail("event names too long in all: %zu bytes", table.names.size());
        const uint32_t at = uint32_t(table.names.size());
        table.names += name;
        const NameKey k = nameKey(name);
        size_t i = k.hash & (cap - 1);
        while (table.slots[i].event != 0) i = (i + 1) & (cap - 1);
        table.slots[i] = EventTable::Slot{{k.head[0], k.head[1]}, k.hash, uint32_t(e + 1), at, uint32_t(name.size())};
    }
}

void readTXdb(InputFile& in, EventTable& table) {
    static const Column kColumns[] = {
        {1, "error1", "sequence name"}, {2, "error2", "start"},        {3, "error3", "end"},
        {4, "error4", "name"},          {6, "error5", "strand"},       {11, "error6", "block sizes"},
        {12, "error7", "block starts"},
    };
    printLine("Reading database file...");
    std::string_view line;
    while (nextLine(in, line)) {
        if (!holdsLongMarker(line)) continue;
        std::string_view col[13];
        int n = 0;
        FieldSplitter split(line);
        while (n < 12 && split.next(col[n + 1])) ++n;
        // Columns 5 and 7 to 10 are not needed, so a missing one shows at the next needed column.
        for (const Column& c : kColumns)
            if (n < c.number) missingColumn(in, c);

        TXdb_entry e;
        e.is_long = true;
        e.chrom = std::string(col[1]);
        e.start = columnInt(in, 2, "start", col[2]);
        e.end = columnInt(in, 3, "end", col[3]);
        std::string_view name = col[4];
        if (name.size() >= 3) name.remove_suffix(3);  // the form marker, such as "[L]"
        e.name = std::string(name);
        e.strand = col[6][0];
        blockList(in, 11, "block sizes", col[11], e.block_sizes);
        blockList(in, 12, "block starts", col[12], e.block_starts);
        checkPlace(in, e, col[6]);
        e.long_len = int64_t(e.block_sizes[0]) + e.block_sizes[1] + e.block_sizes[2];
        e.short_len = int64_t(e.block_sizes[0]) + e.block_sizes[2];
        if (table.events.size() >= UINT32_MAX - 1)
            fail("%s '%s', line %llu: too many events", in.what.c_str(), in.path.c_str(), (unsigned long long)in.line_no);
        // The first line of a name wins; indexEvents drops later ones.
        table.events.push_back(std::move(e));
    }
    // Another kind of file given as the database (an FZM file, a mapping file) has no such line.
    if (table.events.empty())
        fail("%s '%s' holds no long-form line (%s); is it an event database?", in.what.c_str(), in.path.c_str(),
             in.line_no == 0 ? "it is empty" : in.line_no == 1 ? "its line holds no \"[L]\"" : "none of its lines holds \"[L]\"");
    indexEvents(table);
}

}  // namespace quillon
