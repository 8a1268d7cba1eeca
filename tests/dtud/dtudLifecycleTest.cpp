// dtud through the life of a plant: an adapter that is not there yet or is
// pulled out, a DTU whose map changes, a broker that wants credentials,
// signals, and a configuration with mistakes in it.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <set>
#include <thread>

#include "dtudFixture.h"
#include "notifySocket.h"
#include "service/serviceLog.h"
#include "service/serviceLoop.h"
#include "simulator/faults.h"

namespace {

using namespace std::chrono_literals;

// Drives one dtud process through three stages: no device, a device that closes its line, and a
// second device. dtud is given a symbolic link as its device path, so the test can change what is
// behind the path without restarting dtud or altering its arguments. The warnings written along
// the way are judged at the end, once the process has exited and its whole standard error is in
// hand.
TEST(DtudDevice, WaitsForAnAbsentAdapterAndServesOnceItIsPluggedInAndAgainAfterAReplug) {
  ScratchDirectory scratch;
  Broker broker;
  MqttProbe probe(broker.port());
  // Nothing exists at this path yet; the test creates the link later, which stands for plugging
  // the adapter in.
  const std::string link = scratch.path() + "/by-id-link";
  child::Background dtud(DTUD_PATH, quickDtudArguments(link, broker.port()));
  // dtud has to reach the broker and report itself online while it still has no device to open.
  ASSERT_TRUE(probe.waitForValue("dtu/test/status", "online"));
  EXPECT_TRUE(probe.waitForValue("dtu/test/link", "down"));

  {
    // Lives only in this block, so the first simulator is destroyed before the second is built and
    // the link is left pointing at the first one's old path.
    sim::SimulatedDtu dtu;
    plant::build(dtu);
    ASSERT_EQ(symlink(dtu.devicePath().c_str(), link.c_str()), 0);
    EXPECT_TRUE(probe.waitForValue("dtu/test/116100000001/available", "online"));
    EXPECT_TRUE(probe.waitForValue("dtu/test/link", "up"));
    // Pulled out: the line closes under dtud.
    dtu.addFault(sim::FaultMatch::anyRequest(), sim::Fault::closeLine());
    EXPECT_TRUE(probe.waitForValue("dtu/test/link", "down"));
    EXPECT_TRUE(probe.waitForValue("dtu/test/116100000001/available", "offline"));
  }
  // Plugged in again, under a new device name behind the same link.
  sim::SimulatedDtu replugged;
  plant::build(replugged);
  // symlink() does not replace an existing name but fails with EEXIST, so the old link has to go
  // first. Between the two calls dtud may find no device at all.
  ASSERT_EQ(unlink(link.c_str()), 0);
  ASSERT_EQ(symlink(replugged.devicePath().c_str(), link.c_str()), 0);
  EXPECT_TRUE(probe.waitForValue("dtu/test/link", "up"));
  EXPECT_TRUE(probe.waitForValue("dtu/test/116200000002/available", "online"));
  EXPECT_TRUE(probe.waitForValue("dtu/test/116200000002/1/pv_voltage", "28.0"));

  dtud.signal(SIGTERM);
  const auto outcome = dtud.wait(30s);
  EXPECT_EQ(outcome.status, 0);
  // The outage is told sparsely: far fewer lines than failed attempts. An
  // adapter that was not there yet, when dtud tried it before the test
  // plugged it in, is not said to be gone.
  std::size_t warnings = 0;
  for (const auto& line : child::lines(outcome.err)) {
    if (line.find("does not answer") == std::string::npos) {
      continue;
    }
    // The increment is the first operand, so it runs for each matching line, while the text is
    // checked for the first one alone. That first warning must carry the plug-in advice if it
    // speaks of a device, unless it says the line failed, which is another problem than a missing
    // device.
    if (warnings++ == 0 && line.find("device") != std::string::npos &&
        line.find("the line failed") == std::string::npos) {
      EXPECT_NE(line.find("there is no such device; check that the RS-485 adapter is plugged in"),
                std::string::npos)
          << line;
    }
  }
  // The lower bound proves that the outage was reported at all; without it a silent dtud would
  // pass the upper bound.
  EXPECT_GE(warnings, 1u) << outcome.err;
  EXPECT_LE(warnings, 6u) << outcome.err;
}

// What a device that cannot be opened is said to be: root opens any device,
// so a refusal is given to the rule rather than met.
TEST(DtudDevice, ADeviceThatCannotBeOpenedIsNamedForWhatToDo) {
  ScratchDirectory scratch;
  const std::string absent = scratch.path() + "/ttyUSB9";
  const std::string present = scratch.write("ttyUSB0", "");
  // One call of the rule: the error number is handed in as if opening had failed with it, and
  // `says` is a piece the message must contain, not the whole of it.
  struct Case {
    std::string device;
    int error;
    bool seenBefore;
    const char* says;
  };
  // The first two rows differ in seenBefore alone, which turns the advice to check the plug into
  // "the device is gone". The EACCES row shows that a refusal keeps its own advice even for a
  // device seen before, and EBUSY falls to the general form with the system's error text.
  for (const auto& [device, error, seenBefore, says] : std::vector<Case>{
           {absent, ENOENT, false, "there is no such device; check that the RS-485 adapter"},
           {absent, ENOENT, true, "the device is gone"},
           {present, EACCES, true,
            "permission denied; dtud's user must be in the group that "
            "owns the device (usually dialout: sudo usermod -aG dialout"},
           {present, EBUSY, true, "cannot open the serial line: Device or resource busy"}}) {
    EXPECT_NE(serialOpenProblem(device, error, seenBefore).find(says), std::string::npos)
        << device << " " << error << ": " << serialOpenProblem(device, error, seenBefore);
  }
}

// Replaces one serial number in the simulated plant and follows the old one out: its config topics
// are emptied, then it goes offline, and a client that subscribes afterwards finds no trace of it.
// The checks on the live probe cover the clearing itself, those on the later probe what the broker
// still retains.
TEST_F(DtudTest, AMicroinverterNoLongerBehindTheDtuAfterARediscoveryLosesItsEntities) {
  startDtud();
  waitUntilServed();
  const std::string gone = "homeassistant/sensor/dtud_test/116200000002_power/config";
  // The config has to be seen before `from` is taken, so that the later search concerns the
  // removal of something that was really published.
  ASSERT_TRUE(probe->waitForCount(gone, 1));
  const std::size_t from = probe->size();
  // Another microinverter now in the MI's place: a foreign block, so dtud
  // discovers the plant again.
  dtu.setDataBlock(2, dtu.dataBlock(2).serial("116300000003"));
  ASSERT_TRUE(probe->waitForValue(topic("116300000003/available"), "online"));
  // True if the topic got an empty payload at or after `from`. In MQTT an empty retained message
  // deletes the one the broker holds, and Home Assistant drops the entity when its config is
  // emptied.
  auto emptied = [&](const std::string& configTopic) {
    for (const auto& seen : probe->all()) {
      if (seen.index >= from && seen.topic == configTopic && seen.payload.empty()) {
        return true;
      }
    }
    return false;
  };
  // Its availability goes offline after its configs are emptied.
  ASSERT_TRUE(probe->waitFor([&](const std::vector<Seen>& seen) {
    for (std::size_t i = from; i < seen.size(); ++i) {
      if (seen[i].topic == topic("116200000002/available") && seen[i].payload == "offline") {
        return true;
      }
    }
    return false;
  }));
  EXPECT_TRUE(emptied(gone));
  for (const std::string leaf :
       {"sensor/dtud_test/116200000002_temperature", "sensor/dtud_test/116200000002_1_pv_power",
        "switch/dtud_test/116200000002_on_off", "number/dtud_test/116200000002_limit"}) {
    EXPECT_TRUE(emptied("homeassistant/" + leaf + "/config")) << leaf;
  }
  // The configs are gone from the broker, and the new microinverter's are there.
  MqttProbe later(broker.port(), "homeassistant/#");
  ASSERT_TRUE(later.waitForCount("homeassistant/number/dtud_test/116300000003_limit/config", 1));
  for (const auto& seen : later.all()) {
    EXPECT_EQ(seen.topic.find("116200000002"), std::string::npos) << seen.topic;
  }
}

// The default action of SIGHUP ends a process, so a dtud that did not handle it would stop
// publishing and the wait for further link messages would fail.
TEST_F(DtudTest, SighupIsIgnoredAndSaidSo) {
  startDtud();
  waitUntilServed();
  dtud->signal(SIGHUP);
  // Taken after the signal, so that messages from before it do not count towards the three.
  const std::size_t from = probe->size();
  ASSERT_TRUE(probe->waitForCount(topic("link"), 3, from)) << "dtud goes on refreshing";
  dtud->signal(SIGTERM);
  const auto outcome = dtud->wait(30s);
  dtud.reset();
  EXPECT_EQ(outcome.status, 0);
  EXPECT_NE(outcome.err.find("SIGHUP ignored"), std::string::npos) << outcome.err;
}

// The whole file as text, or an empty string if it cannot be opened. The polling loops rely on
// that: they may look before the shell has created the log.
std::string logOf(const std::string& path) {
  std::string text;
  if (std::FILE* file = std::fopen(path.c_str(), "r")) {
    char buffer[512];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) {
      // The buffer is not terminated by a zero, and the last read is usually short, so the length
      // has to be passed.
      text.append(buffer, n);
    }
    std::fclose(file);
  }
  return text;
}

