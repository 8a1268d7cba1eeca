// Whether what a Dtu shows is true, judged from properties rather than from
// a replay of its rules: every value belongs to its own port, a data age of
// 0 means that the microinverter's values came from this refresh, and a
// write is confirmed only when the DTU made it. The requests themselves are
// checked for what any good plan has (each port read once, no read over 125
// registers, no two neighbouring reads that one could have done), not for
// the one plan the library happens to make.
#ifndef HOYMILES_SOAK_TRUTH_ORACLE_H
#define HOYMILES_SOAK_TRUTH_ORACLE_H

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "hoymiles/dtu.h"
#include "lineModel.h"
#include "plantMap.h"
#include "simulator/simulatedDtu.h"

namespace soak {

class TruthOracle {
 public:
  TruthOracle(const PlantMap& map, const LineModel& line);

  // Records the plant's blocks as they stand now: a value a port shows must
  // be one its blocks held at some time.
  void notePlant();

  // Each checks the operation whose requests start at log position `first`
  // (the line model has followed them) and answers the problems found.
  std::vector<std::string> discovery(Dtu& dtu, std::size_t first, bool lineOpen);
  // `refreshed`: the serial numbers refreshed, once for each time.
  std::vector<std::string> refresh(Dtu& dtu, std::size_t first,
                                   const std::vector<long long>& refreshed, bool plantWide,
                                   const std::vector<int>& agesBefore, bool lineOpen);
  std::vector<std::string> write(Dtu& dtu, std::size_t first, std::uint16_t value,
                                 const std::string& statusName,
                                 const std::vector<long long>& selection, bool acknowledged);
  // Every port's values against its blocks' history.
  std::vector<std::string> values(Dtu& dtu) const;

 private:
  struct Read {
    std::size_t logIndex;
    bool status;
    std::size_t firstPort;  // map index of the first block
    std::size_t blocks;
  };
  // What a genuine and acceptable reply looks like for the block of map
  // port `port` in read `read`, with the ports the Dtu knows.
  bool acceptable(const std::vector<std::uint16_t>& words, const Read& read,
                  std::size_t port) const;
  std::vector<Read> readsOf(std::size_t first, std::vector<std::string>& problems) const;
  // The blocks map port `port` may rightly show: its own, and those of any
  // block that carried the name discovery found for it.
  bool showsOwnData(const Port& port, std::size_t index, bool nowOnly) const;

  const PlantMap& map;
  const LineModel& line;
  std::vector<std::vector<sim::DataBlock>> dataHistory;
  std::vector<std::vector<sim::StatusBlock>> statusHistory;
  // Every data block the map held, by the (serial number, port number) it
  // carries: a DTU that gives two blocks one port's name leaves a client no
  // way to tell them apart.
  std::map<std::pair<long long, std::uint16_t>, std::vector<sim::DataBlock>> byIdentity;
  // Per map port that discovery found: the serial number and port number it saw.
  std::map<std::size_t, std::pair<long long, std::uint16_t>> discovered;
};

}  // namespace soak

#endif
