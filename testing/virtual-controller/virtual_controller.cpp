// A stand-in for hidapi that plays the Maschine Mikro MK2 through a test
// harness instead of USB. Preloaded into the unmodified zembrad binary, it
// exports the hidapi functions with hidapi's own signatures; every device
// handle becomes one connection to the Unix SOCK_SEQPACKET socket named by
// ZEMBRAD_VIRTUAL_CONTROLLER.
//
// Packets from the harness are input reports, report id first, exactly as a
// read returns them. Packets to the harness carry a one-byte kind first:
//   'O' followed by the bytes given to hid_write (an output report);
//   'R' alone, sent once when a handle first reads, so the harness knows
//       which connection must never lose an input report.
// A closed connection is an unplugged controller. Error texts are worded as
// hidapi's hidraw backend words them, so the driver shows the same lines it
// would show with the hardware.
//
// It acts as hidapi 0.13 or 0.15, chosen by ZEMBRAD_VIRTUAL_HIDAPI ("0.13" or
// "0.15"; unset: the release of the hidapi.h it was built against). The two differ
// where a failed read leaves its reason: 0.13 keeps it for hid_error(dev); 0.15
// keeps it for hid_read_error(dev), which 0.13 does not have, and leaves
// hid_error(dev) alone, so after a failed read it still says what the last other
// call left there ("Success" when that one succeeded). hid_version tells which.

#include <hidapi.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <optional>
#include <string>
#include <vector>

#include "controller/controller.hpp"

// The releases it can act as.
enum class Release { V0_13, V0_15 };

struct hid_device_ {
    int fd = -1;
    bool blocking = true;
    bool reader_announced = false;
    Release release = Release::V0_13;
    std::string path;
    std::optional<std::wstring> error;
    std::optional<std::wstring> read_error;  // 0.15: the last read's reason
    hid_device_info* info = nullptr;
};

