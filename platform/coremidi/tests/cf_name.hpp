// A CoreFoundation string for the tests' names, released when it goes.
#pragma once

#include <CoreFoundation/CoreFoundation.h>

#include <string>

class CfName {
public:
    explicit CfName(const std::string& text)
        : ref_(CFStringCreateWithCString(kCFAllocatorDefault, text.c_str(), kCFStringEncodingUTF8)) {}
    ~CfName() { CFRelease(ref_); }
    CfName(const CfName&) = delete;
    CfName& operator=(const CfName&) = delete;
    CFStringRef get() const { return ref_; }

private:
    CFStringRef ref_;
};