// Runs dtud against a broker that demands a password, first with the right one and then with a
// wrong one, and searches its output for the secret both times. A last run names a password file
// that does not exist.
TEST(DtudBroker, CredentialsComeFromAFileAndNeverReachTheLog) {
  ScratchDirectory scratch;
  const std::string secret = "s3cret-Pa55";
  const std::string passwords = scratch.path() + "/passwords";
  const auto made = child::run(MOSQUITTO_PASSWD_PATH, {"-b", "-c", passwords, "dtud", secret});
  ASSERT_EQ(made.status, 0) << made.err;
  // The broker drops root's rights before it reads the file.
  chmod(scratch.path().c_str(), 0755);
  // Another user needs search permission on the directory as well as read permission on the file;
  // either one alone is not enough.
  chmod(passwords.c_str(), 0644);
  Broker broker("allow_anonymous false\npassword_file " + passwords + "\n");
  // The file ends in a newline, as an editor would leave it. The login succeeds only if dtud does
  // not take that newline as part of the password.
  const std::string right = scratch.write("right", secret + "\n");
  // The wrong password contains the right one, so a single search for `secret` finds either of
  // them in the log.
  const std::string wrong = scratch.write("wrong", "not-" + secret + "\n");
  sim::SimulatedDtu dtu;
  plant::build(dtu);

  // Anonymous clients are refused here, so the probe has to log in too, and it uses the same
  // account as dtud.
  MqttProbe probe(broker.port(), "#", "dtud", secret);
  for (const auto& [file, accepted] : {std::pair{right, true}, std::pair{wrong, false}}) {
    SCOPED_TRACE(accepted ? "right password" : "wrong password");
    const std::string log = scratch.path() + (accepted ? "/right.log" : "/wrong.log");
    // The shell is there to send standard error to a file that can be read while dtud runs. With
    // exec, dtud takes the shell's place, so SIGTERM reaches dtud itself and the exit status is
    // its own. The single quotes keep each argument one word, which holds as long as no argument
    // contains a single quote.
    std::string command = "exec '" DTUD_PATH "'";
    for (const auto& argument : quickDtudArguments(dtu.devicePath(), broker.port())) {
      command += " '" + argument + "'";
    }
    command +=
        " --mqtt-username dtud --mqtt-password-file '" + file + "' --verbose 2>'" + log + "'";
    child::Background dtud("/bin/sh", {"-c", command});
    if (accepted) {
      EXPECT_TRUE(probe.waitForValue("dtu/test/116100000001/available", "online"));
    } else {
      // The broker's refusal, as dtud tells it.
      const auto deadline = std::chrono::steady_clock::now() + 20s;
      while (logOf(log).find("refused the connection") == std::string::npos &&
             std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(50ms);
      }
    }
    dtud.signal(SIGTERM);
    const auto outcome = dtud.wait(30s);
    const std::string err = logOf(log);
    EXPECT_EQ(outcome.status, 0) << err;
    EXPECT_EQ(err.find(secret), std::string::npos) << err;
    EXPECT_EQ(outcome.out.find(secret), std::string::npos);
    // Compared with `accepted` both ways: the right password must give the connected line and no
    // refusal, the wrong one a refusal and no connected line.
    EXPECT_EQ(err.find("connected to the MQTT broker") != std::string::npos, accepted) << err;
    EXPECT_EQ(err.find("refused the connection") != std::string::npos, !accepted) << err;
  }
  // A password file that cannot be read: one line, status 1, no secret.
  auto arguments = quickDtudArguments(dtu.devicePath(), broker.port());
  arguments.insert(arguments.end(), {"--mqtt-username", "dtud", "--mqtt-password-file",
                                     scratch.path() + "/missing"});
  const auto missing = child::run(DTUD_PATH, arguments);
  // Status 1, unlike the 2 that the tests below expect for a bad option or configuration.
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(child::lines(missing.err).size(), 1u) << missing.err;
  EXPECT_NE(missing.err.find("password file"), std::string::npos) << missing.err;
}

