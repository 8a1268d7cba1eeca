#include "workerPool.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

namespace {

// What the worker loop and the calls it makes between two connections
// need below the point where the stack is released.
constexpr std::uintptr_t keptBelowFrame = 16u << 10;

// The lowest address of the calling thread's stack (above its guard page).
std::uintptr_t stackBottom() {
  pthread_attr_t attributes;
  if (pthread_getattr_np(pthread_self(), &attributes) != 0) {
    return 0;
  }
  void* low = nullptr;
  std::size_t size = 0;
  const int rc = pthread_attr_getstack(&attributes, &low, &size);
  pthread_attr_destroy(&attributes);
  return rc == 0 ? reinterpret_cast<std::uintptr_t>(low) : 0;
}

// Gives the kernel back the pages of the stack below this frame: a
// connection's deep calls have returned, and the pages they touched would
// otherwise stay resident for the thread's life. They come back as zero
// pages if a later connection goes as deep.
__attribute__((noinline)) void releaseStackBelowHere(std::uintptr_t bottom) {
  static const std::uintptr_t page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  char here = 0;
  const auto frame = reinterpret_cast<std::uintptr_t>(&here);
  if (bottom == 0 || frame < bottom + keptBelowFrame) {
    return;
  }
  const std::uintptr_t start = (bottom + page - 1) & ~(page - 1);
  const std::uintptr_t end = (frame - keptBelowFrame) & ~(page - 1);
  if (end > start) {
    madvise(reinterpret_cast<void*>(start), end - start, MADV_DONTNEED);
  }
}

void* waitForRelease(void* hold) {
  std::lock_guard<std::mutex> released(*static_cast<std::mutex*>(hold));
  return nullptr;
}

// True when `count` more threads of the default stack size can be made now.
// Each waits until all are made, or their stacks would be one reused.
bool roomForThreads(std::size_t count) {
  std::mutex hold;
  std::vector<pthread_t> probes;
  {
    std::lock_guard<std::mutex> holding(hold);
    for (std::size_t i = 0; i < count; ++i) {
      pthread_t probe;
      if (pthread_create(&probe, nullptr, &waitForRelease, &hold) != 0) {
        break;
      }
      probes.push_back(probe);
    }
  }
  for (const pthread_t probe : probes) {
    pthread_join(probe, nullptr);
  }
  return probes.size() == count;
}

}  // namespace

WorkerPool::WorkerPool(std::size_t workers) {
  startWorkers(workers);
  // The system gave out before all were made (a limit on memory, each
  // worker's stack being its own): the service's other threads, which come
  // later, must still find room, and a thread's first allocation may take
  // address space for a heap of its own. Fewer, then, until they would.
  std::size_t fewer = started;
  while (started < workers && started > 0 && !roomForThreads(reserve)) {
    fewer = fewer > 2 * reserve ? fewer - reserve : fewer / 2;
    shutdown();
    stopping = false;
    startWorkers(fewer);
    if (fewer == 0) {
      break;
    }
  }
}

void WorkerPool::startWorkers(std::size_t workers) {
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, stackBytes);
  threads.reserve(workers);
  for (std::size_t i = 0; i < workers; ++i) {
    pthread_t thread;
    if (pthread_create(&thread, &attributes, &WorkerPool::start, this) != 0) {
      break;
    }
    threads.push_back(thread);
  }
  started = threads.size();
  pthread_attr_destroy(&attributes);
}

WorkerPool::~WorkerPool() { shutdown(); }

void WorkerPool::enqueue(std::function<void()> job) {
  {
    std::lock_guard<std::mutex> lock(mutex);
    jobs.push_back(std::move(job));
  }
  wake.notify_one();
}

void WorkerPool::shutdown() {
  {
    std::lock_guard<std::mutex> lock(mutex);
    stopping = true;
  }
  wake.notify_all();
  for (const pthread_t thread : threads) {
    pthread_join(thread, nullptr);
  }
  threads.clear();
}

void* WorkerPool::start(void* pool) {
  static_cast<WorkerPool*>(pool)->work();
  return nullptr;
}

void WorkerPool::work() {
  const std::uintptr_t bottom = stackBottom();
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock<std::mutex> lock(mutex);
      wake.wait(lock, [this] { return stopping || !jobs.empty(); });
      if (jobs.empty()) {
        return;
      }
      job = std::move(jobs.front());
      jobs.pop_front();
    }
    job();
    job = nullptr;
    releaseStackBelowHere(bottom);
  }
}
