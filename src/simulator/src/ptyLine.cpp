#include "simulator/ptyLine.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <system_error>
#include <utility>

namespace sim {

namespace {

constexpr std::size_t readChunk = 512;

timespec toTimespec(std::chrono::steady_clock::duration d) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  return ns <= 0
             ? timespec{0, 0}
             : timespec{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
}

}  // namespace

std::chrono::nanoseconds LinePacing::characterTime() const { return transmitTime(1); }

std::chrono::nanoseconds LinePacing::interFrameSilence() const {
  if (baudRate > 19200) {
    return std::chrono::microseconds(1750);
  }
  return transmitTime(7) / 2;
}

std::chrono::nanoseconds LinePacing::transmitTime(std::size_t bytes) const {
  // Multiplied out before dividing, so that a long frame does not lose the
  // rounding of every character.
  return std::chrono::nanoseconds(static_cast<std::int64_t>(bytes) * bitsPerCharacter *
                                  1000000000LL / baudRate);
}

PtyLine::PtyLine(ReceiveHandler received, FrameHandler handler, std::chrono::milliseconds frameGap,
                 std::optional<LinePacing> pacing, SentHandler sent)
    : received_(std::move(received)),
      handler_(std::move(handler)),
      sent_(std::move(sent)),
      frameGap_(frameGap),
      pacing_(pacing) {
  if (pacing_ && (pacing_->baudRate <= 0 || pacing_->bitsPerCharacter <= 0)) {
    throw std::invalid_argument("a paced line needs a positive baud rate and character size");
  }
  const auto fail = [this](const char* what) {
    const int error = errno;
    closeDescriptors();
    throw std::system_error(error, std::generic_category(), what);
  };

  master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master_ < 0) {
    fail("posix_openpt");
  }
  if (grantpt(master_) != 0) {
    fail("grantpt");
  }
  if (unlockpt(master_) != 0) {
    fail("unlockpt");
  }
  char name[128];
  if (ptsname_r(master_, name, sizeof name) != 0) {
    fail("ptsname_r");
  }
  path_ = name;

  // Raw, so that no echo or line editing ever turns a reply into a request;
  // a client's modbus_close restores the mode it found, which is this one.
  termios tio{};
  if (tcgetattr(master_, &tio) != 0) {
    fail("tcgetattr");
  }
  cfmakeraw(&tio);
  if (tcsetattr(master_, TCSANOW, &tio) != 0) {
    fail("tcsetattr");
  }
  const int flags = fcntl(master_, F_GETFL);
  if (flags < 0 || fcntl(master_, F_SETFL, flags | O_NONBLOCK) != 0) {
    fail("fcntl");
  }

  // Held for the whole life of the line: when the last slave descriptor
  // closes, the master's poll reports POLLHUP for ever and read gives EIO.
  slave_ = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (slave_ < 0) {
    fail("open pty slave");
  }
  wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wakeFd_ < 0) {
    fail("eventfd");
  }

  masterForOthers_ = master_;
  responderRunning_ = true;
  try {
    thread_ = std::thread(&PtyLine::run, this);
  } catch (...) {
    closeDescriptors();
    throw;
  }
}

PtyLine::~PtyLine() {
  stopRequested_ = true;
  wake();
  if (thread_.joinable()) {
    thread_.join();
  }
  closeDescriptors();
}

const std::string& PtyLine::devicePath() const { return path_; }

void PtyLine::flush() {
  std::unique_lock<std::mutex> lock(flushMutex_);
  if (!responderRunning_) {
    tcflush(slave_, TCIOFLUSH);
    return;
  }
  const std::uint64_t ticket = ++flushesRequested_;
  wake();
  flushDone_.wait(lock, [&] { return flushesCompleted_ >= ticket || !responderRunning_; });
}

bool PtyLine::isOpen() const { return open_; }

bool PtyLine::isIdle() const {
  if (!idle_) {
    return false;
  }
  // Bytes the responder has not read yet are a request on its way, however
  // busy the machine keeps the responder.
  const int master = masterForOthers_;
  pollfd fd{master, POLLIN, 0};
  return master < 0 || poll(&fd, 1, 0) <= 0 || (fd.revents & POLLIN) == 0;
}

LineCounters PtyLine::counters() const {
  LineCounters c;
  c.bytesReceived = bytesReceived_;
  c.bytesSent = bytesSent_;
  c.framesReceived = framesReceived_;
  c.framesSent = framesSent_;
  c.bytesDiscarded = bytesDiscarded_ + bytesFlushed_;
  return c;
}