// Feeds --check-config one faulty file after another and compares the complaints with the line and
// dotted key of each mistake. Comparing the number of lines as well shows that a mistake is
// reported once and that nothing else is complained of.
TEST(DtudConfig, CheckConfigNamesTheLineAndKeyOfEveryProblem) {
  ScratchDirectory scratch;
  const std::string bad = scratch.write("bad.toml",
                                        "id = \"site/one\"\n"
                                        "interval = \"ten\"\n"
                                        "[mqtt]\n"
                                        "port = 70000\n"
                                        "colour = \"blue\"\n"
                                        "[link]\n"
                                        "parity = \"X\"\n");
  const auto outcome = child::run(DTUD_PATH, {"--check-config", bad});
  EXPECT_EQ(outcome.status, 2);
  const std::vector<std::string> expected = {
      bad + ":1: id:", bad + ":2: interval:", bad + ":4: mqtt.port:", bad + ":5: mqtt.colour:",
      bad + ":7: link.parity:"};
  for (const auto& start : expected) {
    EXPECT_NE(outcome.err.find("dtud: " + start), std::string::npos) << start << "\n"
                                                                     << outcome.err;
  }
  EXPECT_EQ(child::lines(outcome.err).size(), expected.size()) << outcome.err;

  // Values of the wrong kind, a section given as a value and a value given
  // as a table each name their key; what the file lacks besides (its id)
  // is said as well.
  const std::string kinds = scratch.write("kinds.toml",
                                          "interval = \"ten\"\n"
                                          "http = true\n"
                                          "[mqtt]\n"
                                          "host = { name = \"broker\" }\n"
                                          "port = \"1883\"\n");
  const auto wrongKinds = child::run(DTUD_PATH, {"--check-config", kinds});
  EXPECT_EQ(wrongKinds.status, 2);
  const std::vector<std::string> kindLines = {
      "dtud: " + kinds + ":1: interval: must be seconds",
      "dtud: " + kinds + ":2: http: must be a section ([http]",
      "dtud: " + kinds + ":4: mqtt.host: must be a text, not a table",
      "dtud: " + kinds + ":5: mqtt.port: must be a whole number",
      "dtud: " + kinds + ": id: is required"};
  for (const auto& start : kindLines) {
    EXPECT_NE(wrongKinds.err.find(start), std::string::npos) << start << "\n" << wrongKinds.err;
  }
  EXPECT_EQ(child::lines(wrongKinds.err).size(), kindLines.size()) << wrongKinds.err;

  // Names: a serial number as the section's name, a name as its one setting.
  const std::string names = scratch.write("names.toml",
                                          "id = \"a\"\n"
                                          "[microinverters.\"116190000001\"]\n"
                                          "name = \"Garage roof\"\n"
                                          "[microinverters.garage]\n"
                                          "name = \"West\"\n"
                                          "[microinverters.\"116190000002\"]\n"
                                          "name = 5\n"
                                          "colour = \"red\"\n"
                                          "[microinverters.\"116190000003\"]\n"
                                          "name = \"\"\n");
  const auto badNames = child::run(DTUD_PATH, {"--check-config", names});
  EXPECT_EQ(badNames.status, 2);
  const std::vector<std::string> nameLines = {
      "dtud: " + names + ":4: microinverters.garage: must be a microinverter's serial number",
      "dtud: " + names + ":7: microinverters.116190000002.name: must be a text",
      "dtud: " + names + ":8: microinverters.116190000002.colour: unknown setting",
      "dtud: " + names + ":10: microinverters.116190000003.name: must not be empty"};
  for (const auto& start : nameLines) {
    EXPECT_NE(badNames.err.find(start), std::string::npos) << start << "\n" << badNames.err;
  }
  EXPECT_EQ(child::lines(badNames.err).size(), nameLines.size()) << badNames.err;

  const std::string broken = scratch.write("broken.toml", "id = \"a\"\n[mqtt\nport = 1\n");
  const auto syntax = child::run(DTUD_PATH, {"--check-config", broken});
  EXPECT_EQ(syntax.status, 2);
  EXPECT_NE(syntax.err.find(broken + ":2:"), std::string::npos) << syntax.err;

  const std::string noId = scratch.write("noid.toml", "device = \"/dev/ttyUSB0\"\n");
  const auto missing = child::run(DTUD_PATH, {"--check-config", noId});
  EXPECT_EQ(missing.status, 2);
  EXPECT_NE(missing.err.find("id: is required"), std::string::npos) << missing.err;

  // A valid file is accepted silently, with status 0 and nothing on standard error. This also
  // keeps the example configuration in step with the settings dtud knows.
  const auto example = child::run(DTUD_PATH, {"--check-config", DTUD_EXAMPLE_CONFIG});
  EXPECT_EQ(example.status, 0) << example.err;
  EXPECT_TRUE(example.err.empty()) << example.err;
}

