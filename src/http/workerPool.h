#ifndef HOYMILES_HTTP_WORKER_POOL_H
#define HOYMILES_HTTP_WORKER_POOL_H

#include <pthread.h>

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

// The HTTP server's worker threads: a fixed number, each taking the next
// whole request from one queue. Their stacks are what sets them apart. The library matches the
// request path and the Range header with std::regex, whose matcher recurses once per character, so
// one request with a long path or Range header takes megabytes of stack. Each worker therefore gets
// a stack of its own fixed size, deep enough for the longest header line the library reads,
// whatever the process's stack limit; and after each connection a worker hands back to the kernel
// the stack pages that the connection used, so that such requests, spread over every worker, do not
// leave megabytes resident in each of them.
class WorkerPool {
 public:
  // Enough for an 8 KiB header line (the library's bound) through the
  // library's regular expressions, which take about 5 MiB.
  static constexpr std::size_t stackBytes = 8u << 20;

  // Threads of the default stack size that must still fit once the pool
  // is made, when the system allows fewer workers than asked for: the
  // threads the service starts after the pool, with room to spare.
  static constexpr std::size_t reserve = 12;

  // Starts `workers` threads, or, when the system allows fewer (a memory
  // limit allows fewer stacks), as many as leave room for `reserve` more
  // threads: size() tells.
  explicit WorkerPool(std::size_t workers);
  ~WorkerPool();

  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void enqueue(std::function<void()> job);
  // Runs what is queued, then ends every worker and waits for them.
  void shutdown();
  // The threads started.
  std::size_t size() const { return started; }

 private:
  void startWorkers(std::size_t workers);
  static void* start(void* pool);
  void work();

  std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::function<void()>> jobs;
  bool stopping = false;
  std::vector<pthread_t> threads;
  std::size_t started = 0;
};

#endif
