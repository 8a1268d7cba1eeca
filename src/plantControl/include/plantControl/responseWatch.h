#ifndef HOYMILES_PLANT_CONTROL_RESPONSE_WATCH_H
#define HOYMILES_PLANT_CONTROL_RESPONSE_WATCH_H

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "plantControl/distribution.h"
#include "plantControl/problem.h"

namespace plantControl {

// A microinverter counts as delivering within a limit up to this many W
// above the limit's share of its rating: 2 % of the rating and 2 W.
double followMargin(double ratedPower);
// True when `power` is within `percent` of `ratedPower` by that margin.
bool deliversWithin(double power, double ratedPower, int percent);

// Judges, from the power each refresh measures, whether each microinverter
// follows the limits written to it. The DTU acknowledges a write and may
// show the limit in the status block while the microinverter goes on
// delivering what it did, its rated power may be larger than the owner
// configured, and one that restarts forgets its limit: only the measured
// power tells.
//
// A microinverter is judged once its limit has had `responseTime` to take
// effect. Its power above the limit's share (by the margin above) in
// `refreshesToJudge` refreshes in a row, the later with its status read,
// means one of three things, told apart as follows:
// - its status shows another limit (it restarted, or never took the
//   write): the controller writes the limit again; a status read is asked
//   for at the first such refresh, so that this comes at once. Should the
//   same limit, written again, still not show, it is counted at its power;
// - it shows the limit, and the power falls when the limit is lowered: its
//   rating is larger than configured. It is learned from what it delivers
//   at its limit (a problem until the configuration says as much), and
//   the limit is shared out again with it;
// - the power does not fall with a lowered limit `retries` times, or its
//   status did not show a limit written `retries` times: it does not obey.
//   No more limits are written to it (for `recheckAfter`, then one more
//   try), and it is counted at what it delivers.
// Until then, from its first judgement on, the targets count it at the
// power it was measured at, so the others take the cut at once.
//
// When the plant as a whole is above the cap by more than 1 % of it (at
// least 5 W) and no limit is on its way, one refresh suffices and any
// microinverter above its share, however little, is judged.
//
// Pure: no clock of its own, every time is the caller's.
class ResponseWatch {
 public:
  struct Settings {
    // Seconds a microinverter may take to act on a new limit.
    double responseTime = 20.0;
    int refreshesToJudge = 2;
    int retries = 2;
    double recheckAfter = 3600.0;
  };

  // One refresh of the plant.
  struct Refresh {
    // A refresh is observed once, however many decisions are made on it.
    std::uint64_t sequence = 0;
    // When it was read, on the caller's clock.
    double at = 0.0;
    // Its status blocks (the limits) were read in it, not only before.
    bool statusRead = false;
  };

  ResponseWatch();
  explicit ResponseWatch(Settings settings);

  // Judges a refresh; `capWatts` is the cap in force in W, if any.
  void observe(const std::vector<MicroinverterState>& plant, const Refresh& refresh,
               std::optional<double> capWatts);
  // A limit written to a microinverter and acknowledged at `at`.
  void limitWritten(long long serialNumber, int percent, double at);
  // Status reads after a write of `percent` never showed it.
  void limitNotShown(long long serialNumber, int percent, double at);

  // The plant as targets are to be shared out over it: ratings raised to
  // what was learned, microinverters above their limit counted at what
  // they deliver, those that do not obey left alone.
  std::vector<MicroinverterState> adjusted(std::vector<MicroinverterState> plant, double now) const;
  // A microinverter is above its share and its limit was not read in the
  // last refresh: a status read should come at once.
  bool statusWanted() const { return wantStatus; }
  // A lowered limit may not be in effect yet: a rise elsewhere waits, so
  // that what is delivered never adds up to more than the limits allow.
  bool fallSettling(double now) const;
  std::vector<Problem> problems(double now) const;

  struct LearnedRating {
    double watts = 0.0;
    // The rating configured when it was learned.
    double configured = 0.0;
  };
  std::map<long long, LearnedRating> learnedRatings() const;
  // A rating learned before (kept across restarts); it counts while the
  // configuration still gives `configured`.
  void restoreLearnedRating(long long serialNumber, LearnedRating rating);

 private:
  struct Watched {
    // The limit it should have: the last one written, or the one found.
    std::optional<int> intended;
    // When that limit was written; far in the past for one found.
    double since = -1e18;
    bool lowered = false;
    // A judgement found its status showing another limit: written again.
    bool otherShown = false;
    // Whether its power was seen within the limit since it was written.
    bool followed = false;
    int refreshesAbove = 0;
    std::optional<double> countedAt;
    std::optional<LearnedRating> learned;
    double configured = 0.0;
    // The limit and power at its last judgement.
    std::optional<std::pair<int, double>> judged;
    int strikes = 0;
    int notShown = 0;
    bool disobeys = false;
    bool statusNotShown = false;
    double disobeysSince = 0.0;
    double lastPower = 0.0;
    // The last power and limit it was judged above, for the problem text.
    double shownPower = 0.0;
    int shownPercent = 0;
    bool shown = false;
  };

  double ratingOf(const Watched& watched, double configured) const;
  void judge(Watched& watched, const MicroinverterState& m, double rating, double now);

  Settings settings;
  std::map<long long, Watched> watched;
  std::uint64_t lastSequence = 0;
  bool observedAny = false;
  bool wantStatus = false;
  // The plant above its cap at the last refresh: what it delivered.
  std::optional<std::pair<double, double>> plantAbove;
};

}  // namespace plantControl

#endif
