// Replaces the global operator new of the test binary that links it. In a file of
// its own, so the compiler never pairs an inlined free with the counted new.
#include "counting_new.hpp"

#include <cstdlib>
#include <new>

namespace zembrad::counting_new {
std::atomic<std::size_t> heap_allocations{0};
}

void* operator new(std::size_t size) {
    zembrad::counting_new::heap_allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
