// Running one piece of work on several threads of the engine.
#pragma once

#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "engine/vocabulary.hpp"

namespace mutcontextor::engine {

// Runs `work(thread index)` on `count` threads and waits for all; the first exception thrown in
// any of them is rethrown here once every thread has ended.
template <class Work>
void run_threads(unsigned count, Progress& progress, Work&& work) {
    std::mutex mutex;
    std::exception_ptr first;
    auto guarded = [&](unsigned index) {
        try {
            work(index);
        } catch (...) {
            progress.cancelled.store(true);
            std::lock_guard lock(mutex);
            if (!first) first = std::current_exception();
        }
    };
    {
        // Joined by the destructor, on every way out of this block.
        struct Joined {
            std::vector<std::thread> threads;
            ~Joined() {
                for (std::thread& thread : threads) thread.join();
            }
        } joined;
        joined.threads.reserve(count > 0 ? count - 1 : 0);
        for (unsigned i = 1; i < count; ++i) joined.threads.emplace_back(guarded, i);
        guarded(0);
    }
    if (first) std::rethrow_exception(first);
}

}  // namespace mutcontextor::engine
