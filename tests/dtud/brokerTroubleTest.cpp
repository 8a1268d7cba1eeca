// dtud and a broker that will not have it: a wrong password, a certificate
// it must not trust, a listener without TLS; and the answers to commands
// when the broker goes away between a command and its answer, or dtud is
// stopped while commands wait.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "dtudFixture.h"
#include "simulator/statusBlock.h"

namespace {

using namespace std::chrono_literals;

// A file that does not exist yet reads as an empty string, so a log can be polled before its
// writer has created it.
std::string textOf(const std::string& path) {
  std::ifstream file(path);
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// The search resumes one character after each hit, so overlapping hits count too: "aa" occurs
// twice in "aaa".
std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
    ++count;
  }
  return count;
}

// Counts lines rather than hits: a line that contains the part twice still counts once. That is
// the measure for a message that must be said once.
std::size_t linesWith(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (const auto& line : child::lines(text)) {
    count += line.find(part) != std::string::npos ? 1 : 0;
  }
  return count;
}

// dtud with its standard error in a file, read while it runs.
class LoggedDtud {
 public:
  // The shell is there only to redirect standard error. Its exec replaces it with dtud, so the
  // signal from stop() reaches dtud itself and not a shell in between. Each argument is wrapped in
  // single quotes and must not contain one.
  LoggedDtud(const ScratchDirectory& scratch, const std::vector<std::string>& arguments)
      : logPath(scratch.path() + "/dtud.log") {
    std::string command = "exec '" DTUD_PATH "'";
    for (const auto& argument : arguments) {
      command += " '" + argument + "'";
    }
    command += " 2>>'" + logPath + "'";
    process =
        std::make_unique<child::Background>("/bin/sh", std::vector<std::string>{"-c", command});
  }
  std::string log() const { return textOf(logPath); }
  // The tests compare the status with 0, so each of them also checks that dtud ends in good order
  // on SIGTERM.
  int stop() {
    process->signal(SIGTERM);
    return process->wait(30s).status;
  }

 private:
  std::string logPath;
  std::unique_ptr<child::Background> process;
};

// Replaces a file at once, so that a reader never meets it half written.
void replaceFile(const std::string& path, const std::string& text) {
  // The stream is closed at the end of this statement, before the rename. The new file lies beside
  // the old one because a rename replaces its target in one step only within a file system.
  std::ofstream(path + ".new") << text;
  std::filesystem::rename(path + ".new", path);
}

// A password file for the broker, readable after it dropped root's rights.
std::string passwordFile(const ScratchDirectory& scratch, const std::string& user,
                         const std::string& password) {
  const std::string path = scratch.path() + "/broker-passwords";
  // With -b the password comes from the command line instead of a prompt, and -c creates the file
  // anew.
  const auto made = child::run(MOSQUITTO_PASSWD_PATH, {"-b", "-c", path, user, password});
  EXPECT_EQ(made.status, 0) << made.err;
  // Opening the file alone would not do: its directory has mode 0700 from mkdtemp and would keep
  // another user out.
  chmod(scratch.path().c_str(), 0755);
  chmod(path.c_str(), 0644);
  return path;
}

