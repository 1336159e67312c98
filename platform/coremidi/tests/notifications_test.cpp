// What the layer tells its client: the JACK server lost and back, and messages that
// could not be carried, all through the notify procedure and never on standard error.
#include "coremidi/notifications.hpp"

#include <CoreMIDI/CoreMIDI.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cf_name.hpp"
#include "jack_peer.hpp"

#if defined(__SANITIZE_THREAD__)
// libjack may leave one of its own threads unjoined when the client's reconnection
// meets the test's server stopping; only threads that libjack started are let through.
extern "C" const char* __tsan_default_suppressions() { return "thread:libjack.so\n"; }
#endif

namespace {

using jack_testing::JackServer;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

struct Notice {
    MIDINotificationMessageID id;
    MIDIEndpointRef endpoint = 0;
    UInt64 count = 0;
    std::string port;
    bool operator==(const Notice&) const = default;
};

void PrintTo(const Notice& notice, std::ostream* out) {
    *out << "{" << notice.id << ", endpoint " << notice.endpoint << ", " << notice.count << ", \""
         << notice.port << "\"}";
}

// Everything the notify procedure was given, in order.
class Notices {
public:
    static void record(const MIDINotification* message, void* self) {
        auto& notices = *static_cast<Notices*>(self);
        // Depends on the machine's locked-memory limit, not on what a test does.
        if (message->messageID == coremidi::kMsgMemoryNotLocked) return;
        Notice notice{message->messageID, 0, 0, ""};
        if (message->messageID == coremidi::kMsgOutgoingLost ||
            message->messageID == coremidi::kMsgIncomingLost) {
            const auto& lost = *reinterpret_cast<const coremidi::MessagesLostNotification*>(message);
            EXPECT_EQ(message->messageSize, sizeof(coremidi::MessagesLostNotification));
            notice.endpoint = lost.endpoint;
            notice.count = lost.count;
            notice.port = lost.portName;
        } else {
            EXPECT_EQ(message->messageSize, sizeof(MIDINotification));
        }
        std::lock_guard lock(notices.mutex_);
        notices.list_.push_back(notice);
        notices.changed_.notify_all();
    }

    // Everything so far, once `done` holds for it (or after 10 s).
    std::vector<Notice> wait_until(const std::function<bool(const std::vector<Notice>&)>& done) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, 10s, [&] { return done(list_); });
        return list_;
    }

    void clear() {
        std::lock_guard lock(mutex_);
        list_.clear();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Notice> list_;
};

class Notifications : public testing::Test {
protected:
    static void SetUpTestSuite() {
        server_ = new JackServer("notifications");
        server_->start();
        // Not "zembrad": this test may run beside those that use that client name.
        const CfName name("coremidi-notify-" + std::to_string(getpid()));
        ASSERT_EQ(MIDIClientCreate(name.get(), &Notices::record, notices_, &client_), noErr);
    }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }
    void SetUp() override { notices_->clear(); }

    static inline JackServer* server_ = nullptr;
    // Clients live as long as the process, and so must what they notify.
    static inline Notices* notices_ = new Notices;
    static inline MIDIClientRef client_ = 0;
};

bool has(const std::vector<Notice>& notices, MIDINotificationMessageID id) {
    for (const auto& notice : notices)
        if (notice.id == id) return true;
    return false;
}

TEST_F(Notifications, AMessageJackCannotCarryIsCountedOnItsSource) {
    MIDIEndpointRef source = 0;
    const CfName name("Grande");
    ASSERT_EQ(MIDISourceCreate(client_, name.get(), &source), noErr);

    // A whole system-exclusive message as large as JACK's MIDI buffer itself: its
    // event can never be written into it.
    Bytes sysex(32 * 1024, 0x01);
    sysex.front() = 0xF0;
    sysex.back() = 0xF7;
    std::vector<std::uint64_t> storage((sysex.size() + 64) / sizeof(std::uint64_t));
    auto* const list = reinterpret_cast<MIDIPacketList*>(storage.data());
    MIDIPacket* const packet = MIDIPacketListInit(list);
    ASSERT_NE(MIDIPacketListAdd(list, storage.size() * sizeof(std::uint64_t), packet, 0, sysex.size(),
                                sysex.data()),
              nullptr);

    testing::internal::CaptureStderr();
    ASSERT_EQ(MIDIReceived(source, list), noErr);  // taken: JACK's cycle finds it too large
    notices_->wait_until([](const auto& list) { return has(list, coremidi::kMsgOutgoingLost); });
    std::this_thread::sleep_for(100ms);  // room for a second notice that should not come
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(notices_->wait_until([](const auto&) { return true; }),
              (std::vector<Notice>{{coremidi::kMsgOutgoingLost, source, 1, "Grande out"}}));
    ASSERT_EQ(MIDIEndpointDispose(source), noErr);
}

TEST_F(Notifications, ALostServerAndItsReturnAreToldOnceEach) {
    testing::internal::CaptureStderr();
    server_->stop();
    notices_->wait_until([](const auto& list) { return has(list, coremidi::kMsgServerLost); });
    // The client lets go of its dead JACK client half a second after the loss.
    std::this_thread::sleep_for(1s);
    server_->start();
    notices_->wait_until([](const auto& list) { return has(list, coremidi::kMsgServerRestored); });
    std::this_thread::sleep_for(1500ms);  // a late second report of the same loss would come by now
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    // jackd2 reports one loss through both of its shutdown callbacks.
    EXPECT_EQ(notices_->wait_until([](const auto&) { return true; }),
              (std::vector<Notice>{{coremidi::kMsgServerLost, 0, 0, ""},
                                   {coremidi::kMsgServerRestored, 0, 0, ""}}));
}

}  // namespace
