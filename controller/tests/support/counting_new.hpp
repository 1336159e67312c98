// Counts the heap allocations a test binary makes, to prove a path makes none.
#pragma once

#include <atomic>
#include <cstddef>

namespace zembrad::counting_new {

// Every operator new of the binary that links counting_new.
extern std::atomic<std::size_t> heap_allocations;

// Allocations made while running `work`.
template <typename Work>
std::size_t allocations_during(Work&& work) {
    const std::size_t before = heap_allocations.load();
    work();
    return heap_allocations.load() - before;
}

}  // namespace zembrad::counting_new