// The broker knows one password while dtud's file holds another. The broker's log shows that dtud
// keeps trying, and dtud's own log shows how often it speaks of it.
TEST(DtudBrokerTrouble, AWrongPasswordIsSaidOnceAndRetriedUntilTheFileIsPutRight) {
  ScratchDirectory scratch;
  const std::string secret = "s3cret-Pa55";
  Broker broker(
      "allow_anonymous false\npassword_file " + passwordFile(scratch, "dtud", secret) + "\n", true);
  sim::SimulatedDtu dtu;
  plant::build(dtu);
  const std::string dtudPassword = scratch.write("mqtt-password", "not-" + secret + "\n");
  auto arguments = quickDtudArguments(dtu.devicePath(), broker.port());
  arguments.insert(arguments.end(),
                   {"--mqtt-username", "dtud", "--mqtt-password-file", dtudPassword});
  LoggedDtud dtud(scratch, arguments);

  // Refused attempt after attempt, and said once.
  ASSERT_TRUE(eventually([&] { return occurrences(broker.log(), "Sending CONNACK") >= 6; }))
      << broker.log();
  // mosquitto ends its CONNACK line with the flags and the return code, so "(0, 0)" would be an
  // accepted connection.
  EXPECT_EQ(occurrences(broker.log(), "(0, 0)"), 0u) << broker.log();
  // One copy is taken, so that the checks below judge the same text while dtud goes on running.
  const std::string refused = dtud.log();
  EXPECT_EQ(linesWith(refused, "refused the connection"), 1u) << refused;
  EXPECT_EQ(linesWith(refused, "check mqtt.username and the password in " + dtudPassword), 1u)
      << refused;
  EXPECT_EQ(refused.find("connected to the MQTT broker"), std::string::npos) << refused;

  // Put right while dtud runs: taken at its next attempt, without a restart.
  replaceFile(dtudPassword, secret + "\n");
  // Anonymous clients are refused here, so the probe logs in with the credentials the broker
  // knows.
  MqttProbe probe(broker.port(), "dtu/test/#", "dtud", secret);
  EXPECT_TRUE(probe.waitForValue("dtu/test/116100000001/available", "online"));
  EXPECT_EQ(dtud.stop(), 0);
  const std::string log = dtud.log();
  // These counts cover the whole run: the attempts made between the first refusal and the new
  // password added no further line.
  EXPECT_EQ(linesWith(log, "connected to the MQTT broker"), 1u) << log;
  EXPECT_EQ(linesWith(log, "refused the connection"), 1u) << log;
  EXPECT_EQ(log.find(secret + "\n"), std::string::npos) << log;
  // The wrong password contains this piece as well as the right one, so neither of them may appear
  // in the log.
  EXPECT_EQ(log.find("s3cret"), std::string::npos) << log;
}

// A CA, another CA, and broker certificates: the right one, one signed by
// the other CA, one made out to another host.
void makeCertificates(const ScratchDirectory& scratch) {
  const std::string dir = scratch.path() + "/";
  scratch.write("here.ext", "subjectAltName=IP:127.0.0.1\n");
  scratch.write("elsewhere.ext", "subjectAltName=DNS:elsewhere.example\n");
  // A self-signed certificate with its key; -nodes leaves the key unencrypted, so openssl asks for
  // no passphrase.
  const auto authority = [&](const std::string& name) {
    return std::vector<std::string>{"req",
                                    "-x509",
                                    "-newkey",
                                    "rsa:2048",
                                    "-nodes",
                                    "-keyout",
                                    dir + name + ".key",
                                    "-out",
                                    dir + name + ".crt",
                                    "-days",
                                    "2",
                                    "-subj",
                                    "/CN=" + name};
  };
  // The broker certificates all come from one signing request and so share server.key. Only the
  // signing CA and the extension file differ, which is why tlsListener() can name the same key for
  // each of them.
  const auto signedBy = [&](const std::string& ca, const std::string& out, const std::string& ext) {
    return std::vector<std::string>{"x509",
                                    "-req",
                                    "-in",
                                    dir + "server.csr",
                                    "-CA",
                                    dir + ca + ".crt",
                                    "-CAkey",
                                    dir + ca + ".key",
                                    "-CAcreateserial",
                                    "-out",
                                    dir + out,
                                    "-days",
                                    "2",
                                    "-extfile",
                                    dir + ext};
  };
  // The order counts: a CA has to exist before it signs, and server.csr before a certificate is
  // made from it.
  const std::vector<std::vector<std::string>> steps = {
      authority("ca"),
      authority("otherca"),
      {"req", "-newkey", "rsa:2048", "-nodes", "-keyout", dir + "server.key", "-out",
       dir + "server.csr", "-subj", "/CN=127.0.0.1"},
      signedBy("ca", "server.crt", "here.ext"),
      signedBy("otherca", "foreign.crt", "here.ext"),
      signedBy("ca", "elsewhere.crt", "elsewhere.ext"),
  };
  for (const auto& step : steps) {
    const auto outcome = child::run(OPENSSL_PATH, step);
    // A fatal assertion leaves only this function, not the test, so callers check
    // HasFatalFailure() before they go on.
    ASSERT_EQ(outcome.status, 0) << outcome.err;
  }
  // The broker drops root's rights before it reads them.
  chmod(scratch.path().c_str(), 0755);
  // The keys of the two CAs are not opened up, since the broker needs only its own key.
  for (const char* name : {"ca.crt", "server.crt", "foreign.crt", "elsewhere.crt", "server.key"}) {
    chmod((dir + name).c_str(), 0644);
  }
}

