#ifndef HOYMILES_DTU_H
#define HOYMILES_DTU_H

#include <modbus/modbus.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "knownPlant.h"
#include "lineLock.h"
#include "microinverter.h"
#include "outcome.h"
#include "statusSetting.h"

class PlantRefresh;

// How a Dtu's constructor discovers the plant.
enum class Discovery {
  // The object model's walk: one read of 19 holding registers a data block,
  // and each new microinverter's SunSpec block at once. Values come only
  // from the refreshes after it.
  blockByBlock,
  // The data blocks in runs of input registers, the refresh's own reads,
  // with each status run after the data run that holds its last block: the
  // discovery is the plant's first refresh too (discoveryRefresh), and the
  // SunSpec block is read once. Runs the DTU refuses are read shorter, down
  // to the walk's own read of a block (see RunDiscovery).
  inRuns,
};

// How a Dtu talks to its serial line. The defaults are the DTU's own:
// 9600 baud, 8N1, unit 101, the library's frame trace on, and the library's
// response time-out.
// Over Modbus TCP the serial settings have no effect.
struct DtuSettings {
  int baudRate = 9600;
  char parity = 'N';
  int dataBits = 8;
  int stopBits = 1;
  int unit = 101;
  bool trace = true;
  // Zero keeps the library's own response time-out (half a second). The
  // link drops whatever waits on the line before each request, and after a
  // failed transaction it waits until the line has been quiet for one whole
  // response time-out. A reply later than that settle arrives during the
  // next request, which a refresh makes one it cannot fit (see
  // PlantRefresh); it costs that request too. So choose the response
  // time-out longer than the DTU's slowest answer.
  std::chrono::microseconds responseTimeout{0};
  // The longest silence between two bytes of one reply; zero keeps the
  // library's own (half a second).
  std::chrono::microseconds byteTimeout{0};

  // What is wrong with these settings, or an empty text when nothing is.
  std::string problem() const;
};

// One DTU behind one serial line: opens the Modbus RTU link, discovers the
// microinverters and their ports, and closes the link when destroyed.
class Dtu {
 private:
  modbus_t* modbus;
  std::vector<Microinverter> microinverters;
  bool connected;
  // errno of a failed connect, 0 otherwise.
  int connectError = 0;
  // What was wrong with refused settings; empty when they were taken.
  std::string refusedSettings;
  DiscoveryOutcome discovery;
  // Built from a known plant whose first refresh has not yet held: a
  // foreign block ends a refresh then, since only a discovery helps.
  bool knownPlantUnconfirmed = false;
  std::string knownPlantChange;
  // Made on the first plant-wide refresh; the plant does not change after discovery.
  std::unique_ptr<PlantRefresh> plantRefresh;
  // What a discovery in runs read as the plant's first refresh.
  std::optional<RefreshOutcome> firstRefresh;

 public:
  // Opens the link with the default settings and discovers the plant.
  // "NOT CONNECTED" on standard error when the device cannot be opened.
  // `deviceAddress` is a serial device path or tcp://HOST[:PORT]
  // (linkAddress.h).
  explicit Dtu(const char* deviceAddress);
  // The same with chosen settings; settings with a problem are refused
  // before anything is opened ("NOT CONNECTED", and settingsProblem() says
  // what was wrong).
  Dtu(const char* deviceAddress, const DtuSettings& settings);
  // The same, discovering the plant the way `discovery` says.
  Dtu(const char* deviceAddress, const DtuSettings& settings, Discovery discovery);
  // Opens the link and takes the plant as `plant` says, without discovery
  // and without traffic; the first refresh, with checkKnownPlant, tells
  // whether the DTU still serves that plant; until then a foreign block ends
  // a refresh. discoveryOutcome() is complete.
  Dtu(const char* deviceAddress, const DtuSettings& settings, const KnownPlant& plant);
  ~Dtu();

  Dtu(const Dtu&) = delete;
  Dtu& operator=(const Dtu&) = delete;
  Dtu(Dtu&&) = delete;
  Dtu& operator=(Dtu&&) = delete;

  bool isConnected();
  // True when no microinverter was found, also when the link never opened.
  bool empty();

  // The first microinverter with this serial number, or (end of the list,
  // false). The pointer is valid until the list next grows.
  std::pair<Microinverter*, bool> getMicroinverterBySerialNumber(long long serialNumber);

  // Each of the three acts on the microinverters named in the selection
  // list, in its order; an empty list is first filled with every serial
  // number in discovery order. Unknown serial numbers are skipped.

