#pragma once

#include "simulator/faults.h"
#include "simulator/requestAssembler.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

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

// The transport of a simulated device: a pseudo-terminal whose slave side a
// client opens like a serial port, and a responder thread on the master
// side. The thread cuts the incoming bytes into frames, hands each frame with
// a valid CRC to the handler and puts the handler's transmission on the line
// in one write(), because a client reads a reply by the length its header
// announces and a reply split into pieces could be taken for two.
// Everything about bytes in time (delays, and later pacing at the baud rate)
// lives here, not in the framing or the register model.
class PtyLine {
public:
    // Called on the responder thread for every request frame (CRC valid).
    using FrameHandler = std::function<Transmission(const std::vector<std::uint8_t>& frame)>;

    // Opens the pseudo-terminal, holds a slave descriptor for its whole life
    // and starts the responder. `frameGap` is the silence that ends a frame
    // of unknown length. Throws std::system_error when the pty cannot be set up.
    PtyLine(FrameHandler handler, std::chrono::milliseconds frameGap);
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

    LineCounters counters() const;

private:
    enum class Wakeup { none, stop, flush };

    void run();
    Wakeup takeWakeup();
    void flushNow();
    // Waits out a delayed reply; false when a flush or a stop cancelled it.
    bool waitBeforeReply(std::chrono::milliseconds delay);
    void handleFrame(const std::vector<std::uint8_t>& frame);
    void transmit(const std::vector<std::uint8_t>& frame);
    void readFromMaster();
    void closeMaster();
    void wake();
    void closeDescriptors();

    FrameHandler handler_;
    std::chrono::milliseconds frameGap_;
    int master_ = -1;
    int slave_ = -1;
    int wakeFd_ = -1;
    std::string path_;

    std::atomic<bool> stopRequested_{false};
    std::atomic<bool> open_{true};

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

    RequestAssembler assembler_; // touched by the responder thread only
    std::thread thread_;
};

} // namespace sim