// Lines for the broker's extraConfig. They allow anonymous clients themselves, because passing any
// lines takes the place of that default.
std::string tlsListener(const ScratchDirectory& certificates, const std::string& certificate) {
  const std::string dir = certificates.path() + "/";
  return "cafile " + dir + "ca.crt\ncertfile " + dir + certificate + "\nkeyfile " + dir +
         "server.key\nallow_anonymous true\n";
}

// dtud is given ca.crt in both cases. The first certificate fails on its signer, although its host
// is right; the second fails on its host, although its signer is right.
TEST(DtudBrokerTrouble, AnUntrustedBrokerIsSaidOnceRetriedAndConnectedToOnceItIsPutRight) {
  ScratchDirectory certificates;
  makeCertificates(certificates);
  ASSERT_FALSE(testing::Test::HasFatalFailure());
  struct Case {
    const char* what;
    const char* certificate;
    const char* said;
  };
  for (const Case& trouble :
       {Case{"signed by another CA", "foreign.crt", "does not vouch for"},
        Case{"made out to another host", "elsewhere.crt", "is not made out to 127.0.0.1"}}) {
    SCOPED_TRACE(trouble.what);
    ScratchDirectory scratch;
    Broker broker(tlsListener(certificates, trouble.certificate), true);
    sim::SimulatedDtu dtu;
    plant::build(dtu);
    auto arguments = quickDtudArguments(dtu.devicePath(), broker.port());
    arguments.insert(arguments.end(), {"--mqtt-ca-file", certificates.path() + "/ca.crt"});
    LoggedDtud dtud(scratch, arguments);

    // Waiting for several connections gives dtud the chance to repeat itself, so that the counts
    // of one below mean something.
    ASSERT_TRUE(eventually([&] { return occurrences(broker.log(), "New connection from") >= 6; }))
        << broker.log();
    const std::string untrusted = dtud.log();
    // Each of these words must be on exactly one line. They may share a line; what counts is that
    // further failures add none.
    EXPECT_EQ(linesWith(untrusted, "TLS"), 1u) << untrusted;
    EXPECT_EQ(linesWith(untrusted, trouble.said), 1u) << untrusted;
    EXPECT_EQ(linesWith(untrusted, "retrying"), 1u) << untrusted;
    // mosquitto writes this once it has accepted an MQTT client, so its absence shows that no
    // session came about.
    EXPECT_EQ(broker.log().find("New client connected"), std::string::npos) << broker.log();

    // The broker gets its right certificate on the same port: dtud connects.
    broker.configure(tlsListener(certificates, "server.crt"));
    // configure() only rewrites the file, and the new process reads it. The port stays the same,
    // so dtud needs no new arguments.
    broker.restart();
    EXPECT_TRUE(eventually([&] {
      return dtud.log().find("connected to the MQTT broker") != std::string::npos;
    })) << dtud.log();
    // mosquitto names the client id after "as" in its line for a new client, so this ties the
    // accepted session to dtud.
    EXPECT_NE(broker.log().find("as dtud-test "), std::string::npos) << broker.log();
    EXPECT_EQ(dtud.stop(), 0);
  }
}

// The broker speaks plain MQTT while dtud has a CA file. The probe subscribes before dtud starts,
// so that anything dtud published in the clear would reach it.
TEST(DtudBrokerTrouble, WithTlsSettingsNothingIsSentToAListenerWithoutTls) {
  ScratchDirectory certificates;
  makeCertificates(certificates);
  ASSERT_FALSE(testing::Test::HasFatalFailure());
  ScratchDirectory scratch;
  Broker broker({}, true);
  MqttProbe probe(broker.port(), "dtu/#");
  sim::SimulatedDtu dtu;
  plant::build(dtu);
  auto arguments = quickDtudArguments(dtu.devicePath(), broker.port());
  arguments.insert(arguments.end(), {"--mqtt-ca-file", certificates.path() + "/ca.crt"});
  LoggedDtud dtud(scratch, arguments);

  // The probe's connection and at least five of dtud's attempts.
  ASSERT_TRUE(eventually([&] { return occurrences(broker.log(), "New connection from") >= 6; }))
      << broker.log();
  // The one accepted client is the probe.
  EXPECT_EQ(occurrences(broker.log(), "New client connected"), 1u) << broker.log();
  // The client id travels in the MQTT CONNECT packet, so finding it here would mean that dtud had
  // spoken MQTT without TLS.
  EXPECT_EQ(broker.log().find("dtud-test"), std::string::npos) << broker.log();
  EXPECT_TRUE(probe.all().empty());
  EXPECT_EQ(dtud.stop(), 0);
  const std::string log = dtud.log();
  EXPECT_EQ(linesWith(log, "failed the TLS handshake"), 1u) << log;
  EXPECT_EQ(log.find("connected to the MQTT broker"), std::string::npos) << log;
}

