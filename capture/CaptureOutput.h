#pragma once

// The capture output of one capture session: it takes the stream's pictures,
// keeps only the newest complete one of the planned size, encodes it, and hands
// the encoded frames to the loop thread, newest first.
//
//   capture queue          encode queue              loop thread
//   sample (complete) --> pendingBuffer
//                         scheduleEncoding --> encodePending: nextJob, JPEG
//                                               handOff --> pendingFrame
//                                                           delivery task --> onFrame
//
// Only the newest buffer waits, one encode runs at a time, an undelivered frame
// is replaced by a newer one, and at most one delivery task is pending.
//
// The stream grabs only while a picture could go out (`canTake`): in JPEG mode
// while no buffer waits for the encoder, in HEVC mode while no buffer waits and
// either a video credit is free or the frame in flight is about to be done.
// When room comes back (the encoder took the waiting buffer, a credit came or
// was returned, the frame in flight nears its end) the output wakes the
// stream, which then grabs a change it kept back.
//
// Grabbing ahead: a grab and its colour conversion take a while, and the
// encoder would sit idle through them if the stream waited for the credit.
// So while a video frame is being encoded, the output lets the stream grab the
// next picture from the moment the encode is expected to end less the time a
// grab is expected to take (both running averages of what was measured), so
// the next picture is ready when the credit comes back but not much older
// than the frame before it. Still one picture at a time in the encoder.
//
// Life: made per capture start; active until `deactivate` (the session's stop or
// restart) or the first failure, then inactive for good: no buffer is taken, no
// frame encoded, handed on or delivered. Failures reach `onError` at most once:
//   blank, suspended or stopped sample -> "Screen capture paused or stopped. ..."
//   the stream stopped by itself       -> "Screen sharing stopped. ..." (or the
//                                         display-unavailable sentence when its
//                                         display went away)
//   the third encode in a row without a frame -> "Display frames could not be encoded. ..."
//   encoding scheduled or in flight, no progress for 10 s -> "Display encoding stopped ..."
// Progress is a result of the encoder, or (where the environment measures it)
// processor time used by the encoding threads: a busy machine that gives the
// picture in flight little processor time slows the stream but never ends it;
// an encoder that waits on something that never comes uses none.
//
// Threads and the lock: `stateLock` guards the plan and all mutable state; it is
// held only for short reads and writes, never while encoding or calling
// `onFrame`/`onError`, and it is not reentrant. `onFrame` runs on the loop thread
// (through `Environment::post`); `onError` on whichever thread found the failure.
// Every task the output schedules holds it weakly.
//
// HEVC mode: with a video bit rate the output encodes through a VideoEncoder
// (one per output size), one frame per video credit, one frame in flight:
//
//   encode queue                                   loop thread
//   nextJob (takes the credit) --> encode --> completion
//   encodeQueue.async: handleVideoOutput --> task --> onFrame (each video frame)
//                      encodePending (resumes)      capture queue, 0.3 s later:
//                                                   refreshStillFrame
//
// A plan change while a frame of the old plan is coded lets the stream grab
// the new plan's first picture at once, so it waits ready for the encoder. A
// plan of another size replaces the encoder (that frame's result is dropped);
// the old encoder is closed on the encode queue only after the new size's
// first frame was coded and its result queued (closing joins its threads,
// which on a busy machine has taken seconds).
// A job that yields no frame returns the credit. A picture that stops changing
// is encoded again up to twice, 0.3 s after the previous video frame. Key-frame
// requests for the current stream are accepted at most every 0.5 s. When no
// encoder can be made the output falls back to JPEG for the rest of its session.
//
// Times are system uptime in seconds from `Environment::uptime`.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "capture/CaptureViewportGeometry.h"
#include "capture/CapturedFrame.h"
#include "capture/VideoEncoder.h"
#include "platform/bytes/Bytes.h"
#include "platform/loop/TaskQueue.h"
#include "platform/media/PixelBuffer.h"
#include "platform/screen/ScreenCapturePort.h"
#include "protocol/Uuid.h"

