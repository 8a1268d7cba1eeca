// What a Dtu must have done and must hold after each operation, worked out
// from the plant, the faults, and the requests the simulator logged.
//
// Each operation is replayed after the fact: the model walks the client's
// rules request by request, checks each logged request against the one the
// rules call for, and takes the outcome from the fault armed at that log
// position. The values it expects are decoded by Port objects of its own
// that see exactly the words the successful reads carried.
#ifndef HOYMILES_SOAK_EXPECTED_DTU_H
#define HOYMILES_SOAK_EXPECTED_DTU_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "faultPlan.h"
#include "hoymiles/port.h"
#include "plantMap.h"
#include "simulator/request.h"

namespace soak {

struct ExpectedMicroinverter {
  long long serialNumber = 0;
  int firstDataBlockAddress = 0;
  int firstStatusBlockAddress = 0;
  int age = 0;
  // Discovery's reads stand for no refresh.
  bool latestDataRead = false;
  std::string manufacturer;
  std::vector<Port> ports;
};

// The cost of one operation, for the bound on its duration.
struct Transactions {
  std::size_t succeeded = 0;
  std::size_t failed = 0;
};

class ExpectedDtu {
 public:
  ExpectedDtu(PlantMap& map, const FaultPlan& faults);

  // Each replays one operation over the log as it stands after it. A
  // request that differs from the one the rules call for ends the replay
  // with a problem; the model cannot follow the client past it.
  void discover(const std::vector<sim::Request>& log);
  void updateMicroinverters(const std::vector<long long>& selection,
                            const std::vector<sim::Request>& log);
  void updatePlant(const std::vector<sim::Request>& log);
  // What setStatusMicroinverters must return.
  bool setStatus(std::uint16_t value, const std::string& statusName,
                 const std::vector<long long>& selection, const std::vector<sim::Request>& log);

  // The listing printMicroinverters must write; `parametersToGet` grows as
  // the real call's list does.
  std::string listing(std::vector<std::string>& parametersToGet, bool allParameters,
                      const std::vector<long long>& selection, bool shortNames, bool today,
                      bool total);

  const std::vector<ExpectedMicroinverter>& microinverters() const { return expected; }
  long long production(const ExpectedMicroinverter& microinverter, const char* name) const;
  // The block address at which discovery met an undecodable serial number, or -1.
  int undecodableSerialAt() const { return undecodableAt; }
  bool lineClosed() const { return closed; }
  bool diverged() const { return lost; }
  const Transactions& lastOperation() const { return cost; }
  // Requests a Dtu may send in the next operation, at most.
  std::size_t requestBound(bool discovery) const;

  std::vector<std::string> takeProblems();

 private:
  struct Diverged {};

  void begin(const std::vector<sim::Request>& log);
  void end();
  Outcome transact(const sim::Request& request);
  ExpectedMicroinverter* find(long long serialNumber);
  std::vector<long long> selected(const std::vector<long long>& selection) const;
  struct Ref {
    std::size_t microinverter;
    std::size_t port;
  };
  struct Run {
    int address;
    std::vector<Ref> ports;
  };
  std::vector<Run> plan(const std::vector<std::size_t>& chosen, bool status) const;
  void startRefresh();
  Outcome refreshTransact(const sim::Request& request);
  void readRuns(const std::vector<Run>& runs, bool status, bool stopAtFirstFailure,
                std::vector<char>& failed);
  static void countRefresh(ExpectedMicroinverter& microinverter, bool dataRead, bool statusRead);

  PlantMap& map;
  const FaultPlan& faults;
  std::vector<ExpectedMicroinverter> expected;
  const std::vector<sim::Request>* log = nullptr;
  std::size_t next = 0;  // log position of the next request
  bool closed = false;
  bool lost = false;
  // The line over the refresh being replayed.
  bool givenUp = false;
  bool answered = false;
  bool latestSilent = false;
  bool closedBefore = false;
  int undecodableAt = -1;
  Transactions cost;
  std::vector<std::string> problems;
};

// The serial number of three words whose every hex digit is a decimal digit.
bool decodeSerial(const std::uint16_t* words, long long& serialNumber);

}  // namespace soak

#endif
