// dtuctl: lists, watches and controls the microinverters behind a Hoymiles
// DTU over Modbus RTU. See `dtuctl --help` for the commands and exit statuses.
#include <cerrno>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <modbus/modbus.h>

#include "deviceCheck.h"
#include "dtu.h"
#include "exitStatus.h"
#include "jsonChannel.h"
#include "messages.h"
#include "options.h"
#include "plantJson.h"
#include "stopSignals.h"

namespace {

std::string linkDescription(const DtuctlConfig& config) {
  return config.device + " at unit " + std::to_string(config.link.unit);
}

// One refresh and one listing, as text or as one JSON document.
void refreshAndShow(Dtu& dtu, const DtuctlConfig& config, JsonChannel* json, bool oneLine) {
  std::vector<long long> serials = config.serials;
  std::vector<std::string> names = config.valueNames;
  const bool allValues = names.empty();
  dtu.updateMicroinverters(names, allValues, serials);
  if (json != nullptr) {
    json->write(plantToJson(dtu, serials, config.valueNames).dump(oneLine ? -1 : 2));
    return;
  }
  dtu.printMicroinverters(names, allValues, serials, config.shortNames, config.today,
                          config.total);
  std::cout.flush();
}

int watch(Dtu& dtu, const DtuctlConfig& config, JsonChannel* json, tools::StopSignals& stop) {
  for (long long done = 0; !stop.stopRequested();) {
    refreshAndShow(dtu, config, json, true);
    ++done;
    if ((config.count > 0 && done >= config.count) || stop.waitFor(config.interval)) {
      break;
    }
  }
  return exitStatus::success;
}

int writeStatus(Dtu& dtu, const DtuctlConfig& config) {
  std::string name = "onOff";
  uint16_t value = config.command == Command::on ? 1 : 0;
  if (config.command == Command::limit) {
    name = "limitActivePower";
    value = static_cast<uint16_t>(config.limitPercent);
  }
  std::vector<long long> serials = config.serials;
  if (serials.empty()) {
    for (const auto& microinverter : dtu.getMicroinverters()) {
      serials.push_back(microinverter.serialNumber);
    }
  }
  // One write each, so every microinverter that refused can be named.
  int status = exitStatus::success;
  for (long long serial : serials) {
    Microinverter* microinverter = dtu.getMicroinverterBySerialNumber(serial).first;
    if (!microinverter->setStatusWholeMicroinverter(value, name)) {
      const std::string why = modbus_strerror(errno);
      tools::printError("microinverter " + std::to_string(serial) + " refused the write of " +
                        name + " = " + std::to_string(value) + ": " + why +
                        "; check that the DTU allows remote control, then try again");
      status = exitStatus::writeRefused;
    }
  }
  return status;
}

int run(const DtuctlConfig& config) {
  // Blocked from the start, so Ctrl-C during discovery also ends watch
  // cleanly once discovery is over.
  std::optional<tools::StopSignals> stop;
  if (config.command == Command::watch) {
    stop.emplace();
  }
  std::unique_ptr<JsonChannel> json;
  if (config.json) {
    json = std::make_unique<JsonChannel>();
  }

  const std::string problem = serialDeviceProblem(config.device);
  if (!problem.empty()) {
    tools::printError(problem);
    return exitStatus::noAnswer;
  }
  Dtu dtu(config.device.c_str(), config.link);
  if (!dtu.isConnected()) {
    tools::printError("cannot open the serial line " + config.device + ": " +
                      modbus_strerror(errno) +
                      "; check that it is a serial adapter and that no other program holds it");
    return exitStatus::noAnswer;
  }
  if (dtu.empty()) {
    tools::printError("the DTU on " + linkDescription(config) +
                      " did not answer: no microinverter found; check --unit (the DTU's is "
                      "usually 101), --baud and --parity, and the RS-485 wiring (A to A, B to B)");
    return exitStatus::noAnswer;
  }
  for (long long serial : config.serials) {
    if (!dtu.getMicroinverterBySerialNumber(serial).second) {
      tools::printError("microinverter " + std::to_string(serial) + " is not behind the DTU on " +
                        linkDescription(config) +
                        "; run 'dtuctl list' to see the serial numbers it reports");
      return exitStatus::unknownSerial;
    }
  }

  switch (config.command) {
    case Command::list:
      refreshAndShow(dtu, config, json.get(), false);
      return exitStatus::success;
    case Command::watch:
      return watch(dtu, config, json.get(), *stop);
    case Command::on:
    case Command::off:
    case Command::limit:
      return writeStatus(dtu, config);
  }
  return exitStatus::success;
}

}  // namespace

int main(int argc, char** argv) {
  tools::setProgramName("dtuctl");
  ParseOutcome outcome = parseCommandLine(argc, argv);
  if (const int* status = std::get_if<int>(&outcome)) {
    return *status;
  }
  return run(std::get<DtuctlConfig>(outcome));
}
