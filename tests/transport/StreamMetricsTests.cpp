/*
 * Checks how stream metrics gather sent frames, capture samples and receipts into windows and
 * write one summary line per window, and how standard output behaves when its reader is slow or
 * gone. The metrics tests move a hand-set clock and compare the printed text exactly, so rounding
 * and field order are part of what they fix. A window opens with a sent frame and closes either
 * with a later frame or with beginWindow. The output tests use a real pipe in a single thread,
 * filling it first and draining it afterwards, so a blocking write would hang them.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/log/NonBlockingLineWriter.h"
#include "platform/log/SimulatedLog.h"
#include "platform/log/SystemLog.h"
#include "platform/loop/MainLoop.h"
#include "platform/store/SettingsStore.h"
#include "transport/KivStreamMetrics.h"

namespace kiv {
namespace {

struct MetricsFixture : ::testing::Test {
  // Both callbacks capture `this` and read the members at call time, so a test changes the switch
  // or the time by plain assignment.
  MetricsFixture()
      : metrics(
            "mac",
            [this] {
              ++switchReads;
              return enabled;
            },
            [this] { return clock; }, log.port()) {}

  const std::vector<std::string>& lines() const { return log.printedLines(); }

  bool enabled = true;
  // Counts reads of the switch, so that a test can check that each recording call asks exactly
  // once.
  int switchReads = 0;
  double clock = 0;
  // Must stay declared before metrics: members are initialised in declaration order, and the
  // constructor calls log.port() to build metrics.
  SimulatedLog log;
  KivStreamMetrics metrics;
  Uuid stream = Uuid::random();
};

TEST_F(MetricsFixture, FullSummaryLineGoesToTheJournalAndStandardOutput) {
  metrics.beginWindow("codec=hevc link=local view=overview");
  const double encodes[] = {0.004, 0.006, 0.002, 0.008};
  for (std::uint64_t seq = 1; seq <= 4; ++seq)
    metrics.noteCapture(stream, seq, 0.0, encodes[seq - 1]);

  // The encode duration has to be looked up before a receipt for that frame or a later one
  // arrives, because a receipt removes the sample and the older ones.
  metrics.noteSent(10000, true, metrics.encodeDuration(stream, 1));
  clock = 1;
  metrics.noteSent(30000, false, metrics.encodeDuration(stream, 2));
  clock = 2;
  metrics.noteSent(20000, false, metrics.encodeDuration(stream, 3));
  clock = 3;
  metrics.noteSent(40000, false, metrics.encodeDuration(stream, 4));
  clock = 3.5;
  // Both captures were at time 0, so the receipts at 3.5 and 3.6 give delays of 3500 ms and 3600
  // ms.
  metrics.noteReceipt(KivFrameReceipt{stream, 2});
  metrics.noteWindow(3, 0.0123);
  clock = 3.6;
  metrics.noteReceipt(KivFrameReceipt{stream, 4});
  metrics.noteWindow(4, 0.0456);
  EXPECT_TRUE(lines().empty());

  clock = 5.0;  // 5 s after the first frame: this frame ends the window and is counted
  metrics.noteSent(50000, false, std::nullopt);

  // The five frames total 150000 bytes, so 150000 * 8 / 5 s gives 240 kbps. The last frame has no
  // encode duration, so procP50 ranks only 2, 4, 6 and 8 ms: rank 1.5 rounds to 2, which is 6 ms.
  // With two delays, rank 0.5 rounds up to the larger, 3600. rwnd is the mean of 3 and 4, and base
  // is the latest value, 45.6 ms, with its fraction cut.
  const std::string expected =
      "kiv-metrics role=mac codec=hevc link=local view=overview window=5.0s frames=5 fps=1.0 "
      "kbps=240 bytesAvg=30000 bytesP50=30000 bytesMax=50000 keyframes=1 procP50=6.0ms "
      "delayP50=3600ms delayP90=3600ms delays=2 rwnd=3.5 base=45ms";
  ASSERT_EQ(lines(), std::vector<std::string>{expected});
  ASSERT_EQ(log.journalEntries().size(), 1u);
  const LogEntry& entry = log.journalEntries()[0];
  EXPECT_EQ(entry.subsystem, "dev.tarnwick.kiv");
  EXPECT_EQ(entry.category, "stream-metrics");
  EXPECT_EQ(entry.level, LogLevel::notice);
  EXPECT_EQ(entry.message, expected);

  // The window was reset; the label and the base delay survive it.
  EXPECT_EQ(metrics.frames(), 0);
  EXPECT_FALSE(metrics.windowStart());
  EXPECT_TRUE(metrics.bytes().empty() && metrics.delays().empty() && metrics.windows().empty());
  EXPECT_EQ(metrics.label(), "codec=hevc link=local view=overview");
  EXPECT_EQ(metrics.baseDelay(), 0.0456);
}

TEST_F(MetricsFixture, WindowEndsWithTheFirstFrameFiveSecondsAfterItsStart) {
  clock = 100.0;
  metrics.noteSent(1000, false, std::nullopt);
  // After 4.9 s the window is still open, so the frame is counted and nothing is written.
  clock = 104.9;
  metrics.noteSent(1000, false, std::nullopt);
  EXPECT_TRUE(lines().empty());
  EXPECT_EQ(metrics.frames(), 2);

  clock = 105.0;
  metrics.noteSent(1000, false, std::nullopt);
  ASSERT_EQ(lines().size(), 1u);
  // Three frames in 5 s are 0.6 fps, and 24000 bits in 5 s are 4.8 kbps, written as 4 because the
  // fraction is cut.
  EXPECT_NE(lines()[0].find(" window=5.0s frames=3 fps=0.6 kbps=4 "), std::string::npos)
      << lines()[0];

  // The next window opens with the next frame, not at the end of this one.
  clock = 107.0;
  metrics.noteSent(1000, false, std::nullopt);
  EXPECT_EQ(metrics.windowStart(), 107.0);
}

TEST_F(MetricsFixture, LinesLeaveOutGroupsWithoutDataAndTakeAtLeastOneMillisecond) {
  // Empty label, one frame, window closed at once.
  clock = 7.0;
  metrics.noteSent(1000, false, std::nullopt);
  // Closes the window under the old, empty label, which leaves two spaces after role=mac, and only
  // then takes the new label. No time has passed, so the rates use 1 ms: 1 frame gives 1000 fps
  // and 8000 bits give 8000 kbps, while the window itself is still printed as 0.0s.
  metrics.beginWindow("view=detail update=in-place");
  // A receipt that matches no capture adds no delay, but its window value counts.
  clock = 10.0;
  metrics.noteSent(1000, false, std::nullopt);
  metrics.noteReceipt(KivFrameReceipt{stream, 9});
  metrics.noteWindow(2, 0.01);
  clock = 11.0;
  metrics.beginWindow("view=overview update=in-place");
  // The base delay survives, but without a receipt in this window it is not written.
  clock = 20.0;
  metrics.noteSent(2000, true, std::nullopt);
  clock = 21.0;
  metrics.beginWindow("again");

  EXPECT_EQ(lines(), (std::vector<std::string>{
                         "kiv-metrics role=mac  window=0.0s frames=1 fps=1000.0 kbps=8000 "
                         "bytesAvg=1000 bytesP50=1000 bytesMax=1000 keyframes=0",
                         "kiv-metrics role=mac view=detail update=in-place window=1.0s frames=1 "
                         "fps=1.0 kbps=8 bytesAvg=1000 bytesP50=1000 bytesMax=1000 keyframes=0 "
                         "rwnd=2.0 base=10ms",
                         "kiv-metrics role=mac view=overview update=in-place window=1.0s frames=1 "
                         "fps=1.0 kbps=16 bytesAvg=2000 bytesP50=2000 bytesMax=2000 keyframes=1",
                     }));
  EXPECT_EQ(metrics.baseDelay(), 0.01);
}

TEST_F(MetricsFixture, BeginWindowWithoutFramesWritesNothingButTakesTheLabel) {
  // Captures and window values alone do not make a window worth a line; without a sent frame they
  // are discarded when beginWindow resets.
  metrics.noteCapture(stream, 1, 0.0, 0.01);
  metrics.noteWindow(3, 0.02);
  metrics.beginWindow("codec=jpeg link=tailscale view=detail");
  EXPECT_TRUE(lines().empty());
  EXPECT_TRUE(log.journalEntries().empty());
  EXPECT_EQ(metrics.label(), "codec=jpeg link=tailscale view=detail");
  EXPECT_TRUE(metrics.captures().empty());
  EXPECT_TRUE(metrics.windows().empty()) << "closing a window always resets it";
}

TEST_F(MetricsFixture, SwitchedOffEveryCallReadsTheSwitchOnceAndChangesNothing) {
  metrics.noteCapture(stream, 1, 0.0, 0.01);
  metrics.noteSent(500, false, 0.01);
  metrics.noteWindow(3, 0.02);

  enabled = false;
  switchReads = 0;
  // Far past the five seconds, so the noteSent below would close the window and write a line if
  // the switch were on.
  clock = 60.0;
  metrics.noteCapture(stream, 2, 1.0, 0.01);
  metrics.noteSent(700, true, 0.01);
  metrics.noteReceipt(KivFrameReceipt{stream, 1});
  metrics.noteWindow(5, 0.5);
  metrics.beginWindow("codec=hevc link=local view=detail");
  EXPECT_EQ(switchReads, 5);
  EXPECT_TRUE(lines().empty());
  EXPECT_EQ(metrics.frames(), 1);
  EXPECT_EQ(metrics.keyFrames(), 0);
  EXPECT_EQ(metrics.captures().size(), 1u);
  EXPECT_TRUE(metrics.delays().empty());
  EXPECT_EQ(metrics.windows(), std::vector<double>{3.0});
  EXPECT_EQ(metrics.label(), "");

  // Switched on again, the data collected before are still there.
  enabled = true;
  // The window still starts at the frame sent at time 0, so the time spent switched off counts
  // towards its 60 s, but the 700-byte frame does not.
  metrics.beginWindow("x");
  ASSERT_EQ(lines().size(), 1u);
  EXPECT_NE(lines()[0].find(" window=60.0s frames=1 "), std::string::npos) << lines()[0];
}

TEST_F(MetricsFixture, CaptureSamplesKeepTheNewest64AndReceiptsConsumeThem) {
  // Seventy samples into 64 places push out sequences 1 to 6, which leaves 7 at the front.
  for (std::uint64_t seq = 1; seq <= 70; ++seq) {
    metrics.noteCapture(stream, seq, static_cast<double>(seq), 0.001 * static_cast<double>(seq));
  }
  ASSERT_EQ(metrics.captures().size(), 64u);
  EXPECT_EQ(metrics.captures().front().sequence, 7u);
  EXPECT_FALSE(metrics.encodeDuration(stream, 6));
  metrics.noteCapture(stream, 40, 0.0, 0.5);  // a later sample of the same frame
  EXPECT_EQ(metrics.encodeDuration(stream, 40), 0.5) << "the newest sample wins";

  clock = 100.0;
  metrics.noteReceipt(KivFrameReceipt{stream, 5});  // already pushed out
  // The sequence exists but the stream differs; a receipt must match on both, and one that does
  // not leaves the samples untouched.
  metrics.noteReceipt(KivFrameReceipt{Uuid::random(), 20});
  EXPECT_TRUE(metrics.delays().empty());
  EXPECT_EQ(metrics.captures().size(), 64u);

  // Frame 20 was captured at time 20 and the clock stands at 100, so the delay is 80 s, kept in
  // milliseconds.
  metrics.noteReceipt(KivFrameReceipt{stream, 20});
  EXPECT_EQ(metrics.delays(), std::vector<double>{80000.0});
  EXPECT_EQ(metrics.captures().front().sequence, 21u) << "the sample and every older one go";
}

// The switch looks into the store at each call, so a changed setting takes effect on an existing
// metrics object. Neither a missing value nor one of another type counts as on.
TEST(StreamMetricsSetting, FollowsTheStoredSwitchOnEveryCall) {
  SettingsStore settings = SettingsStore::simulated();
  SimulatedLog log;
  double clock = 0;
  KivStreamMetrics metrics(
      "mac", KivStreamMetrics::settingSwitch(settings), [&] { return clock; }, log.port());
  metrics.noteSent(100, false, std::nullopt);
  EXPECT_EQ(metrics.frames(), 0) << "off unless set";

  settings.set("KivStreamMetrics", true);
  metrics.noteSent(100, false, std::nullopt);
  EXPECT_EQ(metrics.frames(), 1);

  settings.set("KivStreamMetrics", std::string("yes"));  // not a Boolean: off
  metrics.noteSent(100, false, std::nullopt);
  settings.set("KivStreamMetrics", false);
  metrics.noteSent(100, false, std::nullopt);
  EXPECT_EQ(metrics.frames(), 1);
}

// The rank is p * (n - 1), rounded, as an index into the sorted values. For ten values at 0.9 that
// is 8.1, so index 8, the value 9. No values give no result rather than zero.
TEST(StreamMetricsPercentile, PicksTheRoundedRankOfTheSortedValues) {
  struct Row {
    std::vector<double> values;
    double p;
    std::optional<double> expected;
  };
  const std::vector<Row> rows = {
      {{}, 0.5, std::nullopt},
      {{7}, 0.9, 7},
      {{1, 2}, 0.5, 2},  // rank 0.5 rounds away from zero
      {{4, 1, 3, 2}, 0.5, 3},
      {{10, 3, 7, 1, 9, 2, 8, 5, 6, 4}, 0.9, 9},
      {{10, 3, 7, 1, 9, 2, 8, 5, 6, 4}, 1.0, 10},
      {{10, 3, 7, 1}, 0.0, 1},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(KivStreamMetrics::percentile(row.values, row.p), row.expected)
        << row.values.size() << " values at " << row.p;
  }
}

// ---- standard output that never blocks ----

struct Pipe {
  // The read end is non-blocking so that readAvailable can stop at an empty pipe; in a single
  // thread a blocking read would wait for ever.
  Pipe() {
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
  }
  // A test that closes an end itself sets it to -1, which keeps the same descriptor number from
  // being closed twice.
  ~Pipe() {
    if (fds[0] >= 0) ::close(fds[0]);
    if (fds[1] >= 0) ::close(fds[1]);
  }
  std::string readAvailable() {
    std::string text;
    char buffer[65536];
    ssize_t n;
    while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0) text.append(buffer, n);
    return text;
  }
  int fds[2] = {-1, -1};
};

// The number picks the size by its remainder: 4 gives 5000 bytes beginning with "line-4-" and
// padded with x. The distinct beginnings reveal a lost or reordered line. The size leaves out the
// newline.
std::string numberedLine(int number) {
  // Sizes below and above PIPE_BUF, so some writes are partial.
  const std::size_t sizes[] = {300, 5000, 9000};
  std::string line = "line-" + std::to_string(number) + "-";
  line.resize(sizes[number % 3], 'x');
  return line;
}

// The read text must be the given lines, whole and in order.
void expectWholeLines(const std::string& text, const std::vector<int>& numbers) {
  std::vector<std::string> expected;
  for (int number : numbers) expected.push_back(numberedLine(number));
  std::vector<std::string> got;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    got.push_back(text.substr(start, end - start));
  }
  // After the last newline, start is one past it, so it equals the text size only if nothing
  // follows that newline.
  EXPECT_EQ(start, text.size()) << "a torn line at the end";
  // Stops this helper on a mismatch, since the loop below indexes both lists by the same number.
  ASSERT_EQ(got.size(), expected.size());
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], expected[i]) << "line " << i;
}

TEST(NonBlockingStandardOutput, FullPipeDropsWholeLinesAndNeverBlocks) {
  Pipe pipe;
  NonBlockingLineWriter writer(pipe.fds[1], 20000);
  std::vector<int> accepted;
  int number = 0;
  // The limit of 200 ends the loop even if the writer never drops a line. Accepted numbers are
  // collected one by one, as they need not be consecutive once a line has been dropped.
  for (; number < 200 && writer.droppedLines() < 3; ++number) {
    if (writer.writeLine(numberedLine(number))) accepted.push_back(number);
  }
  EXPECT_EQ(writer.droppedLines(), 3u) << "the pipe and the backlog filled up";
  EXPECT_TRUE(writer.hasBacklog());
  // The backlog may pass its limit by at most one line, the longest being 9000 bytes and its
  // newline.
  EXPECT_LE(writer.backlogBytes(), 20000u + 9001u);

  std::string text;
  // Reading comes first, because flush can only move bytes once the pipe has room. What the last
  // flush wrote is still in the pipe, hence the read after the loop.
  for (int i = 0; i < 100 && writer.hasBacklog(); ++i) {
    text += pipe.readAvailable();
    writer.flush();
  }
  text += pipe.readAvailable();
  EXPECT_FALSE(writer.hasBacklog());
  expectWholeLines(text, accepted);

  // The reader goes away: lines are dropped, and no SIGPIPE ends the process.
  ::close(pipe.fds[0]);
  pipe.fds[0] = -1;
  EXPECT_FALSE(writer.writeLine("after the reader left"));
  EXPECT_TRUE(writer.closed());
}

TEST(NonBlockingStandardOutput, LoopWritesTheBacklogWhenTheReaderMakesRoom) {
  // The loop and the pipe are declared before the log that uses them, so they are destroyed after
  // it.
  MainLoop loop(MainLoop::Mode::virtualTime);
  Pipe pipe;
  SystemLog systemLog(&loop, pipe.fds[1], 20000);
  const LogPort port = systemLog.port();
  const int count = 40;  // about 190 KB: more than the pipe and the backlog hold
  // The loop does not run during these calls, so nothing drains the pipe and some lines have to be
  // dropped.
  for (int number = 0; number < count; ++number) port.printLine(numberedLine(number));
  EXPECT_GT(systemLog.droppedLines(), 0u);

  std::string text;
  for (int i = 0; i < 100; ++i) {
    // Each round makes room in the pipe and then lets the loop notice it and write more of the
    // backlog.
    text += pipe.readAvailable();
    loop.runUntilIdle();
  }
  text += pipe.readAvailable();
  // Every line that was not dropped arrives, the last ones written by the
  // loop's watch rather than by a later line.
  std::size_t lineCount = 0;
  for (char c : text) lineCount += c == '\n';
  EXPECT_EQ(lineCount + systemLog.droppedLines(), static_cast<std::size_t>(count));
  // The last line, number 39, is one of the short ones, 300 bytes and a newline, and must arrive
  // whole although earlier lines were dropped.
  EXPECT_EQ(text.substr(text.size() - numberedLine(count - 1).size() - 1),
            numberedLine(count - 1) + "\n");
}

}  // namespace
}  // namespace kiv
