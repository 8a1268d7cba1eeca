// The command rules on their own: payloads, the value in force, the newest
// pending value, the limit's slot, and one result per command. The line is a
// recording writer and time is given, so every case is exact.
#include <gtest/gtest.h>
#include <modbus/modbus.h>

#include <cerrno>
#include <string>
#include <vector>

#include "service/commandPath.h"

namespace {

using namespace std::chrono_literals;

// These serial numbers do not fit into 32 bits, hence long long.
constexpr long long first = 116190000001;
constexpr long long second = 116190000002;

struct Write {
  long long serial;
  CommandKind kind;
  int value;
};

// Records the writes and answers each as told (acknowledged by default).
struct Line {
  std::vector<Write> writes;
  // A test may change this at any time; the writer looks it up anew at each write.
  WriteAnswer answer{true, 0};

  CommandWriter writer() {
    // The function holds a pointer to this object, so the Line has to outlive every use of its
    // writer.
    return [this](long long serial, CommandKind kind, int value) {
      writes.push_back({serial, kind, value});
      return answer;
    };
  }
};

// Every result the command path gives to one command.
struct Results {
  std::vector<CommandResult> list;
  ResultCallback callback() {
    // The path may call this again after the first answer, to give a notice, so the Results object
    // must live as long as the path may report to it.
    return [this](const CommandResult& result) { list.push_back(result); };
  }
};

// For an unavailable microinverter the limit and power passed in are not filled in, as no current
// reading vouches for them.
MicroinverterSnapshot shown(long long serial, int limit, int onOff, bool available = true) {
  MicroinverterSnapshot microinverter;
  microinverter.serialNumber = serial;
  microinverter.available = available;
  if (available) {
    microinverter.limit = limit;
    microinverter.onOff = onOff;
  }
  return microinverter;
}

// A plant found and reachable. Tests that need one known only in part change the snapshot
// afterwards.
PlantSnapshot plantShowing(std::vector<MicroinverterSnapshot> microinverters) {
  PlantSnapshot snapshot;
  snapshot.discovered = true;
  snapshot.linkUp = true;
  snapshot.microinverters = std::move(microinverters);
  return snapshot;
}

class CommandPathTest : public testing::Test {
 protected:
  // 10 s is the time between two limits for one microinverter, and 3 the number of status reads
  // after which a write that does not show is reported as not applied. Both microinverters start
  // at limit 100 and switched on, so commands for those values find them in force.
  CommandPathTest() : path(CommandSettings{10s, 3}) {
    path.observe(plantShowing({shown(first, 100, 1), shown(second, 100, 1)}));
  }

  void submit(CommandKind kind, std::optional<long long> serial, const std::string& payload,
              Results& results) {
    path.submit({kind, serial, payload}, results.callback());
  }