// Gives id and broker port both in the file and as options. Availability under dtu/test can be
// seen on this broker only if both options won, while the interval and time-out come from the file
// alone.
TEST(DtudConfig, AnOptionWinsOverTheFile) {
  ScratchDirectory scratch;
  Broker broker;
  MqttProbe probe(broker.port());
  sim::SimulatedDtu dtu;
  plant::build(dtu);
  // The file names another id and a port where no broker listens.
  const std::string file = scratch.write("site.toml",
                                         "id = \"elsewhere\"\n"
                                         "interval = 0.2\n"
                                         "[mqtt]\nport = 1\n"
                                         "[link]\ntimeout = 0.05\n");
  child::Background dtud(DTUD_PATH, {"--config", file, "--id", "test", "--device", dtu.devicePath(),
                                     "--mqtt-port", std::to_string(broker.port())});
  EXPECT_TRUE(probe.waitForValue("dtu/test/116100000001/available", "online"));
  for (const auto& seen : probe.all()) {
    EXPECT_EQ(seen.topic.find("elsewhere"), std::string::npos) << seen.topic;
  }
}

// The four cases are a missing id, a port of 0, an interval that is not a number and an option
// that does not exist. They end with the same status as a faulty configuration file.
TEST(DtudConfig, ABadOptionOrAMissingIdIsOneLineAndStatusTwo) {
  for (const auto& arguments :
       std::vector<std::vector<std::string>>{{"--device", "/dev/null"},
                                             {"--id", "x", "--mqtt-port", "0"},
                                             {"--id", "x", "--interval", "soon"},
                                             {"--id", "x", "--no-such-option"}}) {
    const auto outcome = child::run(DTUD_PATH, arguments);
    EXPECT_EQ(outcome.status, 2) << arguments.back();
    EXPECT_FALSE(outcome.err.empty());
    EXPECT_EQ(child::lines(outcome.err).size(), 1u) << outcome.err;
  }
}