void PtyLine::run() {
  if (pacing_) {
    // The default 50 us of timer slack per byte would add up to a
    // visible share of a short frame's time.
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
  }
  for (;;) {
    receiveFrames();
    while (master_ >= 0 && !stopRequested_ && !receivedQueue_.empty()) {
      idle_ = false;
      const Received next = receivedQueue_.front();
      receivedQueue_.pop_front();
      serve(next.tag, next.frameSize, next.firstByteAt);
      receiveFrames();
    }
    idle_ = receivedQueue_.empty() || master_ < 0;
    bytesDiscarded_ = assembler_.discardedBytes();
    if (stopRequested_) {
      break;
    }

    // A negative descriptor is ignored by poll: after the line closed the
    // thread only waits for a flush or the stop.
    pollfd fds[2] = {{wakeFd_, POLLIN, 0}, {master_, POLLIN, 0}};
    const bool frameOpen = master_ >= 0 && assembler_.hasPendingBytes();
    const int rc = poll(fds, 2, frameOpen ? static_cast<int>(frameGap_.count()) : -1);
    if (rc < 0) {
      if (errno == EINTR) {
        continue;
      }
      break;
    }
    if (fds[0].revents & POLLIN) {
      const Wakeup wakeup = takeWakeup();
      if (wakeup == Wakeup::stop) {
        break;
      }
      if (wakeup == Wakeup::flush) {
        flushNow();
      }
      continue;
    }
    if (rc == 0) {
      for (const auto& frame : assembler_.endOfBurst()) {
        receiveFrame(frame);
      }
      continue;
    }
    if (fds[1].revents & POLLIN) {
      readFromMaster();
    } else if (fds[1].revents & (POLLHUP | POLLERR | POLLNVAL)) {
      // Cannot happen while the slave is held; if something hangs the
      // line up anyway, treat it as closed rather than spin on it.
      closeMaster();
    }
  }
  std::lock_guard<std::mutex> lock(flushMutex_);
  responderRunning_ = false;
  flushDone_.notify_all();
}

PtyLine::Wakeup PtyLine::takeWakeup() {
  std::uint64_t count = 0;
  [[maybe_unused]] const ssize_t ignored = read(wakeFd_, &count, sizeof count);
  if (stopRequested_) {
    return Wakeup::stop;
  }
  std::lock_guard<std::mutex> lock(flushMutex_);
  return flushesRequested_ > flushesCompleted_ ? Wakeup::flush : Wakeup::none;
}

void PtyLine::flushNow() {
  std::uint64_t ticket = 0;
  {
    std::lock_guard<std::mutex> lock(flushMutex_);
    ticket = flushesRequested_;
  }
  if (master_ >= 0) {
    std::uint8_t buffer[readChunk];
    for (;;) {
      const ssize_t n = read(master_, buffer, sizeof buffer);
      if (n <= 0) {
        break;
      }
      bytesReceived_ += static_cast<std::uint64_t>(n);
      bytesFlushed_ += static_cast<std::uint64_t>(n);
    }
  }
  assembler_.clear();
  receivedQueue_.clear();
  tcflush(slave_, TCIOFLUSH);
  std::lock_guard<std::mutex> lock(flushMutex_);
  flushesCompleted_ = ticket;
  flushDone_.notify_all();
}

bool PtyLine::waitUntil(Clock::time_point deadline) {
  for (;;) {
    const auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) {
      // A request that came in meanwhile is logged before the frame that
      // follows leaves, so the log orders the two as the line did.
      pollfd fd{master_, POLLIN, 0};
      if (master_ >= 0 && poll(&fd, 1, 0) > 0 && (fd.revents & POLLIN) != 0) {
        readFromMaster();
        receiveFrames();
      }
      return true;
    }
    // ppoll, not poll: a paced byte is about a millisecond, finer than
    // poll's time-out can say. Requests that come in meanwhile are read at
    // once, so that the request log tells when the client sent them, not
    // when the device was done being busy.
    pollfd fds[2] = {{wakeFd_, POLLIN, 0}, {master_, POLLIN, 0}};
    const timespec timeout = toTimespec(left);
    const int rc = ppoll(fds, 2, &timeout, nullptr);
    if (rc < 0 && errno != EINTR) {
      return false;
    }
    if (rc > 0 && (fds[1].revents & POLLIN) != 0) {
      readFromMaster();
      receiveFrames();
    }
    if (rc > 0 && (fds[0].revents & POLLIN) != 0) {
      const Wakeup wakeup = takeWakeup();
      if (wakeup == Wakeup::stop) {
        return false;
      }
      if (wakeup == Wakeup::flush) {
        flushNow();
        return false;
      }
    }
  }
}

void PtyLine::receiveFrames() {
  while (master_ >= 0 && !stopRequested_) {
    auto frame = assembler_.nextFrame();
    if (!frame) {
      break;
    }
    receiveFrame(*frame);
  }
}

void PtyLine::receiveFrame(const std::vector<std::uint8_t>& frame) {
  bytesDiscarded_ = assembler_.discardedBytes();
  ++framesReceived_;
  receivedQueue_.push_back({received_(frame, firstByteAt_), frame.size(), firstByteAt_});
}

