// The few CoreFoundation names that zembrad uses, for Linux.
//
// Written from Apple's public API documentation and SDK headers; no Apple header is
// copied. It declares only what Apple's <CoreFoundation/CoreFoundation.h> declares
// too, each name as Apple declares it (the header that holds it is named beside it),
// so that code which compiles against this header compiles against Apple's. On macOS
// the real framework is used instead and this folder is not on the include path.
#pragma once

#ifndef __cplusplus
#error "This CoreFoundation subset is C++ only."
#endif

// <MacTypes.h>, which <CoreFoundation/CFBase.h> includes. Apple's LP64 types; Linux
// builds are LP64 too.
typedef unsigned char UInt8;        // MacTypes.h
typedef unsigned short UInt16;      // MacTypes.h
typedef unsigned int UInt32;        // MacTypes.h (__LP64__)
typedef signed int SInt32;          // MacTypes.h (__LP64__)
typedef unsigned long long UInt64;  // MacTypes.h
typedef UInt8 Byte;                 // MacTypes.h
typedef unsigned char Boolean;      // MacTypes.h
typedef unsigned long ByteCount;    // MacTypes.h
typedef unsigned long ItemCount;    // MacTypes.h

// A result code: 0 (noErr) for success, a negative number naming the failure. Other
// codes come from the framework that returns them (CoreMIDI's from MIDIServices.h);
// the generic ones such as paramErr live in CarbonCore's MacErrors.h, which neither
// CoreFoundation nor CoreMIDI includes, so they are not here either.
typedef SInt32 OSStatus;  // MacTypes.h
enum {
    noErr = 0,  // MacTypes.h: a plain anonymous enumeration
};

// Availability marks, as <os/availability.h> (through <Availability.h>) spells them.
// On macOS, API_TO_BE_DEPRECATED stands for version 100000, so a declaration that is
// only "to be deprecated" warns no one; here no platform version applies, so the
// marks say what Apple's say and expand to nothing.
#define API_TO_BE_DEPRECATED 100000           // os/availability.h
#define API_DEPRECATED(...)                   // os/availability.h
#define API_DEPRECATED_WITH_REPLACEMENT(...)  // os/availability.h

extern "C" {

typedef const void* CFTypeRef;                       // CFBase.h
typedef const struct __CFString* CFStringRef;        // CFBase.h
typedef const struct __CFAllocator* CFAllocatorRef;  // CFBase.h

// The default allocator, NULL; the only one this implementation knows.
extern const CFAllocatorRef kCFAllocatorDefault;  // CFBase.h

typedef UInt32 CFStringEncoding;  // CFString.h
// CFString.h: typedef CF_ENUM(CFStringEncoding, CFStringBuiltInEncodings), of which
// these two are used.
enum CFStringBuiltInEncodings : CFStringEncoding {
    kCFStringEncodingASCII = 0x0600,
    kCFStringEncodingUTF8 = 0x08000100,
};

// CFString.h. A new string holding a copy of the NUL-terminated `cStr`, owned by the
// caller (release it with CFRelease). Returns NULL when `cStr` is NULL, is not valid
// in `encoding`, or `encoding` is neither UTF-8 nor ASCII.
CFStringRef CFStringCreateWithCString(CFAllocatorRef alloc, const char* cStr, CFStringEncoding encoding);

// CFBase.h. Gives up one reference; the object is freed with its last reference.
// Passing NULL is a programming error: Apple's implementation crashes, this one aborts.
void CFRelease(CFTypeRef cf);

}  // extern "C"
