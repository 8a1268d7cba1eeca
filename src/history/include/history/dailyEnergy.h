#ifndef HOYMILES_HISTORY_DAILY_ENERGY_H
#define HOYMILES_HISTORY_DAILY_ENERGY_H

#include <map>
#include <string>
#include <vector>

// What one microinverter produced on one calendar day (local time), from the
// lifetime total the DTU reports: the rise of the total from the last
// reading of the day before to the last reading of the day. The lifetime
// total never resets, unlike the DTU's own daily counter, whose reset comes
// at midnight on some DTUs and at the morning's start on others.
struct DayEnergy {
  std::string day;  // "2027-01-02"
  long long serialNumber = 0;
  double firstTotal = 0;  // Wh: the day's first reading
  double lastTotal = 0;   // Wh: its latest
  // Wh: the last reading of the day before when there is one, else the
  // day's first reading, and the day then counts only from there.
  double baseTotal = 0;
  bool complete = false;  // the base is the day before's: the whole day counts

  double energy() const { return lastTotal - baseTotal; }
};

// The plant's energy on one day: the sum of its microinverters', complete
// only when each of them was read that day and counts the whole day.
struct PlantDay {
  std::string day;
  double energy = 0;  // Wh
  bool complete = false;
};

// The daily energy as readings come, one refresh at a time. Only the rows
// that the next readings may change are kept; the changed ones are taken
// for storing. No clock of its own and no I/O.
class DailyEnergy {
 public:
  struct Reading {
    long long serialNumber = 0;
    double totalProduction = 0;  // Wh
  };

  // The latest row of each microinverter, as kept before (at a start).
  void restore(const std::vector<DayEnergy>& latestRows);

  // One refresh on `day`: the lifetime totals of the microinverters read in
  // it, and the serial numbers of every microinverter of the plant, for its
  // total. A day before the latest one seen (the wall clock was set back)
  // records nothing until the clock is past that day again: its energy
  // cannot be told from the days it would overlap.
  void record(const std::string& day, const std::vector<Reading>& readings,
              const std::vector<long long>& plantSerials);

  // The rows changed since the last take, which are then unmarked.
  std::vector<DayEnergy> takeChangedRows();
  std::vector<PlantDay> takeChangedPlantDays();

  // Marks taken rows as changed again, after they could not be stored;
  // a row changed since is newer and stays.
  void markUnsaved(const std::vector<DayEnergy>& rows, const std::vector<PlantDay>& days);

  // Changed and not yet taken, for showing beside what is stored.
  std::vector<DayEnergy> changedRows() const;
  std::vector<PlantDay> changedPlantDays() const;

  // The calendar day before `day` ("2027-01-01" before "2027-01-02").
  static std::string dayBefore(const std::string& day);

 private:
  // The latest row of each microinverter, by serial number.
  std::map<long long, DayEnergy> latest;
  std::map<std::pair<std::string, long long>, DayEnergy> changed;
  std::map<std::string, PlantDay> changedPlant;
  std::string latestDay;
};

#endif
