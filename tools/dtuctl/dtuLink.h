#ifndef HOYMILES_DTUCTL_DTU_LINK_H
#define HOYMILES_DTUCTL_DTU_LINK_H

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "hoymiles/dtu.h"
#include "hoymiles/outcome.h"
#include "link/lineSession.h"
#include "options.h"
#include "plantCache/plantCache.h"

// The DTU named on the command line, reached through a LineSession: how
// dtuctl comes by its plant (the cache, or a discovery that must be
// complete and hold every --serial), and what the session reports put the
// way a user has to act on it.

// The session's settings from the command line; `giveUp` ends a wait for
// the line early (watch's stop signals).
LineSessionSettings sessionSettingsOf(const DtuctlConfig& config,
                                      std::function<bool()> giveUp = {});

// How dtuctl comes by its plant when the session opens the line: from the
// plant cache when it holds one (tried at the first open only), otherwise
// by a discovery in runs (then the plant's first refresh too), which must
// be complete unless --allow-partial and must find every --serial.
class DtuctlPlant : public PlantSource {
 public:
  enum class CachedCheck {
    // A one-shot command: the cached plant is checked here, in the opening
    // turn, by the refresh its command needs first.
    whenOpened,
    // watch: by the first refreshes of the session (see checkPending).
    byTheRefreshes,
  };

  DtuctlPlant(const DtuctlConfig& config, const LineSession& session, CachedCheck check);

  std::unique_ptr<Dtu> plantFor(const LineSessionSettings& line, const Dtu* before,
                                std::string& problem) override;

  // After a plant was had: it came from the cache and its check is still
  // to come from the session's refreshes.
  bool checkPending() const { return cachedUnchecked; }
  // After a plant was had: the refresh that checked a cached plant, when a
  // listing can show it.
  std::optional<RefreshOutcome>& firstRefresh() { return checkRefresh; }
  // After no plant was had: exitStatus::noAnswer or unknownSerial, the one
  // line to show (plantFor's `problem`), and the same in a few words for
  // watch's outage notices.
  int status() const { return failure; }
  const std::string& why() const { return shortWhy; }

 private:
  std::unique_ptr<Dtu> fromCache();
  std::unique_ptr<Dtu> discovered(std::string& problem);

  const DtuctlConfig& config;
  const LineSession& session;
  CachedCheck check;
  bool cacheTried;
  bool cachedUnchecked = false;
  std::optional<RefreshOutcome> checkRefresh;
  int failure = 0;
  std::string shortWhy;
};

// The one line to show for a line the session could not open or a turn it
// could not take, with what to try. `opening`: the line was being opened,
// when a serial line's wait is said too.
std::string lineProblemText(const DtuctlConfig& config, const LineProblem& problem, bool opening);

// The plant cache of the device and unit on the command line.
PlantCache plantCacheOf(const DtuctlConfig& config);

// Keeps the DTU's plant in the cache unless --no-cache, or a discovery that
// stopped early found it. Answers what went wrong, empty when nothing did.
std::string keepPlant(const DtuctlConfig& config, const Dtu& dtu);

// Keeps the plant and notes on standard error when that failed; the
// command itself goes on.
void keepPlantNoting(const DtuctlConfig& config, const Dtu& dtu);

// The note for a cached plant that its first refresh found changed.
std::string changedNote(const DtuctlConfig& config, const Dtu& dtu);

struct PlantAnswer {
  // Every chosen microinverter's values come from this refresh.
  bool allFresh = false;
  // At least one chosen microinverter's values come from this refresh;
  // otherwise a listing would only show old values.
  bool anyFresh = false;
  // The DTU's map no longer matches the plant: only a new discovery helps.
  bool mapChanged = false;
  // The error that kept a chosen microinverter stale, 0 when none.
  int error = 0;
  // What was not read, in a few words: "the data reads", "the status reads"
  // or "the data and status reads".
  std::string whatFailed;
  // The chosen microinverters that are not fresh.
  std::vector<long long> stale;
};

// Judges a refresh on the microinverters in `serials` (empty: all).
PlantAnswer judgeRefresh(const RefreshOutcome& outcome, const std::vector<long long>& serials);

// What carries the requests to the DTU, for the hint of a message that it
// did not answer: "the RS-485 wiring" of a serial line, "the network" for a
// tcp:// address.
std::string wayToTheDtu(const std::string& device);

// "PATH at unit N", for messages about the DTU.
std::string linkDescription(const DtuctlConfig& config);

#endif
