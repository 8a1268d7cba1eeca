#ifndef HOYMILES_LINK_LINE_SESSION_H
#define HOYMILES_LINK_LINE_SESSION_H

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "addressLock/addressLock.h"
#include "hoymiles/dtu.h"
#include "hoymiles/lineLock.h"
#include "hoymiles/outcome.h"

struct LineSessionSettings {
  // A serial device path or tcp://HOST[:PORT].
  std::string device;
  DtuSettings link;
  // How long a turn waits while another program holds the line.
  std::chrono::milliseconds lockPatience{30000};
  // Asked at least once a second while a turn waits: true ends the wait
  // (a program that stops, or one that must tell a watchdog it lives).
  std::function<bool()> giveUp;
};

// Why the line could not be opened or a turn not taken. The session only
// says what happened; each program words it for its users.
struct LineProblem {
  enum class Kind {
    none,
    notOpen,     // the line is closed (open() has not succeeded since)
    cannotOpen,  // the serial device would not open: `error` is open's errno
    notSerial,   // it opened, but is no terminal
    busy,        // another program held the line (or the DTU's turn) for the whole wait
    cannotLock,  // the lock could not be taken: `error`, and `detail` for a lock file
    plant,       // the line opened, but no plant could be had on it: `detail`
  };
  Kind kind = Kind::none;
  int error = 0;
  // Who holds the line after `busy`, as the system tells it ("pid 1234
  // (dtud)", "process 1234"); empty when it does not say.
  std::string holder;
  // The lock file of a network DTU's turns; empty on a serial line.
  std::string lockFile;
  // What the lock file or the plant source said.
  std::string detail;

  bool any() const { return kind != Kind::none; }
};

// How a session comes by its plant when it opens the line: the program's
// policy (a plant cache, discoveries that must agree, --serial that must be
// there). Called with the session's turn held.
class PlantSource {
 public:
  virtual ~PlantSource() = default;
  // The plant to use on the line just opened, or null with `problem` set;
  // `before` is the plant the session had, null at the first open.
  virtual std::unique_ptr<Dtu> plantFor(const LineSessionSettings& line, const Dtu* before,
                                        std::string& problem) = 0;
};

// What one refresh through the session came to.
struct SessionRefresh {
  // False when nothing could be sent: the line is not open, or the turn was
  // not taken (`problem` says why).
  bool sent = false;
  // The refresh was the discovery's own, made when the line opened.
  bool fromDiscovery = false;
  RefreshOutcome outcome;
  LineProblem problem;
  // A serial line that was found gone and closed; the next open() opens it
  // anew once the device is back.
  bool lineClosed = false;
};

// The write of one status setting through the session.
struct SessionWrite {
  // The check before the write failed: nothing was written, and `error`
  // says why (ESTALE for a block of another microinverter or port).
  bool checkFailed = false;
  // The write went out.
  bool sent = false;
  bool acknowledged = false;
  // The library's errno.
  int error = 0;
  // Set when the turn was not taken (nothing was written).
  LineProblem problem;
};

// A program's line to one DTU, from the first open to the last close: the
// serial device or Modbus TCP address, the lock that programs sharing the
// DTU take turns on, the plant on it, and the rules for a line that goes
// away. dtud's line thread and every dtuctl command use it.
//
// A serial line is locked on a descriptor of the session's own, kept from
// the first open on; a network DTU, which serves one client at a time, on a
// lock file named after its address, and each turn there ends with the
// connection closed so that other programs get theirs (the library connects
// again at the next request). A serial line whose device goes or that fails
// is closed and must be opened again; a network link reconnects by itself.
class LineSession {
 public:
  class Turn;

  explicit LineSession(LineSessionSettings settings);
  ~LineSession();

  LineSession(const LineSession&) = delete;
  LineSession& operator=(const LineSession&) = delete;

  // Opens the line and takes the plant from `source`, all within one turn.
  // On failure the line stays closed, and the plant known before stays.
  LineProblem open(PlantSource& source);
  // The first half of open(), for a caller that keeps one turn from the open
  // to its last transaction: opens a serial device for its lock (a network
  // address needs nothing). Then take a Turn and call adopt().
  LineProblem reach();
  // The second half: the plant from `source`, with `turn` held.
  LineProblem adopt(PlantSource& source, const Turn& turn);
  // Closes the line; the plant stays known.
  void close();

  bool isOpen() const { return lineOpen; }
  bool isNetwork() const { return network; }
  const LineSessionSettings& settings() const { return lineSettings; }
  // The plant, also while the line is closed; null before the first open.
  Dtu* dtu() { return plant.get(); }
  const Dtu* dtu() const { return plant.get(); }

  // Refreshes the microinverters in `serials` (empty: all) in a turn of its
  // own. Right after a discovery in runs, its refresh is the one returned
  // and nothing is sent. `inTurn` runs with the turn still held (a check of
  // a cached plant reads one more block). A refresh that read nothing on a
  // serial line that is gone closes the line.
  SessionRefresh refresh(const std::vector<long long>& serials, RefreshScope scope,
                         const std::function<void(Dtu&, const RefreshOutcome&)>& inTurn = {});
  // Writes `value` into one microinverter's setting in a turn. When `check`
  // is set, its data blocks are read first and must still carry its serial
  // and port numbers: its status block may be another's after the DTU's
  // plant changed.
  SessionWrite write(long long serial, StatusSetting setting, std::uint16_t value, bool check);
  // A refresh that could not be sent still ages the plant.
  void countRefreshNotSent();

  // True when the serial device's path leads nowhere (an adapter pulled
  // out); never for a network address.
  bool deviceIsGone() const;
  // Whether the device has been there in this run: one that goes away is
  // gone, one that never came is misnamed or not plugged in. Each open and
  // each deviceIsGone() looks.
  bool deviceSeen() const { return seen; }
  // Why a request got no answer, in a few words: the device is gone, the
  // connection dropped (and whether a new one can be made), or the fault
  // (lineFaultText).
  std::string whyNoAnswer(int error) const;

 private:
  friend class Turn;
  bool closeIfGone(int error);

  LineSessionSettings lineSettings;
  bool network;
  std::unique_ptr<Dtu> plant;
  bool lineOpen = false;
  // The serial device's descriptor for its lock, or the address's lock file.
  int lockDescriptor = -1;
  std::unique_ptr<AddressLock> addressLock;
  // Turns held now: one inside another takes nothing more.
  int turnsHeld = 0;
  // A discovery in runs read the plant's first refresh.
  bool discoveryRefreshPending = false;
  mutable bool seen = false;
};

// The session's turn on the line, for one discovery, refresh or write, or
// for a whole command: the line's lock held while it lives. A turn taken
// while another is held by the same session holds nothing more.
class LineSession::Turn {
 public:
  explicit Turn(LineSession& session);
  ~Turn();
  Turn(const Turn&) = delete;
  Turn& operator=(const Turn&) = delete;

  bool taken() const { return held; }
  // Why not, when not taken: `busy`, `cannotLock`, or `notOpen` before the
  // line was reached.
  const LineProblem& problem() const { return why; }
  // Ends the turn before the object goes.
  void release();

 private:
  LineSession& session;
  LineLock lineLock;
  bool held = false;
  bool nested = false;
  LineProblem why;
};

#endif
