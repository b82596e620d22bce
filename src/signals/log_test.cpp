/*
 * Exercises the signals log through real files in temporary directories. The helpers build a
 * signal, split the log into lines and decode them, so a test can compare what was written with
 * what the generator reports. The first tests cover plain writes and the rule against repeated
 * detections, then come damaged lines, unusable paths and batches. The later ones fork processes
 * to test locking and file permissions, and put a cut-off last line or a FIFO where a healthy log
 * should be.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <sstream>

#include "core/fs.h"
#include "signals/decode.h"
#include "signals/log.h"
#include "support/test_support.h"

namespace signals {
namespace {

using testsupport::TempDir;

// Severity, domain and scope kind are fixed, so message and target alone decide whether two
// findings have the same state hash. The id is a marker that must not reach the log.
Signal finding(std::string message, std::string target = "s1") {
    Signal s;
    s.signalId = "caller-id";
    s.severity = "medium";
    s.domain = "pacing";
    s.scope = story::Scope{"scene", {std::move(target)}, true};
    s.message = std::move(message);
    return s;
}

std::vector<std::string> lines(const std::string& path) {
    std::vector<std::string> out;
    std::istringstream in(testsupport::readFile(path));
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

std::vector<SignalEventRecord> records(const std::string& path) {
    std::vector<SignalEventRecord> out;
    for (const auto& l : lines(path)) {
        auto r = parseSignalEventLine(l);
        // EXPECT and not ASSERT, so a broken line is reported and the rest still gets decoded.
        // Tests that put broken lines in the log on purpose use lines() instead.
        EXPECT_TRUE(r) << "broken line in log: " << l;
        if (r) out.push_back(*r);
    }
    return out;
}

TEST(SignalLog, MissingLogThenFirstWriteCreatesIt) {
    TempDir dir;
    const std::string log = dir / ".zarno/signals.jsonl";
    SignalGenerator g;
    // Both lookups succeed without a log; the value, not the status, says that nothing was found.
    EXPECT_EQ(g.SignalExists(log, "x").value(), false);
    EXPECT_EQ(g.FindExistingSignalIDByHash(log, "abc").value(), "");

    const Signal s = finding("Scene runs 12 pages");
    ASSERT_TRUE(g.WriteSignalDetectedEvent(log, s));
    struct stat st {};
    ASSERT_EQ(::stat(log.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644);
    ASSERT_EQ(::stat((dir / ".zarno").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755);

    auto recs = records(log);
    ASSERT_EQ(recs.size(), 1u);
    const auto& r = recs[0];
    EXPECT_EQ(r.eventType, "detected");
    EXPECT_EQ(r.signalId.size(), 26u);
    EXPECT_EQ(r.signal.signalId, r.signalId);  // a fresh identifier replaces the caller's
    EXPECT_NE(r.signalEventId, r.signalId);
    EXPECT_EQ(r.signal.message, s.message);
    EXPECT_EQ(s.signalId, "caller-id");
    // The caller's signal and the logged one have different ids but the same hash, since the id
    // takes no part in it.
    EXPECT_EQ(g.FindExistingSignalIDByHash(log, g.ComputeSignalStateHash(s).value()).value(), r.signalId);
    EXPECT_TRUE(g.SignalExists(log, r.signalId).value());
}

TEST(SignalLog, DetectedSignalIsNotRepeated) {
    TempDir dir;
    const std::string log = dir / "signals.jsonl";
    SignalGenerator g;
    ASSERT_TRUE(g.WriteSignalDetectedEvent(log, finding("Pace drops to 61.5%")));
    ASSERT_TRUE(g.WriteSignalDetectedEvent(log, finding("Pace drops to 70.2%")));  // numbers do not count
    // Same text as before, but another target, so this is a different signal and gets its own
    // record.
    ASSERT_TRUE(g.WriteSignalDetectedEvent(log, finding("Pace drops to 70.2%", "s2")));
    auto recs = records(log);
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_EQ(recs[0].signal.message, "Pace drops to 61.5%");
    EXPECT_EQ(recs[1].signal.scope.targets, std::vector<std::string>{"s2"});

    // A lifecycle record neither counts as a detection nor blocks one.
    ASSERT_TRUE(g.WriteSignalEvent(log, recs[0].signalId, "resolved", "fixed"));
    // Both "61.5" and "1" count as "N", so this matches the first record even though that signal
    // has been resolved since. The log stays at three records: two detections and one lifecycle
    // event.
    ASSERT_TRUE(g.WriteSignalDetectedEvent(log, finding("Pace drops to 1%")));
    EXPECT_EQ(records(log).size(), 3u);
    EXPECT_TRUE(lines(log)[2].find(R"("eventType":"resolved")") != std::string::npos);
    EXPECT_TRUE(lines(log)[2].find(R"("scope":{"kind":"","targets":null},"message":"","provenance":{}},"note":"fixed"})") !=
                std::string::npos);
}

TEST(SignalLog, BrokenAndOverlongLinesAreSkipped) {
    TempDir dir;
    const std::string log = dir / "signals.jsonl";
    SignalGenerator g;
    ASSERT_TRUE(g.WriteSignalDetectedEvent(log, finding("first")));
    // Adds three lines that hold no record: broken JSON, an empty line and 71680 bytes of filler.
    ASSERT_TRUE(core::appendFile(log, "{\"signalId\": broken\n\n" + std::string(70 * 1024, 'x') + "\n"));
    const Signal big = finding(std::string(70 * 1024, 'm'));  // its own line is over 64 KiB
    ASSERT_TRUE(g.WriteSignalDetectedEvent(log, big));
    ASSERT_TRUE(g.WriteSignalDetectedEvent(log, finding("last")));
    auto ls = lines(log);
    // In order: first, the broken line, the empty line, the filler, the big record and last. That
    // is why the last record is at index 5.
    ASSERT_EQ(ls.size(), 6u);
    auto firstRec = parseSignalEventLine(ls[0]).value();
    auto lastRec = parseSignalEventLine(ls[5]).value();
    EXPECT_TRUE(g.SignalExists(log, firstRec.signalId).value());
    EXPECT_TRUE(g.SignalExists(log, lastRec.signalId).value());
    // The word stands in the damaged line, but only ids of decoded records count.
    EXPECT_FALSE(g.SignalExists(log, "broken").value());
    // Long records are still seen by the duplicate check.
    ASSERT_TRUE(g.WriteSignalDetectedEvent(log, big));
    ASSERT_TRUE(g.WriteSignalDetectedEvent(log, finding("last")));
    EXPECT_EQ(lines(log).size(), 6u);
}

TEST(SignalLog, UnusableLogIsAnError) {
    TempDir dir;
    const std::string log = dir / "signals.jsonl";
    ASSERT_EQ(::mkdir(log.c_str(), 0755), 0);  // a directory where the log should be
    SignalGenerator g;
    // Opening a directory for reading works, so the failure shows up as a read error.
    auto exists = g.SignalExists(log, "x");
    ASSERT_FALSE(exists);
    EXPECT_EQ(exists.error().message(), "failed to read signals.jsonl: read " + log + ": is a directory");
    EXPECT_FALSE(g.FindExistingSignalIDByHash(log, "h"));
    auto wrote = g.WriteSignalDetectedEvent(log, finding("x"));
    ASSERT_FALSE(wrote);
    EXPECT_TRUE(wrote.error().message().starts_with("failed to check for existing signal: ")) << wrote.error().message();
    // The lifecycle append does no duplicate check, so its message starts directly with the open
    // error.
    auto life = g.WriteSignalEvent(log, "S", "acknowledged", "");
    ASSERT_FALSE(life);
    EXPECT_TRUE(life.error().message().starts_with("failed to open signals.jsonl: ")) << life.error().message();

    // A parent that is a file cannot be created.
    testsupport::writeFile(dir / "file", "");
    auto noDir = g.WriteSignalDetectedEvent(dir / "file/signals.jsonl", finding("x"));
    ASSERT_FALSE(noDir);
    EXPECT_TRUE(noDir.error().message().starts_with("failed to create parent directory: ")) << noDir.error().message();
}

TEST(SignalLog, BatchGivesTheOutcomeOfSingleCalls) {
    // Prior log content, then a batch with repeats inside it and against the log.
    const std::vector<Signal> prior = {finding("a 1"), finding("b 2"), finding("c", "s9")};
    // "b 7" repeats the prior "b 2" because numbers do not count, and "c" at s9 is an exact
    // repeat. The second "d" and "e 4" repeat earlier entries of the batch itself. "a" at s2 is
    // new: it differs from "a 1" at s1 in both text and target.
    const std::vector<Signal> batch = {finding("b 7"), finding("d"), finding("d"), finding("c", "s9"),
                                       finding("e 3"), finding("e 4"), finding("a", "s2")};
    // Reduces a log to text and target in file order; ids and timestamps differ between the two
    // logs and cannot be compared.
    auto contents = [](const std::string& log) {
        std::vector<std::string> out;
        for (const auto& r : records(log)) out.push_back(r.signal.message + "@" + r.signal.scope.targets[0]);
        return out;
    };
    SignalGenerator g;
    TempDir one, many;
    for (const auto& s : prior) {
        ASSERT_TRUE(g.WriteSignalDetectedEvent(one / "log", s));
        ASSERT_TRUE(g.WriteSignalDetectedEvent(many / "log", s));
    }
    for (const auto& s : batch) ASSERT_TRUE(g.WriteSignalDetectedEvent(one / "log", s));
    auto out = g.WriteSignalDetectedEvents(many / "log", batch);
    ASSERT_EQ(out.size(), batch.size());
    std::vector<bool> appended;
    for (const auto& w : out) {
        EXPECT_TRUE(w.status);
        appended.push_back(w.appended);
    }
    EXPECT_EQ(appended, (std::vector<bool>{false, true, false, false, true, false, true}));
    EXPECT_EQ(contents(many / "log"), contents(one / "log"));
    // Three prior records plus the three appended ones: "d", "e 3" and "a" at s2.
    EXPECT_EQ(contents(many / "log").size(), 6u);
}

// Two processes append the same signals at once: each signal lands once, and
// every line stays whole.
TEST(SignalLog, ConcurrentProcessesDoNotDuplicate) {
    TempDir dir;
    const std::string log = dir / ".zarno/signals.jsonl";
    std::vector<Signal> batch;
    // One message with 300 targets gives 300 different hashes, so a missing or doubled signal
    // shows in the counts.
    for (int i = 0; i < 300; ++i) batch.push_back(finding("finding", "s" + std::to_string(i)));
    std::vector<pid_t> kids;
    for (int k = 0; k < 2; ++k) {
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            SignalGenerator g;
            bool ok = true;
            // One child writes signal by signal and takes the lock each time, the other holds it
            // for the whole batch, so both ways of writing compete.
            if (k == 0) {
                // The call stands before `&& ok`, so it runs even after an earlier failure and no
                // signal is left out.
                for (const auto& s : batch) ok = g.WriteSignalDetectedEvent(log, s).has_value() && ok;
            } else {
                for (const auto& w : g.WriteSignalDetectedEvents(log, batch)) ok = w.status.has_value() && ok;
            }
            // Lifecycle appends race with the detected ones.
            for (int i = 0; i < 50; ++i) ok = g.WriteSignalEvent(log, "S" + std::to_string(k), "deferred", "").has_value() && ok;
            ::_exit(ok ? 0 : 1);
        }
        kids.push_back(pid);
    }
    // Both children must have finished before the log is read, or the counts below could be taken
    // too early.
    for (pid_t pid : kids) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    std::set<std::string> targets;
    std::size_t detected = 0, lifecycle = 0;
    for (const auto& r : records(log)) {
        if (r.eventType == "detected") {
            ++detected;
            targets.insert(r.signal.scope.targets.at(0));
        } else {
            ++lifecycle;
        }
    }
    // Both children offered all 300 signals, yet the total is 300 and not 600. With 300 different
    // targets as well, none was lost and none written twice.
    EXPECT_EQ(detected, 300u);
    EXPECT_EQ(targets.size(), 300u);
    // Lifecycle records are not checked for repeats, so all 50 from each child remain.
    EXPECT_EQ(lifecycle, 100u);
}

// A writer that died before its newline must not cost the next record: the
// appended record lands on a line of its own, and both records stay readable.
TEST(SignalLog, AppendAfterAnUnterminatedLastLine) {
    SignalGenerator g;
    // Both kinds of append get a new log, since each has its own path to the shared append helper.
    for (const bool lifecycle : {true, false}) {
        SCOPED_TRACE(lifecycle ? "lifecycle" : "detected");
        TempDir dir;
        const std::string log = dir / "signals.jsonl";
        ASSERT_TRUE(g.WriteSignalDetectedEvent(log, finding("first")));
        std::string text = testsupport::readFile(log);
        text.pop_back();  // strip the final newline
        testsupport::writeFile(log, text);
        // The cut-off line is still complete JSON, so its id can be read before the next append.
        const std::string id = records(log).at(0).signalId;
        if (lifecycle) ASSERT_TRUE(g.WriteSignalEvent(log, id, "resolved", ""));
        else ASSERT_TRUE(g.WriteSignalDetectedEvent(log, finding("second")));
        auto recs = records(log);
        // Had the new record been added straight after the old one, the two would share a line
        // that does not decode.
        ASSERT_EQ(recs.size(), 2u);
        EXPECT_EQ(recs[0].signalId, id);
        EXPECT_EQ(recs[1].eventType, lifecycle ? "resolved" : "detected");
        // Nothing is re-detected: the first signal is still known by its hash.
        ASSERT_TRUE(g.WriteSignalDetectedEvent(log, finding("first")));
        EXPECT_EQ(records(log).size(), 2u);
    }
}

// Checking a log needs only read access: a read-only log that already holds
// every signal is no failure, and one that lacks a signal fails on the append.
TEST(SignalLog, ReadOnlyLogThatHoldsEverySignal) {
    TempDir dir;
    const std::string log = dir / "signals.jsonl";
    SignalGenerator g;
    ASSERT_TRUE(g.WriteSignalDetectedEvent(log, finding("known")));
    ASSERT_EQ(::chmod(log.c_str(), 0444), 0);
    // The child may run as another user and must be able to enter the directory to reach the log.
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    const std::string before = testsupport::readFile(log);
    const pid_t pid = ::fork();
    // The child reports through its exit code, because a failed expectation there would not reach
    // the parent: 0 is success, 1 a wrong outcome, 3 that it could not change user. The group is
    // changed first, since after giving up root it no longer could be.
    if (pid == 0) {
        // As an unprivileged user, so that the file's mode binds.
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(3);
        // "known" is settled by the scan and needs no write, so it succeeds; "new" has to be
        // appended and fails alone, without spoiling the other's status.
        auto out = g.WriteSignalDetectedEvents(log, {finding("known"), finding("new")});
        const bool ok = out[0].status && !out[0].appended && !out[1].status &&
                        out[1].status.error().message() == "failed to open signals.jsonl: open " + log + ": permission denied";
        ::_exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    // The failed append must leave the file byte for byte as it was.
    EXPECT_EQ(testsupport::readFile(log), before);
}

// A FIFO in place of the log would block every reader and writer forever.
TEST(SignalLog, FifoInPlaceOfTheLog) {
    TempDir dir;
    const std::string log = dir / "signals.jsonl";
    ASSERT_EQ(::mkfifo(log.c_str(), 0644), 0);
    SignalGenerator g;
    // All three operations must refuse the FIFO at opening, with this same cause; only the text in
    // front differs.
    const std::string cause = "open " + log + ": not a regular file";
    auto exists = g.SignalExists(log, "x");
    ASSERT_FALSE(exists);
    EXPECT_EQ(exists.error().message(), "failed to open signals.jsonl: " + cause);
    // A detected write takes the lock for its duplicate check, so the open error is wrapped twice.
    auto detected = g.WriteSignalDetectedEvent(log, finding("x"));
    ASSERT_FALSE(detected);
    EXPECT_EQ(detected.error().message(), "failed to check for existing signal: failed to open signals.jsonl: " + cause);
    auto life = g.WriteSignalEvent(log, "S", "acknowledged", "");
    ASSERT_FALSE(life);
    EXPECT_EQ(life.error().message(), "failed to open signals.jsonl: " + cause);
}

}  // namespace
}  // namespace signals
