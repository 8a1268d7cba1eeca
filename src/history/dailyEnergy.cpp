/*
 * Turns lifetime energy totals into one row per microinverter and day, and one sum per plant day.
 * restore() loads the last known rows and belongs before the first record(), so that a day can
 * continue from the one before; record() updates the latest rows and collects what changed. The
 * take methods hand the changes over and forget them, and markUnsaved() puts them back for a
 * caller that could not store them. Days are compared as text, which is date order only in the
 * fixed form YYYY-MM-DD.
 */
#include "history/dailyEnergy.h"

#include <cstdio>
#include <ctime>

void DailyEnergy::restore(const std::vector<DayEnergy>& latestRows) {
  for (const auto& row : latestRows) {
    auto& kept = latest[row.serialNumber];
    if (kept.day.empty() || kept.day < row.day) {
      kept = row;
    }
    if (row.day > latestDay) {
      latestDay = row.day;
    }
  }
}

void DailyEnergy::record(const std::string& day, const std::vector<Reading>& readings,
                         const std::vector<long long>& plantSerials) {
  // A day before the latest one seen, as after the clock was set back, is dropped whole, so rows
  // of past days stay as they are.
  if (day < latestDay) {
    return;
  }
  latestDay = day;
  const std::string before = dayBefore(day);
  for (const auto& reading : readings) {
    auto found = latest.find(reading.serialNumber);
    DayEnergy row;
    if (found != latest.end() && found->second.day == day) {
      row = found->second;
      // A lifetime total lower than the last one read is no reading to
      // count: the energy of a day never falls.
      if (reading.totalProduction < row.lastTotal) {
        continue;
      }
      row.lastTotal = reading.totalProduction;
    } else {
      row.day = day;
      row.serialNumber = reading.serialNumber;
      row.firstTotal = reading.totalProduction;
      row.lastTotal = reading.totalProduction;
      // Yesterday's last total becomes the base, so what was produced between the two readings
      // counts for today: 1000 yesterday and 1040 now give base 1000 and a complete day. Without
      // yesterday's row the base is 1040 and the day is incomplete.
      const bool continues = found != latest.end() && found->second.day == before &&
                             found->second.lastTotal <= reading.totalProduction;
      row.baseTotal = continues ? found->second.lastTotal : reading.totalProduction;
      row.complete = continues;
    }
    latest[row.serialNumber] = row;
    changed[{day, row.serialNumber}] = row;
  }

  PlantDay plant{day, 0, !plantSerials.empty()};
  for (long long serial : plantSerials) {
    const auto found = latest.find(serial);
    // One serial without a row for today makes the plant day incomplete, but the sum still takes
    // in the others.
    if (found == latest.end() || found->second.day != day) {
      plant.complete = false;
      continue;
    }
    plant.energy += found->second.energy();
    plant.complete = plant.complete && found->second.complete;
  }
  changedPlant[day] = plant;
}

std::vector<DayEnergy> DailyEnergy::takeChangedRows() {
  auto rows = changedRows();
  changed.clear();
  return rows;
}

std::vector<PlantDay> DailyEnergy::takeChangedPlantDays() {
  auto days = changedPlantDays();
  changedPlant.clear();
  return days;
}

void DailyEnergy::markUnsaved(const std::vector<DayEnergy>& rows,
                              const std::vector<PlantDay>& days) {
  for (const auto& row : rows) {
    // insert() leaves an existing key alone, so a newer row recorded since the take is not
    // replaced by the older one.
    changed.insert({{row.day, row.serialNumber}, row});
  }
  for (const auto& day : days) {
    changedPlant.insert({day.day, day});
  }
}

std::vector<DayEnergy> DailyEnergy::changedRows() const {
  std::vector<DayEnergy> rows;
  for (const auto& entry : changed) {
    rows.push_back(entry.second);
  }
  return rows;
}

std::vector<PlantDay> DailyEnergy::changedPlantDays() const {
  std::vector<PlantDay> days;
  for (const auto& entry : changedPlant) {
    days.push_back(entry.second);
  }
  return days;
}

std::string DailyEnergy::dayBefore(const std::string& day) {
  std::tm date{};
  if (std::sscanf(day.c_str(), "%d-%d-%d", &date.tm_year, &date.tm_mon, &date.tm_mday) != 3) {
    return {};
  }
  date.tm_year -= 1900;
  date.tm_mon -= 1;
  // This may give day 0, which mktime() carries over: 2024-03-01 becomes 2024-02-29, and
  // 2024-01-01 becomes 2023-12-31.
  date.tm_mday -= 1;
  // Noon, so that no change of daylight saving time moves the date.
  date.tm_hour = 12;
  date.tm_isdst = -1;
  std::mktime(&date);
  char text[40];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d", date.tm_year + 1900, date.tm_mon + 1,
                date.tm_mday);
  return text;
}