// The log's priority prefixes, with standard error redirected to a file
// that JOURNAL_STREAM names as the journal does.
TEST(DtudLog, PrioritiesArePrefixedOnlyWhenStandardErrorIsTheJournal) {
  ScratchDirectory scratch;
  const std::string path = scratch.path() + "/stderr";
  // Text still buffered for the real standard error has to leave before descriptor 2 is pointed
  // elsewhere, or it would end up in the file that is compared below.
  std::fflush(stderr);
  // Keeps the real standard error open under another number, so that it can be put back.
  const int saved = dup(STDERR_FILENO);
  FILE* file = std::fopen(path.c_str(), "w");
  ASSERT_NE(file, nullptr);
  dup2(fileno(file), STDERR_FILENO);
  struct stat status {};
  // JOURNAL_STREAM holds the device and inode numbers of the journal's stream, joined by a colon.
  // Taking them from descriptor 2 itself makes the redirected file match.
  fstat(STDERR_FILENO, &status);
  const std::string stream = std::to_string(status.st_dev) + ":" + std::to_string(status.st_ino);

  setenv("JOURNAL_STREAM", stream.c_str(), 1);
  {
    // Built without the verbose argument, so the debug line is dropped: "detail" is missing from
    // the expected text.
    ServiceLog log(ServiceLog::standardError("dtud"));
    log.error("broken");
    log.warning("odd");
    log.info("fine");
    log.debug("detail");
  }
  // Still set, but naming another file than descriptor 2, so a logger that only looked whether the
  // variable exists would wrongly write prefixes.
  setenv("JOURNAL_STREAM", "1:2", 1);
  {
    ServiceLog log(ServiceLog::standardError("dtud"), true);
    log.warning("plain");
    log.debug("shown when verbose");
  }
  unsetenv("JOURNAL_STREAM");
  // Without this the output of later tests in the same process would go on into the scratch file.
  dup2(saved, STDERR_FILENO);
  close(saved);
  std::fclose(file);

  std::FILE* in = std::fopen(path.c_str(), "r");
  std::string text;
  char buffer[256];
  while (std::fgets(buffer, sizeof buffer, in) != nullptr) {
    text += buffer;
  }
  std::fclose(in);
  // The prefixes are the syslog levels: 3 for an error, 4 for a warning, 6 for information. Away
  // from the journal, the program's name takes their place and a warning is spelled out.
  EXPECT_EQ(text,
            "<3>broken\n<4>odd\n<6>fine\n"
            "dtud: warning: plain\ndtud: shown when verbose\n");
}

}  // namespace

