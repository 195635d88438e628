// What a run leaves behind: the files of a run appear whole and together or not at all, an older
// run's files stay as they were when a run fails, is stopped by a signal or finds its prefix
// held by another run; outputs are compared with inputs and with each other by what they name;
// the programs that read several runs take only runs that belong together.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "cli.h"
#include "io.h"
#include "run_files.h"
#include "test_util.h"
#include "txdb.h"

namespace {

using qtest::exists;
using qtest::Fixture;
using qtest::readFile;
using qtest::RunResult;
using qtest::TempDir;
using qtest::writeFile;

const std::vector<std::string> kRun = {"-d", "db.bed", "-f", "fzm.txt", "-1", "reads_1.txt", "-2", "reads_2.txt"};

std::vector<std::string> estimateArgs(const std::string& prefix, std::vector<std::string> extra = {}) {
    std::vector<std::string> a = kRun;
    a.insert(a.end(), {"-o", prefix});
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
}

// Every file of a folder (not its subfolders) and its bytes, the test's own .stdout/.stderr left
// out.
std::map<std::string, std::string> snapshot(const std::string& dir) {
    std::map<std::string, std::string> files;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) {
            const std::string n = e->d_name;
            if (n == "." || n == ".." || n == ".stdout" || n == ".stderr") continue;
            struct stat st;
            if (stat((dir + "/" + n).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
            // A named pipe is listed, not read: reading it would wait for a writer.
            files[n] = S_ISREG(st.st_mode) ? readFile(dir + "/" + n) : std::string("(not a regular file)");
        }
        closedir(d);
    }
    return files;
}

std::string names(const std::map<std::string, std::string>& files) {
    std::string s;
    for (const auto& [n, bytes] : files) s += n + " ";
    return s;
}

// A program started in a folder and left running, its standard output and error in files.
struct Running {
    pid_t pid = -1;
    std::string out_path, err_path;
};

Running start(const std::string& program, const std::vector<std::string>& args, const std::string& cwd,
              const std::string& tag) {
    Running r;
    r.out_path = cwd + "/../" + tag + ".out";
    r.err_path = cwd + "/../" + tag + ".err";
    r.pid = fork();
    if (r.pid == 0) {
        if (chdir(cwd.c_str()) != 0) _exit(127);
        int in = open("/dev/null", O_RDONLY);
        int out = open(r.out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int err = open(r.err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        std::vector<std::string> words = {program};
        words.insert(words.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (std::string& w : words) argv.push_back(w.data());
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    return r;
}

int finish(const Running& r) {
    int status = 0;
    waitpid(r.pid, &status, 0);
    return status;
}

// Waits (up to 20 s) until the file holds the text.
bool waitFor(const std::string& path, const std::string& text) {
    for (int i = 0; i < 2000; ++i) {
        if (readFile(path).find(text) != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

bool anyTemporary(const std::map<std::string, std::string>& files) {
    for (const auto& [n, bytes] : files)
        if (n.find(".tmp.") != std::string::npos || n.find(".lock") != std::string::npos) return true;
    return false;
}

// The mapping files of a run given through named pipes, so that the run waits in its read loop
// for as long as the test wants: the first lines go in at once, the rest on finishPipes.
struct PipedReads {
    int fd[2] = {-1, -1};
    std::string rest[2];
};

void openPipes(PipedReads& p, const Fixture& fx) {
    for (int e = 0; e < 2; ++e) {
        const std::string name = fx.dir / ("pipe_" + std::to_string(e + 1));
        const std::string text = readFile(fx.dir / ("reads_" + std::to_string(e + 1) + ".txt"));
        const size_t cut = text.find('\n', text.size() / 2) + 1;
        p.fd[e] = open(name.c_str(), O_WRONLY);  // waits for the run to open it
        ASSERT_GE(p.fd[e], 0);
        ASSERT_EQ(write(p.fd[e], text.data(), cut), ssize_t(cut));
        p.rest[e] = text.substr(cut);
    }
}

void finishPipes(PipedReads& p, bool write_rest) {
    for (int e = 0; e < 2; ++e) {
        if (write_rest) {
            ASSERT_EQ(write(p.fd[e], p.rest[e].data(), p.rest[e].size()), ssize_t(p.rest[e].size()));
        }
        close(p.fd[e]);
    }
}

std::vector<std::string> pipedArgs(const std::string& prefix, std::vector<std::string> extra = {}) {
    std::vector<std::string> a = {"-d", "db.bed", "-f", "fzm.txt", "-1", "pipe_1", "-2", "pipe_2", "-o", prefix};
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
}

void makePipes(const Fixture& fx) {
    for (const char* p : {"pipe_1", "pipe_2"}) ASSERT_EQ(mkfifo((fx.dir / p).c_str(), 0644), 0);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The rules themselves.

TEST(RunRules, OutputNamesEndInAFileName) {
    for (const char* good : {"run", "results/run", "./run", "/tmp/x/run", "a.b", "..x", "r/.hidden"})
        EXPECT_TRUE(quillon::namesAFile(good)) << good;
    for (const char* bad : {"", "results/", ".", "..", "results/.", "results/..", "/"})
        EXPECT_FALSE(quillon::namesAFile(bad)) << bad;
}

TEST(RunRules, FilesAreComparedByWhatTheyName) {
    TempDir dir;
    writeFile(dir / "a.txt", "a\n");
    ASSERT_EQ(mkdir((dir / "sub").c_str(), 0755), 0);
    ASSERT_EQ(symlink("a.txt", (dir / "link").c_str()), 0);
    ASSERT_EQ(symlink("new.txt", (dir / "dangling").c_str()), 0);
    ASSERT_EQ(symlink("dangling", (dir / "chain").c_str()), 0);
    ASSERT_EQ(symlink(dir.path.c_str(), (dir / "sub/up").c_str()), 0);
    ASSERT_EQ(link((dir / "a.txt").c_str(), (dir / "hard.txt").c_str()), 0);
    struct Case {
        std::string x, y;
        bool same;
    } cases[] = {
        {dir / "a.txt", dir / "./a.txt", true},
        {dir / "a.txt", dir / "sub/../a.txt", true},
        {dir / "a.txt", dir / "link", true},
        {dir / "a.txt", dir / "hard.txt", true},
        {dir / "a.txt", dir / "sub/up/a.txt", true},
        // Not there yet: where they would be created.
        {dir / "new.txt", dir / "dangling", true},
        {dir / "new.txt", dir / "chain", true},
        {dir / "new.txt", dir / "sub/up/new.txt", true},
        {dir / "new.txt", dir / "./sub/../new.txt", true},
        {dir / "new.txt", dir / "other.txt", false},
        {dir / "new.txt", dir / "a.txt", false},
        {dir / "sub/new.txt", dir / "new.txt", false},
        // Devices are shared on purpose.
        {"/dev/null", "/dev/null", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(quillon::sameFile(quillon::identify(c.x), quillon::identify(c.y)), c.same) << c.x << " " << c.y;
}

TEST(RunRules, RunRecordsReadBackAndBadOnesFail) {
    TempDir dir;
    quillon::RunRecord r;
    r.database = "0123456789abcdef";
    r.events = 48;
    r.prior = true;
    r.psi = true;
    r.finished = true;
    r.ratio_bytes = 10;
    r.nums_bytes = 20;
    r.psi_bytes = 30;
    writeFile(dir / "x.run", quillon::runRecordText(r));
    EXPECT_EQ(readFile(dir / "x.run"),
              "#quillon.estimate run\nformat\t1\ndatabase\t0123456789abcdef\nevents\t48\nprior\tyes\npsi\tyes\n"
              "ratio_bytes\t10\nnums_bytes\t20\npsi_bytes\t30\nfinished\tyes\n");
    quillon::RunRecord back;
    quillon::readRunRecord(dir / "x", back);
    EXPECT_EQ(quillon::runRecordText(back), quillon::runRecordText(r));
    const std::string p = dir.path + "/y";
    struct Case {
        std::string text, message;
    } cases[] = {
        {"", "run record '" + p + ".run', line 1: not the record of a quillon.estimate run"},
        {"database\tx\n", "run record '" + p + ".run', line 1: not the record of a quillon.estimate run"},
        {"#quillon.estimate run\nformat\t1\nevents\t3\nfinished\tyes\n",
         "run record '" + p + ".run' lacks its database: not the record of a quillon.estimate run"},
        {"#quillon.estimate run\nformat\t2\ndatabase\tx\nevents\t3\nfinished\tyes\n",
         "run record '" + p + ".run', line 2: 'format\\t2' is not a key and its value"},
        {"#quillon.estimate run\nformat\t1\ndatabase\tx\nevents\tmany\n",
         "run record '" + p + ".run', line 4: 'events\\tmany' is not a key and its value"},
        {"#quillon.estimate run\nformat\t1\ndatabase\tx\nevents\t3\n",
         "run '" + p + "' did not finish (its record '" + p + ".run' says so); run quillon.estimate for it again"},
        {"#quillon.estimate run\nformat\t1\ndatabase\tx\nevents\t3\nfinished\tno\n",
         "run '" + p + "' did not finish (its record '" + p + ".run' says so); run quillon.estimate for it again"},
        // A key of a later version is passed over.
        {"#quillon.estimate run\nformat\t1\ndatabase\tx\nevents\t3\nreads\t7\nfinished\tyes\n", ""},
    };
    for (const Case& c : cases) {
        writeFile(p + ".run", c.text);
        std::string got;
        try {
            quillon::readRunRecord(p, back);
        } catch (const quillon::Failure& f) {
            got = f.what();
        }
        EXPECT_EQ(got, c.message) << c.text;
    }
    std::remove((p + ".run").c_str());
    try {
        quillon::readRunRecord(p, back);
        ADD_FAILURE() << "no failure";
    } catch (const quillon::Failure& f) {
        EXPECT_EQ(std::string(f.what()), "run '" + p + "' has no run record '" + p +
                                             ".run': it did not finish, or was made by an older quillon.estimate; "
                                             "run quillon.estimate for it again");
    }
}

TEST(RunRules, TheFingerprintIsOfTheEventsNotOfTheFile) {
    TempDir dir;
    const std::string db = readFile(qtest::sourcePath("tests/data/e2e/db.bed"));
    auto fingerprint = [&](const std::string& text) {
        quillon::InputFile in;
        qtest::openText(in, dir, "db.bed", text, "database file");
        quillon::EventTable table;
        quillon::readTXdb(in, table);
        return quillon::databaseFingerprint(table);
    };
    const std::string base = fingerprint(db);
    EXPECT_EQ(base.size(), 16u);
    // Lines in another order, a comment line less: the same events.
    std::vector<std::string> lines;
    for (size_t at = 0; at < db.size();) {
        const size_t nl = db.find('\n', at);
        lines.push_back(db.substr(at, nl + 1 - at));
        at = nl + 1;
    }
    std::string reordered;
    for (size_t k = lines.size(); k-- > 0;)
        if (lines[k][0] != '#') reordered += lines[k];
    EXPECT_EQ(fingerprint(reordered), base);
    // One coordinate, one strand, one name moved: other events.
    std::string moved = db;
    moved.replace(moved.find("100,50,80,"), 10, "100,51,80,");
    EXPECT_NE(fingerprint(moved), base);
    std::string renamed = db;
    for (size_t at; (at = renamed.find("CA_1[")) != std::string::npos;) renamed.replace(at, 5, "CA_9[");
    EXPECT_NE(fingerprint(renamed), base);
}

// ---------------------------------------------------------------------------------------------
// A run that fails, is stopped, or meets another run on its prefix leaves the older files.

TEST(RunOutcomes, AFailedRunLeavesTheOlderRunAsItWas) {
    struct Case {
        const char* what;
        std::string setup;  // shell command run before the second run
        std::vector<std::string> extra;
        std::string err;
    } cases[] = {
        {"a cut database", "printf 'chr1\\t1\\n' > bad.bed", {"-d", "bad.bed"},
         "quillon.estimate: database file 'bad.bed' holds no long-form line (its line holds no \"[L]\"); is it an "
         "event database?\n"},
        {"an IRM file that is not one", "printf 'h\\nx\\n' > bad.irm", {"-b", "bad.irm", "--psi"}, ""},
        {"a mapping file missing", "", {"-2", "none.txt", "--psi"},
         "quillon.estimate: cannot open end-2 mapping file 'none.txt': No such file or directory\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Fixture fx;
        ASSERT_EQ(qtest::runTool(estimateArgs("hand", {"--psi"}), fx.dir.path).status, 0);
        if (!c.setup.empty()) fx.sh(c.setup);
        const auto before = snapshot(fx.dir.path);
        std::vector<std::string> args = estimateArgs("hand");
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        // Later options win over the fixture's.
        RunResult r = qtest::runTool(args, fx.dir.path);
        EXPECT_EQ(r.status, 1);
        if (!c.err.empty()) {
            EXPECT_EQ(r.err, c.err);
        }
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_EQ(snapshot(fx.dir.path), before) << names(snapshot(fx.dir.path));
    }
}

TEST(RunOutcomes, ASoundRunReplacesTheWholeSet) {
    Fixture fx;
    ASSERT_EQ(qtest::runTool(estimateArgs("hand", {"--psi"}), fx.dir.path).status, 0);
    EXPECT_EQ(names(snapshot(fx.dir.path)),
              "db.bed fzm.txt hand.log hand.nums hand.psi hand.ratio hand.run reads_1.txt reads_2.txt ");
    const std::string record = readFile(fx.dir / "hand.run");
    EXPECT_NE(record.find("\npsi\tyes\n"), std::string::npos) << record;
    EXPECT_NE(record.find("\npsi_bytes\t" + std::to_string(readFile(fx.dir / "hand.psi").size()) + "\n"),
              std::string::npos)
        << record;
    // Without --psi the older .psi goes: it would not be of this run.
    ASSERT_EQ(qtest::runTool(estimateArgs("hand"), fx.dir.path).status, 0);
    EXPECT_EQ(names(snapshot(fx.dir.path)), "db.bed fzm.txt hand.log hand.nums hand.ratio hand.run reads_1.txt reads_2.txt ");
    EXPECT_EQ(readFile(fx.dir / "hand.ratio"), fx.expected("hand.ratio"));
    EXPECT_EQ(readFile(fx.dir / "hand.nums"), fx.expected("hand.nums"));
    EXPECT_NE(readFile(fx.dir / "hand.run").find("\nprior\tno\npsi\tno\nratio_bytes\t" +
                                                 std::to_string(fx.expected("hand.ratio").size()) + "\nnums_bytes\t"),
              std::string::npos);
    // An output through a symlink replaces the file it leads to, and the link stays.
    ASSERT_EQ(mkdir((fx.dir / "keep").c_str(), 0755), 0);
    ASSERT_EQ(symlink("keep/real.ratio", (fx.dir / "via.ratio").c_str()), 0);
    ASSERT_EQ(qtest::runTool(estimateArgs("via"), fx.dir.path).status, 0);
    struct stat st;
    ASSERT_EQ(lstat((fx.dir / "via.ratio").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(readFile(fx.dir / "keep/real.ratio"), fx.expected("hand.ratio"));
    EXPECT_EQ(names(snapshot(fx.dir / "keep")), "real.ratio ");
}

// The run stopped by each signal in its read loop (one thread and four), and by SIGINT while it
// reads its database: no file of it, the older run's files as they were, and standard output as
// far as it got.
TEST(RunOutcomes, AStoppedRunLeavesTheOlderRunAsItWas) {
    signal(SIGPIPE, SIG_IGN);  // the pipes' reader is gone when the test closes them
    struct Case {
        int sig;
        std::vector<std::string> extra;
        const char* name;
    } cases[] = {
        {SIGINT, {}, "SIGINT"},
        {SIGTERM, {"-t", "4", "--psi"}, "SIGTERM"},
        {SIGHUP, {"-t", "4"}, "SIGHUP"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture fx;
        ASSERT_EQ(qtest::runTool(estimateArgs("hand", {"--psi"}), fx.dir.path).status, 0);
        makePipes(fx);
        const auto before = snapshot(fx.dir.path);
        Running run = start(QUILLON_BIN, pipedArgs("hand", c.extra), fx.dir.path, "stopped");
        PipedReads pipes;
        openPipes(pipes, fx);
        // In the read loop, waiting for the rest of the reads: its temporary files are there.
        ASSERT_TRUE(waitFor(run.out_path, "Inclusion ratio distn. file:\tNA\n"));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_TRUE(anyTemporary(snapshot(fx.dir.path))) << names(snapshot(fx.dir.path));
        ASSERT_EQ(kill(run.pid, c.sig), 0);
        const int status = finish(run);
        finishPipes(pipes, false);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.sig) << status;
        EXPECT_EQ(readFile(run.err_path),
                  std::string("quillon.estimate: stopped by ") + c.name + "; the files of the unfinished run were removed\n");
        const std::string out = readFile(run.out_path);
        EXPECT_EQ(out.rfind("Log file name:\thand.log\n", 0), 0u) << out;
        EXPECT_EQ(out.find("Total read number"), std::string::npos) << out;
        EXPECT_EQ(snapshot(fx.dir.path), before) << names(snapshot(fx.dir.path));
    }
    // While the database is read: its first lines, then nothing.
    Fixture fx;
    ASSERT_EQ(qtest::runTool(estimateArgs("hand"), fx.dir.path).status, 0);
    ASSERT_EQ(mkfifo((fx.dir / "db_pipe").c_str(), 0644), 0);
    const auto before = snapshot(fx.dir.path);
    std::vector<std::string> args = estimateArgs("hand", {"-d", "db_pipe"});
    Running run = start(QUILLON_BIN, args, fx.dir.path, "db");
    const int db = open((fx.dir / "db_pipe").c_str(), O_WRONLY);
    ASSERT_GE(db, 0);
    const std::string text = readFile(fx.dir / "db.bed");
    ASSERT_EQ(write(db, text.data(), 200), 200);
    ASSERT_TRUE(waitFor(run.out_path, "Inclusion ratio distn. file:\tNA\n"));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_EQ(kill(run.pid, SIGINT), 0);
    const int status = finish(run);
    close(db);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << status;
    EXPECT_EQ(snapshot(fx.dir.path), before) << names(snapshot(fx.dir.path));
}

// A run of 20,000 events stopped while its estimates are made on three threads. Should the run
// be through before the signal comes, its files are there whole instead; either way no
// temporary file is left.
TEST(RunOutcomes, AStoppedRunOnSeveralThreadsOfEstimates) {
    Fixture fx;
    const std::string sim = qtest::sourcePath("example/simulate.py");
    fx.sh("python3 '" + sim + "' --events 20000 --pairs 100000 --seed 5 --jobs 2 --out gen > /dev/null");
    // The older run: the fixture's, under the same prefix.
    ASSERT_EQ(qtest::runTool(estimateArgs("gen/run", {"--psi"}), fx.dir.path).status, 0);
    const auto before = snapshot(fx.dir / "gen");
    const std::vector<std::string> args = {"-d", "gen/txdb.bed", "-f", "gen/fzm.txt", "-1", "gen/reads_1.txt", "-2",
                                           "gen/reads_2.txt", "-o", "gen/run", "-t", "3", "--psi"};
    Running run = start(QUILLON_BIN, args, fx.dir.path, "big");
    ASSERT_TRUE(waitFor(run.out_path, "Now doing estimations"));
    kill(run.pid, SIGTERM);
    const int status = finish(run);
    const auto after = snapshot(fx.dir / "gen");
    EXPECT_FALSE(anyTemporary(after)) << names(after);
    if (WIFSIGNALED(status)) {
        EXPECT_EQ(WTERMSIG(status), SIGTERM);
        EXPECT_EQ(after, before) << names(after);
    } else {
        std::printf("the run was through before the signal came: its files are checked instead\n");
        EXPECT_EQ(WEXITSTATUS(status), 0);
        const std::string record = after.at("run.run");
        EXPECT_NE(record.find("\nevents\t20000\n"), std::string::npos) << record;
        EXPECT_NE(record.find("\nratio_bytes\t" + std::to_string(after.at("run.ratio").size()) + "\n"), std::string::npos);
        EXPECT_NE(record.find("\npsi_bytes\t" + std::to_string(after.at("run.psi").size()) + "\n"), std::string::npos);
    }
}

// A second run on a prefix that a run holds refuses at once, one line and status 1, and touches
// no file of the first, which then finishes whole.
TEST(RunOutcomes, TwoRunsOnOnePrefix) {
    signal(SIGPIPE, SIG_IGN);
    Fixture fx;
    makePipes(fx);
    Running first = start(QUILLON_BIN, pipedArgs("hand"), fx.dir.path, "first");
    PipedReads pipes;
    openPipes(pipes, fx);
    ASSERT_TRUE(waitFor(first.out_path, "Inclusion ratio distn. file:\tNA\n"));
    const auto during = snapshot(fx.dir.path);
    EXPECT_TRUE(during.count("hand.lock")) << names(during);
    RunResult second = qtest::runTool(estimateArgs("hand", {"--psi"}), fx.dir.path);
    EXPECT_EQ(second.status, 1);
    EXPECT_EQ(second.err,
              "quillon.estimate: another run is writing the files of 'hand' (it holds 'hand.lock'): wait for it to end "
              "or choose another output\n");
    EXPECT_EQ(snapshot(fx.dir.path), during);
    finishPipes(pipes, true);
    EXPECT_EQ(finish(first), 0) << readFile(first.err_path);
    EXPECT_EQ(readFile(fx.dir / "hand.ratio"), fx.expected("hand.ratio"));
    EXPECT_EQ(readFile(fx.dir / "hand.nums"), fx.expected("hand.nums"));
    EXPECT_EQ(names(snapshot(fx.dir.path)),
              "db.bed fzm.txt hand.log hand.nums hand.ratio hand.run pipe_1 pipe_2 reads_1.txt reads_2.txt ");

    // A lock file that no run holds (left by a run killed with SIGKILL) is taken and removed.
    writeFile(fx.dir / "hand.lock", "");
    EXPECT_EQ(qtest::runTool(estimateArgs("hand"), fx.dir.path).status, 0);
    EXPECT_FALSE(exists(fx.dir / "hand.lock"));

    // Every program holds the lock of what it writes: held here by the test.
    ASSERT_EQ(qtest::runTool(estimateArgs("r1", {"--psi"}), fx.dir.path).status, 0);
    ASSERT_EQ(qtest::runTool(estimateArgs("r2", {"--psi"}), fx.dir.path).status, 0);
    struct Case {
        std::string program;
        std::vector<std::string> args;
        std::string lock, prefix;
    } cases[] = {
        {QUILLON_BIN, estimateArgs("hand"), "hand.lock", "hand"},
        {QUILLON_PRIOR_BIN, {"-r", "1", "-o", "p.irm", "r1", "r2"}, "p.irm.lock", "p.irm"},
        {QUILLON_TABLE_BIN, {"-o", "t.tsv", "a=r1", "b=r2"}, "t.tsv.lock", "t.tsv"},
        {QUILLON_DIFF_BIN, {"--spread", "0.2", "-o", "cmp", "--a", "r1", "--b", "r2"}, "cmp.lock", "cmp"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.lock);
        const int fd = open((fx.dir / c.lock).c_str(), O_RDWR | O_CREAT, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(flock(fd, LOCK_EX), 0);
        const auto held = snapshot(fx.dir.path);
        RunResult r = qtest::runProgram(c.program, c.args, fx.dir.path);
        EXPECT_EQ(r.status, 1);
        const std::string program = c.program.substr(c.program.rfind('/') + 1);
        EXPECT_EQ(r.err, program + ": another run is writing the files of '" + c.prefix + "' (it holds '" + c.lock +
                             "'): wait for it to end or choose another output\n");
        EXPECT_EQ(snapshot(fx.dir.path), held);
        close(fd);
        unlink((fx.dir / c.lock).c_str());
        // Free again: the run goes through and takes its lock away with it.
        r = qtest::runProgram(c.program, c.args, fx.dir.path);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_FALSE(exists(fx.dir / c.lock));
    }
}

// A full disk: a small tmpfs, where the test may mount one (as root).
TEST(RunOutcomes, AFullDiskLeavesTheOlderRunAsItWas) {
    TempDir dir;
    const std::string disk = dir / "disk";
    ASSERT_EQ(mkdir(disk.c_str(), 0755), 0);
    if (geteuid() != 0 || mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=48k") != 0)
        GTEST_SKIP() << "cannot mount a small tmpfs here (needs root): the full-disk case is not run";
    struct Unmount {
        std::string path;
        ~Unmount() { umount2(path.c_str(), MNT_DETACH); }
    } unmount{disk};
    Fixture fx;
    ASSERT_EQ(qtest::runTool(estimateArgs(disk + "/run", {"--psi"}), fx.dir.path).status, 0);
    const auto before = snapshot(disk);
    // The bundled example's results do not fit beside them.
    const std::string data = qtest::sourcePath("example/data/");
    RunResult r = qtest::runTool({"-d", data + "txdb.bed", "-f", data + "fzm.txt", "-1", data + "reads_1.txt", "-2",
                                  data + "reads_2.txt", "-o", disk + "/run", "--psi"},
                                 fx.dir.path);
    EXPECT_EQ(r.status, 1);
    const std::string last = r.err.substr(r.err.rfind("quillon.estimate: "));
    EXPECT_EQ(last.rfind("quillon.estimate: cannot write ", 0), 0u) << r.err;
    EXPECT_NE(last.find(": No space left on device\n"), std::string::npos) << r.err;
    EXPECT_EQ(snapshot(disk), before) << names(snapshot(disk));
    // quillon.diff with room for its table but not for its plot: neither is replaced.
    ASSERT_EQ(qtest::runTool(estimateArgs("r1", {"--psi"}), fx.dir.path).status, 0);
    ASSERT_EQ(qtest::runTool(estimateArgs("r2", {"--psi"}), fx.dir.path).status, 0);
    writeFile(disk + "/cmp.diff.tsv", "an older table\n");
    writeFile(disk + "/cmp.svg", "an older plot\n");
    struct statvfs fs;
    ASSERT_EQ(statvfs(disk.c_str(), &fs), 0);
    const size_t page = size_t(fs.f_bsize), free_bytes = size_t(fs.f_bavail) * page;
    ASSERT_GT(free_bytes, 2 * page);
    writeFile(disk + "/fill", std::string(free_bytes - page, 'x'));
    const auto full = snapshot(disk);
    r = qtest::runProgram(QUILLON_DIFF_BIN,
                          {"--spread", "0.2", "-o", disk + "/cmp", "--plot", disk + "/cmp.svg", "--a", "r1", "--b", "r2"},
                          fx.dir.path);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "quillon.diff: cannot write plot '" + disk + "/cmp.svg': No space left on device\n");
    EXPECT_EQ(snapshot(disk), full) << names(snapshot(disk));
}

// ---------------------------------------------------------------------------------------------
// Runs that belong together, and runs that do not, for the three programs that read runs.

TEST(RunsTogether, MismatchedDuplicateAndUnfinishedRunsAreRefused) {
    Fixture fx;
    // r1, r2: one database; other: the same event names, one exon moved; prior: made with -b;
    // cut: its ratio file cut by a line after the run; old: a run without a record.
    fx.sh("sed 's/100,50,80,/100,51,80,/' db.bed > db2.bed && "
          "printf '#CA\\tAD\\tAA\\tIR\\tCS\\n' > flat.irm && "
          "for i in $(seq 1000); do printf '1\\t1\\t1\\t1\\t1\\n' >> flat.irm; done && mkdir sub");
    for (const char* run : {"r1", "r2", "cut", "old"})
        ASSERT_EQ(qtest::runTool(estimateArgs(run, {"--psi"}), fx.dir.path).status, 0);
    ASSERT_EQ(qtest::runTool(estimateArgs("other", {"--psi", "-d", "db2.bed"}), fx.dir.path).status, 0);
    ASSERT_EQ(qtest::runTool(estimateArgs("prior", {"--psi", "-b", "flat.irm"}), fx.dir.path).status, 0);
    fx.sh("sed -i '$d' cut.ratio && sed -i '$d' cut.nums && sed -i '$d' cut.psi && rm old.run && "
          "ln -s .. sub/up");
    const std::string fp = readFile(fx.dir / "r1.run").substr(readFile(fx.dir / "r1.run").find("database\t") + 9, 16);
    const std::string fp2 = readFile(fx.dir / "other.run").substr(readFile(fx.dir / "other.run").find("database\t") + 9, 16);
    ASSERT_NE(fp, fp2);
    const std::string different = "run 'r1' and run 'other' were made with different event databases (fingerprints " +
                                  fp + " and " + fp2 + " in their run records): runs of one study must use one database";
    const std::string no_record = "run 'old' has no run record 'old.run': it did not finish, or was made by an older "
                                  "quillon.estimate; run quillon.estimate for it again";
    struct Case {
        std::vector<std::string> runs;  // first run, second run
        std::string message;            // without the program name; empty: accepted
        std::string cut_file;           // the file whose size is named
    } cases[] = {
        {{"r1", "r2"}, "", ""},
        {{"r1", "other"}, different, ""},
        {{"r1", "./r1"}, "run 'r1' and run './r1' are the same run (the same files): give each run once", ""},
        {{"r1", "sub/up/r1"}, "run 'r1' and run 'sub/up/r1' are the same run (the same files): give each run once", ""},
        {{"r1", "old"}, no_record, ""},
        {{"r1", "cut"}, "", "cut"},
    };
    struct Program {
        std::string bin, name;
        std::function<std::vector<std::string>(const std::string&, const std::string&)> args;
        std::string out;
        std::string cut_what, cut_ext;
    } programs[] = {
        {QUILLON_PRIOR_BIN, "quillon.prior", [](const std::string& a, const std::string& b) {
             return std::vector<std::string>{"-r", "1", "-o", "p.irm", a, b};
         }, "p.irm", "ratio file", ".ratio"},
        {QUILLON_TABLE_BIN, "quillon.table", [](const std::string& a, const std::string& b) {
             return std::vector<std::string>{"-o", "t.tsv", "x=" + a, "y=" + b};
         }, "t.tsv", "ratio file", ".ratio"},
        {QUILLON_DIFF_BIN, "quillon.diff", [](const std::string& a, const std::string& b) {
             return std::vector<std::string>{"--spread", "0.2", "-o", "cmp", "--a", a, "--b", b};
         }, "cmp.diff.tsv", "psi file", ".psi"},
    };
    for (const Program& p : programs) {
        for (const Case& c : cases) {
            SCOPED_TRACE(p.name + " " + c.runs[0] + " " + c.runs[1]);
            const auto before = snapshot(fx.dir.path);
            RunResult r = qtest::runProgram(p.bin, p.args(c.runs[0], c.runs[1]), fx.dir.path);
            std::string message = c.message;
            if (!c.cut_file.empty()) {
                const std::string file = c.cut_file + p.cut_ext;
                const int64_t bytes = int64_t(readFile(fx.dir / file).size());
                const std::string record = readFile(fx.dir / (c.cut_file + ".run"));
                const std::string key = (p.cut_ext == ".psi" ? "psi" : "ratio") + std::string("_bytes\t");
                const size_t at = record.find(key) + key.size();
                message = p.cut_what + " '" + file + "' holds " + std::to_string(bytes) + " bytes, but the run record '" +
                          c.cut_file + ".run' says " + record.substr(at, record.find('\n', at) - at) +
                          ": it is not the file of that run; run quillon.estimate again";
            }
            if (message.empty()) {
                EXPECT_EQ(r.status, 0) << r.err;
                EXPECT_TRUE(exists(fx.dir / p.out));
                unlink((fx.dir / p.out).c_str());
                continue;
            }
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.err, p.name + ": " + message + "\n");
            EXPECT_EQ(snapshot(fx.dir.path), before) << names(snapshot(fx.dir.path));
        }
    }
    // quillon.prior counts estimates of events, and says which runs had a prior.
    RunResult r = qtest::runProgram(QUILLON_PRIOR_BIN, {"-r", "1", "-o", "p.irm", "r1", "r2", "prior"}, fx.dir.path);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("quillon.prior: warning: run 'prior' was made with a prior (-b); its ratios without the prior "
                         "(ratio_ml) are the ones learned from\n"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find(" of 6 estimates (2 events in 3 runs) with at least 1 reads"), std::string::npos) << r.err;
    // With --allow-missing quillon.table merges runs of two databases by name, and says so.
    r = qtest::runProgram(QUILLON_TABLE_BIN, {"--allow-missing", "x=r1", "y=other"}, fx.dir.path);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "quillon.table: warning: samples 'x' and 'y' were made with different event databases: their "
                     "events are matched by name (--allow-missing)\n");
}

// ---------------------------------------------------------------------------------------------
// Outputs that are inputs or each other, by what they name.

TEST(RunOutputsByIdentity, OutputsThatAreInputsOrEachOtherAreRefused) {
    Fixture fx;
    ASSERT_EQ(qtest::runTool(estimateArgs("r1", {"--psi"}), fx.dir.path).status, 0);
    ASSERT_EQ(qtest::runTool(estimateArgs("r2", {"--psi"}), fx.dir.path).status, 0);
    fx.sh("mkdir dd && ln -s hand.ratio hand.nums && ln -s r1.ratio t.link && ln -s dd/t.diff.tsv plot.svg && ln -s dd/r.diff.tsv ahead.svg && ln -s r1.psi r1.svg");
    struct Case {
        std::string program;
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {QUILLON_BIN, estimateArgs("hand"),
         "quillon.estimate: the counts file 'hand.nums' and the ratio file 'hand.ratio' are the same file\n"},
        // The plot's name ends in .svg or .png, so only a link can make it the table or an input.
        {QUILLON_DIFF_BIN, {"--spread", "0.2", "--plot", "ahead.svg", "-o", "dd/r", "--a", "r1", "--b", "r2"},
         "quillon.diff: the plot 'ahead.svg' and the table 'dd/r.diff.tsv' are the same file\n"},
        {QUILLON_DIFF_BIN, {"--spread", "0.2", "--plot", "plot.svg", "-o", "dd/t", "--a", "r1", "--b", "r2"},
         "quillon.diff: the plot 'plot.svg' and the table 'dd/t.diff.tsv' are the same file\n"},
        {QUILLON_DIFF_BIN, {"--spread", "0.2", "--plot", "r1.svg", "-o", "dd/r", "--a", "./r1", "--b", "r2"},
         "quillon.diff: plot 'r1.svg' is the same file as the psi file './r1.psi'; refusing to overwrite an input\n"},
        {QUILLON_TABLE_BIN, {"-o", "t.link", "a=r1", "b=r2"},
         "quillon.table: table 't.link' is the same file as the ratio file 'r1.ratio'; refusing to overwrite an input\n"},
        {QUILLON_PRIOR_BIN, {"-o", "./r2.nums", "r1", "r2"},
         "quillon.prior: IRM file './r2.nums' is the same file as the counts file 'r2.nums'; refusing to overwrite an input\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.err);
        const auto before = snapshot(fx.dir.path);
        RunResult r = qtest::runProgram(c.program, c.args, fx.dir.path);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(snapshot(fx.dir.path), before) << names(snapshot(fx.dir.path));
        EXPECT_EQ(names(snapshot(fx.dir / "dd")), "");
    }
}