namespace {

using controller::PRODUCT_ID;
using controller::VENDOR_ID;
constexpr unsigned short RELEASE_NUMBER = 0x0100;
constexpr const char* SOCKET_ENV = "ZEMBRAD_VIRTUAL_CONTROLLER";
constexpr const char* RELEASE_ENV = "ZEMBRAD_VIRTUAL_HIDAPI";
constexpr const wchar_t* MANUFACTURER = L"Native Instruments";
constexpr const wchar_t* PRODUCT = L"Maschine Mikro MK2";
constexpr const wchar_t* SERIAL_NUMBER = L"VIRTUAL0001";

constexpr unsigned char PACKET_OUTPUT_REPORT = 'O';
constexpr unsigned char PACKET_READER = 'R';

// A USB interrupt transfer gives up after about five seconds; a harness that
// stops reading looks like a stalled device, not like a hung driver.
constexpr int WRITE_TIMEOUT_SECONDS = 5;

constexpr const char* NO_DEVICES = "No HID devices found in the system.";
constexpr const char* NO_MATCHING_DEVICES = "No HID devices with requested VID/PID found in the system.";
constexpr const char* NO_MATCHING_SERIAL = "Device with requested VID/PID/(SerialNumber) not found";
constexpr const char* DISCONNECTED = "hid_read_timeout: unexpected poll error (device disconnected)";

// Like hidapi's, the error of calls made without a handle is per thread.
thread_local std::optional<std::wstring> global_error;

// The release to act as, read at each call that depends on it (a test may change the
// variable between its own calls in one process). Anything else is a mistake in the
// test set-up, which must not pass for one of the two.
Release acted_release() {
    const char* wanted = std::getenv(RELEASE_ENV);
    if (wanted == nullptr || *wanted == '\0')
        return HID_API_VERSION >= HID_API_MAKE_VERSION(0, 15, 0) ? Release::V0_15 : Release::V0_13;
    if (std::strcmp(wanted, "0.13") == 0) return Release::V0_13;
    if (std::strcmp(wanted, "0.15") == 0) return Release::V0_15;
    std::fprintf(stderr, "virtual controller: %s=\"%s\" is neither 0.13 nor 0.15\n", RELEASE_ENV, wanted);
    std::abort();
}

std::wstring widen(const char* utf8) {
    std::wstring out;
    const auto* bytes = reinterpret_cast<const unsigned char*>(utf8);
    while (*bytes != 0) {
        unsigned char lead = *bytes++;
        int continuation = lead >= 0xF0 ? 3 : lead >= 0xE0 ? 2 : lead >= 0xC0 ? 1 : 0;
        wchar_t c = continuation == 0 ? lead : lead & (0x3F >> continuation);
        for (; continuation > 0 && (*bytes & 0xC0) == 0x80; --continuation) {
            c = static_cast<wchar_t>((c << 6) | (*bytes++ & 0x3F));
        }
        out += continuation == 0 ? c : L'\uFFFD';
    }
    return out;
}

std::optional<std::wstring> message_of(const char* text) {
    if (text == nullptr) return std::nullopt;
    return widen(text);
}

void set_global_error(const char* text) { global_error = message_of(text); }

void set_device_error(hid_device* device, const char* text) { device->error = message_of(text); }

std::string format(const char* pattern, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* pattern, ...) {
    char buffer[512];
    va_list arguments;
    va_start(arguments, pattern);
    std::vsnprintf(buffer, sizeof buffer, pattern, arguments);
    va_end(arguments);
    return buffer;
}

const char* socket_path() {
    const char* path = std::getenv(SOCKET_ENV);
    return path != nullptr && *path != '\0' ? path : nullptr;
}

// Returns a connected socket, or -1 with errno set.
int connect_to(const char* path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (std::strlen(path) >= sizeof address.sun_path) {
        errno = ENAMETOOLONG;
        return -1;
    }
    std::strcpy(address.sun_path, path);
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int result;
    do {
        result = connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    } while (result != 0 && errno == EINTR);
    if (result != 0) {
        int saved = errno;
        close(fd);
        errno = saved;
        return -1;
    }
    return fd;
}

// No socket file, or nobody listening on it: the controller is not plugged in.
bool means_absent(int error) { return error == ENOENT || error == ECONNREFUSED; }

bool listener_present(const char* path) {
    int fd = connect_to(path);
    if (fd < 0) return false;
    close(fd);
    return true;
}

bool matches_filter(unsigned short vendor_id, unsigned short product_id) {
    return (vendor_id == 0 || vendor_id == VENDOR_ID) && (product_id == 0 || product_id == PRODUCT_ID);
}

const char* nothing_found(unsigned short vendor_id, unsigned short product_id) {
    return vendor_id == 0 && product_id == 0 ? NO_DEVICES : NO_MATCHING_DEVICES;
}

wchar_t* copy_wide(const wchar_t* text) { return wcsdup(text); }

// Allocated with malloc, as hid_free_enumeration releases it.
hid_device_info* make_info(const char* path) {
    auto* info = static_cast<hid_device_info*>(std::calloc(1, sizeof(hid_device_info)));
    if (info == nullptr) return nullptr;
    info->path = strdup(path);
    info->vendor_id = VENDOR_ID;
    info->product_id = PRODUCT_ID;
    info->serial_number = copy_wide(SERIAL_NUMBER);
    info->release_number = RELEASE_NUMBER;
    info->manufacturer_string = copy_wide(MANUFACTURER);
    info->product_string = copy_wide(PRODUCT);
    info->usage_page = 0xFF01;
    info->usage = 0x0001;
    info->interface_number = 0;
    info->next = nullptr;
    info->bus_type = HID_API_BUS_USB;
    return info;
}

void free_info(hid_device_info* info) {
    while (info != nullptr) {
        hid_device_info* next = info->next;
        std::free(info->path);
        std::free(info->serial_number);
        std::free(info->manufacturer_string);
        std::free(info->product_string);
        std::free(info);
        info = next;
    }
}

hid_device* adopt(int fd, const char* path) {
    timeval timeout{WRITE_TIMEOUT_SECONDS, 0};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    auto* device = new hid_device_;
    device->fd = fd;
    device->path = path;
    device->release = acted_release();
    set_global_error(nullptr);
    return device;
}

void set_open_failed(const char* path, int error) {
    set_global_error(
        format("Failed to open a device with path '%s': %s", path, std::strerror(error)).c_str());
}

// The first read tells the harness which connection is the reading one.
void announce_reader(hid_device* device) {
    if (device->reader_announced) return;
    device->reader_announced = true;
    unsigned char packet = PACKET_READER;
    send(device->fd, &packet, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
}

int copy_string(hid_device* device, const wchar_t* text, wchar_t* string, size_t maxlen) {
    if (string == nullptr || maxlen == 0) {
        set_device_error(device, "Zero buffer/length");
        return -1;
    }
    std::wcsncpy(string, text, maxlen);
    string[maxlen - 1] = L'\0';
    set_device_error(device, nullptr);
    return 0;
}

int unsupported_report(hid_device* device, const char* request) {
    // A device without the report stalls the request, which the kernel turns into EPIPE.
    set_device_error(device, format("ioctl (%s): %s", request, std::strerror(EPIPE)).c_str());
    return -1;
}

}  // namespace

extern "C" {

int HID_API_EXPORT HID_API_CALL hid_init(void) {
    set_global_error(nullptr);
    return 0;
}

int HID_API_EXPORT HID_API_CALL hid_exit(void) {
    set_global_error(nullptr);
    return 0;
}

struct hid_device_info HID_API_EXPORT* HID_API_CALL hid_enumerate(unsigned short vendor_id,
                                                                  unsigned short product_id) {
    set_global_error(nullptr);
    const char* path = socket_path();
    if (path != nullptr && matches_filter(vendor_id, product_id) && listener_present(path)) {
        if (hid_device_info* info = make_info(path)) return info;
        set_global_error("Couldn't allocate memory");
        return nullptr;
    }
    set_global_error(nothing_found(vendor_id, product_id));
    return nullptr;
}

void HID_API_EXPORT HID_API_CALL hid_free_enumeration(struct hid_device_info* devs) { free_info(devs); }

HID_API_EXPORT hid_device* HID_API_CALL hid_open(unsigned short vendor_id, unsigned short product_id,
                                                 const wchar_t* serial_number) {
    set_global_error(nullptr);
    const char* path = socket_path();
    if (path == nullptr || !matches_filter(vendor_id, product_id)) {
        set_global_error(nothing_found(vendor_id, product_id));
        return nullptr;
    }
    int fd = connect_to(path);
    if (fd < 0) {
        if (means_absent(errno)) {
            set_global_error(nothing_found(vendor_id, product_id));
        } else {
            set_open_failed(path, errno);
        }
        return nullptr;
    }
    // hidapi opens the first listed device whose ids (and serial number) match exactly.
    bool exact = vendor_id == VENDOR_ID && product_id == PRODUCT_ID &&
                 (serial_number == nullptr || std::wcscmp(serial_number, SERIAL_NUMBER) == 0);
    if (!exact) {
        close(fd);
        set_global_error(NO_MATCHING_SERIAL);
        return nullptr;
    }
    return adopt(fd, path);
}

HID_API_EXPORT hid_device* HID_API_CALL hid_open_path(const char* path) {
    set_global_error(nullptr);
    if (path == nullptr) {
        set_open_failed("(null)", EINVAL);
        return nullptr;
    }
    int fd = connect_to(path);
    if (fd < 0) {
        set_open_failed(path, errno);
        return nullptr;
    }
    return adopt(fd, path);
}

int HID_API_EXPORT HID_API_CALL hid_write(hid_device* dev, const unsigned char* data, size_t length) {
    if (dev == nullptr) return -1;
    std::vector<unsigned char> packet(length + 1);
    packet[0] = PACKET_OUTPUT_REPORT;
    if (length > 0) std::memcpy(packet.data() + 1, data, length);
    ssize_t sent;
    do {
        sent = send(dev->fd, packet.data(), packet.size(), MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    if (sent < 0) {
        int error = errno;
        if (error == EPIPE || error == ECONNRESET || error == ENOTCONN) error = ENODEV;  // unplugged
        if (error == EAGAIN || error == EWOULDBLOCK) error = ETIMEDOUT;                  // stalled
        set_device_error(dev, std::strerror(error));
        return -1;
    }
    set_device_error(dev, nullptr);
    return static_cast<int>(sent - 1);
}

int HID_API_EXPORT HID_API_CALL hid_read_timeout(hid_device* dev, unsigned char* data, size_t length,
                                                 int milliseconds) {
    if (dev == nullptr) return -1;
    // 0.13 words a read's failure in hid_error(dev) and clears it on entry; 0.15 uses
    // a slot of its own and never touches hid_error(dev) here.
    std::optional<std::wstring>& error = dev->release == Release::V0_15 ? dev->read_error : dev->error;
    const auto failed = [&error](const char* text) {
        error = message_of(text);
        return -1;
    };
    error.reset();
    announce_reader(dev);
    pollfd descriptor{dev->fd, POLLIN, 0};
    // As with hidraw, an interrupted wait is a failed read, not a retry.
    int ready = poll(&descriptor, 1, milliseconds < 0 ? -1 : milliseconds);
    if (ready == 0) return 0;
    if (ready < 0) return failed(std::strerror(errno));
    // Like hidraw, a vanished device fails the read even with reports still queued.
    if ((descriptor.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) return failed(DISCONNECTED);
    ssize_t received = recv(dev->fd, data, length, MSG_DONTWAIT);
    if (received >= 0) return static_cast<int>(received);
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return 0;
    return failed(std::strerror(errno));
}

int HID_API_EXPORT HID_API_CALL hid_read(hid_device* dev, unsigned char* data, size_t length) {
    if (dev == nullptr) return -1;
    return hid_read_timeout(dev, data, length, dev->blocking ? -1 : 0);
}

int HID_API_EXPORT HID_API_CALL hid_set_nonblocking(hid_device* dev, int nonblock) {
    if (dev == nullptr) return -1;
    dev->blocking = nonblock == 0;
    return 0;
}

int HID_API_EXPORT HID_API_CALL hid_send_feature_report(hid_device* dev, const unsigned char*, size_t) {
    if (dev == nullptr) return -1;
    return unsupported_report(dev, "SFEATURE");
}

int HID_API_EXPORT HID_API_CALL hid_get_feature_report(hid_device* dev, unsigned char*, size_t) {
    if (dev == nullptr) return -1;
    return unsupported_report(dev, "GFEATURE");
}

int HID_API_EXPORT HID_API_CALL hid_get_input_report(hid_device* dev, unsigned char*, size_t) {
    if (dev == nullptr) return -1;
    return unsupported_report(dev, "GINPUT");
}

void HID_API_EXPORT HID_API_CALL hid_close(hid_device* dev) {
    if (dev == nullptr) return;
    close(dev->fd);
    free_info(dev->info);
    delete dev;
}

int HID_API_EXPORT_CALL hid_get_manufacturer_string(hid_device* dev, wchar_t* string, size_t maxlen) {
    if (dev == nullptr) return -1;
    return copy_string(dev, MANUFACTURER, string, maxlen);
}

int HID_API_EXPORT_CALL hid_get_product_string(hid_device* dev, wchar_t* string, size_t maxlen) {
    if (dev == nullptr) return -1;
    return copy_string(dev, PRODUCT, string, maxlen);
}

int HID_API_EXPORT_CALL hid_get_serial_number_string(hid_device* dev, wchar_t* string, size_t maxlen) {
    if (dev == nullptr) return -1;
    return copy_string(dev, SERIAL_NUMBER, string, maxlen);
}

struct hid_device_info HID_API_EXPORT* HID_API_CALL hid_get_device_info(hid_device* dev) {
    if (dev == nullptr) return nullptr;
    if (dev->info == nullptr) dev->info = make_info(dev->path.c_str());
    if (dev->info == nullptr) set_device_error(dev, "Couldn't allocate memory");
    return dev->info;
}

int HID_API_EXPORT_CALL hid_get_indexed_string(hid_device* dev, int, wchar_t*, size_t) {
    if (dev == nullptr) return -1;
    set_device_error(dev, "hid_get_indexed_string: not supported by hidraw");
    return -1;
}

HID_API_EXPORT const wchar_t* HID_API_CALL hid_error(hid_device* dev) {
    const std::optional<std::wstring>& error = dev != nullptr ? dev->error : global_error;
    return error ? error->c_str() : L"Success";
}

// Declared by hidapi.h from 0.15 on; exported always, since the binary under test
// may have been built against either release's header.
HID_API_EXPORT const wchar_t* HID_API_CALL hid_read_error(hid_device* dev);
HID_API_EXPORT const wchar_t* HID_API_CALL hid_read_error(hid_device* dev) {
    if (dev == nullptr || dev->release != Release::V0_15) {
        // 0.13 has no such function (a program built for it cannot call it), and 0.15
        // requires a handle: either way the caller is wrong, so it stops here.
        std::fputs(dev == nullptr ? "virtual controller: hid_read_error without a handle\n"
                                  : "virtual controller: hid_read_error called while acting as hidapi 0.13\n",
                   stderr);
        std::abort();
    }
    return dev->read_error ? dev->read_error->c_str() : L"Success";
}

HID_API_EXPORT const struct hid_api_version* HID_API_CALL hid_version(void) {
    static const hid_api_version V0_13{0, 13, 1};
    static const hid_api_version V0_15{0, 15, 0};
    return acted_release() == Release::V0_15 ? &V0_15 : &V0_13;
}

HID_API_EXPORT const char* HID_API_CALL hid_version_str(void) {
    return acted_release() == Release::V0_15 ? "0.15.0" : "0.13.1";
}

}  // extern "C"
