// The server's memory after requests that the HTTP library parses with deep
// recursion: a long Range header or a long path takes megabytes of a
// worker's stack, and spread over the workers such requests must not leave
// those megabytes resident.
#include <gtest/gtest.h>
#include <httplib.h>
#include <malloc.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "http/httpServer.h"
#include "service/plantState.h"

namespace {

// AddressSanitizer keeps freed memory in quarantine and maps shadow memory
// as it goes, so resident memory says nothing about the workers there; the
// deep requests must still be answered.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool residentMemoryIsOurs = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool residentMemoryIsOurs = false;
#else
constexpr bool residentMemoryIsOurs = true;
#endif
#else
constexpr bool residentMemoryIsOurs = true;
#endif

long residentKib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) {
      return std::stol(line.substr(6));
    }
  }
  return -1;
}

struct DeepRequest {
  const char* name;
  std::string path;
  httplib::Headers headers;
  int status;
};

// The longest of each that the library takes (its bound is 8 KiB a line).
std::vector<DeepRequest> deepRequests() {
  std::string ranges = "bytes=0-1";
  while (ranges.size() < 8100) {
    ranges += ",0-1";
  }
  std::string path;
  while (path.size() < 8000) {
    path += "/x";
  }
  return {{"a Range header of 2000 ranges", "/", {{"Range", ranges}}, 206},
          {"a path of 8000 characters", path, {}, 404}};
}

TEST(WorkerMemory, DeepRequestsOnEveryWorkerLeaveNoStackResident) {
  // As dtud runs: the workers share two malloc arenas, so what the heap
  // keeps of a large response is not counted forty times.
  mallopt(M_ARENA_MAX, 2);
  for (const auto& request : deepRequests()) {
    SCOPED_TRACE(request.name);
    PlantState state;
    HttpServerSettings settings;
    settings.port = 0;
    settings.maxEventClients = 40;
    HttpServer server(settings, state, [](const CommandRequest&, ResultCallback) {});
    std::string error;
    ASSERT_TRUE(server.start(error)) << error;
    // One warm-up request, so that the server's first allocations are not
    // counted as growth.
    httplib::Client warmUp("127.0.0.1", server.port());
    ASSERT_TRUE(warmUp.Get("/metrics"));
    const long before = residentKib();

    // One deep request after another: the workers wait for their next
    // request in turn, so the requests spread over them; without the
    // release that is about 5 MiB each.
    const int workers = 40;
    std::vector<std::unique_ptr<httplib::Client>> clients;
    for (int i = 0; i < workers; ++i) {
      auto client = std::make_unique<httplib::Client>("127.0.0.1", server.port());
      client->set_keep_alive(true);
      const auto response = client->Get(request.path.c_str(), request.headers);
      ASSERT_TRUE(response) << "request " << i << " got no answer";
      EXPECT_EQ(response->status, request.status);
      clients.push_back(std::move(client));
    }
    clients.clear();
    if (!residentMemoryIsOurs) {
      continue;
    }

    // A worker releases its stack once its connection has closed; allow
    // that a few seconds on a busy machine, judged by the memory alone.
    long growth = residentKib() - before;
    for (int wait = 0; wait < 100 && growth >= 8 * 1024; ++wait) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      growth = residentKib() - before;
    }
    EXPECT_LT(growth, 8 * 1024) << "KiB left resident after " << workers << " deep requests";
    server.stop();
  }
}

}  // namespace
