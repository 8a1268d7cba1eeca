// /api/events: one event per refresh carrying the plant document, for many
// clients at once, and a client that stops reading holds up nobody.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "servedPlant.h"

namespace {

using nlohmann::json;
using served::ServedPlant;

// Reads the event stream with several clients at once and checks that ids follow each other
// without gaps and that each event carries the plant document. A StreamReader runs a blocking GET
// on its own thread, cuts the incoming bytes into Event values and ends the stream when it has
// enough. The test's thread polls waitDone() and takes copies through accessors that lock the same
// mutex. One test uses a bare socket instead, because it needs a client that never reads.
struct Event {
  std::uint64_t id = 0;
  std::string type;
  json data;
};

// Follows the stream on a thread of its own until `wanted` events came.
class StreamReader {
 public:
  // The thread is started in the body, not in the initialiser list, because it uses members
  // declared after it, such as the mutex and the buffer, which must exist first. `wanted` is
  // captured by value since the thread outlives this call.
  StreamReader(const ServedPlant& plant, std::size_t wanted) : client(plant.client()) {
    thread = std::thread([this, wanted] {
      const auto response = client->Get(
          "/api/events", httplib::Headers(),
          [&](const httplib::Response& response) {
            // Runs when the headers arrive, so the status and content type are known while the
            // stream is still open.
            std::lock_guard<std::mutex> lock(mutex);
            status = response.status;
            contentType = response.get_header_value("Content-Type");
            return true;
          },
          [&](const char* data, std::size_t size) {
            std::lock_guard<std::mutex> lock(mutex);
            // Chunks need not end where events end, so the unfinished rest stays in the buffer.
            // "id: 5\n\nid" yields the block "id: 5" and leaves "id" for the next chunk.
            buffer.append(data, size);
            std::size_t end;
            while ((end = buffer.find("\n\n")) != std::string::npos) {
              parse(buffer.substr(0, end));
              buffer.erase(0, end + 2);
            }
            // Returning false makes the client end the request.
            return events.size() < wanted;
          });
      std::lock_guard<std::mutex> lock(mutex);
      // Ending the stream from this side is the normal way out; a 503 ends it from the other.
      if (response) {
        // A stream cancelled from this side gives no response, and the status noted from the
        // headers then stands.
        status = response->status;
      }
      done = true;
    });
  }
  ~StreamReader() {
    // stop() comes first so that a GET still waiting for events returns; otherwise join() could
    // wait as long as the stream lasts.
    client->stop();
    thread.join();
  }
  bool waitDone(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      {
        // The lock is held only for this check and not during the sleep, so the reader thread can
        // go on storing events.
        std::lock_guard<std::mutex> lock(mutex);
        if (done) {
          return true;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  std::vector<Event> received() {
    std::lock_guard<std::mutex> lock(mutex);
    // Returns a copy made under the lock, so the caller can look at it while more events arrive.
    return events;
  }
  int statusCode() {
    std::lock_guard<std::mutex> lock(mutex);
    return status;
  }
  std::string type() {
    std::lock_guard<std::mutex> lock(mutex);
    return contentType;
  }

 private:
  // Called with the mutex already held; locking it again here would deadlock. Lines with an
  // unknown field are skipped.
  void parse(const std::string& block) {
    if (block.rfind(":", 0) == 0) {
      return;  // a keep-alive comment
    }
    Event event;
    std::size_t start = 0;
    while (start < block.size()) {
      auto end = block.find('\n', start);
      // The last line has no newline, as the blank line that ended the block was cut off.
      if (end == std::string::npos) {
        end = block.size();
      }
      const std::string line = block.substr(start, end - start);
      if (line.rfind("id: ", 0) == 0) {
        event.id = std::stoull(line.substr(4));
      } else if (line.rfind("event: ", 0) == 0) {
        event.type = line.substr(7);
      } else if (line.rfind("data: ", 0) == 0) {
        // Bad JSON becomes a discarded value, which the checks report later, instead of an
        // exception that would end the process from this thread.
        event.data = json::parse(line.substr(6), nullptr, false);
      }
      start = end + 1;
    }
    events.push_back(std::move(event));
  }

  std::unique_ptr<httplib::Client> client;
  std::thread thread;
  // Guards the members below it, which the reader thread writes and the test's thread reads.
  std::mutex mutex;
  std::string buffer;
  std::vector<Event> events;
  bool done = false;
  int status = 0;
  std::string contentType;
};

void expectOneEventPerRefresh(const std::vector<Event>& events) {
  ASSERT_FALSE(events.empty());
  for (std::size_t i = 0; i < events.size(); ++i) {
    SCOPED_TRACE("event " + std::to_string(i));
    EXPECT_EQ(events[i].type, "plant");
    ASSERT_FALSE(events[i].data.is_discarded());
    EXPECT_EQ(events[i].data["sequence"].get<std::uint64_t>(), events[i].id);
    // The first id is free, because a client may join at any refresh; from there on a skipped or
    // repeated refresh breaks the sequence.
    if (i > 0) {
      EXPECT_EQ(events[i].id, events[i - 1].id + 1);
    }
  }
}

TEST(Events, EveryClientGetsOneEventPerRefreshWithThePlantDocument) {
  ServedPlant plant;
  plant.waitForRefreshAfter(0);
  std::vector<std::unique_ptr<StreamReader>> readers;
  for (int i = 0; i < 5; ++i) {
    // All five are started before the first is waited for, so their streams overlap. They are held
    // by pointer because a reader cannot be moved: its thread keeps `this`.
    readers.push_back(std::make_unique<StreamReader>(plant, 6));
  }
  for (auto& reader : readers) {
    ASSERT_TRUE(reader->waitDone(std::chrono::seconds(60)));
    EXPECT_EQ(reader->statusCode(), 200);
    EXPECT_EQ(reader->type(), "text/event-stream");
    const auto events = reader->received();
    ASSERT_EQ(events.size(), 6U);
    expectOneEventPerRefresh(events);
    EXPECT_EQ(events.back().data["microinverters"].size(), 3U);
  }
}

TEST(Events, CarryTheRatedPowersGiven) {
  served::Options options;
  options.ratedPowers.setPerPort(400);
  options.ratedPowers.setForMicroinverter(116190000002, 750);
  ServedPlant plant(options);
  plant.waitForRefreshAfter(0);
  // The first event is the newest the server had when the client came,
  // which may still be the one from before the discovery (the server takes
  // each snapshot after the waiters on the plant's state); the second comes
  // from a refresh.
  StreamReader reader(plant, 2);
  ASSERT_TRUE(reader.waitDone(std::chrono::seconds(60)));
  const auto events = reader.received();
  ASSERT_EQ(events.size(), 2U);
  const json& document = events.back().data;
  std::vector<json> rated;
  for (const auto& microinverter : document.value("microinverters", json::array())) {
    rated.push_back(microinverter.value("ratedPower", json()));
  }
  EXPECT_EQ(rated, (std::vector<json>{1200.0, 750.0, 400.0})) << document.dump();
  EXPECT_EQ(document.value("units", json::object()).value("ratedPower", ""), "W");
}

TEST(Events, AClientThatStopsReadingHoldsUpNeitherTheLineNorOthers) {
  ServedPlant plant;
  plant.waitForRefreshAfter(0);
  // A client with a tiny receive buffer that never reads: the server's
  // writes to it soon block.
  const int stalled = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(stalled, 0);
  const int small = 1024;
  // Set before connecting, so that the small window applies from the start of the connection.
  setsockopt(stalled, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(plant.server.port()));
  inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
  ASSERT_EQ(connect(stalled, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  const std::string request = "GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  ASSERT_EQ(write(stalled, request.data(), request.size()), static_cast<ssize_t>(request.size()));

  // Twelve refreshes in a row reach the reader while the other client
  // stalls: neither the line thread nor the reader waited for it.
  StreamReader reader(plant, 12);
  ASSERT_TRUE(reader.waitDone(std::chrono::seconds(60)));
  expectOneEventPerRefresh(reader.received());
  // The stalled client was served too: its unread bytes wait in its socket.
  int unread = 0;
  ioctl(stalled, FIONREAD, &unread);
  EXPECT_GT(unread, 0);
  close(stalled);
}

TEST(Events, ClientsBeyondTheBoundAreToldToComeBackLater) {
  served::Options options;
  options.maxEventClients = 2;
  ServedPlant plant(options);
  plant.waitForRefreshAfter(0);
  // Far more events than the test lasts for, so both streams stay open. Being declared after the
  // plant, the readers are also destroyed before it.
  StreamReader first(plant, 1000);
  StreamReader second(plant, 1000);
  // Both hold their place once their first event came.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while ((first.received().empty() || second.received().empty()) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  auto client = plant.client();
  const auto response = client->Get("/api/events");
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 503);
  EXPECT_EQ(response->get_header_value("Retry-After"), "10");
}

}  // namespace