  CommandPath path;
  Line line;
  // Tests pass this time plus an offset to runDue(), so waiting for a slot takes no real time.
  CommandPath::Clock::time_point start = CommandPath::Clock::now();
};

TEST(CommandPayload, PayloadsAreReadStrictlyAndBadOnesSayWhy) {
  struct Case {
    CommandKind kind;
    std::string payload;
    std::optional<int> value;
  };
  // A limit is a whole number from 0 to 100. White space around it and a zero fraction are
  // accepted, so " 7\n" gives 7 and "50.0" gives 50, while "50.5" and "5e1" are refused. The long
  // digit strings check that a number too large for an integer is refused rather than wrapped into
  // the range.
  const std::vector<Case> cases = {
      {CommandKind::limit, "50", 50},
      {CommandKind::limit, "0", 0},
      {CommandKind::limit, "100", 100},
      {CommandKind::limit, " 7\n", 7},
      {CommandKind::limit, "50.0", 50},
      {CommandKind::limit, "abc", std::nullopt},
      {CommandKind::limit, "-1", std::nullopt},
      {CommandKind::limit, "101", std::nullopt},
      {CommandKind::limit, "", std::nullopt},
      {CommandKind::limit, "50.5", std::nullopt},
      {CommandKind::limit, "5e1", std::nullopt},
      {CommandKind::limit, "99999999999999999999", std::nullopt},
      {CommandKind::limit, std::string(10240, '5'), std::nullopt},
      {CommandKind::power, "ON", 1},
      {CommandKind::power, "OFF", 0},
      {CommandKind::power, "1", 1},
      {CommandKind::power, "0", 0},
      {CommandKind::power, "on", 1},
      {CommandKind::power, "", std::nullopt},
      {CommandKind::power, "2", std::nullopt},
      {CommandKind::power, "ONN", std::nullopt},
  };
  for (const auto& c : cases) {
    const ParsedValue parsed = parseCommandValue(c.kind, c.payload);
    // Shortened so that a failure does not print a payload of ten thousand characters.
    const std::string shownPayload = c.payload.substr(0, 24);
    EXPECT_EQ(parsed.value, c.value) << toString(c.kind) << " '" << shownPayload << "'";
    // A reason and a value exclude each other: exactly one of them must be there.
    EXPECT_EQ(parsed.reason.empty(), c.value.has_value()) << shownPayload;
  }
}

TEST_F(CommandPathTest, AnInvalidPayloadIsAnsweredAtOnceAndWritesNothing) {
  for (const std::string& payload :
       std::vector<std::string>{"abc", "-1", "101", "", std::string(10240, 'x')}) {
    // The result has to be there as soon as submit() returns, since runDue() is not called until
    // after the loop.
    Results results;
    submit(CommandKind::limit, first, payload, results);
    ASSERT_EQ(results.list.size(), 1u);
    EXPECT_EQ(results.list[0].status, CommandStatus::invalid);
    EXPECT_FALSE(results.list[0].reason.empty());
    EXPECT_FALSE(results.list[0].value.has_value());
  }
  // Zero writes shows that none of the bad payloads was queued.
  EXPECT_EQ(path.runDue(line.writer(), start), 0u);
  EXPECT_TRUE(line.writes.empty());
}

// Follows one command through its stages: submit() queues it, runDue() writes it and answers ok,
// and a later observe() gives the notice. An acknowledged write does not yet show that the
// microinverter took the value, so applied stays unset until then.
TEST_F(CommandPathTest, AWriteIsAnsweredOkAndLaterNoticedAsAppliedWhenAStatusReadShowsIt) {
  Results results;
  submit(CommandKind::limit, first, "50", results);
  EXPECT_TRUE(results.list.empty()) << "nothing is answered before the line thread wrote";
  EXPECT_EQ(path.runDue(line.writer(), start), 1u);
  ASSERT_EQ(line.writes.size(), 1u);
  EXPECT_EQ(line.writes[0].serial, first);
  EXPECT_EQ(line.writes[0].kind, CommandKind::limit);
  EXPECT_EQ(line.writes[0].value, 50);
  ASSERT_EQ(results.list.size(), 1u);
  EXPECT_EQ(results.list[0].status, CommandStatus::ok);
  EXPECT_FALSE(results.list[0].applied.has_value());

  // A status read that does not show it yet is no notice; the one that does is.
  path.observe(plantShowing({shown(first, 100, 1), shown(second, 100, 1)}));
  EXPECT_EQ(results.list.size(), 1u);
  path.observe(plantShowing({shown(first, 50, 1), shown(second, 100, 1)}));
  ASSERT_EQ(results.list.size(), 2u);
  EXPECT_TRUE(results.list[1].notice);
  EXPECT_EQ(results.list[1].applied, true);
}

TEST_F(CommandPathTest, AWriteThatNeverShowsGetsANoticeThatItWasNotApplied) {
  Results results;
  submit(CommandKind::power, first, "OFF", results);
  path.runDue(line.writer(), start);
  // As many reads as the fixture's settings allow. Each still shows power 1 although 0 was
  // written, so the last one brings the notice.
  for (int i = 0; i < 3; ++i) {
    path.observe(plantShowing({shown(first, 100, 1), shown(second, 100, 1)}));
  }
  // The ok for the acknowledged write stays as it was given; the failure to apply comes as a
  // second result.
  ASSERT_EQ(results.list.size(), 2u);
  EXPECT_EQ(results.list[1].applied, false);
  EXPECT_NE(results.list[1].reason.find("still shows 1"), std::string::npos)
      << results.list[1].reason;
}

TEST_F(CommandPathTest, AValueInForceIsNotWrittenAgain) {
  Results results;
  submit(CommandKind::limit, first, "100", results);
  // The fixture's reading shows 100 already, so submit() answers by itself and runDue() is not
  // needed.
  ASSERT_EQ(results.list.size(), 1u);
  EXPECT_EQ(results.list[0].status, CommandStatus::ok);
  EXPECT_EQ(results.list[0].applied, true);
  EXPECT_FALSE(results.list[0].microinverters.at(0).written);

  // Nor one just written and acknowledged, before any status read shows it.
  Results written;
  submit(CommandKind::power, first, "OFF", written);
  path.runDue(line.writer(), start);
  Results again;
  // "0" means the same as the "OFF" before it, so values are compared and not texts. The last read
  // still shows 1; it is the acknowledged 0 that makes a second write needless.
  submit(CommandKind::power, first, "0", again);
  path.runDue(line.writer(), start);
  EXPECT_EQ(line.writes.size(), 1u);
  ASSERT_EQ(again.list.size(), 1u);
  EXPECT_EQ(again.list[0].status, CommandStatus::ok);
}

// A command that comes while a write of the same setting is on the line is
// judged behind that write: the microinverter shows ON, OFF is being
// written, and ON arrives. Answering ON "in force already" there would be a
// false success, since the OFF lands a moment later.
TEST_F(CommandPathTest, ACommandThatComesDuringAWriteIsJudgedBehindIt) {
  struct Case {
    const char* during;  // the payload that arrives while OFF is written
    WriteAnswer offAnswer;
    std::vector<int> writes;  // the values written in all
    bool duringWritten;
  };
  for (const Case& c : std::vector<Case>{
           // OFF acknowledged, so ON is no longer in force: written after it.
           Case{"ON", {true, 0}, {0, 1}, true},
           // OFF again: in force once the first is acknowledged.
           Case{"OFF", {true, 0}, {0}, false},
           // No answer: the OFF may have landed, so ON is not known to be
           // in force and is written.
           Case{"ON", {false, ETIMEDOUT}, {0, 1}, true},
           // A refusal leaves the microinverter as the last read showed.
           Case{"ON", {false, EMBXILVAL}, {0}, false},
       }) {
    // Each case gets its own path, so that nothing known from an earlier write carries over.
    CommandPath fresh(CommandSettings{0s, 3});
    fresh.observe(plantShowing({shown(first, 100, 1)}));
    Results off, during;
    fresh.submit({CommandKind::power, first, "OFF"}, off.callback());
    std::vector<int> writes;
    // Only the first write brings in the second command; otherwise the write of that command would
    // submit yet another.
    bool submitted = false;
    fresh.runDue(
        [&](long long, CommandKind, int value) {
          writes.push_back(value);
          if (!submitted) {
            submitted = true;
            // submit() is called from within runDue() here, so the path has to accept commands
            // while its writer is at work.
            fresh.submit({CommandKind::power, first, c.during}, during.callback());
            EXPECT_TRUE(during.list.empty()) << c.during << ": answered before the write's answer";
            return c.offAnswer;
          }
          return WriteAnswer{true, 0};
        },
        start);
    // For the second case this is a single 0: the repeated OFF is compared with the write just
    // acknowledged and left out.
    EXPECT_EQ(writes, c.writes) << c.during;
    ASSERT_EQ(during.list.size(), 1u) << c.during;
    EXPECT_EQ(during.list[0].status, CommandStatus::ok) << c.during;
    // The status is ok whether the value was written or found in force, and only this flag tells
    // the two apart.
    EXPECT_EQ(during.list[0].microinverters.at(0).written, c.duringWritten) << c.during;
  }
}

TEST_F(CommandPathTest, AnOldReadingIsNoGroundForLeavingAWriteOut) {
  // The fixture's reading showed limit 100, the value asked for below. Now the microinverter is
  // unavailable, so the old 100 proves nothing and the command must be written.
  path.observe(plantShowing({shown(first, 100, 1, false), shown(second, 100, 1)}));
  Results results;
  submit(CommandKind::limit, first, "100", results);
  path.runDue(line.writer(), start);
  EXPECT_EQ(line.writes.size(), 1u);
}

TEST_F(CommandPathTest, OnlyTheNewestPendingValueIsWrittenAndOlderOnesAreSuperseded) {
  Results a, b, c;
  // Each submission answers the one before it as superseded, already within submit(), so of 10, 20
  // and 30 only 30 is left for runDue().
  submit(CommandKind::limit, first, "10", a);
  submit(CommandKind::limit, first, "20", b);
  submit(CommandKind::limit, first, "30", c);
  ASSERT_EQ(a.list.size(), 1u);
  EXPECT_EQ(a.list[0].status, CommandStatus::superseded);
  ASSERT_EQ(b.list.size(), 1u);
  EXPECT_EQ(b.list[0].status, CommandStatus::superseded);
  path.runDue(line.writer(), start);
  ASSERT_EQ(line.writes.size(), 1u);
  EXPECT_EQ(line.writes[0].value, 30);
  ASSERT_EQ(c.list.size(), 1u);
  EXPECT_EQ(c.list[0].status, CommandStatus::ok);
  // Another setting or another microinverter supersedes nothing.
  Results power, other;
  submit(CommandKind::power, first, "OFF", power);
  submit(CommandKind::limit, second, "40", other);
  path.runDue(line.writer(), start);
  // The limit of 30 from before and the two new commands make three.
  EXPECT_EQ(line.writes.size(), 3u);
}

// Limits have a slot for each microinverter, and a waiting limit can still be replaced. The first
// write at start puts the next slot of that microinverter at start + 10 s.
TEST_F(CommandPathTest, ALimitWaitsForItsSlotAndMayBeSupersededThere) {
  Results a;
  submit(CommandKind::limit, first, "10", a);
  path.runDue(line.writer(), start);
  ASSERT_EQ(line.writes.size(), 1u);

  Results b, c, d;
  submit(CommandKind::limit, first, "20", b);
  submit(CommandKind::limit, second, "20", d);
  // At 9 s the first microinverter is one second short of its slot, while the second has had no
  // limit yet and is written at once.
  EXPECT_EQ(path.runDue(line.writer(), start + 9s), 1u) << "only the other microinverter's";
  EXPECT_TRUE(b.list.empty()) << "a limit too soon waits rather than being dropped";
  ASSERT_TRUE(path.nextDue().has_value());
  // This is the moment at which the waiting limit can be written, so a caller knows how long it
  // may sleep.
  EXPECT_EQ(*path.nextDue(), start + 10s);
  // The newer 30 takes the place of the waiting 20 and goes out at the same slot; replacing a
  // value does not put the slot off.
  submit(CommandKind::limit, first, "30", c);
  ASSERT_EQ(b.list.size(), 1u);
  EXPECT_EQ(b.list[0].status, CommandStatus::superseded);

  EXPECT_EQ(path.runDue(line.writer(), start + 10s), 1u);
  EXPECT_EQ(line.writes.back().value, 30);
  ASSERT_EQ(c.list.size(), 1u);
  EXPECT_EQ(c.list[0].status, CommandStatus::ok);
  // Power is not held back by the limit's slot.
  Results power;
  submit(CommandKind::power, first, "OFF", power);
  // The power command goes out one second after the limit write, inside the time in which another
  // limit would have to wait.
  EXPECT_EQ(path.runDue(line.writer(), start + 11s), 1u);
}

TEST_F(CommandPathTest, ARefusalAndAMissingAnswerAreToldApart) {
  struct Case {
    int error;
    CommandStatus status;
    const char* reason;
  };
  // A Modbus exception is an answer from the device, so the write was refused. After a time-out, a
  // bad checksum or a failed line nobody knows whether it landed, which is told as no answer. A
  // busy line and changed blocks fall under that status too, and the reason says what happened.
  for (const Case c : {
           Case{EMBXILADD, CommandStatus::refused,
                "the DTU refused the write: Illegal data address"},
           Case{EMBXSFAIL, CommandStatus::refused,
                "the DTU refused the write: Slave device or server failure"},
           Case{ETIMEDOUT, CommandStatus::noAnswer,
                "the DTU did not answer the write: no reply within the time-out"},
           Case{EMBBADCRC, CommandStatus::noAnswer,
                "the DTU did not answer the write: Invalid CRC"},
           Case{EIO, CommandStatus::noAnswer,
                "the DTU did not answer the write: the line failed (Input/output error)"},
           Case{EBUSY, CommandStatus::noAnswer,
                "the DTU did not answer the write: another program holds the line"},
           Case{ESTALE, CommandStatus::noAnswer,
                "the write was not sent: the microinverter's blocks carry another one now; the "
                "plant is being discovered again"},
       }) {
    CommandPath fresh(CommandSettings{0s, 3});
    fresh.observe(plantShowing({shown(first, 100, 1)}));
    // The Line is shared by the cases, so its answer is set anew for each of them.
    line.answer = {false, c.error};
    Results results;
    fresh.submit({CommandKind::power, first, "OFF"}, results.callback());
    fresh.runDue(line.writer(), start);
    ASSERT_EQ(results.list.size(), 1u) << c.error;
    EXPECT_EQ(results.list[0].status, c.status) << modbus_strerror(c.error);
    // Neither kind of failure leaves a confirmation to wait for, so the first result already says
    // that the value was not applied.
    EXPECT_EQ(results.list[0].applied, false);
    EXPECT_EQ(results.list[0].reason, c.reason);
  }
}

TEST_F(CommandPathTest, APlantCommandGetsOneResultForEveryMicroinverter) {
  Results results;
  // A command without a serial number is meant for the whole plant.
  submit(CommandKind::limit, std::nullopt, "60", results);
  path.runDue(line.writer(), start);
  ASSERT_EQ(line.writes.size(), 2u);
  // The two writes are gathered into a single result, which lists each microinverter's part.
  ASSERT_EQ(results.list.size(), 1u);
  EXPECT_TRUE(results.list[0].plant);
  EXPECT_EQ(results.list[0].status, CommandStatus::ok);
  ASSERT_EQ(results.list[0].microinverters.size(), 2u);

  // One microinverter refusing makes the whole command refused.
  Results refused;
  int calls = 0;
  path.submit({CommandKind::power, std::nullopt, "OFF"}, refused.callback());
  path.runDue(
      [&](long long, CommandKind, int) {
        // The first write is acknowledged and the second refused, so the common result has one
        // success and one refusal to combine.
        return ++calls == 1 ? WriteAnswer{true, 0} : WriteAnswer{false, EMBXILVAL};
      },
      start);
  ASSERT_EQ(refused.list.size(), 1u);
  EXPECT_EQ(refused.list[0].status, CommandStatus::refused);
}

TEST_F(CommandPathTest, AMicroinverterNotBehindTheDtuIsInvalid) {
  Results results;
  // No microinverter with this number has been observed, so submit() answers without queueing
  // anything.
  submit(CommandKind::limit, 999, "50", results);
  ASSERT_EQ(results.list.size(), 1u);
  EXPECT_EQ(results.list[0].status, CommandStatus::invalid);

  // One that went away after a rediscovery, while its command waited.
  Results waiting;
  submit(CommandKind::limit, second, "50", waiting);
  // The new plant no longer has the second microinverter. observe() itself answers the waiting
  // command, so its sender need not wait for the next run of the line.
  path.observe(plantShowing({shown(first, 100, 1)}));
  ASSERT_EQ(waiting.list.size(), 1u);
  EXPECT_EQ(waiting.list[0].status, CommandStatus::invalid);
  path.runDue(line.writer(), start);
  // The answered command must be out of the queue too, or it would be written to a microinverter
  // that is gone.
  EXPECT_TRUE(line.writes.empty());
}

TEST_F(CommandPathTest, WaitingCommandsAreAnsweredAtShutdown) {
  Results results;
  submit(CommandKind::power, first, "OFF", results);
  // Answers what is waiting, empties the queue and remembers the reason for commands that come
  // later.
  path.abandonAll("the service is stopping");
  ASSERT_EQ(results.list.size(), 1u);
  EXPECT_EQ(results.list[0].status, CommandStatus::noAnswer);
  EXPECT_EQ(path.runDue(line.writer(), start), 0u);

  // One that comes later has no line thread left to write it: answered at once.
  Results late;
  submit(CommandKind::limit, first, "40", late);
  ASSERT_EQ(late.list.size(), 1u);
  EXPECT_EQ(late.list[0].status, CommandStatus::noAnswer);
  EXPECT_EQ(late.list[0].reason, "the service is stopping");
  EXPECT_EQ(path.runDue(line.writer(), start), 0u);
  // With nothing queued there is no due time, so no caller is told to wake for a write that will
  // not come.
  EXPECT_FALSE(path.nextDue());
}

TEST_F(CommandPathTest, ACommandTooOldWhenItsTurnComesIsAnsweredExpiredAndNotWritten) {
  // The bound is 30 s; a limit's slot is 10 s, and its wait for the slot
  // does not count.
  struct Case {
    const char* what;
    CommandKind kind;
    std::chrono::milliseconds sentBefore;             // before `start`
    std::optional<std::chrono::milliseconds> expiry;  // after `start`
    std::chrono::milliseconds runAt;                  // after `start`
    bool limitWrittenJustBefore;
    CommandStatus status;
  };
  // Age runs from the sending, but a limit's wait for its slot is taken off. Sent 20 s before the
  // start and run at 9 s, a command is 29 s old and still within 30 s. A limit whose slot opens at
  // 10 s and that runs at 35 s counts 25 s, and at 41 s it counts 31 s and has expired.
  const std::vector<Case> cases = {
      {"old already as it comes", CommandKind::power, 40s, std::nullopt, 0s, false,
       CommandStatus::expired},
      {"gets old while the line is held", CommandKind::power, 0s, std::nullopt, 31s, false,
       CommandStatus::expired},
      {"written within the bound", CommandKind::power, 20s, std::nullopt, 9s, false,
       CommandStatus::ok},
      {"a limit that waited for its slot, then 25 s", CommandKind::limit, 0s, std::nullopt, 35s,
       true, CommandStatus::ok},
      {"a limit that waited for its slot, then 31 s", CommandKind::limit, 0s, std::nullopt, 41s,
       true, CommandStatus::expired},
      {"past the expiry its sender gave", CommandKind::power, 0s, 2s, 3s, false,
       CommandStatus::expired},
      {"within the expiry its sender gave", CommandKind::power, 0s, 5s, 3s, false,
       CommandStatus::ok},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    CommandPath commands(CommandSettings{10s, 3, 30s});
    commands.observe(plantShowing({shown(first, 100, 1), shown(second, 100, 1)}));
    const auto now = CommandPath::Clock::now();
    Line written;
    if (c.limitWrittenJustBefore) {
      Results earlier;
      // This limit uses up the slot, so the command under test has to wait until 10 s after now.
      // Its own write is cleared, to leave only the tested one for the count.
      commands.submit({CommandKind::limit, first, "70"}, earlier.callback());
      ASSERT_EQ(commands.runDue(written.writer(), now), 1u);
      written.writes.clear();
    }
    CommandRequest request{c.kind, first, c.kind == CommandKind::limit ? "40" : "OFF"};
    // The sending time is moved back instead of the clock, so no case has to wait.
    request.sentAt = now - c.sentBefore;
    // Without an expiry from the sender only the 30 s bound of the settings applies.
    if (c.expiry) {
      request.expiresAt = now + *c.expiry;
    }
    Results results;
    commands.submit(request, results.callback());
    commands.runDue(written.writer(), now + c.runAt);
    ASSERT_EQ(results.list.size(), 1u);
    EXPECT_EQ(results.list[0].status, c.status) << results.list[0].reason;
    EXPECT_EQ(written.writes.size(), c.status == CommandStatus::ok ? 1u : 0u);
    if (c.status == CommandStatus::expired) {
      EXPECT_NE(results.list[0].reason.find("not written"), std::string::npos);
      // An expired command leaves the queue, so it is neither tried again nor given a second due
      // time.
      EXPECT_FALSE(commands.nextDue());
    }
  }
}

TEST_F(CommandPathTest, APlantCommandPartlyInForceWritesOnlyTheRestAndAnswersOnceAllAreDone) {
  // Both limits wait for their slots; meanwhile a status read shows the
  // first one at the value asked for.
  Results earlier;
  submit(CommandKind::limit, std::nullopt, "70", earlier);
  // Writing 70 to both uses up both slots, so the 40 that follows waits until 10 s after start.
  ASSERT_EQ(path.runDue(line.writer(), start), 2u);
  Results results;
  submit(CommandKind::limit, std::nullopt, "40", results);
  // Three reads, after which what was written gives way to what is read.
  for (int read = 0; read < 3; ++read) {
    path.observe(plantShowing({shown(first, 40, 1), shown(second, 70, 1)}));
  }
  line.writes.clear();
  // The one write left gets no answer. The two parts then end differently, which shows that each
  // is judged by itself.
  line.answer = WriteAnswer{false, ETIMEDOUT};
  // At 11 s both slots are open, so the first microinverter is left out because it shows 40
  // already and not because it had to wait.
  path.runDue(line.writer(), start + 11s);
  ASSERT_EQ(line.writes.size(), 1u);
  EXPECT_EQ(line.writes[0].serial, second);
  ASSERT_EQ(results.list.size(), 1u);
  // One part without an answer decides the whole, even though the other is ok.
  EXPECT_EQ(results.list[0].status, CommandStatus::noAnswer);
  ASSERT_EQ(results.list[0].microinverters.size(), 2u);
  EXPECT_EQ(results.list[0].microinverters[0].status, CommandStatus::ok);
  EXPECT_FALSE(results.list[0].microinverters[0].written);
  EXPECT_EQ(results.list[0].microinverters[1].status, CommandStatus::noAnswer);
}

}  // namespace

