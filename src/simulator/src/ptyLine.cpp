#include "simulator/ptyLine.h"

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <system_error>
#include <termios.h>
#include <unistd.h>
#include <utility>

namespace sim {

namespace {

constexpr std::size_t readChunk = 512;

int toPollTimeout(std::chrono::steady_clock::duration d) {
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(d).count();
    return ms < 0 ? 0 : static_cast<int>(ms);
}

} // namespace

PtyLine::PtyLine(FrameHandler handler, std::chrono::milliseconds frameGap)
    : handler_(std::move(handler)), frameGap_(frameGap) {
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

const std::string& PtyLine::devicePath() const {
    return path_;
}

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

bool PtyLine::isOpen() const {
    return open_;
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
    for (;;) {
        while (master_ >= 0 && !stopRequested_) {
            auto frame = assembler_.nextFrame();
            if (!frame) {
                break;
            }
            handleFrame(*frame);
        }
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
                if (master_ < 0 || stopRequested_) {
                    break;
                }
                handleFrame(frame);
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
    tcflush(slave_, TCIOFLUSH);
    std::lock_guard<std::mutex> lock(flushMutex_);
    flushesCompleted_ = ticket;
    flushDone_.notify_all();
}

bool PtyLine::waitBeforeReply(std::chrono::milliseconds delay) {
    const auto deadline = std::chrono::steady_clock::now() + delay;
    for (;;) {
        const auto left = deadline - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero()) {
            return true;
        }
        pollfd fd{wakeFd_, POLLIN, 0};
        const int rc = poll(&fd, 1, toPollTimeout(left));
        if (rc < 0 && errno != EINTR) {
            return false;
        }
        if (rc > 0) {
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

void PtyLine::handleFrame(const std::vector<std::uint8_t>& frame) {
    bytesDiscarded_ = assembler_.discardedBytes();
    ++framesReceived_;
    const Transmission transmission = handler_(frame);
    if (transmission.delay.count() > 0 && !waitBeforeReply(transmission.delay)) {
        return;
    }
    if (!transmission.bytes.empty()) {
        transmit(transmission.bytes);
    }
    if (transmission.closeLine) {
        closeMaster();
    }
}

void PtyLine::transmit(const std::vector<std::uint8_t>& frame) {
    // Counted before the write: the client may act on the reply before
    // write() even returns here, and the counters must already show it.
    ++framesSent_;
    bytesSent_ += frame.size();
    std::size_t sent = 0;
    while (sent < frame.size() && master_ >= 0) {
        const ssize_t n = write(master_, frame.data() + sent, frame.size() - sent);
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
    if (sent < frame.size()) {
        bytesSent_ -= frame.size() - sent;
        --framesSent_;
    }
}

void PtyLine::readFromMaster() {
    std::uint8_t buffer[readChunk];
    const ssize_t n = read(master_, buffer, sizeof buffer);
    if (n > 0) {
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

} // namespace sim