  // Reads data and status blocks, one microinverter after the other, each
  // port at its own blocks in runs of consecutive ones; says per
  // microinverter what was read. A dead line ends the whole call (see
  // updatePlant).
  RefreshOutcome updateMicroinverters(std::vector<std::string>& parametersToGet, bool allParameters,
                                      std::vector<long long>& microinvertersToGet);
  // Lists each microinverter's header lines and port lines on standard output.
  void printMicroinverters(std::vector<std::string>& parametersToGet, bool allParameters,
                           std::vector<long long>& microinvertersToGet, bool shortNames,
                           bool printTodayProduction, bool printTotalProduction);
  // Writes `value` into the status value `statusName` of each selected
  // microinverter (one write each). True when every write was acknowledged.
  bool setStatusMicroinverters(uint16_t value, std::string statusName,
                               std::vector<long long>& microinvertersToSet);
  // The same, with the outcome of each write. A Dtu that never connected
  // writes nothing and acknowledges nothing.
  FleetWriteOutcome writeStatusMicroinverters(uint16_t value, const std::string& statusName,
                                              std::vector<long long>& microinvertersToSet);
  // The two with the setting named by its type rather than its text.
  bool setStatusMicroinverters(uint16_t value, StatusSetting setting,
                               std::vector<long long>& microinvertersToSet);
  FleetWriteOutcome writeStatusMicroinverters(uint16_t value, StatusSetting setting,
                                              std::vector<long long>& microinvertersToSet);
  // A refresh that could not be sent (the line busy or gone): counts as
  // failed for every microinverter, as updatePlant does on a closed line,
  // without touching the line.
  void countRefreshNotSent();

  // Refreshes every microinverter in as few requests as the DTU's map
  // allows: data blocks in runs of up to 5 consecutive blocks and status
  // blocks in runs of up to 20, across microinverters, each status run
  // right after the data runs of its blocks (see PlantRefresh). A data
  // block is decoded only when it carries its microinverter's serial
  // number and the port number discovery saw there (foreignBlock tells
  // otherwise). Values come only from these reads: right after discovery
  // no microinverter is fresh until a refresh has read its data blocks.
  //
  // Each data age counts failed reads since the last refresh that read both
  // the microinverter's data and its status; both refresh calls follow this
  // one rule. When a request gets no byte at all right after another such
  // request (the second after the settle), the line is taken for dead and
  // the rest is not sent (lineSilent tells a line that gave nothing); what
  // was not read counts as failed. A single lost reply costs only the
  // microinverters of the blocks it was for. On a line closed by
  // closeLine() nothing is sent and the refresh counts as failed for every
  // microinverter, so a caller that cannot reach the DTU still ages its plant
  // by calling it. A Dtu whose line never opened has no plant: its refresh
  // lists no microinverter and says EBADF.
  RefreshOutcome updatePlant();
  // The same for the microinverters with these serial numbers only: their
  // blocks, in the same merged runs, the others left alone. Unknown serial
  // numbers are skipped; an empty list refreshes every microinverter. The
  // outcome lists the microinverters refreshed in discovery order.
  RefreshOutcome updatePlant(const std::vector<long long>& serialNumbers);
  // The same, reading only the blocks that `scope` names.
  RefreshOutcome updatePlant(const std::vector<long long>& serialNumbers, RefreshScope scope);

  // The plant as it stands, for a later run to start from.
  KnownPlant knownPlant() const;
  // Judges the first refresh of a Dtu built from a known plant: `changed`
  // when a data block carried another microinverter or port (foreignBlock),
  // or the DTU refused a known block's address. When that refresh covered
  // the whole plant and held, one read of the block past the last one known
  // (the only place where a microinverter added since shows) tells whether
  // the plant grew, unless discovery stopped early right there. `unknown`
  // when the DTU did not answer enough to tell.
  KnownPlantCheck checkKnownPlant(const RefreshOutcome& firstRefresh);
  // After `changed`, what changed when it is something other than the
  // map (a port's current scale); empty otherwise.
  const std::string& knownPlantChangeDetail() const { return knownPlantChange; }

  // The microinverters in discovery order.
  const std::vector<Microinverter>& getMicroinverters() const { return microinverters; }
  // The libmodbus context, for callers that need a transaction of their own.
  modbus_t* context() { return modbus; }

  // How discovery ended.
  const DiscoveryOutcome& discoveryOutcome() const { return discovery; }
  // The refresh that a discovery in runs was, with what it read of each
  // microinverter found (data and status, as updatePlant tells it); null
  // after the block-by-block walk, after a Dtu built from a known plant, and
  // when the discovery could read some port only with the walk's read, which
  // gives no values: the plant's first refresh is then the caller's.
  const RefreshOutcome* discoveryRefresh() const { return firstRefresh ? &*firstRefresh : nullptr; }
  // Why the settings were refused; empty when they were taken.
  const std::string& settingsProblem() const { return refusedSettings; }
  // errno of the failed connect; 0 when the line opened (or was never tried).
  int connectErrno() const { return connectError; }
  // Closes the line but keeps the plant, and releases the device, so that
  // an adapter plugged in again gets its old name. Later transactions fail
  // at once; only a new Dtu opens the line again (a Modbus TCP connection
  // is made again by the next refresh or write, as after a drop).
  void closeLine();
  // Takes the exclusive lock on this Dtu's open line (see LineLock), waiting
  // up to `wait`; hold it for each whole operation on a line that other
  // programs share. Fails with EBADF when the line is not open.
  LineLock lockLine(std::chrono::milliseconds wait) const;

 private:
  void connect(const char* deviceAddress, const DtuSettings& settings, Discovery way);
  // Opens the line and sets the unit; false, with "NOT CONNECTED", when it
  // cannot be opened.
  bool open(const char* deviceAddress, const DtuSettings& settings);
  void populateMicroinverters();
  void selectAll(std::vector<long long>& serialNumbers) const;
};

#endif