namespace kiv {

class CaptureOutput : public std::enable_shared_from_this<CaptureOutput> {
  struct Key {};

 public:
  using Plan = CaptureViewportGeometry::Plan;
  using Buffer = std::shared_ptr<const PixelBuffer>;
  using OnFrame = std::function<void(const CapturedFrame&)>;
  using OnError = std::function<void(const std::string&)>;
  // Encodes one picture as a JPEG file at a 0...1 quality; absent when it cannot.
  using JpegEncode = std::function<std::optional<Bytes>(const PixelBuffer&, double quality)>;

  // Where and with what the output works; the program's form is `threaded`.
  struct Environment {
    // The serial capture queue (samples, watchdog, plan replacement) and the
    // serial encode queue (the encode loop).
    TaskQueue captureQueue;
    TaskQueue encodeQueue;
    // Runs a task on the loop thread; fails quietly once the loop is gone.
    std::function<void(std::function<void()>)> post;
    std::function<double()> uptime;
    // Makes the JPEG encoder, once, on the encode queue.
    std::function<JpegEncode()> makeJpegEncoder;
    // Makes the video encoder of an output size and bit rate; absent or a null
    // result: no video encoder, the output falls back to JPEG.
    std::function<std::shared_ptr<VideoEncoder>(std::int64_t width, std::int64_t height,
                                                std::int64_t bitRate)>
        makeVideoEncoder;
    // Processor seconds used so far by the threads that encode (the encode
    // queue's and those it started, libx265's pool among them); it grows while
    // a picture is being worked on, however slowly. Called on the capture
    // queue. Absent, or absent in a call: the watchdog counts only results.
    std::function<std::optional<double>()> encodeWork;
    // Gives memory the process has freed back to the system. Runs on the
    // encode queue once per output, after it was deactivated, its encoder
    // closed and its stream stopped (`streamEnded`): the pictures, libx265's
    // buffers and its threads' arenas of an ended session otherwise stay with
    // the C library's allocator, and phones that connect one after another
    // would each leave theirs. Empty: nothing is given back here.
    std::function<void()> releaseFreedMemory;

    // Two worker threads ("capture", "frame-encode"), the monotonic clock,
    // TurboJPEG, libx265, the processor time of the threads named
    // "frame-encode" (a thread starts with its creator's name, so libx265's
    // pool threads carry the encode queue's), and malloc_trim.
    static Environment threaded(std::function<void(std::function<void()>)> post);
  };

  struct JpegJob {
    Buffer buffer;
    double capturedAt = 0;
    std::uint64_t sequence = 0;
    Plan plan;
  };
  struct VideoJob {
    Buffer buffer;
    double capturedAt = 0;
    bool forceKeyFrame = false;
    Plan plan;
  };
  using Job = std::variant<JpegJob, VideoJob>;

  static constexpr std::size_t kMaxJpegBytes = 3'144'704;
  static constexpr double kRetryQuality = 0.62;
  static constexpr double kWatchdogInterval = 1;
  static constexpr double kStallSeconds = 10;
  static constexpr int kMaxConsecutiveFailures = 2;
  static constexpr int kVideoFrameRate = 24;
  static constexpr double kStillRefreshDelay = 0.3;
  static constexpr int kStillRefreshes = 2;
  static constexpr double kKeyFrameRequestSpacing = 0.5;
  // What a grab (with its conversion) is expected to take before one was
  // measured, and the weight of each new measure in the running averages.
  static constexpr double kInitialGrabLead = 0.010;
  static constexpr double kAverageWeight = 0.25;

  static constexpr const char* kPausedText =
      "Screen capture paused or stopped. Keep this computer awake, then click Check connection"
      " to retry.";
  static constexpr const char* kStreamStoppedText =
      "Screen sharing stopped. Check the display and Screen Recording permission, then click "
      "Check connection to retry.";
  static constexpr const char* kEncodeFailedText =
      "Display frames could not be encoded. Click Check connection to retry.";
  static constexpr const char* kEncodeStalledText =
      "Display encoding stopped responding. Click Check connection to retry.";

