#include "events.h"

#include <algorithm>
#include <limits>
#include <tuple>

namespace quillon {

namespace {

// One transcript's part in one event: it holds the long form (role 0) or the short form
// (role 1) for flanks within [lo, hi), the bounds of its exons around the event.
struct Candidate {
    uint32_t chrom;
    int32_t k[4];  // block1 end, block2 start, block2 end, block3 start
    int32_t lo, hi;
    uint32_t tx;
    char strand;
    uint8_t role;
};

constexpr uint8_t kLong = 0, kShort = 1;

auto sortKey(const Candidate& c) {
    return std::tie(c.chrom, c.strand, c.k[0], c.k[1], c.k[2], c.k[3], c.role, c.lo, c.hi, c.tx);
}

bool sameEvent(const Candidate& x, const Candidate& y) {
    return x.chrom == y.chrom && x.strand == y.strand && x.k[0] == y.k[0] && x.k[1] == y.k[1] && x.k[2] == y.k[2] &&
           x.k[3] == y.k[3];
}

// An intron of one transcript with the outer ends of the exons on both sides of it.
struct Intron {
    int32_t l, r;  // the intron [l, r)
    int32_t c, d;  // start of the exon that ends at l, end of the exon that starts at r
    uint32_t tx;
};

struct GroupExon {
    int32_t a, b;
    uint32_t tx;
};

// Finds the candidates among the transcripts of one gene on one sequence and strand.
struct GroupFinder {
    const Annotation& a;
    std::vector<Intron> by_start, by_end;  // sorted by (l, r) and by (r, l)
    std::vector<GroupExon> exons;          // sorted by (a, b)
    std::vector<uint32_t> distinct;        // where each run of exons of one extent begins, then the end
    std::vector<int32_t> max_end;          // max_end[i]: the largest b of the runs 0..i
    std::vector<int32_t> values;           // distinct intron ends of one run of introns
    std::vector<Candidate> found;          // long-form candidates, then short-form ones

    explicit GroupFinder(const Annotation& an) : a(an) {}

    void emit(const Transcript& tx, uint32_t t, const int32_t k[4], int32_t lo, int32_t hi, uint8_t role) {
        found.push_back(Candidate{tx.chrom, {k[0], k[1], k[2], k[3]}, lo, hi, t, tx.strand, role});
    }

    bool hasIntron(int32_t l, int32_t r) const {
        auto it = std::lower_bound(by_start.begin(), by_start.end(), std::make_pair(l, r),
                                   [](const Intron& x, const std::pair<int32_t, int32_t>& v) {
                                       return std::tie(x.l, x.r) < std::tie(v.first, v.second);
                                   });
        return it != by_start.end() && it->l == l && it->r == r;
    }

