#include "readloop.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "chunks.h"
#include "lines.h"
#include "parallel.h"

namespace quillon {

namespace {

[[noreturn]] void failNoMate(const InputFile& end1, const InputFile& end2, uint64_t end2_lines) {
    fail("%s '%s' ends after line %llu, but the %s '%s' goes on: line %llu has no mate", end2.what.c_str(),
         end2.path.c_str(), (unsigned long long)end2_lines, end1.what.c_str(), end1.path.c_str(),
         (unsigned long long)(end2_lines + 1));
}

int64_t totalSize(const InputFile& end1, const InputFile& end2) {
    return end1.file_size > 0 && end2.file_size > 0 ? end1.file_size + end2.file_size : -1;
}

// What both ways of running the loop share: the settings, the run's results, and the merge.
struct Loop {
    ScanSettings settings;
    std::vector<EventReads>& reads;  // per event, what the loop counted
    JunctionEvidence* evidence;  // nullptr without junction evidence
    ReadTotals& totals;
    Progress& progress;
    int64_t total_size;
    MappingSummary sum;
    bool sample = true;  // the run's sample of read lengths wants more lines

    void merge(const ChunkResult& chunk, uint64_t bytes_in) {
        if (!mergeChunk(chunk, sum, totals, reads, evidence)) sample = false;
        progressReads(progress, sum.iterations, bytes_in, total_size);
    }
};

// One thread: a block of each file at a time, the lines both blocks hold one chunk.
uint64_t readOnOneThread(Loop& loop, InputFile& end1, InputFile& end2, JunctionEvidence* evidence) {
    ScanWork work = makeScanWork(loop.settings);
    LineReader r1 = makeLineReader(end1), r2 = makeLineReader(end2);
    LineBlock b1, b2;
    size_t at1 = 0, at2 = 0;
    ChunkResult chunk;
    for (;;) {
        if (at1 == b1.lines()) {
            if (!readBlock(r1, b1)) break;
            at1 = 0;
        }
        if (at2 == b2.lines()) {
            if (!readBlock(r2, b2)) failNoMate(end1, end2, r2.lines);
            at2 = 0;
        }
        const size_t n = std::min(b1.lines() - at1, b2.lines() - at2);
        if (work.counted + n > kHandOnCounts) handOn(work, loop.reads, nullptr);
        clearChunk(chunk);
        chunk.first_line = loop.sum.iterations;
        scanChunk(loop.settings, b1, at1, b2, at2, n, loop.sample, work, chunk);
        loop.merge(chunk, end1.bytes_in + end2.bytes_in);
        at1 += n;
        at2 += n;
    }
    handOn(work, loop.reads, evidence);
    // The end-2 lines past the last end-1 line.
    uint64_t extra = b2.lines() - at2;
    while (readBlock(r2, b2)) extra += b2.lines();
    return extra;
}

// Several threads. A reader per file cuts it into blocks of whole lines; the calling thread
// makes chunks of the line pairs that a block of each file holds, the scanning threads take
// chunks as they come, and the calling thread merges the chunks in file order as they are done.
// The blocks and chunks come from fixed pools, so that memory stays bounded however far the
// readers could run ahead; a block returns to its pool once every chunk of its lines is merged.
struct Block {
    LineBlock lines;
    int file = 0;
    size_t chunks = 0;    // chunks of its lines not merged yet
    bool passed = false;  // every chunk of its lines is made
};

struct Job {
    Block* b[2] = {nullptr, nullptr};
    size_t from[2] = {0, 0};
    size_t n = 0;
    bool sample = false;
    bool done = false;
    ChunkResult result;
};

struct Crew {
    std::mutex m;
    std::condition_variable main_cv, work_cv, read_cv[2];
    bool stop = false;
    std::deque<Block*> ready[2];      // blocks read, in file order
    std::vector<Block*> free_blocks[2];
    bool finished[2] = {false, false};  // the file has no more line
    std::exception_ptr read_error[2];   // the failure that ended the reading, after the ready blocks
    std::deque<Job*> todo;              // chunks to scan
    std::deque<Job*> unmerged;          // chunks made and not merged, in file order
    std::vector<Job*> free_jobs;
    std::exception_ptr work_error;
    std::vector<std::thread> threads;

