/*
 * Runs a helper process and steers it by signals, using the lines it prints as the cue for the
 * next step. The tests wait for "armed" before sending anything, since a signal that came before
 * the child's setup was done would meet the wrong action. The exit then tells a normal end from a
 * death by signal.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <vector>

#include "cmdline/child.h"

namespace {

const std::string kChild = SIGNAL_CHILD_PATH;
constexpr auto kLimit = std::chrono::seconds(10);

TEST(SignalContext, FirstInterruptCancelsLaterOnesAreAbsorbed) {
    cmdtest::Child c({kChild});
    ASSERT_TRUE(c.wait_stdout("armed\n", kLimit)) << c.err;
    c.signal(SIGINT);
    ASSERT_TRUE(c.wait_stdout("canceled\n", kLimit)) << c.out << c.err;
    // Pending signals of one kind do not queue, so these three may reach the child as fewer.
    for (int i = 0; i < 3; i++) c.signal(SIGINT);
    EXPECT_TRUE(c.still_running_after(std::chrono::milliseconds(200)));
    c.signal(SIGUSR1);
    cmdtest::Exit e = c.finish(kLimit);
    ASSERT_FALSE(e.timed_out);
    EXPECT_TRUE(e.exited) << "killed by signal " << e.signal;
    EXPECT_EQ(e.code, 0);
    EXPECT_EQ(c.out, "armed\ncanceled\nbye\n");
}

// Only the interrupt is caught: the others keep their default actions and
// end the process without cancelling anything first.
TEST(SignalContext, OtherSignalsKeepTheirDefaults) {
    for (int sig : {SIGTERM, SIGHUP}) {
        SCOPED_TRACE(strsignal(sig));
        cmdtest::Child c({kChild});
        ASSERT_TRUE(c.wait_stdout("armed\n", kLimit)) << c.err;
        c.signal(sig);
        cmdtest::Exit e = c.finish(kLimit);
        ASSERT_FALSE(e.timed_out);
        EXPECT_FALSE(e.exited);
        EXPECT_EQ(e.signal, sig);
        EXPECT_EQ(c.out, "armed\n");
    }
}

TEST(SignalContext, StopCancelsAndGivesTheInterruptBack) {
    cmdtest::Child c({kChild, "stop"});
    ASSERT_TRUE(c.wait_stdout("armed\n", kLimit)) << c.err;
    // The exact match also rules out a "stop did not cancel" line.
    EXPECT_EQ(c.out, "stopped\narmed\n");
    c.signal(SIGINT);
    cmdtest::Exit e = c.finish(kLimit);
    ASSERT_FALSE(e.timed_out);
    EXPECT_FALSE(e.exited);
    EXPECT_EQ(e.signal, SIGINT);
}

}  // namespace
