// The estimation phase on a whole dataset of bench/gen, in process: the events and their pairs are
// read once, then estimated again and again on 1, 2, 4, 8 and all threads. Prints, per thread
// count, the seconds, the ns per (paired placement x grid point) counting all 1000 points, and
// the share of grid points evaluated exactly. Figures only.
//   build/bench_events [DIR [THREADS...]]   (default /tmp/quillon-bench/big, 1 2 4 8 and all cores)
//   build/bench_events --every-point [DIR]  also the evaluation of every grid point of every event
//                                           (no bound, the library's logarithm for every term), on
//                                           one thread, against the search
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "assign.h"
#include "estimate.h"
#include "io.h"
#include "mapping.h"
#include "model_tables.h"
#include "progress.h"
#include "readloop.h"
#include "txdb.h"

using namespace quillon;

namespace {

double seconds(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// Processor seconds of the whole process (all threads), user and system.
double cpuSeconds() {
    // Both parts are summed in whole seconds and microseconds, so 3 s and 250000 us give 3.25.
    // With several threads busy this grows faster than the wall clock.
    rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) + 1e-6 * double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec);
}

}  // namespace

int main(int argc, char** argv) try {
    const bool every_point = argc > 1 && std::string(argv[1]) == "--every-point";
    if (every_point) --argc, ++argv;
    const std::string dir = argc > 1 ? argv[1] : "/tmp/quillon-bench/big";
    InputFile db, irm, fzm, end1, end2;
    openInput(db, dir + "/txdb.bed", "database file");
    openInput(irm, dir + "/irm.txt", "IRM file");
    openInput(fzm, dir + "/fzm.txt", "FZM file");
    openInput(end1, dir + "/reads_1.txt", "end-1 mapping file");
    openInput(end2, dir + "/reads_2.txt", "end-2 mapping file");
    EventTable table;
    readTXdb(db, table);
    PriorTable prior = makePriorTable();
    readIRM(irm, prior);
    const FragSizeDist frag = readFZM(fzm);
    ReadTotals totals;
    Progress progress;
    auto t0 = std::chrono::steady_clock::now();
    std::vector<EventReads> reads;
    readMappingFiles(end1, end2, 36, table, reads, frag.size(), totals, progress, nullptr,
                     int(std::max(1u, std::thread::hardware_concurrency())));
    const double read_s = seconds(t0);
    uint64_t placements = 0, most = 0;
    for (const EventReads& e : reads) {
        placements += e.pairs.size();
        most = std::max<uint64_t>(most, e.pairs.size());
    }
    printf("%zu events, %llu kept paired placements (at most %llu in one event); read loop %.2f s\n",
           table.events.size(), (unsigned long long)placements, (unsigned long long)most, read_s);

    const EstimateModel model = makeEstimateModel(frag, prior);
    const int cores = int(std::thread::hardware_concurrency());
    std::vector<int> counts = {1, 2, 4, 8};
    if (cores > 8) counts.push_back(cores);
    if (argc > 2) {
        counts.clear();
        for (int i = 2; i < argc; ++i) counts.push_back(std::max(1, atoi(argv[i])));
    }
    printf("%8s %10s %10s %10s %14s %14s %12s\n", "threads", "seconds", "cpu s", "speed-up", "ns/pair/point",
           "points exact", "full events");
    double one = 0;
    std::vector<float> first;
    for (int n : counts) {
        std::vector<EstimateWork> works(static_cast<size_t>(n));
        std::vector<float> results;
        results.reserve(2 * table.events.size());
        t0 = std::chrono::steady_clock::now();
        const double cpu0 = cpuSeconds();
        std::vector<EventEstimate> estimates;
        estimateEvents(table.events, reads, 36, model, works, estimates, [&](size_t i) {
            results.push_back(estimates[i].ratio_ml);
            results.push_back(estimates[i].ratio_map);
        });
        const double s = seconds(t0), cpu = cpuSeconds() - cpu0;
        if (n == 1) one = s, first = results;
        uint64_t pair_points = 0, points = 0, full = 0, events = 0;
        for (const EstimateWork& w : works) {
            pair_points += w.pair_points;
            points += w.points;
            full += w.full_events;
            events += w.events;
        }
        printf("%8d %10.3f %10.3f %9.2fx %14.4f %13.2f%% %12llu%s\n", n, s, cpu, one / s, s / (double(placements) * kGridPoints) * 1e9,
               100.0 * double(pair_points) / (double(placements) * kGridPoints), (unsigned long long)full,
               results == first ? "" : "  RESULTS DIFFER FROM 1 THREAD");
        if (n == 1) {
            uint64_t case_points = 0, slopes = 0, values = 0, redone = 0;
            for (const EstimateWork& w : works) {
                case_points += w.case_points;
                slopes += w.search.slope_passes;
                values += w.search.value_passes;
                redone += w.lk.redone;
            }
            printf("logarithms of cases x points %.3g; slope passes %.1f, value passes %.2f per event; grid points "
                   "evaluated again with the library's logarithm %llu\n",
                   double(case_points), double(slopes) / double(events), double(values) / double(events),
                   (unsigned long long)redone);
        }
        if (n == 1)
            printf("%8s %10s %12s %14s %13.2f%% %12s  (of all grid points, events without pairs included)\n", "", "", "",
                   "", 100.0 * double(points) / (double(events) * kGridPoints), "");
    }
    if (every_point) {
        // The literal evaluation: every grid point of every event, one thread. Its estimates must
        // be those of the search.
        EstimateModel full = model;
        full.search = false;
        full.literal_logs = true;
        std::vector<EstimateWork> works(1);
        std::vector<float> results;
        results.reserve(2 * table.events.size());
        t0 = std::chrono::steady_clock::now();
        std::vector<EventEstimate> estimates;
        estimateEvents(table.events, reads, 36, full, works, estimates, [&](size_t i) {
            results.push_back(estimates[i].ratio_ml);
            results.push_back(estimates[i].ratio_map);
        });
        const double s = seconds(t0);
        printf("every grid point, 1 thread: %.3f s, %.2fx the search's %.3f s on 1 thread%s\n", s, one > 0 ? s / one : 0.0, one,
               first.empty() || results == first ? "" : "  RESULTS DIFFER FROM THE SEARCH");
    }
    return 0;
} catch (const Failure& f) {
    fprintf(stderr, "bench_events: %s\n", f.what());
    return 1;
}