    void run(const uint32_t* tx_begin, const uint32_t* tx_end, std::vector<Candidate>& out);
};

void GroupFinder::run(const uint32_t* tx_begin, const uint32_t* tx_end, std::vector<Candidate>& out) {
    by_start.clear();
    exons.clear();
    found.clear();
    for (const uint32_t* p = tx_begin; p != tx_end; ++p) {
        const Transcript& tx = a.transcripts[*p];
        for (uint32_t e = tx.exon_begin; e < tx.exon_end; ++e) {
            const Exon& x = a.exons[e];
            exons.push_back(GroupExon{x.start, x.end, *p});
            if (e + 1 < tx.exon_end) {
                const Exon& y = a.exons[e + 1];
                by_start.push_back(Intron{x.end, y.start, x.start, y.end, *p});
            }
        }
    }
    if (by_start.empty()) return;  // no splicing, no event
    std::sort(by_start.begin(), by_start.end(),
              [](const Intron& x, const Intron& y) { return std::tie(x.l, x.r, x.tx) < std::tie(y.l, y.r, y.tx); });
    by_end = by_start;
    std::sort(by_end.begin(), by_end.end(),
              [](const Intron& x, const Intron& y) { return std::tie(x.r, x.l, x.tx) < std::tie(y.r, y.l, y.tx); });

    // CA: an exon between two others whose outer splice sites another transcript joins.
    for (const uint32_t* p = tx_begin; p != tx_end; ++p) {
        const Transcript& tx = a.transcripts[*p];
        for (uint32_t e = tx.exon_begin + 1; e + 1 < tx.exon_end; ++e) {
            const Exon &prev = a.exons[e - 1], &mid = a.exons[e], &next = a.exons[e + 1];
            if (!hasIntron(prev.end, next.start)) continue;
            const int32_t k[4] = {prev.end, mid.start, mid.end, next.start};
            emit(tx, *p, k, prev.start, next.end, kLong);
        }
    }

    // Introns with one end in common and the other apart: the transcript whose exon reaches
    // further into the intron of the other holds the long form.
    for (size_t i = 0; i < by_end.size();) {
        size_t j = i;
        values.clear();
        for (; j < by_end.size() && by_end[j].r == by_end[i].r; ++j)
            if (values.empty() || values.back() != by_end[j].l) values.push_back(by_end[j].l);
        // [i, j): introns ending at r, values their distinct starts. The exon before an intron
        // that starts later runs on through an earlier start (when it begins before that):
        // block 2 is the piece between the two starts.
        for (size_t o = i; o < j; ++o) {
            const Intron& in = by_end[o];
            for (auto v = std::upper_bound(values.begin(), values.end(), in.c); v != values.end() && *v < in.l; ++v) {
                const int32_t k[4] = {*v, *v, in.l, in.r};
                emit(a.transcripts[in.tx], in.tx, k, in.c, in.d, kLong);
            }
        }
        i = j;
    }
    for (size_t i = 0; i < by_start.size();) {
        size_t j = i;
        values.clear();
        for (; j < by_start.size() && by_start[j].l == by_start[i].l; ++j)
            if (values.empty() || values.back() != by_start[j].r) values.push_back(by_start[j].r);
        // [i, j): introns starting at l, values their distinct ends; the transcript with the
        // earlier end holds block 2 from its end to a later end that its exon reaches past.
        for (size_t o = i; o < j; ++o) {
            const Intron& in = by_start[o];
            for (auto v = std::upper_bound(values.begin(), values.end(), in.r); v != values.end() && *v < in.d; ++v) {
                const int32_t k[4] = {in.l, in.r, *v, *v};
                emit(a.transcripts[in.tx], in.tx, k, in.c, in.d, kLong);
            }
        }
        i = j;
    }

    // IR: an exon that covers an intron of another transcript with room on both sides. The
    // exons are taken once per distinct extent, each with the run of transcripts that have it.
    std::sort(exons.begin(), exons.end(),
              [](const GroupExon& x, const GroupExon& y) { return std::tie(x.a, x.b, x.tx) < std::tie(y.a, y.b, y.tx); });
    distinct.clear();
    for (uint32_t i = 0; i < exons.size(); ++i) {
        if (distinct.empty() || exons[distinct.back()].a != exons[i].a || exons[distinct.back()].b != exons[i].b)
            distinct.push_back(i);
    }
    distinct.push_back(uint32_t(exons.size()));  // the end of the last run
    const size_t n_distinct = distinct.size() - 1;
    max_end.resize(n_distinct);
    for (size_t i = 0; i < n_distinct; ++i) {
        const int32_t b = exons[distinct[i]].b;
        max_end[i] = i ? std::max(max_end[i - 1], b) : b;
    }
    for (size_t i = 0; i < by_start.size(); ++i) {
        const Intron& in = by_start[i];
        if (i > 0 && by_start[i - 1].l == in.l && by_start[i - 1].r == in.r) continue;
        size_t e = size_t(std::lower_bound(distinct.begin(), distinct.begin() + n_distinct, in.l,
                                           [this](uint32_t x, int32_t l) { return exons[x].a < l; }) -
                          distinct.begin());
        // Exons [0, e) start before the intron; walk back while some of them may end after it.
        while (e > 0 && max_end[e - 1] > in.r) {
            --e;
            const GroupExon& x = exons[distinct[e]];
            if (x.b <= in.r) continue;
            const int32_t k[4] = {in.l, in.l, in.r, in.r};
            for (uint32_t o = distinct[e]; o < distinct[e + 1]; ++o)
                emit(a.transcripts[exons[o].tx], exons[o].tx, k, x.a, x.b, kLong);
        }
    }

    // The short form of each event: every transcript with the intron from block 1 to block 3.
    const size_t n_long = found.size();
    std::sort(found.begin(), found.end(), [](const Candidate& x, const Candidate& y) { return sortKey(x) < sortKey(y); });
    for (size_t i = 0; i < n_long; ++i) {
        if (i > 0 && sameEvent(found[i - 1], found[i])) continue;
        const int32_t k[4] = {found[i].k[0], found[i].k[1], found[i].k[2], found[i].k[3]};  // found grows below
        auto it = std::lower_bound(by_start.begin(), by_start.end(), std::make_pair(k[0], k[3]),
                                   [](const Intron& x, const std::pair<int32_t, int32_t>& v) {
                                       return std::tie(x.l, x.r) < std::tie(v.first, v.second);
                                   });
        for (; it != by_start.end() && it->l == k[0] && it->r == k[3]; ++it)
            emit(a.transcripts[it->tx], it->tx, k, it->c, it->d, kShort);
    }
    out.insert(out.end(), found.begin(), found.end());
}

struct Extent {
    int32_t lo, hi;
};

// The extents that no other one contains: an extent [lo, hi) that another with lo' <= lo and
// hi' >= hi covers can only give shorter flanks.
std::vector<Extent> widest(const Candidate* b, const Candidate* e) {
    std::vector<Extent> all;
    for (const Candidate* c = b; c != e; ++c) all.push_back(Extent{c->lo, c->hi});
    std::sort(all.begin(), all.end(),
              [](const Extent& x, const Extent& y) { return x.lo != y.lo ? x.lo < y.lo : x.hi > y.hi; });
    std::vector<Extent> keep;
    for (const Extent& x : all)
        if (keep.empty() || x.hi > keep.back().hi) keep.push_back(x);
    return keep;
}

// Builds the event of the candidates [b, e) (one key, long-form ones first).
bool makeEvent(const Annotation& a, const EventSettings& s, const Candidate* b, const Candidate* e, Event& ev) {
    const Candidate* mid = b;
    while (mid != e && mid->role == kLong) ++mid;
    if (mid == b || mid == e) return false;
    const int32_t* k = b->k;
    const std::vector<Extent> longs = widest(b, mid), shorts = widest(mid, e);
    int64_t best_total = -1, best_first = -1;
    int32_t start = 0, end = 0;
    for (const Extent& l : longs) {
        for (const Extent& sh : shorts) {
            int64_t lo = std::max(l.lo, sh.lo), hi = std::min(l.hi, sh.hi);
            if (s.max_flank > 0) {
                lo = std::max<int64_t>(lo, int64_t(k[0]) - s.max_flank);
                hi = std::min<int64_t>(hi, int64_t(k[3]) + s.max_flank);
            }
            const int64_t first = k[0] - lo, total = first + (hi - k[3]);
            if (total > best_total || (total == best_total && first > best_first)) {
                best_total = total;
                best_first = first;
                start = int32_t(lo);
                end = int32_t(hi);
            }
        }
    }
    ev.chrom = b->chrom;
    ev.strand = b->strand;
    const char* type = eventType(k[0], k[1], k[2], k[3], b->strand);
    ev.type[0] = type[0];
    ev.type[1] = type[1];
    ev.type[2] = '\0';
    const int32_t blocks[6] = {start, k[0], k[1], k[2], k[3], end};
    std::copy(blocks, blocks + 6, ev.block);
    ev.long_tx.clear();
    ev.short_tx.clear();
    bool have_gene = false;
    for (const Candidate* c = b; c != e; ++c) {
        if (c->lo > start || c->hi < end) continue;  // its exons do not hold the flanks chosen
        (c->role == kLong ? ev.long_tx : ev.short_tx).push_back(c->tx);
        const uint32_t g = a.transcripts[c->tx].gene;
        if (!have_gene || a.genes[g].id < a.genes[ev.gene].id) ev.gene = g;
        have_gene = true;
    }
    auto byId = [&a](uint32_t x, uint32_t y) { return a.transcripts[x].id < a.transcripts[y].id; };
    auto sameId = [&a](uint32_t x, uint32_t y) { return a.transcripts[x].id == a.transcripts[y].id; };
    for (std::vector<uint32_t>* list : {&ev.long_tx, &ev.short_tx}) {
        std::sort(list->begin(), list->end(), byId);
        list->erase(std::unique(list->begin(), list->end(), sameId), list->end());
    }
    return true;
}

// Numbers the events of each type and gene in genomic order and names them.
void nameEvents(const Annotation& a, std::vector<Event>& events) {
    std::vector<std::string> clean(a.genes.size());
    for (size_t g = 0; g < a.genes.size(); ++g) clean[g] = cleanId(a.genes[g].id);
    std::vector<uint32_t> order(events.size());
    for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
    auto key = [&](uint32_t i) {
        const Event& e = events[i];
        return std::make_tuple(std::string_view(e.type), std::string_view(clean[e.gene]), std::string_view(a.genes[e.gene].id),
                               std::string_view(a.chroms[e.chrom]), e.strand, e.block[1], e.block[2], e.block[3],
                               e.block[4]);
    };
    std::sort(order.begin(), order.end(), [&](uint32_t x, uint32_t y) { return key(x) < key(y); });
    uint64_t number = 0;
    for (size_t i = 0; i < order.size(); ++i) {
        Event& e = events[order[i]];
        // Genes whose ids clean to the same text share one count, so that names stay unique.
        if (i == 0 || std::string_view(e.type) != events[order[i - 1]].type ||
            clean[e.gene] != clean[events[order[i - 1]].gene])
            number = 0;
        e.name.assign(e.type).append("_").append(clean[e.gene]).append("_").append(std::to_string(++number));
    }
}

}  // namespace

const char* eventType(int32_t b1_end, int32_t b2_start, int32_t b2_end, int32_t b3_start, char strand) {
    const bool joined_left = b1_end == b2_start, joined_right = b2_end == b3_start;
    if (joined_left && joined_right) return "IR";
    if (!joined_left && !joined_right) return "CA";
    // Blocks 1 and 2 joined: the two introns share their genomic end, which is the acceptor on
    // the plus strand and the donor on the minus strand.
    if (joined_left) return strand == '+' ? "AD" : "AA";
    return strand == '+' ? "AA" : "AD";
}

std::string cleanId(std::string_view id) {
    std::string s(id);
    for (char& c : s) {
        const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                          c == '_' || c == '+' || c == '-';
        if (!keep) c = '_';
    }
    return s;
}

std::vector<Event> findEvents(const Annotation& a, const EventSettings& s) {
    // Transcripts by gene, sequence and strand: the groups within which events are sought.
    std::vector<uint32_t> txs;
    for (uint32_t t = 0; t < a.transcripts.size(); ++t)
        if (a.transcripts[t].usable) txs.push_back(t);
    std::sort(txs.begin(), txs.end(), [&a](uint32_t x, uint32_t y) {
        const Transcript &p = a.transcripts[x], &q = a.transcripts[y];
        return std::tie(p.gene, p.chrom, p.strand, x) < std::tie(q.gene, q.chrom, q.strand, y);
    });
    std::vector<Candidate> all;
    GroupFinder finder(a);
    for (size_t i = 0; i < txs.size();) {
        const Transcript& first = a.transcripts[txs[i]];
        size_t j = i + 1;
        while (j < txs.size() && a.transcripts[txs[j]].gene == first.gene && a.transcripts[txs[j]].chrom == first.chrom &&
               a.transcripts[txs[j]].strand == first.strand)
            ++j;
        if (j - i >= 2) finder.run(txs.data() + i, txs.data() + j, all);
        i = j;
    }

    // One event per key, whichever genes gave it.
    std::sort(all.begin(), all.end(), [](const Candidate& x, const Candidate& y) { return sortKey(x) < sortKey(y); });
    std::vector<Event> events;
    Event ev;
    for (size_t i = 0; i < all.size();) {
        size_t j = i + 1;
        while (j < all.size() && sameEvent(all[i], all[j])) ++j;
        if (makeEvent(a, s, all.data() + i, all.data() + j, ev)) events.push_back(std::move(ev));
        i = j;
    }
    nameEvents(a, events);
    std::sort(events.begin(), events.end(), [](const Event& x, const Event& y) { return x.name < y.name; });
    return events;
}

}  // namespace quillon
