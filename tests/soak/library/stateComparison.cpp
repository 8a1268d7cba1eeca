/*
 * Checks a client's plant against an expected model, and a simulator's status registers against a
 * map, collecting a line of text per mismatch instead of stopping at the first. An empty list
 * means that nothing compared here differed. The helpers append to a list their caller owns, so
 * wrong counts, addresses and port values from one pass stand side by side. Where the lists of
 * microinverters or ports differ in length, the length is reported and only the part they share is
 * walked. The text comparison stands apart and describes just the first difference.
 */
#include "stateComparison.h"

#include <memory>
#include <sstream>

namespace soak {

namespace {

using Values = std::vector<std::shared_ptr<PortParameter>>;

// The type is compared first because it says which member, f or i, holds the value. Floats must
// match exactly, with no tolerance.
bool sameValue(const PortParameter& a, const PortParameter& b) {
  const auto [aValue, aType] = a.getValue();
  const auto [bValue, bType] = b.getValue();
  if (aType != bType) {
    return false;
  }
  return aType == PortParameter::Float ? aValue.f == bValue.f : aValue.i == bValue.i;
}

// Pairs the lists by position, so the order of the parameters counts too. With unequal lengths the
// pairs would mean nothing, hence the early return; with unequal names only the names are
// reported, since the values belong to different parameters.
void compareValues(const std::string& where, const Values& actual, const Values& expected,
                   std::vector<std::string>& problems) {
  if (actual.size() != expected.size()) {
    problems.push_back(where + ": " + std::to_string(actual.size()) + " values, expected " +
                       std::to_string(expected.size()));
    return;
  }
  for (std::size_t i = 0; i < actual.size(); ++i) {
    if (actual[i]->name != expected[i]->name) {
      problems.push_back(where + ": value " + std::to_string(i) + " is " + actual[i]->name +
                         ", expected " + expected[i]->name);
    } else if (!sameValue(*actual[i], *expected[i])) {
      problems.push_back(where + " " + actual[i]->name + ": holds " + actual[i]->getOutputValue() +
                         ", expected " + expected[i]->getOutputValue());
    }
  }
}

template <typename T>
void compare(const std::string& what, const T& actual, const T& expected,
             std::vector<std::string>& problems) {
  // Written with == alone, so T needs only that and an output operator.
  if (!(actual == expected)) {
    std::ostringstream text;
    text << what << ": " << actual << ", expected " << expected;
    problems.push_back(text.str());
  }
}

}  // namespace

std::vector<std::string> differences(Dtu& dtu, const ExpectedDtu& expected) {
  std::vector<std::string> problems;
  const auto& actual = dtu.getMicroinverters();
  const auto& wanted = expected.microinverters();
  compare("microinverters", actual.size(), wanted.size(), problems);
  for (std::size_t m = 0; m < actual.size() && m < wanted.size(); ++m) {
    const Microinverter& a = actual[m];
    const ExpectedMicroinverter& e = wanted[m];
    const std::string where = "microinverter " + std::to_string(m);
    compare(where + " serial number", a.serialNumber, e.serialNumber, problems);
    compare(where + " first data block", a.firstDataBlockAddress(), e.firstDataBlockAddress,
            problems);
    compare(where + " first status block", a.firstStatusBlockAddress(), e.firstStatusBlockAddress,
            problems);
    compare(where + " data age", a.age, e.age, problems);
    compare(where + " SunSpec manufacturer", a.sunspecBlock().manufacturerText(), e.manufacturer,
            problems);
    compare(where + " ports", a.ports.size(), e.ports.size(), problems);
    // With a port missing or extra, differing sums would only repeat the problem just reported.
    if (a.ports.size() == e.ports.size()) {
      compare(where + " today's production", a.getTodayProduction(),
              expected.production(e, "todayProduction"), problems);
      compare(where + " total production", a.getTotalProduction(),
              expected.production(e, "totalProduction"), problems);
    }
    for (std::size_t p = 0; p < a.ports.size() && p < e.ports.size(); ++p) {
      const std::string port = where + " port " + std::to_string(p);
      compare(port + " data block", a.ports[p].portStartAddress, e.ports[p].portStartAddress,
              problems);
      compare(port + " status block", a.ports[p].statusPortStartAddress,
              e.ports[p].statusPortStartAddress, problems);
      compareValues(port, a.ports[p].parameters, e.ports[p].parameters, problems);
      compareValues(port, a.ports[p].statusParameters, e.ports[p].statusParameters, problems);
    }
    // The look-up finds the first microinverter with the serial number.
    std::size_t first = m;
    // Serial numbers may repeat. With A, B, A the entry at m = 2 gets first = 0, so the look-up
    // must lead to the first A. As first never exceeds m, it is a valid index into both lists.
    for (std::size_t k = 0; k < m; ++k) {
      if (wanted[k].serialNumber == e.serialNumber) {
        first = k;
        break;
      }
    }
    const auto [found, ok] = dtu.getMicroinverterBySerialNumber(e.serialNumber);
    // Compares addresses, not contents: the look-up has to hand out the element of the client's
    // own list, so an equal copy would be reported.
    if (!ok || found != &actual[first]) {
      problems.push_back(where + ": the look-up by serial number does not find it");
    }
  }
  return problems;
}

// The map's length sets how many blocks are compared, and each wrong word gets its own line, so a
// write that went to the wrong block shows up both there and where it was due.
std::vector<std::string> statusDifferences(const sim::SimulatedDtu& simulated,
                                           const PlantMap& map) {
  std::vector<std::string> problems;
  for (std::size_t port = 0; port < map.status.size(); ++port) {
    const sim::StatusBlock actual = simulated.statusBlock(port);
    for (std::size_t word = 0; word < sim::StatusBlock::size; ++word) {
      if (actual.word(word) != map.status[port].word(word)) {
        problems.push_back("simulator status block " + std::to_string(port) + " word " +
                           std::to_string(word) + ": " + std::to_string(actual.word(word)) +
                           ", expected " + std::to_string(map.status[port].word(word)));
      }
    }
  }
  return problems;
}

std::string firstDifferentLine(const std::string& actual, const std::string& expected) {
  std::istringstream a(actual);
  std::istringstream e(expected);
  std::string aLine;
  std::string eLine;
  for (int line = 1;; ++line) {
    const bool aMore = static_cast<bool>(std::getline(a, aLine));
    const bool eMore = static_cast<bool>(std::getline(e, eLine));
    if (!aMore && !eMore) {
      return "the texts are equal";
    }
    if (!aMore || !eMore || aLine != eLine) {
      return "line " + std::to_string(line) + ": \"" + (aMore ? aLine : "<end>") +
             "\", expected \"" + (eMore ? eLine : "<end>") + "\"";
    }
  }
}

}  // namespace soak