  // Starts the watchdog on the capture queue (first after 1 s, then every 1 s).
  static std::shared_ptr<CaptureOutput> make(const Plan& plan,
                                             std::optional<std::int64_t> videoBitRate,
                                             OnFrame onFrame, OnError onError,
                                             Environment environment);
  CaptureOutput(Key, const Plan& plan, std::optional<std::int64_t> videoBitRate, OnFrame onFrame,
                OnError onError, Environment environment);
  ~CaptureOutput();
  CaptureOutput(const CaptureOutput&) = delete;
  CaptureOutput& operator=(const CaptureOutput&) = delete;

  // The stream's sink: samples on the capture queue, its own stop from any thread.
  ScreenStreamSink sink();
  // Capture queue: one sample of the stream.
  void didOutputSample(const ScreenSample& sample);
  // Any thread: the stream stopped by itself.
  void didStop(ScreenStreamStop reason);

  // Loop thread: switches to `plan` on the capture queue (dropping buffers of the
  // old plan, clearing the plan-change mark), then runs `done` on the loop thread.
  void replacePlan(const Plan& plan, std::function<void()> done);

  std::mutex stateLock;
  // Caller holds `stateLock`. Inactive for good; drops what waits; calls nothing.
  // The video encoder (and one a change of size replaced, not closed yet) is
  // kept aside for `releaseRetiredEncoder`: closing it
  // joins its threads, which must not happen under the lock or on the loop.
  void deactivate();
  // Any thread, without the lock: hands an encoder set aside by `deactivate`
  // to the encode queue, where it is released; once per deactivation.
  void releaseRetiredEncoder();
  // Any thread, without the lock: the stream that fed this output stopped
  // (or never ran), so its pictures are gone. Once both this and the
  // encoder's release happened, the freed memory goes back
  // (`Environment::releaseFreedMemory`, on the encode queue).
  void streamEnded();
  // Any thread, without the lock: the stream's wake-up (see ScreenStream::wake),
  // called whenever a picture could go out again.
  void setStreamWake(std::function<void()> wake);
  // Capture queue (the sink's `canTake`): whether a picture taken now could go out.
  bool canTake();
  // Any thread, without the lock: wakes the stream (while active).
  void wakeStream();
  // Caller holds `stateLock`. While set, arriving buffers are refused.
  void setChangingPlan(bool changing);
  // Caller holds `stateLock`. One more video frame may be encoded.
  void setVideoCredit(bool credit);
  // Caller holds `stateLock`. Accepts a key-frame request for the current video
  // stream at most every 0.5 s; the caller then runs `scheduleEncoding`.
  bool requestKeyFrame(const Uuid& videoStreamID);

  // Any thread, without the lock: starts the encode loop when work waits.
  void scheduleEncoding();
  // Any thread: stops the watchdog (the session does it before deactivating).
  void cancelHealthTimer();

  // Fixed after creation.
  const Uuid& jpegStreamID() const { return jpegStreamID_; }
  const std::optional<std::int64_t>& videoBitRate() const { return videoBitRate_; }
  // Takes the lock.
  bool isActive();

