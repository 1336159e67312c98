// The few CoreFoundation names that zembrad uses, for Linux.
//
// Written from Apple's public API documentation; only what the port code calls is
// here. On macOS the real framework is used instead and this folder is not on the
// include path.
#pragma once

#ifndef __cplusplus
#error "This CoreFoundation subset is C++ only."
#endif

#include <cstdint>

// Fixed-width types as the Mac headers name them.
typedef std::uint8_t UInt8;
typedef std::uint16_t UInt16;
typedef std::uint32_t UInt32;
typedef std::uint64_t UInt64;
typedef std::int32_t SInt32;
typedef UInt8 Byte;
typedef unsigned char Boolean;

// A result code: 0 (noErr) for success, a negative number naming the failure.
typedef SInt32 OSStatus;
enum : OSStatus {
    noErr = 0,
    paramErr = -50,  // an argument was null or out of range
};

typedef const void* CFTypeRef;
typedef const struct __CFString* CFStringRef;
typedef const struct __CFAllocator* CFAllocatorRef;
typedef UInt32 CFStringEncoding;

// The default allocator; the only one this implementation knows.
#define kCFAllocatorDefault ((CFAllocatorRef) nullptr)

enum : CFStringEncoding {
    kCFStringEncodingASCII = 0x0600,
    kCFStringEncodingUTF8 = 0x08000100,
};

// A new string holding a copy of the NUL-terminated `cStr`, owned by the caller
// (release it with CFRelease). Returns NULL when `cStr` is NULL, is not valid in
// `encoding`, or `encoding` is neither UTF-8 nor ASCII.
CFStringRef CFStringCreateWithCString(CFAllocatorRef alloc, const char* cStr, CFStringEncoding encoding);

// Gives up one reference; the object is freed with its last reference. Passing
// NULL is a programming error: Apple's implementation crashes, this one aborts.
void CFRelease(CFTypeRef cf);