namespace {

// The broker is created and killed at once to obtain a port number that dtud can be given while
// nobody listens on it. The probe is made only after the restart, since it needs a broker to
// connect to.
TEST(DtudBroker, ABrokerThatComesLaterIsConnectedToOnceItListens) {
  Broker broker;
  broker.kill();
  sim::SimulatedDtu dtu;
  plant::build(dtu);
  child::Background dtud(DTUD_PATH, quickDtudArguments(dtu.devicePath(), broker.port()));
  // dtud runs on, serving nobody, until the broker is there.
  std::this_thread::sleep_for(1500ms);
  broker.start();
  MqttProbe probe(broker.port());
  EXPECT_TRUE(probe.waitForValue("dtu/test/status", "online"));
  EXPECT_TRUE(probe.waitForValue("dtu/test/116100000001/available", "online"));
}

}  // namespace

namespace {

// Plays systemd's side of the notification protocol: a socket named in NOTIFY_SOCKET receives the
// messages, which are awaited in the order of a service's life, ready, then watchdog pings, then
// stopping.
TEST(DtudSystemd, SaysReadyPingsTheWatchdogAndSaysStopping) {
  ScratchDirectory scratch;
  NotifySocket notify(scratch.path() + "/notify");
  // The socket has to exist before dtud starts, or its first messages would have nowhere to go.
  ASSERT_TRUE(notify.ok());
  Broker broker;
  sim::SimulatedDtu dtu;
  plant::build(dtu);
  // The child inherits the environment, as from systemd.
  setenv("NOTIFY_SOCKET", (scratch.path() + "/notify").c_str(), 1);
  child::Background dtud(DTUD_PATH, quickDtudArguments(dtu.devicePath(), broker.port()));
  // The running child has its own copy of the environment; removing the variable here keeps
  // programs started by later tests from reporting to this socket.
  unsetenv("NOTIFY_SOCKET");

  const auto ready = notify.receiveUntil([](const std::string& m) { return m == "READY=1"; }, 20s);
  ASSERT_FALSE(ready.empty());
  EXPECT_EQ(ready.back(), "READY=1");
  int pings = 0;
  // The count rises only on a watchdog message, because && skips the increment for others, and the
  // third ping ends the wait. If time runs out, fewer than 3 are left for the check below.
  notify.receiveUntil([&](const std::string& m) { return m == "WATCHDOG=1" && ++pings == 3; }, 20s);
  EXPECT_EQ(pings, 3) << "the line thread pings the watchdog";
  dtud.signal(SIGTERM);
  const auto stopping =
      notify.receiveUntil([](const std::string& m) { return m == "STOPPING=1"; }, 20s);
  ASSERT_FALSE(stopping.empty());
  EXPECT_EQ(stopping.back(), "STOPPING=1");
  const auto outcome = dtud.wait(30s);
  EXPECT_EQ(outcome.status, 0);
  // Without --verbose, a refresh is no event of its own in the log.
  EXPECT_EQ(outcome.err.find("refresh:"), std::string::npos) << outcome.err;
}

}  // namespace