// Looks for the result as text, so it relies on JSON without a space after the colon. Notices,
// which tell later whether a value was applied, carry the same correlation and are ruled out.
bool answered(const Seen& seen, const std::string& correlation, const std::string& result) {
  return seen.correlationData == correlation &&
         seen.payload.find("\"result\":\"" + result + "\"") != std::string::npos &&
         seen.payload.find("\"notice\":true") == std::string::npos;
}

// Leaves out the notices that can follow an answer on the same topic, so that a test can ask for
// an exact number.
std::size_t answersOn(const MqttProbe& probe, const std::string& topic) {
  std::size_t count = 0;
  for (const auto& seen : probe.on(topic)) {
    count += seen.payload.find("\"notice\":true") == std::string::npos ? 1 : 0;
  }
  return count;
}

// Two limits still wait for their slots when the broker is killed, so their answers arise with
// nobody to send them to. A backlog of 1000 must deliver them all later, while a backlog of 2 must
// give up the oldest.
TEST(DtudAnswers, AnswersThatComeWhileTheBrokerIsAwayAreSentOnceWhenItIsBack) {
  struct Case {
    const char* what;
    int backlog;
  };
  for (const Case& kept : {Case{"all kept", 1000}, Case{"the oldest dropped", 2}}) {
    SCOPED_TRACE(kept.what);
    ScratchDirectory scratch;
    const std::string passwords = passwordFile(scratch, "probe", "probe-word");
    Broker broker({}, true);
    chmod(broker.directoryPath().c_str(), 0755);
    sim::SimulatedDtu dtu;
    plant::build(dtu);
    auto arguments = quickDtudArguments(dtu.devicePath(), broker.port());
    // With 6 s between two limits for one microinverter, the second pair of commands is still
    // waiting when the broker goes.
    arguments.insert(arguments.end(), {"--limit-interval", "6", "--mqtt-answer-backlog",
                                       std::to_string(kept.backlog)});
    LoggedDtud dtud(scratch, arguments);
    const std::string hm = "dtu/test/116100000001/cmd/limit";
    const std::string mi = "dtu/test/116200000002/cmd/limit";
    {
      // This probe lives only in the inner block, so it is gone before the broker is killed.
      MqttProbe probe(broker.port());
      ASSERT_TRUE(probe.waitForValue("dtu/test/116200000002/available", "online"));
      // Written at once; each microinverter's next limit waits for its slot.
      probe.publish(hm, "50", false, "answers/hm-first", "hm-first");
      probe.publish(mi, "50", false, "answers/mi-first", "mi-first");
      ASSERT_TRUE(probe.waitForCount("answers/hm-first", 1));
      ASSERT_TRUE(probe.waitForCount("answers/mi-first", 1));
      probe.publish(hm, "60", false, "answers/hm-second", "hm-second");
      probe.publish(mi, "60", false, "answers/mi-second", "mi-second");
      // The broker's log is the proof that all four commands were sent on to dtud. Killing the
      // broker before that would lose the second pair, and no answer to it could be expected.
      ASSERT_TRUE(eventually([&] {
        const std::string log = broker.log();
        return occurrences(log, "Sending PUBLISH to dtud-test (d0, q1, r0, m") >= 4;
      })) << broker.log();
    }
    broker.kill();
    // The slots come while the broker is away: both writes are made.
    ASSERT_TRUE(eventually([&] {
      // 60 is the value of the second pair, so seeing it in both blocks means that the waiting
      // limits were written without a broker.
      return dtu.statusBlock(0).word(sim::statusWord::powerLimit) == 60 &&
             dtu.statusBlock(2).word(sim::statusWord::powerLimit) == 60;
    }));
    // Each answer goes to the response topic and to the command's result topic. Two commands thus
    // make at least four messages, more than a backlog of 2 can hold.
    if (kept.backlog != 1000) {
      ASSERT_TRUE(
          eventually([&] { return dtud.log().find("dropping the oldest") != std::string::npos; }));
    }
    // Back, at first for the probe alone, so that it hears what dtud sends.
    broker.configure("allow_anonymous false\npassword_file " + passwords + "\n");
    broker.start();
    // dtud has no credentials and is still refused at this point, so the probe has subscribed to
    // everything before the first kept answer goes out.
    MqttProbe after(broker.port(), "#", "probe", "probe-word");
    broker.configure("allow_anonymous true\npassword_file " + passwords + "\n");
    // A reload lets dtud in and keeps the probe connected; a restart would end its subscription.
    broker.reload();
    // An answer given after the return comes after every kept one.
    ASSERT_TRUE(after.waitForValue("dtu/test/status", "online"));
    // The marker asks for 60, which is in force already, so its answer need not wait for the
    // limit's next slot.
    after.publish(hm, "60", false, "answers/marker", "marker");
    ASSERT_TRUE(after.waitForCount("answers/marker", 1));

    if (kept.backlog == 1000) {
      EXPECT_EQ(answersOn(after, "answers/hm-second"), 1u);
      EXPECT_EQ(answersOn(after, "answers/mi-second"), 1u);
      EXPECT_EQ(answersOn(after, hm + "/result"), 2u);  // the kept one and the marker's
      for (const auto& seen : after.on("answers/hm-second")) {
        EXPECT_EQ(seen.correlationData, "hm-second");
      }
      // The lines below call front(), which must not be done on an empty list.
      ASSERT_FALSE(after.on("answers/mi-second").empty());
      EXPECT_TRUE(answered(after.on("answers/mi-second").front(), "mi-second", "ok"))
          << after.on("answers/mi-second").front().payload;
    } else {
      // The oldest message, the first answer's on its result topic, went
      // to make room for newer ones: only the marker's is there.
      EXPECT_EQ(answersOn(after, hm + "/result"), 1u);
    }
    EXPECT_EQ(dtud.stop(), 0);
    const std::string log = dtud.log();
    // At least two messages are dropped in the small case, yet the drop is logged once as it
    // begins and once more in looking back.
    EXPECT_EQ(linesWith(log, "dropping the oldest"), kept.backlog == 1000 ? 0u : 1u) << log;
    EXPECT_EQ(linesWith(log, "older ones were dropped"), kept.backlog == 1000 ? 0u : 1u) << log;
  }
}

