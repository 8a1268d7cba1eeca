// The server's parts on their own: the token check, the history ring and
// the event broadcaster.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>
#include <vector>

#include "history/historyRing.h"
#include "http/bearerToken.h"
#include "http/eventBroadcaster.h"

namespace {

// The scheme word matches in any case, but the secret must match exactly in case, length and every
// byte. Only one space belongs to the scheme: the second space in "Bearer  abc123" counts as part
// of the candidate, and a trailing newline is not trimmed off.
TEST(BearerToken, AdmitsOnlyTheExactSecretAfterTheBearerScheme) {
  const BearerToken token("abc123");
  struct Case {
    const char* header;
    bool admitted;
  };
  const Case cases[] = {
      {"Bearer abc123", true},
      {"bearer abc123", true},
      {"BEARER abc123", true},
      {"Bearer abc12", false},
      {"Bearer abc1234", false},
      {"Bearer ABC123", false},
      {"Bearer  abc123", false},
      {"Basic abc123", false},
      {"abc123", false},
      {"Bearer ", false},
      {"", false},
      {"Bearer abc123\n", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(token.admits(c.header), c.admitted) << '"' << c.header << '"';
  }
  EXPECT_FALSE(BearerToken("").admits("Bearer "));
  EXPECT_FALSE(BearerToken("").admits("Bearer x"));
}

TEST(BearerToken, ComparesEveryByteWhateverTheLengths) {
  // The shorter string stands once on each side, so a comparison that stopped at the end of either
  // one would find only equal bytes and fail here.
  EXPECT_TRUE(equalInConstantTime("same", "same"));
  EXPECT_FALSE(equalInConstantTime("same", "sam"));
  EXPECT_FALSE(equalInConstantTime("sam", "same"));
  // A longer candidate that repeats the secret is not the secret.
  EXPECT_FALSE(equalInConstantTime("ab", "abab"));
  EXPECT_FALSE(equalInConstantTime("", ""));
}

TEST(BearerToken, IsTheFirstLineOfACredentialFile) {
  // An unset and an empty TMPDIR both fall back to /tmp. The process id in the name keeps test
  // programs running side by side off each other's file.
  const char* tmp = std::getenv("TMPDIR");
  const std::string path = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") +
                           "/http-token-" + std::to_string(getpid());
  std::string error;
  // The unnamed stream is destroyed at the end of the statement, which flushes and closes the file
  // before it is read. The expected text shows that the carriage return goes as well as the
  // newline.
  std::ofstream(path) << "from-a-file\r\nsecond line\n";
  EXPECT_EQ(readTokenFile(path, error), "from-a-file");
  // Opening for output truncates, so nothing of the first content is left.
  std::ofstream(path) << "\nsecond line\n";
  EXPECT_EQ(readTokenFile(path, error), std::nullopt);
  EXPECT_EQ(error, "its first line is empty");
  std::remove(path.c_str());
  EXPECT_EQ(readTokenFile(path, error), std::nullopt);
  EXPECT_EQ(error, "No such file or directory");
}

// One offset is added to two separate bases, so a test can shift the wall time of a sample and
// leave its monotonic time alone. Passing std::nullopt makes a sample without a power.
HistoryRing::Sample sampleAt(int second, std::optional<double> power = 100.0) {
  return {HistoryRing::Clock::time_point(std::chrono::seconds(1000 + second)),
          HistoryRing::WallClock::time_point(std::chrono::seconds(1766390400 + second)), power};
}

TEST(HistoryRing, KeepsTheSpanBeforeTheNewestSampleAndNoMoreThanItsCapacity) {
  // The capacity of 1000 is far above the 31 samples added, so only the span can drop any. With
  // the newest at 300 the limit lies at 200, and a sample exactly 100 s old stays: 200, 210 and so
  // on to 300 make 11.
  HistoryRing bySpan(std::chrono::seconds(100), 1000);
  for (int second = 0; second <= 300; second += 10) {
    bySpan.add(sampleAt(second));
  }
  const auto kept = bySpan.samples();
  ASSERT_EQ(kept.size(), 11U);
  EXPECT_EQ(kept.front().at, sampleAt(200).at);
  EXPECT_EQ(kept.back().at, sampleAt(300).at);

  // Here the span of a day drops nothing and the capacity decides: of the seconds 0 to 9 the last
  // four stay, 6 to 9.
  HistoryRing byCapacity(std::chrono::hours(24), 4);
  for (int second = 0; second < 10; ++second) {
    byCapacity.add(sampleAt(second));
  }
  ASSERT_EQ(byCapacity.size(), 4U);
  EXPECT_EQ(byCapacity.samples().front().at, sampleAt(6).at);
}

// A wall clock set back a year neither stops the history nor empties it:
// the monotonic clock orders and ages the samples.
TEST(HistoryRing, FollowsTheMonotonicClockWhateverTheWallClockDoes) {
  HistoryRing ring(std::chrono::seconds(100), 1000);
  ring.add(sampleAt(10, 812.5));
  auto setBack = sampleAt(20, 1.0);
  setBack.wall -= std::chrono::hours(24 * 365);
  ring.add(setBack);
  auto later = sampleAt(30, std::nullopt);
  later.wall -= std::chrono::hours(24 * 365);
  ring.add(later);
  const auto kept = ring.samples();
  ASSERT_EQ(kept.size(), 3U);
  EXPECT_EQ(kept[1].wall, setBack.wall);
  EXPECT_FALSE(kept[2].power.has_value());
  // One from before the newest by the monotonic clock is out of order.
  ring.add(sampleAt(25));
  // The late sample is refused, not sorted in between 20 and 30.
  EXPECT_EQ(ring.size(), 3U);
}

// The text repeats the id, so a test can see that an event's data stayed with its id.
EventBroadcaster::Event eventOf(std::uint64_t id) {
  return {id, std::make_shared<const std::string>("event " + std::to_string(id))};
}

TEST(EventBroadcaster, AClientBehindSendsWhatItMissedFromTheEventsKept) {
  EventBroadcaster events(4);
  events.publish(eventOf(1));
  events.publish(eventOf(2));
  auto client = events.join();
  ASSERT_TRUE(client);
  // A new client starts with the newest event.
  EXPECT_EQ(client->next(std::chrono::milliseconds(0))->id, 2U);
  EXPECT_FALSE(client->next(std::chrono::milliseconds(0)));
  events.publish(eventOf(3));
  events.publish(eventOf(4));
  events.publish(eventOf(3));  // an old id is not taken
  EXPECT_EQ(client->next(std::chrono::milliseconds(0))->id, 3U);
  const auto fourth = client->next(std::chrono::milliseconds(0));
  ASSERT_TRUE(fourth);
  EXPECT_EQ(fourth->id, 4U);
  EXPECT_EQ(*fourth->data, "event 4");
  EXPECT_FALSE(client->next(std::chrono::milliseconds(0)));

  // Further behind than the events kept: on from the oldest one kept.
  for (std::uint64_t id = 5; id <= 5 + EventBroadcaster::kept + 3; ++id) {
    events.publish(eventOf(id));
  }
  std::vector<std::uint64_t> sent;
  while (const auto event = client->next(std::chrono::milliseconds(0))) {
    sent.push_back(event->id);
  }
  ASSERT_EQ(sent.size(), EventBroadcaster::kept);
  // With K events kept, the last id is K + 8 and the oldest one still there is K + 8 - K + 1 = 9.
  // The ids 5 to 8 are lost to this client whatever K is.
  EXPECT_EQ(sent.front(), 9U);
  EXPECT_EQ(sent.back(), 5 + EventBroadcaster::kept + 3);
}

TEST(EventBroadcaster, BoundsItsClientsAndEndsTheirWaitWhenClosed) {
  EventBroadcaster events(2);
  auto first = events.join();
  auto second = events.join();
  EXPECT_FALSE(events.join());
  // Destroying a client gives its place back, with no call on the broadcaster itself.
  second.reset();
  EXPECT_EQ(events.clientCount(), 1U);
  auto third = events.join();
  EXPECT_TRUE(third);

  // The close may come before or during the wait below; either order must end it.
  std::thread closer([&] { events.close(); });
  // Without close() this would wait for a minute.
  EXPECT_FALSE(first->next(std::chrono::minutes(1)));
  // An empty event alone could also mean that the time ran out; closed() tells the two apart.
  EXPECT_TRUE(first->closed());
  closer.join();
  EXPECT_FALSE(events.join());
}

}  // namespace