    // Stops every thread and waits for it, on the way out as on a failure.
    ~Crew() {
        {
            std::lock_guard<std::mutex> hold(m);
            stop = true;
        }
        main_cv.notify_all();
        work_cv.notify_all();
        for (std::condition_variable& cv : read_cv) cv.notify_all();
        for (std::thread& t : threads) t.join();
    }

    // Under the lock: the block's chunk is merged, or the block's last chunk is made.
    void release(Block* b) {
        if (b->chunks > 0 || !b->passed) return;
        free_blocks[b->file].push_back(b);
        read_cv[b->file].notify_one();
    }
};

void readFile(Crew& crew, InputFile& in, int f) {
    LineReader reader = makeLineReader(in);
    for (;;) {
        Block* b = nullptr;
        {
            std::unique_lock<std::mutex> hold(crew.m);
            crew.read_cv[f].wait(hold, [&] { return crew.stop || !crew.free_blocks[f].empty(); });
            if (crew.stop) return;
            b = crew.free_blocks[f].back();
            crew.free_blocks[f].pop_back();
        }
        bool got = false;
        std::exception_ptr error;
        try {
            got = readBlock(reader, b->lines);
        } catch (...) {
            error = std::current_exception();
        }
        {
            std::lock_guard<std::mutex> hold(crew.m);
            if (got) {
                b->chunks = 0;
                b->passed = false;
                crew.ready[f].push_back(b);
            } else {
                crew.free_blocks[f].push_back(b);
                if (error) crew.read_error[f] = error;
                else crew.finished[f] = true;
            }
        }
        crew.main_cv.notify_one();
        if (!got) return;
    }
}

void scanJobs(Crew& crew, Loop& loop, ScanWork& work) {
    for (;;) {
        Job* job = nullptr;
        {
            std::unique_lock<std::mutex> hold(crew.m);
            crew.work_cv.wait(hold, [&] { return crew.stop || !crew.todo.empty(); });
            if (crew.stop) return;
            job = crew.todo.front();
            crew.todo.pop_front();
        }
        try {
            if (work.counted + job->n > kHandOnCounts) {
                std::lock_guard<std::mutex> hold(crew.m);  // the events' counters are shared
                handOn(work, loop.reads, nullptr);
            }
            scanChunk(loop.settings, job->b[0]->lines, job->from[0], job->b[1]->lines, job->from[1], job->n, job->sample,
                      work, job->result);
        } catch (...) {
            std::lock_guard<std::mutex> hold(crew.m);
            if (!crew.work_error) crew.work_error = std::current_exception();
            crew.main_cv.notify_one();
            return;
        }
        {
            std::lock_guard<std::mutex> hold(crew.m);
            job->done = true;
        }
        crew.main_cv.notify_one();
    }
}

uint64_t readOnThreads(Loop& loop, InputFile& end1, InputFile& end2, std::vector<ScanWork>& works, int asked) {
    const size_t scanners = works.size();
    // Enough chunks for every scanning thread to hold one and find the next while earlier ones
    // wait to be merged; a block holds about two chunks.
    std::vector<Block> blocks(2 * (scanners + 4));
    std::vector<Job> jobs(2 * scanners + 4);
    Crew crew;
    for (size_t i = 0; i < blocks.size(); ++i) {
        blocks[i].file = int(i % 2);
        crew.free_blocks[i % 2].push_back(&blocks[i]);
    }
    for (Job& j : jobs) crew.free_jobs.push_back(&j);
    InputFile* files[2] = {&end1, &end2};
    // A thread that cannot start fails the run; ~Crew stops and joins those that did.
    for (int f = 0; f < 2; ++f)
        startThread(crew.threads, asked, [&crew, file = files[f], f] { readFile(crew, *file, f); });
    for (size_t w = 0; w < scanners; ++w)
        startThread(crew.threads, asked, [&crew, &loop, work = &works[w]] { scanJobs(crew, loop, *work); });

    Block* cur[2] = {nullptr, nullptr};
    size_t at[2] = {0, 0};
    uint64_t made = 0;   // line pairs in chunks made
    uint64_t extra = 0;  // end-2 lines past the last end-1 line
    uint64_t bytes[2] = {0, 0};
    bool end1_done = false;
    // The next block of file f once the current one is used up: false when none is there yet.
    // At the end of end 1 the loop is done; at the end of end 2 a line of end 1 has no mate.
    auto advance = [&](int f) {
        if (cur[f] && at[f] < cur[f]->lines.lines()) return true;
        if (cur[f]) {
            cur[f]->passed = true;
            crew.release(cur[f]);
            cur[f] = nullptr;
        }
        if (!crew.ready[f].empty()) {
            cur[f] = crew.ready[f].front();
            crew.ready[f].pop_front();
            at[f] = 0;
            bytes[f] = cur[f]->lines.bytes_in;
            return true;
        }
        if (crew.read_error[f]) std::rethrow_exception(crew.read_error[f]);
        if (crew.finished[f]) {
            if (f == 0) end1_done = true;
            else failNoMate(end1, end2, made);
        }
        return false;
    };
    std::unique_lock<std::mutex> hold(crew.m);
    for (;;) {
        while (!crew.unmerged.empty() && crew.unmerged.front()->done) {
            Job* job = crew.unmerged.front();
            crew.unmerged.pop_front();
            hold.unlock();
            loop.merge(job->result, bytes[0] + bytes[1]);
            hold.lock();
            for (Block* b : job->b) {
                --b->chunks;
                crew.release(b);
            }
            crew.free_jobs.push_back(job);
        }
        if (crew.work_error) std::rethrow_exception(crew.work_error);
        while (!end1_done && !crew.free_jobs.empty() && advance(0) && advance(1)) {
            Job* job = crew.free_jobs.back();
            crew.free_jobs.pop_back();
            const size_t n = std::min(cur[0]->lines.lines() - at[0], cur[1]->lines.lines() - at[1]);
            for (int f = 0; f < 2; ++f) {
                job->b[f] = cur[f];
                job->from[f] = at[f];
                ++cur[f]->chunks;
                at[f] += n;
            }
            job->n = n;
            job->sample = loop.sample;
            job->done = false;
            clearChunk(job->result);
            job->result.first_line = made;
            made += n;
            crew.unmerged.push_back(job);
            crew.todo.push_back(job);
            crew.work_cv.notify_one();
        }
        if (end1_done && crew.unmerged.empty()) {
            // The end-2 lines past the last end-1 line, block after block to the end of the file.
            if (cur[1]) {
                extra += cur[1]->lines.lines() - at[1];
                cur[1]->passed = true;
                crew.release(cur[1]);
                cur[1] = nullptr;
            }
            while (!crew.ready[1].empty()) {
                Block* b = crew.ready[1].front();
                crew.ready[1].pop_front();
                extra += b->lines.lines();
                b->passed = true;
                crew.release(b);
            }
            if (crew.read_error[1]) std::rethrow_exception(crew.read_error[1]);
            if (crew.finished[1]) break;
        }
        crew.main_cv.wait(hold);
    }
    return extra;
}

}  // namespace

MappingSummary readMappingFiles(InputFile& end1, InputFile& end2, int read_size, const EventTable& table,
                                std::vector<EventReads>& reads, size_t frag_table_size, ReadTotals& totals,
                                Progress& progress, JunctionEvidence* evidence, int threads) {
    printLine("Reading reads from both ends....");
    reads = makeEventReads(table.events.size());
    Loop loop{ScanSettings{&table, read_size, frag_table_size, evidence}, reads, evidence, totals, progress,
              totalSize(end1, end2), MappingSummary{}, true};
    uint64_t extra = 0;
    if (threads <= 1) {
        extra = readOnOneThread(loop, end1, end2, evidence);
    } else {
        // A thread per core at most: more would only share the cores.
        const size_t cores = std::max(2u, std::thread::hardware_concurrency());
        std::vector<ScanWork> works;
        for (size_t w = 0; w < std::min(size_t(threads), cores); ++w) works.push_back(makeScanWork(loop.settings));
        extra = readOnThreads(loop, end1, end2, works, threads);
        for (ScanWork& w : works) handOn(w, reads, evidence);
    }
    loop.sum.end2_extra = extra;
    end1.line_no = loop.sum.iterations;
    end2.line_no = loop.sum.iterations + extra;
    progressDone(progress);
    return std::move(loop.sum);
}

}  // namespace quillon