 private:
  bool inJpegMode() const;      // lock held
  bool hasPendingWork() const;  // lock held
  // `grabSeconds`: what the grab took (0: not known).
  bool acceptBuffer(Buffer buffer, double capturedAt, double grabSeconds);  // lock held
  std::optional<Job> nextJob();                                             // lock held
  void encodePending();                                                     // encode queue
  std::optional<KivFrame> encodeJpeg(const JpegJob& job);                   // encode queue
  // Encode queue: true when the loop should go on with JPEG.
  bool runVideoJob(VideoJob job);
  std::shared_ptr<VideoEncoder> encoderForPlan(const Plan& plan);
  // Encode queue: the encoder's result for a job of `plan`.
  void handleVideoOutput(const std::shared_ptr<VideoEncoder>& encoder, const Plan& plan,
                         double capturedAt, double submittedAt, VideoEncoder::Result result);
  void refreshStillFrame(std::uint64_t encodeCount);  // capture queue
  void allowGrabAhead(std::uint64_t encodeCount);     // capture queue
  // Encode queue: lets the stream grab the next picture near the end of the
  // encode just submitted (job `encodeCount`).
  void scheduleGrabAhead(std::uint64_t encodeCount);
  void handOff(CapturedFrame frame);  // encode queue
  void deliverPending();              // loop thread
  // Capture queue, every kWatchdogInterval: reports a stall once encoding
  // made no progress (a result or processor time) for kStallSeconds. The
  // processor time is read only while results lag by an interval or more.
  void checkEncodingHealth();
  void reportFailure(const std::string& text);
  void releaseOnEncodeQueue(std::shared_ptr<VideoEncoder> encoder);

  const Environment environment_;
  const std::optional<std::int64_t> videoBitRate_;
  const Uuid jpegStreamID_;
  const OnFrame onFrame_;
  const OnError onError_;
  TaskQueue::Cancel healthTimer_;
  std::once_flag healthTimerCancelled_;
  // The JPEG encoder, made on first use; used on the encode queue only.
  JpegEncode jpegEncode_;
  // Encode queue only: a planar picture as BGRA for the JPEG encoder.
  std::unique_ptr<PixelBuffer> jpegScratch_;

  // Guarded by stateLock.
  Plan plan_;
  bool active_ = true;
  bool isChangingPlan_ = false;
  bool hasReportedFailure_ = false;
  Buffer pendingBuffer_;
  double pendingCapturedAt_ = 0;
  bool encoding_ = false;
  std::optional<CapturedFrame> pendingFrame_;
  bool deliveryScheduled_ = false;
  std::optional<double> encodingProgressAt_;
  // The encoding threads' processor time at the watchdog's last look while
  // encoding with results lagging (absent when it did not look or could not tell).
  std::optional<double> lastEncodeWork_;
  int consecutiveEncodingFailures_ = 0;
  std::uint64_t jpegSequence_ = 0;
  // The HEVC path's state.
  bool videoUnavailable_ = false;
  std::shared_ptr<VideoEncoder> videoEncoder_;
  std::optional<Uuid> videoEncoderStreamID_;
  std::pair<std::int64_t, std::int64_t> videoEncoderSize_{0, 0};
  bool videoCredit_ = true;
  std::uint64_t videoSequence_ = 0;
  Buffer lastVideoBuffer_;
  int refreshesRemaining_ = 0;
  bool refreshDue_ = false;
  bool forceKeyFrame_ = false;
  double lastKeyFrameRequestAt_ = -1e300;
  std::uint64_t videoEncodeCount_ = 0;
  // A video job is with the encoder (from its taking until its result).
  bool videoInFlight_ = false;
  // The stream may grab the next picture now, ahead of the credit.
  bool grabAhead_ = false;
  // Running averages, seconds: a video encode (submission to result), and a
  // grab with its conversion (as the stream reports it).
  double encodeEstimate_ = 0;
  double grabLeadEstimate_ = kInitialGrabLead;
  std::shared_ptr<VideoEncoder> retiredEncoder_;
  // The encoder a change of size replaced, until the next frame was coded
  // (then released on the encode queue behind that frame's result).
  std::shared_ptr<VideoEncoder> replacedEncoder_;
  std::shared_ptr<VideoEncoder> retiredReplacedEncoder_;
  // Set by `deactivate`, taken by `releaseRetiredEncoder`.
  bool releaseDue_ = false;
  // Counts down the encoder's release and the stream's end; shared with the
  // tasks that outlive the output.
  struct MemoryRelease;
  const std::shared_ptr<MemoryRelease> memoryRelease_;
  std::once_flag streamEnded_;
  std::function<void()> streamWake_;
};

}  // namespace kiv
