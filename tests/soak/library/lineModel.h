// What a sound client could have received for each request, worked out from
// the simulator's request log: which frames the device put on the line for
// each request under its fault, when each left, and the client's time-out.
//
// The client this models flushes the line before each request, takes the
// first frame that arrives after that as the reply, and gives up after its
// response time-out. The device logs a request the moment it is complete,
// also while it holds a frame back, so a frame that left before it was gone
// before the client's flush. A frame that left within a few milliseconds of
// the time-out may have come on either side, so the model gives every reply
// the client may have had, not one guess.
#ifndef HOYMILES_SOAK_LINE_MODEL_H
#define HOYMILES_SOAK_LINE_MODEL_H

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "faultPlan.h"
#include "plantMap.h"
#include "simulator/reply.h"
#include "simulator/simulatedDtu.h"

namespace soak {

// One frame the device sent.
struct FrameOnLine {
  std::size_t answers = 0;  // log position of the request it was sent for
  bool intact = true;       // false: bytes no client can take (bad CRC, garbage)
  sim::Reply reply;         // of an intact frame
  std::optional<sim::Exchange::Clock::time_point> leftAt;  // unset: not sent yet
  bool consumed = false;                                   // surely taken by the request it reached
};

// What the client got for one request in one of the ways it may have gone.
struct Received {
  bool answered = false;             // a frame the Modbus layer takes for this request
  bool exception = false;            // an exception reply for this request's unit
  std::vector<std::uint16_t> words;  // of a read
  std::uint16_t echoAddress = 0;     // of a write
  std::uint16_t echoValue = 0;
  // The frame the client read: none when nothing came in time.
  std::optional<std::size_t> frame;
  std::size_t frameAnswers = 0;  // log position of the request that frame was sent for
};

class LineModel {
 public:
  // The slack granted to the line's timing on each side of the time-out.
  static constexpr std::chrono::milliseconds slack{5};

  LineModel(PlantMap& map, const FaultPlan& faults, std::chrono::milliseconds responseTimeout);

  // Takes in the requests of the log that are new since the last call, in
  // order: the frames the device sent for each, the writes it made (which
  // it applies to the map) and what the client may have received.
  void follow(const std::vector<sim::Exchange>& log);

  std::size_t size() const { return requests.size(); }
  const sim::Request& request(std::size_t index) const { return requests[index].request; }
  // Every way request `index` may have gone for the client; never empty.
  const std::vector<Received>& possible(std::size_t index) const {
    return requests[index].possible;
  }
  // True when the device acted on the request (a write landed).
  bool served(std::size_t index) const { return requests[index].served; }
  // The device's own reply, whatever the fault made of it.
  const sim::Reply& correctReply(std::size_t index) const { return requests[index].correct; }
  // A reply that left later than the client's time-out although no fault
  // asked for it, or a request that reached the device long after the
  // reply before it: the machine, not the client, was slow.
  const std::vector<std::string>& disturbances() const { return slowLine; }
  // The log position of each disturbance, in the same order.
  const std::vector<std::size_t>& disturbedAt() const { return slowAt; }
  // Status reads that may have taken another request's reply of the same
  // size for their own: a status block carries nothing to tell it by, so no
  // client can, and what it then shows is no fault of its own.
  const std::vector<std::string>& confusions() const { return confused; }
  // Where the model and the simulator disagree (for example about frames).
  std::vector<std::string> takeProblems();

 private:
  struct Modelled {
    sim::Request request;
    sim::Exchange::Clock::time_point receivedAt;
    const sim::Fault* fault = nullptr;
    bool served = false;
    sim::Reply correct;
    std::vector<Received> possible;
  };

  void addFrames(std::size_t index, const sim::Exchange& exchange);
  void judge(std::size_t index);
  Received receive(const sim::Request& request, std::optional<std::size_t> frame) const;
  void noteDisturbance(std::size_t index, const sim::Exchange& exchange, bool firstOfCall);
  // True when the client had every reason to take request `index`'s reply
  // at once and send its next request straight away.
  bool plainlyAnswered(std::size_t index) const;

  PlantMap& map;
  // The data blocks as discovery found them, to tell a reply that gives the
  // client no reason to pause.
  std::vector<sim::DataBlock> initialData;
  const FaultPlan& faults;
  std::chrono::milliseconds timeout;
  std::vector<Modelled> requests;
  std::vector<FrameOnLine> frames;  // in the order they left
  std::vector<std::string> slowLine;
  std::vector<std::size_t> slowAt;
  std::vector<std::string> confused;
  std::vector<std::string> problems;
};

}  // namespace soak

#endif