// dtud's way to the broker, relayed by the test: it can hold what the broker
// sends to dtud, then hand all of it over at once and close the connection,
// as a broker does that sent a burst of commands and died.
class Relay {
 public:
  explicit Relay(int brokerPort) : brokerPort(brokerPort) {
    listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = loopback(0);
    socklen_t length = sizeof address;
    if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener, 8) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error("the relay cannot listen on the loopback");
    }
    listenPort = ntohs(address.sin_port);
    // The thread starts last. By then the listener and its port are set, and the members declared
    // after it, such as the mutex and the flags, have been built.
    worker = std::thread([this] { run(); });
  }
  // The worker is joined before any socket is closed, because it may still be polling them. After
  // the join no other thread uses the pairs, so no lock is taken.
  ~Relay() {
    stopping = true;
    worker.join();
    for (const auto& pair : pairs) {
      close(pair.dtud);
      close(pair.broker);
    }
    close(listener);
  }
  int port() const { return listenPort; }
  // From now on the broker's bytes pile up in each pair, while those from dtud still flow to the
  // broker. cut() ends this state.
  void hold() {
    std::lock_guard<std::mutex> lock(mutex);
    holding = true;
  }
  // How often `part` occurs in what is held for dtud.
  std::size_t heldCount(const std::string& part) const {
    std::lock_guard<std::mutex> lock(mutex);
    std::size_t count = 0;
    for (const auto& pair : pairs) {
      count += occurrences(pair.held, part);
    }
    return count;
  }
  // Hands dtud what was held, closes every connection, and relays again.
  void cut() {
    // Only asks for the cut, which the worker carries out between two polls. Waiting on the
    // condition variable releases the mutex, without which the worker could not get on; the wait
    // ends after 10 s at the latest.
    std::unique_lock<std::mutex> lock(mutex);
    cutAsked = true;
    changed.wait_for(lock, 10s, [this] { return !cutAsked; });
  }

 private:
  // One relayed connection: the socket towards dtud, the one towards the broker, and the broker's
  // bytes not passed on yet.
  struct Pair {
    int dtud = -1;
    int broker = -1;
    std::string held;
  };
  static sockaddr_in loopback(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    return address;
  }
  // send() may take only part of the data, so this goes on from the offset reached. MSG_NOSIGNAL
  // makes a closed peer an error return, where SIGPIPE would end the whole test program.
  static bool sendAll(int fd, const std::string& data) {
    for (std::size_t sent = 0; sent < data.size();) {
      const ssize_t n = send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) {
        return false;
      }
      sent += static_cast<std::size_t>(n);
    }
    return true;
  }
  // The listener is waits[0], and pair i has entries 1 + 2i for dtud and 2 + 2i for the broker:
  // pair 1 is at 3 and 4. Until the destructor has joined it, only this thread adds or removes
  // pairs, so the indexes still fit after the lock was released for the poll.
  void run() {
    while (!stopping) {
      std::vector<pollfd> waits{{listener, POLLIN, 0}};
      {
        std::lock_guard<std::mutex> lock(mutex);
        for (const auto& pair : pairs) {
          waits.push_back({pair.dtud, POLLIN, 0});
          waits.push_back({pair.broker, POLLIN, 0});
        }
      }
      // Polled without the lock, so that hold(), cut() and heldCount() can get in. The 20 ms limit
      // lets the loop notice a cut or the end when no socket stirs.
      poll(waits.data(), waits.size(), 20);
      std::lock_guard<std::mutex> lock(mutex);
      if (cutAsked) {
        for (const auto& pair : pairs) {
          // Sent before the close, so that dtud finds the whole burst ahead of the end of the
          // connection.
          sendAll(pair.dtud, pair.held);
          close(pair.dtud);
          close(pair.broker);
        }
        pairs.clear();
        holding = false;
        cutAsked = false;
        changed.notify_all();
        // The pairs are gone and waits still describes closed sockets, so the round starts over
        // with a new list.
        continue;
      }
      if ((waits[0].revents & POLLIN) != 0) {
        const int inner = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        const int outer = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const sockaddr_in address = loopback(brokerPort);
        // If the broker cannot be reached, dtud's side is closed too, so dtud sees a lost
        // connection rather than a silent one.
        if (connect(outer, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
          pairs.push_back({inner, outer, {}});
        } else {
          close(inner);
          close(outer);
        }
        // A pair just added has no entries in waits; going on to the loop below would read past
        // its end.
        continue;
      }
      for (std::size_t i = 0; i < pairs.size(); ++i) {
        Pair& pair = pairs[i];
        bool open = true;
        char buffer[65536];
        // A hang-up or an error counts as readable, because recv() then reports it and the pair
        // can be closed.
        if ((waits[1 + 2 * i].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
          const ssize_t n = recv(pair.dtud, buffer, sizeof buffer, 0);
          open = n > 0 && sendAll(pair.broker, std::string(buffer, static_cast<std::size_t>(n)));
        }
        if (open && (waits[2 + 2 * i].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
          const ssize_t n = recv(pair.broker, buffer, sizeof buffer, 0);
          if (n <= 0) {
            open = false;
          } else if (holding) {
            // The broker is still read while its data is held back, so it can send the full burst
            // and heldCount() can see it arrive.
            pair.held.append(buffer, static_cast<std::size_t>(n));
          } else {
            open = sendAll(pair.dtud, std::string(buffer, static_cast<std::size_t>(n)));
          }
        }
        if (!open) {
          close(pair.dtud);
          close(pair.broker);
          // Erasing shifts the later pairs against their entries in waits, so the loop stops here.
          // Their data stays in the sockets for the next round.
          pairs.erase(pairs.begin() + static_cast<std::ptrdiff_t>(i));
          break;
        }
      }
    }
  }

  int brokerPort;
  int listener = -1;
  int listenPort = 0;
  std::thread worker;
  std::atomic<bool> stopping{false};
  // Guards the pairs and the two flags below, which the test and the worker share. It is mutable
  // so that the const heldCount() can lock it; stopping is atomic and needs no lock.
  mutable std::mutex mutex;
  std::condition_variable changed;
  std::vector<Pair> pairs;
  bool holding = false;
  // Set by cut() and cleared by the worker once the connections are closed, which is what cut()
  // waits for.
  bool cutAsked = false;
};

// dtud goes through the relay while the probe talks to the broker directly, so the probe stays
// connected through the cut and sees what follows.
TEST(DtudAnswers, CommandsInDtudsSocketWhenTheBrokerGoesAreAllAnswered) {
  ScratchDirectory scratch;
  Broker broker;
  Relay relay(broker.port());
  MqttProbe probe(broker.port());
  sim::SimulatedDtu dtu;
  plant::build(dtu);
  LoggedDtud dtud(scratch, quickDtudArguments(dtu.devicePath(), relay.port()));
  ASSERT_TRUE(probe.waitForValue("dtu/test/116100000001/available", "online"));

  // A burst of commands reaches dtud in one piece, and the connection ends
  // behind it: dtud must read them all before its first answer fails.
  relay.hold();
  // Every value differs from the one before it. A command overtaken by a newer one may be answered
  // as superseded, which counts as an answer here.
  const std::vector<std::string> values = {"OFF", "ON", "OFF", "ON", "OFF", "ON"};
  for (std::size_t i = 0; i < values.size(); ++i) {
    probe.publish("dtu/test/116100000001/cmd/power", values[i], false,
                  "answers/" + std::to_string(i), "burst-" + std::to_string(i));
  }
  // Each command carries its response topic, so this text occurs once in every held message and a
  // count of six means that the burst is complete.
  ASSERT_TRUE(eventually([&] { return relay.heldCount("answers/") == values.size(); }));
  relay.cut();
  ASSERT_TRUE(probe.waitFor([&](const std::vector<Seen>& seen) {
    // A set of topics, so that two answers to one command cannot stand in for the missing answer
    // to another.
    std::set<std::string> answered;
    for (const auto& message : seen) {
      if (message.topic.rfind("answers/", 0) == 0 &&
          message.payload.find("\"notice\":true") == std::string::npos) {
        answered.insert(message.topic);
      }
    }
    return answered.size() >= values.size();
  })) << dtud.log();
  // Each once, with its own correlation.
  probe.publish("dtu/test/116100000001/cmd/power", "ON", false, "answers/marker", "marker");
  ASSERT_TRUE(probe.waitForCount("answers/marker", 1));
  for (std::size_t i = 0; i < values.size(); ++i) {
    const auto answers = probe.on("answers/" + std::to_string(i));
    EXPECT_EQ(answersOn(probe, "answers/" + std::to_string(i)), 1u) << i;
    // This list includes the notices, which must carry their command's correlation as well.
    for (const auto& seen : answers) {
      EXPECT_EQ(seen.correlationData, "burst-" + std::to_string(i));
    }
  }
  EXPECT_EQ(dtud.stop(), 0);
}

TEST(DtudAnswers, ACommandWaitingAtSigtermIsAnsweredOnceBeforeDtudLeaves) {
  ScratchDirectory scratch;
  Broker broker;
  MqttProbe probe(broker.port());
  sim::SimulatedDtu dtu;
  plant::build(dtu);
  auto arguments = quickDtudArguments(dtu.devicePath(), broker.port());
  // A slot of 60 s keeps the second limit waiting until well after the signal is sent.
  arguments.insert(arguments.end(), {"--limit-interval", "60"});
  LoggedDtud dtud(scratch, arguments);
  const std::string hm = "dtu/test/116100000001/cmd/limit";
  ASSERT_TRUE(probe.waitForValue("dtu/test/116100000001/available", "online"));
  probe.publish(hm, "50", false, "answers/first", "first");
  ASSERT_TRUE(probe.waitForCount("answers/first", 1));
  probe.publish(hm, "60", false, "answers/waiting", "waiting");
  // It reached dtud: the next one on the same topic is answered after it.
  probe.publish("dtu/test/116100000001/cmd/power", "ON", false, "answers/marker", "marker");
  ASSERT_TRUE(probe.waitForCount("answers/marker", 1));
  // No answer may come before the signal, or the check after it would say nothing about stopping.
  EXPECT_TRUE(probe.on("answers/waiting").empty());
  EXPECT_EQ(dtud.stop(), 0);
  // The offline status marks dtud's departure, so the answers are looked at after the probe has
  // heard it.
  ASSERT_TRUE(probe.waitForValue("dtu/test/status", "offline"));
  const auto answers = probe.on("answers/waiting");
  ASSERT_EQ(answers.size(), 1u) << dtud.log();
  // The limit was not written, so it must not be told as ok; the reason names the stop as the
  // cause.
  EXPECT_TRUE(answered(answers.front(), "waiting", "no_answer")) << answers.front().payload;
  EXPECT_NE(answers.front().payload.find("stopping"), std::string::npos);
}

}  // namespace