namespace {

// A plant whose discovery stopped early: the microinverters found are not
// the plant, and a microinverter not found may be behind the part not reached.
TEST_F(CommandPathTest, APlantKnownOnlyInPartIsNeverAnsweredForAsTheWhole) {
  // The second microinverter was found but is unavailable, so the plant command has to cover a
  // part without a current reading.
  PlantSnapshot partial = plantShowing({shown(first, 100, 1), shown(second, 100, 1, false)});
  partial.wholePlant = false;
  // The path must hand this text on, so that the sender learns where discovery stopped; the
  // register number is looked for further down.
  partial.partialBecause =
      "discovery stopped early: the data block at register 0x4064 could not "
      "be read after 3 tries: Connection timed out";
  path.observe(partial);

  Results plant;
  submit(CommandKind::power, std::nullopt, "OFF", plant);
  Results unknown;
  // Under a plant known as a whole this number would be invalid. Here it cannot be ruled out, so
  // the answer must not claim that it does not exist.
  submit(CommandKind::limit, 116190000009, "50", unknown);
  path.runDue(line.writer(), start);
  ASSERT_EQ(line.writes.size(), 2u);  // both found, the unavailable one too
  ASSERT_EQ(plant.list.size(), 1u);
  // Both parts below are ok, and still the whole is only partial, since there may be
  // microinverters that got no write.
  EXPECT_EQ(plant.list[0].status, CommandStatus::partial);
  EXPECT_NE(plant.list[0].unreached.find("0x4064"), std::string::npos) << plant.list[0].unreached;
  EXPECT_EQ(plant.list[0].applied, false);
  for (const auto& part : plant.list[0].microinverters) {
    EXPECT_EQ(part.status, CommandStatus::ok);
    EXPECT_TRUE(part.written);
  }
  ASSERT_EQ(unknown.list.size(), 1u);
  EXPECT_EQ(unknown.list[0].status, CommandStatus::noAnswer);
  EXPECT_NE(unknown.list[0].reason.find("known only in part"), std::string::npos);

  // Whole again: a plant command is ok, an unknown serial invalid.
  path.observe(plantShowing({shown(first, 100, 0), shown(second, 100, 0)}));
  Results whole;
  // The new reading shows power 0 for both, so ON is a real change and the ok rests on writes
  // rather than on a value in force.
  submit(CommandKind::power, std::nullopt, "ON", whole);
  Results notThere;
  submit(CommandKind::limit, 116190000009, "50", notThere);
  path.runDue(line.writer(), start);
  ASSERT_EQ(whole.list.size(), 1u);
  EXPECT_EQ(whole.list[0].status, CommandStatus::ok);
  // With the plant whole again, nothing of the earlier discovery trouble may linger in the result.
  EXPECT_TRUE(whole.list[0].unreached.empty());
  ASSERT_EQ(notThere.list.size(), 1u);
  EXPECT_EQ(notThere.list[0].status, CommandStatus::invalid);
}

}  // namespace
