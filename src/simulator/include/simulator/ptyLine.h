#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "simulator/faults.h"
#include "simulator/requestAssembler.h"

namespace sim {

// Traffic on the line, as seen from the device. Replies are counted as they
// are handed to the line, so a client that has one sees it counted.
struct LineCounters {
  std::uint64_t bytesReceived = 0;
  std::uint64_t bytesSent = 0;
  std::uint64_t framesReceived = 0;  // with a valid CRC
  std::uint64_t framesSent = 0;
  std::uint64_t bytesDiscarded = 0;  // garbage and corrupted requests
};

// Bytes in time on a serial line, for a simulated device that answers at the
// pace of a real one. A pty delivers every byte at once; with pacing, the
// device behaves as if the line carried `baudRate` bits a second:
// - a request only counts as received once its bytes have had the time to
//   cross the line (the client's write arrives at once on a pty);
// - a frame starts no earlier than the inter-frame silence after the end of
//   the frame before it;
// - the device waits that silence and its `turnaround` after a request before
//   its first reply byte leaves, then each byte leaves one character time
//   after the one before.
struct LinePacing {
  int baudRate = 9600;
  // 8N1: start bit, 8 data bits, stop bit.
  int bitsPerCharacter = 10;
  // The device's own time to start answering once the request has ended.
  std::chrono::microseconds turnaround{0};

  std::chrono::nanoseconds characterTime() const;
  // 3.5 characters; a fixed 1.75 ms above 19200 baud, where Modbus RTU
  // stops scaling the silence with the baud rate.
  std::chrono::nanoseconds interFrameSilence() const;
  // Time `bytes` characters take on the line, back to back.
  std::chrono::nanoseconds transmitTime(std::size_t bytes) const;
};

// The transport of a simulated device: a pseudo-terminal whose slave side a
// client opens like a serial port, and a responder thread on the master
// side. The thread cuts the incoming bytes into frames, hands each frame with
// a valid CRC to the handler and puts the handler's transmission on the line
// in one write(), because a client reads a reply by the length its header
// announces and a reply split into pieces could be taken for two. A paced
// line (see LinePacing) is the exception: it writes a reply byte by byte at
// the baud rate, as a real line delivers it, with no gap long enough to
// split it. Everything about bytes in time (delays, pacing) lives here, not
// in the framing or the register model.
class PtyLine {
 public:
  // Called on the responder thread for every request frame (CRC valid) as
  // soon as it is complete on the line, also while the device is busy with
  // an earlier reply, with the time its first byte was read. Answers a tag
  // that names the request when it is served.
  using ReceiveHandler = std::function<std::uint64_t(const std::vector<std::uint8_t>& frame,
                                                     std::chrono::steady_clock::time_point)>;
  // Called on the responder thread to serve the received requests one after
  // another, in order: what goes on the line for the request with this tag.
  using FrameHandler = std::function<Transmission(std::uint64_t tag)>;
  // Called on the responder thread once each frame of a transmission is on
  // the line (its last byte written), with the transmission's tag.
  using SentHandler =
      std::function<void(std::uint64_t tag, std::chrono::steady_clock::time_point when)>;

  // Opens the pseudo-terminal, holds a slave descriptor for its whole life
  // and starts the responder. `frameGap` is the silence that ends a frame
  // of unknown length. Without `pacing` replies leave at once. Throws
  // std::system_error when the pty cannot be set up.
  PtyLine(ReceiveHandler received, FrameHandler handler, std::chrono::milliseconds frameGap,
          std::optional<LinePacing> pacing = std::nullopt, SentHandler sent = nullptr);
  // Stops the responder, even in the middle of a delayed reply, and closes
  // every descriptor.
  ~PtyLine();

  PtyLine(const PtyLine&) = delete;
  PtyLine& operator=(const PtyLine&) = delete;

  // Path of the slave side (e.g. /dev/pts/3) for the client to open.
  const std::string& devicePath() const;

  // Discards every byte in flight both ways and any delayed reply still
  // pending; returns once the responder has done so.
  void flush();

  // False once a fault has closed the device side of the line.
  bool isOpen() const;

  // True while the responder has no request to serve, nothing to send and
  // no unread byte on the line.
  bool isIdle() const;

  LineCounters counters() const;

 private:
  enum class Wakeup { none, stop, flush };
  using Clock = std::chrono::steady_clock;

  void run();
  Wakeup takeWakeup();
  void flushNow();
  // Waits until `deadline`; false when a flush or a stop cancelled it.
  bool waitUntil(Clock::time_point deadline);
  // Takes every complete frame from the assembler into the queue.
  void receiveFrames();
  void receiveFrame(const std::vector<std::uint8_t>& frame);
  void serve(std::uint64_t tag, std::size_t frameSize, Clock::time_point firstByteAt);
  // `earliest`: when the first byte may leave on a paced line.
  // `bytes` holds `frames` frames back to back; false when a flush or a
  // stop interrupted it.
  bool transmit(const std::vector<std::uint8_t>& bytes, std::size_t frames,
                Clock::time_point earliest);
  bool transmitPaced(const std::vector<std::uint8_t>& bytes, std::size_t frames,
                     Clock::time_point earliest);
  // Writes until done, the line is gone, or a flush or stop interrupts a
  // wait for room; returns the bytes written.
  std::size_t writeAll(const std::uint8_t* data, std::size_t size);
  void readFromMaster();
  void closeMaster();
  void wake();
  void closeDescriptors();

  ReceiveHandler received_;
  FrameHandler handler_;
  SentHandler sent_;
  std::chrono::milliseconds frameGap_;
  std::optional<LinePacing> pacing_;
  // Paced line only, touched by the responder thread: when the first
  // pending request byte was read, and when the line may carry the next frame.
  Clock::time_point firstByteAt_{};
  Clock::time_point lineFreeAt_{};
  int master_ = -1;
  int slave_ = -1;
  int wakeFd_ = -1;
  std::string path_;

  std::atomic<bool> stopRequested_{false};
  std::atomic<bool> open_{true};
  std::atomic<bool> idle_{true};
  // master_ for the threads that only look at it (isIdle).
  std::atomic<int> masterForOthers_{-1};

  std::mutex flushMutex_;
  std::condition_variable flushDone_;
  std::uint64_t flushesRequested_ = 0;
  std::uint64_t flushesCompleted_ = 0;
  bool responderRunning_ = false;

  std::atomic<std::uint64_t> bytesReceived_{0};
  std::atomic<std::uint64_t> bytesSent_{0};
  std::atomic<std::uint64_t> framesReceived_{0};
  std::atomic<std::uint64_t> framesSent_{0};
  std::atomic<std::uint64_t> bytesDiscarded_{0};
  std::atomic<std::uint64_t> bytesFlushed_{0};

  RequestAssembler assembler_;  // touched by the responder thread only
  struct Received {
    std::uint64_t tag;
    std::size_t frameSize;
    Clock::time_point firstByteAt;
  };
  // Requests received and not served yet; touched by the responder thread only.
  std::deque<Received> receivedQueue_;
  std::thread thread_;
};

}  // namespace sim
