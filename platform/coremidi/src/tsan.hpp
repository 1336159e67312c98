// Telling ThreadSanitizer about hand-overs it cannot see: memory barriers inside
// libjack, and JACK's ordering of its clients' process cycles. No-ops in other builds.
#pragma once

#if defined(__SANITIZE_THREAD__)
#define COREMIDI_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define COREMIDI_TSAN 1
#endif
#endif

#ifdef COREMIDI_TSAN
#include <sanitizer/tsan_interface.h>
// What this thread did so far becomes visible to the next acquire of `address`.
#define COREMIDI_RELEASE(address) \
    __tsan_release(const_cast<void*>(static_cast<const volatile void*>(address)))
// What was done before earlier releases of `address` becomes visible to this thread.
#define COREMIDI_ACQUIRE(address) \
    __tsan_acquire(const_cast<void*>(static_cast<const volatile void*>(address)))
#else
#define COREMIDI_RELEASE(address) ((void)(address))
#define COREMIDI_ACQUIRE(address) ((void)(address))
#endif