void PtyLine::serve(std::uint64_t tag, std::size_t frameSize, Clock::time_point firstByteAt) {
  // On a paced line the request is only complete once its bytes have
  // crossed it, and it could not start before the line was free.
  Clock::time_point replyEarliest{};
  if (pacing_) {
    const auto requestEnd = std::max(firstByteAt, lineFreeAt_) + pacing_->transmitTime(frameSize);
    lineFreeAt_ = requestEnd + pacing_->interFrameSilence();
    replyEarliest = lineFreeAt_ + pacing_->turnaround;
  }
  const Transmission transmission = handler_(tag);
  const auto& frames = transmission.frames;
  if (transmission.cutInHalf && !frames.empty()) {
    const auto& bytes = frames.front().bytes;
    const std::vector<std::uint8_t> half(bytes.begin(),
                                         bytes.begin() + static_cast<long>(bytes.size() / 2));
    if (!half.empty()) {
      transmit(half, 0, replyEarliest);
    }
    closeMaster();
    return;
  }
  for (std::size_t i = 0; i < frames.size();) {
    if (frames[i].after.count() > 0 && !waitUntil(Clock::now() + frames[i].after)) {
      return;
    }
    // Frames without a silence between them go out in one write, so that
    // the client finds them back to back, whatever its scheduling.
    std::vector<std::uint8_t> bytes = frames[i].bytes;
    std::size_t together = 1;
    while (i + together < frames.size() && frames[i + together].after.count() == 0) {
      const auto& next = frames[i + together].bytes;
      bytes.insert(bytes.end(), next.begin(), next.end());
      ++together;
    }
    if (!bytes.empty() && !transmit(bytes, together, replyEarliest)) {
      return;
    }
    // Once written: a responder held up before the write would otherwise
    // log a reply as on time that reached the client late.
    if (sent_) {
      const auto now = Clock::now();
      for (std::size_t k = 0; k < together; ++k) {
        sent_(transmission.tag, now);
      }
    }
    i += together;
  }
  if (transmission.closeLine) {
    closeMaster();
  }
}

bool PtyLine::transmit(const std::vector<std::uint8_t>& frame, std::size_t frames,
                       Clock::time_point earliest) {
  if (pacing_) {
    return transmitPaced(frame, frames, earliest);
  }
  // Counted before the write: the client may act on the reply before
  // write() even returns here, and the counters must already show it.
  framesSent_ += frames;
  bytesSent_ += frame.size();
  const std::size_t sent = writeAll(frame.data(), frame.size());
  if (sent < frame.size()) {
    bytesSent_ -= frame.size() - sent;
    framesSent_ -= frames;
    return false;
  }
  return true;
}

bool PtyLine::transmitPaced(const std::vector<std::uint8_t>& frame, std::size_t frames,
                            Clock::time_point earliest) {
  // Each byte is written when its last bit would have arrived, against
  // deadlines from one start so that late wake-ups do not add up.
  const auto start = std::max(earliest, Clock::now());
  for (std::size_t i = 0; i < frame.size(); ++i) {
    if (!waitUntil(start + pacing_->transmitTime(i + 1))) {
      return false;
    }
    // Counted before the write, as above: the last byte completes the frame.
    const bool last = i + 1 == frame.size();
    ++bytesSent_;
    framesSent_ += last ? frames : 0;
    if (writeAll(&frame[i], 1) != 1) {
      --bytesSent_;
      framesSent_ -= last ? frames : 0;
      return false;
    }
  }
  lineFreeAt_ = Clock::now() + pacing_->interFrameSilence();
  return true;
}

std::size_t PtyLine::writeAll(const std::uint8_t* data, std::size_t size) {
  std::size_t sent = 0;
  while (sent < size && master_ >= 0) {
    const ssize_t n = write(master_, data + sent, size - sent);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0 && errno == EAGAIN) {
      // The client has left so many replies unread that the pty is
      // full; wait for room, a flush or the stop.
      pollfd fds[2] = {{wakeFd_, POLLIN, 0}, {master_, POLLOUT, 0}};
      if (poll(fds, 2, -1) < 0 && errno != EINTR) {
        break;
      }
      if (fds[0].revents & POLLIN) {
        const Wakeup wakeup = takeWakeup();
        if (wakeup == Wakeup::flush) {
          flushNow();
        }
        if (wakeup != Wakeup::none) {
          break;
        }
      }
      continue;
    }
    break;
  }
  return sent;
}

void PtyLine::readFromMaster() {
  std::uint8_t buffer[readChunk];
  const bool startsAFrame = !assembler_.hasPendingBytes();
  const ssize_t n = read(master_, buffer, sizeof buffer);
  if (n > 0) {
    if (startsAFrame) {
      firstByteAt_ = Clock::now();
    }
    bytesReceived_ += static_cast<std::uint64_t>(n);
    assembler_.feed(buffer, static_cast<std::size_t>(n));
    return;
  }
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
    return;
  }
  closeMaster();
}

void PtyLine::closeMaster() {
  // Marked first: the client sees the line go the moment it closes.
  open_ = false;
  masterForOthers_ = -1;
  if (master_ >= 0) {
    close(master_);
    master_ = -1;
  }
  assembler_.clear();
}

void PtyLine::wake() {
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t ignored = write(wakeFd_, &one, sizeof one);
}

void PtyLine::closeDescriptors() {
  for (int* fd : {&master_, &slave_, &wakeFd_}) {
    if (*fd >= 0) {
      close(*fd);
      *fd = -1;
    }
  }
}

}  // namespace sim