namespace {

// A test CA, and a broker certificate for 127.0.0.1 and a client one signed by it.
void makeCertificates(const ScratchDirectory& scratch) {
  const std::string dir = scratch.path() + "/";
  // The broker is reached by address, so the address has to be in the certificate's subjectAltName
  // as an IP entry for the client's check of the host to succeed.
  const std::string ext = scratch.write("server.ext", "subjectAltName=IP:127.0.0.1\n");
  // The order matters: the CA comes first because both signing steps use its key, and each request
  // precedes its signing. With -nodes the keys are stored without a passphrase, so nothing stops
  // to ask for one.
  const std::vector<std::vector<std::string>> steps = {
      {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", dir + "ca.key", "-out",
       dir + "ca.crt", "-days", "2", "-subj", "/CN=dtud test CA"},
      {"req", "-newkey", "rsa:2048", "-nodes", "-keyout", dir + "server.key", "-out",
       dir + "server.csr", "-subj", "/CN=127.0.0.1"},
      {"x509", "-req", "-in", dir + "server.csr", "-CA", dir + "ca.crt", "-CAkey", dir + "ca.key",
       "-CAcreateserial", "-out", dir + "server.crt", "-days", "2", "-extfile", ext},
      {"req", "-newkey", "rsa:2048", "-nodes", "-keyout", dir + "client.key", "-out",
       dir + "client.csr", "-subj", "/CN=dtud"},
      {"x509", "-req", "-in", dir + "client.csr", "-CA", dir + "ca.crt", "-CAkey", dir + "ca.key",
       "-CAcreateserial", "-out", dir + "client.crt", "-days", "2"},
  };
  for (const auto& step : steps) {
    const auto outcome = child::run(OPENSSL_PATH, step);
    // A failed ASSERT leaves only this function, not the test that called it, so the caller has to
    // look for a fatal failure before going on.
    ASSERT_EQ(outcome.status, 0) << outcome.err;
  }
  // The broker drops root's rights before it reads them.
  chmod(scratch.path().c_str(), 0755);
  for (const char* name : {"ca.crt", "server.crt", "server.key", "client.crt", "client.key"}) {
    chmod((dir + name).c_str(), 0644);
  }
}

// The broker demands a client certificate, so the connected line in dtud's log shows that the
// handshake passed with the one given. The log is the evidence because a probe would need a
// certificate of its own to get in.
TEST(DtudBroker, ConnectsOverTlsWithAClientCertificate) {
  ScratchDirectory scratch;
  makeCertificates(scratch);
  ASSERT_FALSE(testing::Test::HasFatalFailure());
  const std::string dir = scratch.path() + "/";
  // The broker's cafile is what it checks client certificates against. Anonymous access is allowed
  // because dtud gives no user name here; the certificate is the only thing it shows.
  Broker broker("cafile " + dir + "ca.crt\ncertfile " + dir + "server.crt\nkeyfile " + dir +
                "server.key\nrequire_certificate true\nallow_anonymous true\n");
  sim::SimulatedDtu dtu;
  plant::build(dtu);
  const std::string log = dir + "dtud.log";
  std::string command = "exec '" DTUD_PATH "'";
  for (const auto& argument : quickDtudArguments(dtu.devicePath(), broker.port())) {
    command += " '" + argument + "'";
  }
  command += " --mqtt-ca-file '" + dir + "ca.crt' --mqtt-cert-file '" + dir +
             "client.crt' --mqtt-key-file '" + dir + "client.key' 2>'" + log + "'";
  child::Background dtud("/bin/sh", {"-c", command});
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (logOf(log).find("connected to the MQTT broker") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
  }
  dtud.signal(SIGTERM);
  const auto outcome = dtud.wait(30s);
  EXPECT_EQ(outcome.status, 0) << logOf(log);
  EXPECT_NE(logOf(log).find("connected to the MQTT broker"), std::string::npos) << logOf(log);
}

}  // namespace
