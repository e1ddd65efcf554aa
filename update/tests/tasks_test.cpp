// The task framework: end states, progress, parallelism, cancellation and the pool-backed leaves.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QThread>
#include <memory>
#include <ostream>
#include <vector>

#include "asyncfunc.h"
#include "asynctaskspecification.h"
#include "composedtaskspecification.h"
#include "fastfileoptaskspecification.h"
#include "rollbackdatalist.h"
#include "slowfileopfunc.h"
#include "slowfileopspecification.h"
#include "testsupport.h"

using testsupport::waitFor;

namespace {

// A leaf the test ends by hand; it notes when it starts and when a sibling failed.
class ManualTask : public TaskSpecification {
public:
    // With `starts` null no start is recorded. A test that passes a vector must keep it alive as
    // long as the task, since only the pointer is stored.
    ManualTask(QObject* parent, qreal weight, std::vector<ManualTask*>* starts = nullptr)
        : TaskSpecification(parent, weight), m_starts(starts) {}
    // Returns with the task still running, so the test decides when and how it ends by calling
    // `setFinished`, `setFailed` or `setCanceled` from outside.
    void execute() override {
        setState(TASK_RUNNING);
        if (m_starts) m_starts->push_back(this);
    }
    // Keeps the sender itself, so a test can check who failed as well as that the task was told.
    // Null means it was never told.
    void handleOtherTaskCancelled(TaskSpecification* other) override { siblingFailed = other; }
    TaskSpecification* siblingFailed = nullptr;

private:
    std::vector<ManualTask*>* m_starts;
};

// A leaf that ends inside execute in the given state.
class SyncTask : public TaskSpecification {
public:
    SyncTask(QObject* parent, qreal weight, int endState)
        : TaskSpecification(parent, weight), m_endState(endState) {}
    // Each test looks at the wanted end state and not at the current one, so at most one of the
    // three setters runs. Any other value leaves the task running.
    void execute() override {
        setState(TASK_RUNNING);
        if (m_endState == TASK_FINISHED) setFinished();
        if (m_endState == TASK_FAILED) setFailed();
        if (m_endState == TASK_CANCELED) setCanceled();
    }

private:
    int m_endState;
};

class TestComposite : public ComposedTaskSpecification {
public:
    // The parent is null, so a test can hold the composite on the stack and hand its address to
    // the children as their parent.
    TestComposite(int maxParallel, qreal weight = 1.0)
        : ComposedTaskSpecification(maxParallel, nullptr, weight) {}
    // Goes to TASK_RUNNING before any subtask is started. With no subtasks, or with a limit of 0,
    // `startSubtasks` ends the composite before this returns.
    void execute() override {
        setState(TASK_RUNNING);
        startSubtasks();
    }
};

// A value other than the three end states does nothing: the child would stay running and the
// caller's wait for the composite would fail.
void endTask(ManualTask* task, int endState) {
    if (endState == TaskSpecification::TASK_FINISHED) task->setFinished();
    if (endState == TaskSpecification::TASK_FAILED) task->setFailed();
    if (endState == TaskSpecification::TASK_CANCELED) task->setCanceled();
}

struct AggregateCase {
    const char* name;
    // Its length also sets the number of children and the parallel limit of the composite under
    // test.
    std::vector<int> childEnds;  // in the order the children end; all run at once
    int expected;
};

// GoogleTest finds this by argument-dependent lookup and uses it in failure messages. Without it a
// case would be printed as raw bytes.
void PrintTo(const AggregateCase& c, std::ostream* os) {
    *os << c.name;
}

class AggregateStateTest : public ::testing::TestWithParam<AggregateCase> {};

// Failed outranks canceled and canceled outranks finished, whatever the order in which the
// children end. The cases with canceled and failed swapped both expect TASK_FAILED.
TEST_P(AggregateStateTest, EndStateFollowsPrecedence) {
    const AggregateCase& c = GetParam();
    // The limit equals the number of children, so none has to wait for another to end and the test
    // alone sets the order of the ends.
    TestComposite composite(static_cast<int>(c.childEnds.size()));
    std::vector<ManualTask*> children;
    for (size_t i = 0; i < c.childEnds.size(); ++i) {
        children.push_back(new ManualTask(&composite, 0.5));
        composite.addSubtask(children.back());
    }
    composite.execute();
    // Subtasks start in the order they were added, so once the last one runs all the others do
    // too. Ending a child before that could keep later ones from starting and change the result.
    ASSERT_TRUE(
        waitFor([&] { return children.back()->state() == TaskSpecification::TASK_RUNNING; }));
    for (size_t i = 0; i < children.size(); ++i) endTask(children[i], c.childEnds[i]);
    // Waits for any end and not for the expected one, so a wrong end state shows up below as a
    // mismatch of values and not as a timeout.
    ASSERT_TRUE(waitFor([&] { return composite.state() != TaskSpecification::TASK_RUNNING; }));
    EXPECT_EQ(composite.state(), c.expected);
}

using TS = TaskSpecification;
// The last argument turns each case's name into a part of the test name, so names must be unique
// and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Precedence, AggregateStateTest,
    ::testing::Values(
        AggregateCase{"AllFinished", {TS::TASK_FINISHED, TS::TASK_FINISHED}, TS::TASK_FINISHED},
        AggregateCase{"OneCanceled", {TS::TASK_FINISHED, TS::TASK_CANCELED}, TS::TASK_CANCELED},
        AggregateCase{"CanceledThenFailed", {TS::TASK_CANCELED, TS::TASK_FAILED}, TS::TASK_FAILED},
        AggregateCase{"FailedThenCanceled", {TS::TASK_FAILED, TS::TASK_CANCELED}, TS::TASK_FAILED},
        AggregateCase{"FailedAmongFinished",
                      {TS::TASK_FINISHED, TS::TASK_FAILED, TS::TASK_FINISHED},
                      TS::TASK_FAILED}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ComposedTask, WithoutSubtasksFinishesInsideStartWithFullWeight) {
    TestComposite composite(3, 0.4);
    int finished = 0;
    // Connected before `execute`, because the signal comes during that call; there is no wait
    // afterwards that could deliver it later.
    QObject::connect(&composite, &TaskSpecification::finished, [&] { ++finished; });
    composite.execute();
    EXPECT_EQ(composite.state(), TaskSpecification::TASK_FINISHED);
    EXPECT_EQ(finished, 1);
    EXPECT_DOUBLE_EQ(composite.progress(), 0.4);
}

TEST(ComposedTask, MaxParallelZeroFailsAtOnceAndStartsNothing) {
    TestComposite composite(0);
    auto* child = new ManualTask(&composite, 1.0);
    composite.addSubtask(child);
    composite.execute();
    EXPECT_EQ(composite.state(), TaskSpecification::TASK_FAILED);
    // A start could still be queued when `execute` returns. Letting events run for a while first
    // makes the idle check below mean that the child is not started later either.
    testsupport::spin(std::chrono::milliseconds(20));
    EXPECT_EQ(child->state(), TaskSpecification::TASK_IDLE);
}

TEST(ComposedTask, NeverRunsMoreThanMaxParallelAndStartsInOrder) {
    TestComposite composite(2);
    std::vector<ManualTask*> starts;
    std::vector<ManualTask*> children;
    for (int i = 0; i < 5; ++i) {
        children.push_back(new ManualTask(&composite, 0.2, &starts));
        composite.addSubtask(children.back());
    }
    composite.execute();
    size_t ended = 0;
    while (ended < children.size()) {
        // With `ended` tasks done, two more may have started, up to all five: the wait is for 2,
        // 3, 4, 5 and again 5 starts. At the last pass only one task is left running.
        ASSERT_TRUE(waitFor([&] { return starts.size() >= std::min<size_t>(ended + 2, 5); }));
        // Gives a start beyond the limit time to happen, so that the count below would catch it.
        testsupport::spin(std::chrono::milliseconds(5));
        size_t running = 0;
        for (auto* child : children) running += child->state() == TaskSpecification::TASK_RUNNING;
        EXPECT_LE(running, 2u);
        // Ends the task that has run longest, which frees one place for the next. `starts` grows
        // during the waits, so it is indexed afresh each time.
        starts[ended++]->setFinished();
    }
    ASSERT_TRUE(waitFor([&] { return composite.state() == TaskSpecification::TASK_FINISHED; }));
    // Compares pointers: the order of starts is the order of the `addSubtask` calls.
    EXPECT_EQ(starts, children);
}

TEST(ComposedTask, FailingChildStopsStartsAndTellsRunningSiblings) {
    TestComposite composite(2);
    auto* first = new ManualTask(&composite, 0.3);
    auto* second = new ManualTask(&composite, 0.3);
    auto* third = new ManualTask(&composite, 0.3);
    for (auto* child : {first, second, third}) composite.addSubtask(child);
    int ended = 0;
    // The composite emits `canceled` when it ends as failed too; the two are told apart by
    // `state()`, checked below.
    QObject::connect(&composite, &TaskSpecification::canceled, [&] { ++ended; });
    composite.execute();
    ASSERT_TRUE(waitFor([&] { return second->state() == TaskSpecification::TASK_RUNNING; }));

    first->setFailed();
    // No wait comes between the failure and this check, so the running sibling must be told within
    // the `setFailed` call.
    EXPECT_EQ(second->siblingFailed, first);
    EXPECT_EQ(first->siblingFailed, nullptr);  // the failed task itself is not told
    EXPECT_EQ(ended, 0);                       // waits for the running sibling

    // The sibling's success does not mend the result: the composite now has nothing running, so it
    // ends, and as failed. The place freed here must not go to `third`.
    second->setFinished();
    ASSERT_TRUE(waitFor([&] { return ended == 1; }));
    EXPECT_EQ(composite.state(), TaskSpecification::TASK_FAILED);
    testsupport::spin(std::chrono::milliseconds(20));
    EXPECT_EQ(third->state(), TaskSpecification::TASK_IDLE);
}

TEST(ComposedTask, CancelDuringLastSubtaskThatStillFinishesEndsFinished) {
    TestComposite composite(1);
    auto* only = new ManualTask(&composite, 1.0);
    composite.addSubtask(only);
    composite.execute();
    ASSERT_TRUE(waitFor([&] { return only->state() == TaskSpecification::TASK_RUNNING; }));
    // Cancelling only passes a request to the running subtask. The subtask still chooses its own
    // end state, and the composite does not end before it.
    composite.cancel();
    EXPECT_TRUE(only->isCancelRequested());
    only->setFinished();
    ASSERT_TRUE(waitFor([&] { return composite.state() != TaskSpecification::TASK_RUNNING; }));
    // Every subtask finished, so no work was left out and the request alone does not make the
    // composite canceled.
    EXPECT_EQ(composite.state(), TaskSpecification::TASK_FINISHED);
}

TEST(ComposedTask, CancelThatLeavesSubtaskUnstartedEndsCanceled) {
    TestComposite composite(1);
    auto* first = new ManualTask(&composite, 0.5);
    auto* second = new ManualTask(&composite, 0.5);
    composite.addSubtask(first);
    composite.addSubtask(second);
    composite.execute();
    ASSERT_TRUE(waitFor([&] { return first->state() == TaskSpecification::TASK_RUNNING; }));
    composite.cancel();
    // The only subtask that ran finished, yet the composite ends canceled, because the request
    // kept `second` from being started.
    first->setFinished();
    ASSERT_TRUE(waitFor([&] { return composite.state() != TaskSpecification::TASK_RUNNING; }));
    EXPECT_EQ(composite.state(), TaskSpecification::TASK_CANCELED);
    EXPECT_EQ(second->state(), TaskSpecification::TASK_IDLE);
}

TEST(ComposedTask, SynchronousChainDoesNotNest) {
    TestComposite composite(1);
    for (int i = 0; i < 200; ++i)
        composite.addSubtask(new SyncTask(&composite, 0.005, TaskSpecification::TASK_FINISHED));
    composite.execute();
    // Every child ends inside its own `execute`, but the composite is still running here: later
    // starts wait for the event loop. Starting each child from the end of the previous one would
    // deepen the stack with every subtask.
    EXPECT_EQ(composite.state(), TaskSpecification::TASK_RUNNING);
    ASSERT_TRUE(waitFor([&] { return composite.state() == TaskSpecification::TASK_FINISHED; }));
}

TEST(TaskProgress, CompositeIsWeightTimesSumOfChildProgress) {
    TestComposite composite(4, 0.4);
    std::vector<ManualTask*> children;
    for (int i = 0; i < 4; ++i) {
        children.push_back(new ManualTask(&composite, 0.25));
        composite.addSubtask(children.back());
    }
    // A value progress does not take here, so the check at the end also shows that the signal was
    // sent.
    qreal lastProgress = -1;
    QObject::connect(&composite, &TaskSpecification::updateProgress,
                     [&](qreal value) { lastProgress = value; });
    composite.execute();
    ASSERT_TRUE(waitFor([&] { return children[3]->state() == TaskSpecification::TASK_RUNNING; }));
    children[0]->setProgress(0.5);
    children[1]->setFinished();
    // The children add up to 0.25 * 0.5 + 0.25 * 1 = 0.375, and the composite's weight of 0.4
    // makes that 0.15. The two untouched children add nothing.
    EXPECT_NEAR(composite.progress(), 0.15, 1e-12);
    EXPECT_NEAR(lastProgress, 0.15, 1e-12);
}

TEST(TaskProgress, OnlyFinishingMovesProgressToTheWeight) {
    ManualTask failing(nullptr, 0.8), canceling(nullptr, 0.8), finishing(nullptr, 0.8);
    for (auto* task : {&failing, &canceling, &finishing}) {
        task->execute();
        // `setProgress` takes a fraction of the task's own work, while `progress()` returns it
        // times the weight: 0.25 * 0.8 = 0.2.
        task->setProgress(0.25);
    }
    failing.setFailed();
    canceling.setCanceled();
    finishing.setFinished();
    // Failing or canceling leaves progress where it was; only finishing lifts it to the full 0.8.
    EXPECT_DOUBLE_EQ(failing.progress(), 0.2);
    EXPECT_DOUBLE_EQ(canceling.progress(), 0.2);
    EXPECT_DOUBLE_EQ(finishing.progress(), 0.8);
}

TEST(TaskProgress, ChildWeightsAboveOneOvershootUntilFinished) {
    TestComposite composite(2, 1.0);
    auto* a = new ManualTask(&composite, 0.7);
    auto* b = new ManualTask(&composite, 0.5);
    composite.addSubtask(a);
    composite.addSubtask(b);
    composite.execute();
    ASSERT_TRUE(waitFor([&] { return b->state() == TaskSpecification::TASK_RUNNING; }));
    a->setFinished();
    b->setProgress(0.9);
    // 0.7 for the finished child plus 0.9 * 0.5 = 0.45 for the other gives 1.15. The sum is not
    // capped while the composite runs.
    EXPECT_NEAR(composite.progress(), 1.15, 1e-12);
    b->setFinished();
    ASSERT_TRUE(waitFor([&] { return composite.state() == TaskSpecification::TASK_FINISHED; }));
    // Once finished, the composite reports its own weight and no longer the sum of its children,
    // which would be 1.2.
    EXPECT_DOUBLE_EQ(composite.progress(), 1.0);
}

class StatsTask : public ManualTask {
public:
    StatsTask(QObject* parent, qint64 received, qint64 total, qint64 since, bool active)
        : ManualTask(parent, 0.1), r(received), t(total), s(since), a(active) {}
    // Overwrites the caller's variables and does not add to them, so summing over children is left
    // to the composite.
    void getDownloadStats(qint64* received, qint64* total, qint64* since, bool* active) override {
        *received = r;
        *total = t;
        *since = s;
        *active = a;
    }
    qint64 r, t, s;
    bool a;
};

TEST(TaskDownloadStats, ChildWithoutTotalAddsOnlySpeedAndActivity) {
    TestComposite composite(2);
    composite.addSubtask(new StatsTask(&composite, 10, 100, 5, false));
    // With a total of 0 the 7 received are left out, as they would distort the ratio of received
    // to total. Its 3 still counts, giving 5 + 3 = 8, and one active child makes the whole active.
    composite.addSubtask(new StatsTask(&composite, 7, 0, 3, true));
    qint64 received = 0, total = 0, since = 0;
    bool active = false;
    composite.getDownloadStats(&received, &total, &since, &active);
    EXPECT_EQ(received, 10);
    EXPECT_EQ(total, 100);
    EXPECT_EQ(since, 8);
    EXPECT_TRUE(active);
}

TEST(TaskSignals, OtherTaskCancelledIgnoresItselfAndIdleTasks) {
    ManualTask running(nullptr, 1.0), idle(nullptr, 1.0), other(nullptr, 1.0);
    running.execute();
    // A task that gets its own failure back ignores it, so a sender may tell a whole group without
    // leaving itself out.
    running.onOtherTaskCancelled(&running);
    idle.onOtherTaskCancelled(&other);
    EXPECT_EQ(running.siblingFailed, nullptr);
    EXPECT_EQ(idle.siblingFailed, nullptr);
    // The same task does react to another one, which shows that the null checks above do not pass
    // merely because nothing is ever passed on.
    running.onOtherTaskCancelled(&other);
    EXPECT_EQ(running.siblingFailed, &other);
}

TEST(TaskSignals, MessagesAndErrorsReachTheRootUnchanged) {
    TestComposite root(1);
    auto* inner = new TestComposite(1);
    // `inner` was built without a parent, so this hands it to `root`, which deletes it as a
    // QObject child.
    inner->setParent(&root);
    auto* leaf = new ManualTask(inner, 1.0);
    inner->addSubtask(leaf);
    root.addSubtask(inner);
    const auto messages = testsupport::recordTexts(&root, &TaskSpecification::message);
    const auto errors = testsupport::recordTexts(&root, &TaskSpecification::error);
    // Emitted two levels below the root with nothing executed: the forwarding is in place as soon
    // as the tree is built. One entry in each list means that no level repeats or rewords a text.
    emit leaf->message("copying a");
    emit leaf->error("disk full");
    EXPECT_EQ(*messages, QStringList{"copying a"});
    EXPECT_EQ(*errors, QStringList{"disk full"});
}

class MkdirTask : public FastFileOpTaskSpecification {
public:
    MkdirTask(const QString& path, RollbackDataList* rollback)
        : FastFileOpTaskSpecification(path, rollback, nullptr, 0.5) {}
    // The return value becomes the end state. The record is added only after the directory was
    // made, so a failure leaves no record of a directory that this task did not create.
    bool doOp() override {
        if (!QDir().mkdir(m_path)) return false;
        addRollback(RollbackData(RollbackData::DIR_CREATE, m_path));
        return true;
    }
};

TEST(FastFileOp, EndsInsideExecuteAndRecordsOnlyWithAList) {
    QTemporaryDir dir;
    RollbackDataList rollback;
    MkdirTask made(dir.filePath("a"), &rollback);
    int finished = 0;
    QObject::connect(&made, &TaskSpecification::finished, [&] { ++finished; });
    made.execute();
    EXPECT_EQ(finished, 1);  // before execute returned
    EXPECT_EQ(made.state(), TaskSpecification::TASK_FINISHED);
    ASSERT_EQ(rollback.size(), 1);
    EXPECT_EQ(rollback.at(0).path, dir.filePath("a"));

    // `QDir::mkdir` returns false for a directory that exists, so the task fails before it reaches
    // `addRollback` and the list keeps its one record.
    MkdirTask again(dir.filePath("a"), &rollback);  // exists already
    again.execute();
    EXPECT_EQ(again.state(), TaskSpecification::TASK_FAILED);
    // A null list is allowed: the operation is done and simply not recorded.
    MkdirTask unrecorded(dir.filePath("b"), nullptr);
    unrecorded.execute();
    EXPECT_EQ(unrecorded.state(), TaskSpecification::TASK_FINISHED);
    EXPECT_EQ(rollback.size(), 1);
}

// --- pool-backed leaves ---

class EchoFunc : public ASyncFunc {
public:
    EchoFunc(bool result, QThread** ranOn) : m_result(result), m_ranOn(ranOn) {}
    // Runs on a pool thread, so the signals reach the task in the test's thread by way of its
    // event loop. `m_ranOn` points to a variable of the test, which must outlive the run.
    bool run() override {
        *m_ranOn = QThread::currentThread();
        emit progress(0.5);
        emit message("working");
        return m_result;
    }

private:
    bool m_result;
    QThread** m_ranOn;
};

class EchoTask : public ASyncTaskSpecification {
public:
    EchoTask(bool result, QThread** ranOn)
        : ASyncTaskSpecification(nullptr, 0.5), m_result(result), m_ranOn(ranOn) {}
    ASyncFunc* createFunc() override { return new EchoFunc(m_result, m_ranOn); }

private:
    bool m_result;
    QThread** m_ranOn;
};

TEST(ASyncTask, RunsOnPoolAndReportsResultAndMessages) {
    for (bool result : {true, false}) {
        QThread* ranOn = nullptr;
        EchoTask task(result, &ranOn);
        const auto messages = testsupport::recordTexts(&task, &TaskSpecification::message);
        task.execute();
        // Holds even if the pool has already finished the work, because the result is only taken
        // in once this thread processes events.
        EXPECT_EQ(task.state(), TaskSpecification::TASK_RUNNING);
        ASSERT_TRUE(waitFor([&] { return task.state() != TaskSpecification::TASK_RUNNING; }));
        EXPECT_EQ(task.state(),
                  result ? TaskSpecification::TASK_FINISHED : TaskSpecification::TASK_FAILED);
        // Needed beside the next check: had `run` never been called, the null pointer would also
        // differ from the current thread.
        EXPECT_NE(ranOn, nullptr);
        EXPECT_NE(ranOn, QThread::currentThread());
        EXPECT_EQ(*messages, QStringList{"working"});
        // On success progress is the full weight of 0.5. On failure it stays at the last report,
        // 0.5 * 0.5 = 0.25.
        EXPECT_DOUBLE_EQ(task.progress(), result ? 0.5 : 0.25);
    }
}

TEST(ASyncTask, LateResultAfterResetIsIgnored) {
    QThread* ranOn = nullptr;
    EchoTask task(true, &ranOn);
    task.execute();
    task.reset();  // waits for the pool; the queued result arrives afterwards
    // Delivers the queued result. If the task accepted it, the state would turn to finished here
    // and the check below would fail.
    testsupport::spin(std::chrono::milliseconds(30));
    EXPECT_EQ(task.state(), TaskSpecification::TASK_IDLE);
}

class CopyFunc : public SlowFileOpFunc {
public:
    using SlowFileOpFunc::SlowFileOpFunc;
    // `QFile::copy` returns false when the source is missing or the destination exists; it does
    // not overwrite. No text is sent from here, so the failure message comes from the
    // specification.
    bool run() override { return QFile::copy(m_src, m_dst); }
};

class CopyTask : public SlowFileOpSpecification {
public:
    // The failure text is built up front, before it is known whether it will be needed. The
    // two-argument `arg` fills both places in one pass, so a "%2" within the source path is not
    // replaced.
    CopyTask(RollbackDataList* rollback, const QString& src, const QString& dst)
        : SlowFileOpSpecification(QString("Could not copy '%1' to '%2'").arg(src, dst), rollback,
                                  src, dst, nullptr, 1.0) {}
    ASyncFunc* createFunc() override { return new CopyFunc(m_src, m_dst); }
};

TEST(SlowFileOp, RecordsCreatedFileBeforeFinishedAndSendsFailureText) {
    QTemporaryDir dir;
    const QString src = dir.filePath("a"), dst = dir.filePath("b");
    ASSERT_TRUE(testsupport::writeFile(src, "payload"));
    RollbackDataList rollback;

    CopyTask good(&rollback, src, dst);
    int recordsAtFinish = -1;
    // Reads the list's size at the moment the signal arrives. A record added only after `finished`
    // would give 0 here, and a missing signal would leave -1.
    QObject::connect(&good, &TaskSpecification::finished,
                     [&] { recordsAtFinish = rollback.size(); });
    good.execute();
    ASSERT_TRUE(waitFor([&] { return good.state() == TaskSpecification::TASK_FINISHED; }));
    EXPECT_EQ(recordsAtFinish, 1);
    EXPECT_EQ(rollback.at(0).op, RollbackData::FILE_CREATE);
    EXPECT_EQ(rollback.at(0).path, dst);

    CopyTask bad(&rollback, dir.filePath("missing"), dir.filePath("c"));
    const auto messages = testsupport::recordTexts(&bad, &TaskSpecification::message);
    bad.execute();
    ASSERT_TRUE(waitFor([&] { return bad.state() == TaskSpecification::TASK_FAILED; }));
    EXPECT_EQ(*messages, QStringList{QString("Could not copy '%1' to '%2'")
                                         .arg(dir.filePath("missing"), dir.filePath("c"))});
    // The failed copy added nothing, so the only record is still the one of the first copy.
    EXPECT_EQ(rollback.size(), 1);
}

}  // namespace
