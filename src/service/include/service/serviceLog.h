#ifndef HOYMILES_SERVICE_SERVICE_LOG_H
#define HOYMILES_SERVICE_SERVICE_LOG_H

#include <functional>
#include <mutex>
#include <string>

// One line per event, for a service whose standard error is often the
// journal. The program decides where lines go; the service only says what
// happened and how much it matters.
class ServiceLog {
 public:
  enum class Level { error = 3, warning = 4, info = 6, debug = 7 };
  using Sink = std::function<void(Level, const std::string&)>;

  // Lines with `Level::debug` reach the sink only when `verbose`.
  explicit ServiceLog(Sink sink, bool verbose = false);

  void error(const std::string& message) const { say(Level::error, message); }
  void warning(const std::string& message) const { say(Level::warning, message); }
  void info(const std::string& message) const { say(Level::info, message); }
  void debug(const std::string& message) const { say(Level::debug, message); }
  bool verbose() const { return verboseOn; }

  // A sink for standard error: "<6>message" when the journal reads it
  // (JOURNAL_STREAM names standard error's device and inode), otherwise
  // "program: message". One write per line, so threads do not mix lines.
  static Sink standardError(const std::string& program);
  // True when JOURNAL_STREAM says standard error is the journal.
  static bool standardErrorIsJournal();

 private:
  void say(Level level, const std::string& message) const;

  Sink sink;
  bool verboseOn;
  mutable std::mutex mutex;
};

#endif
