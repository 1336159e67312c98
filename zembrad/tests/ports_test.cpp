// The virtual port pairs against a real JACK server of the test's own, with a JACK
// peer client playing the DAW.
#include "ports.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <coremidi/extensions.hpp>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "diagnostics.hpp"
#include "jack_peer.hpp"
#include "mapping_fixtures.hpp"

#if defined(__SANITIZE_THREAD__)
// libjack sometimes leaves one of its own threads unjoined when a client opens on a
// server that is shutting down (the driver's reconnection meets the test's server
// stop). Only leaks of threads that libjack itself started are let through.
extern "C" const char* __tsan_default_suppressions() { return "thread:libjack.so\n"; }
#endif

namespace {

using namespace zembrad;
using jack_testing::Clock;
using jack_testing::JackPeer;
using jack_testing::JackServer;
using testing::ElementsAre;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

std::vector<Bytes> bytes_of(const std::vector<JackPeer::Event>& events) {
    std::vector<Bytes> out;
    for (const auto& event : events) out.push_back(event.bytes);
    return out;
}

// Everything the queue hands out once `size` bytes are there (or after 5 s).
Bytes take_from(ports::FeedbackQueue& queue, std::size_t size) {
    Bytes bytes;
    const auto take = [&] {
        queue.drain(SIZE_MAX, [&](std::span<const std::uint8_t> part) {
            bytes.insert(bytes.end(), part.begin(), part.end());
        });
    };
    const auto deadline = Clock::now() + 5s;
    while (bytes.size() < size && Clock::now() < deadline) {
        take();
        std::this_thread::sleep_for(200us);
    }
    std::this_thread::sleep_for(20ms);  // room for anything that should not be there
    take();
    return bytes;
}

// CoreMIDI's status codes are enumerators; messages show them as numbers.
OSStatus status(OSStatus code) { return code; }

std::string out_port(const std::string& name) { return "zembrad:" + name + " out"; }
std::string in_port(const std::string& name) { return "zembrad:" + name + " in"; }

const Bytes NOTE_ON{0x90, 0x3C, 0x64};
const Bytes NOTE_OFF{0x80, 0x3C, 0x00};
const Bytes PRESSURE{0xD0, 0x20};
const Bytes SYSEX_REPLY{0xF0, 0x00, 0x00, 0x66, 0x14, 0x01, 0x6D, 0x63, 0x75, 0x00, 0xF7};

// First in this file: nothing in the process has talked to JACK yet, so libjack's
// default diagnostics would still go to standard error if they were not routed away.
TEST(PortsWithoutServer, ClientCreationFailsAtOnceAndSaysNothingOfJacksOwn) {
    setenv("JACK_DEFAULT_SERVER", jack_testing::unique_server_name("absent").c_str(), 1);
    testing::internal::CaptureStderr();
    const auto start = Clock::now();
    const auto client = ports::create_client();
    const auto elapsed = Clock::now() - start;
    const std::string diagnostics = testing::internal::GetCapturedStderr();

    ASSERT_FALSE(client.has_value());
    EXPECT_EQ(client.error().message(),
              fmt::format("no se pudo crear el cliente CoreMIDI (OSStatus {})", status(kMIDIServerStartErr)));
    EXPECT_EQ(client.error().message(), "no se pudo crear el cliente CoreMIDI (OSStatus -10839)");
    // Never starts or waits for a server.
    EXPECT_LT(elapsed, 1s);
    EXPECT_EQ(diagnostics, "");
}

TEST(PortsWithoutServer, EmptySendSucceedsWithoutCoreMidi) {
    // Endpoint 0 was never created: any call to CoreMIDI with it would fail.
    EXPECT_TRUE(ports::send(0, {}).has_value());
    const auto sent = ports::send(0, NOTE_ON);
    ASSERT_FALSE(sent.has_value());
    EXPECT_EQ(sent.error().message(),
              fmt::format("CoreMIDI rechazó el envío (OSStatus {})", status(kMIDIUnknownEndpoint)));
}

// The lines of the client's diagnostics, written from the MIDI system's thread; its
// clock moves only when a test moves it.
class Lines {
public:
    void add(std::string_view line) {
        std::lock_guard lock(mutex_);
        lines_.emplace_back(line);
    }
    // Everything written since the last call, once `count` lines are there (or after `limit`).
    std::vector<std::string> take(std::size_t count, std::chrono::milliseconds limit = 10s) {
        const auto deadline = Clock::now() + limit;
        while (size() < count && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
        std::lock_guard lock(mutex_);
        return std::exchange(lines_, {});
    }

private:
    std::size_t size() {
        std::lock_guard lock(mutex_);
        return lines_.size();
    }
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

class Ports : public testing::Test {
protected:
    static void SetUpTestSuite() {
        server_ = new JackServer("ports");
        server_->start();
        auto client = ports::create_client(*diagnostics_);
        ASSERT_TRUE(client.has_value()) << client.error().message();
        client_ = *client;
    }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }

    static ports::PortPair make_pair(const std::string& name, ports::PairKind kind = ports::PairKind::Main) {
        auto pair = ports::create_pair(client_, name, kind);
        if (!pair) ADD_FAILURE() << pair.error().message();
        return pair ? std::move(*pair) : ports::PortPair{};
    }

    static inline JackServer* server_ = nullptr;
    static inline MIDIClientRef client_ = 0;
    // Clients live as long as the process, and so must their diagnostics.
    static inline Lines* lines_ = new Lines;
    static inline std::atomic<std::int64_t> seconds_{0};
    static inline diagnostics::Diagnostics* diagnostics_ = new diagnostics::Diagnostics(
        [](std::string_view line) { lines_->add(line); },
        [] { return diagnostics::RateLimiter::Clock::time_point{} + std::chrono::seconds(seconds_.load()); });
};

TEST_F(Ports, SendDeliversEachMessageOfThePacketAsOneEventInOrder) {
    const auto pair = make_pair("Envío");
    JackPeer peer;
    ASSERT_TRUE(peer.connect(out_port("Envío"), peer.input_name()));

    Bytes packet;
    for (const auto* message : {&NOTE_ON, &NOTE_OFF, &PRESSURE, &SYSEX_REPLY})
        packet.insert(packet.end(), message->begin(), message->end());
    const auto sent = ports::send(pair.source, packet);
    ASSERT_TRUE(sent.has_value()) << sent.error().message();

    EXPECT_THAT(bytes_of(peer.take(4)), ElementsAre(NOTE_ON, NOTE_OFF, PRESSURE, SYSEX_REPLY));
}

TEST_F(Ports, ByteStreamsBecomeWholeMessages) {
    struct Case {
        const char* what;
        std::vector<Bytes> sends;
        std::vector<Bytes> events;
    };
    const std::vector<Case> cases = {
        {"running status", {{0x90, 0x3C, 0x64, 0x3E, 0x65}}, {{0x90, 0x3C, 0x64}, {0x90, 0x3E, 0x65}}},
        {"two-byte running status", {{0xC0, 0x05, 0x06}}, {{0xC0, 0x05}, {0xC0, 0x06}}},
        {"real time inside system exclusive",
         {{0xF0, 0x01, 0xF8, 0x02, 0xF7}},
         {{0xF8}, {0xF0, 0x01, 0x02, 0xF7}}},
        {"system exclusive over two sends",
         {{0xF0, 0x01, 0x02}, {0x03, 0xF7}},
         {{0xF0, 0x01, 0x02, 0x03, 0xF7}}},
        {"stray data byte", {{0x40, 0xB0, 0x07, 0x7F}}, {{0xB0, 0x07, 0x7F}}},
        {"message cut short by another", {{0x90, 0x3C, 0x80, 0x3C, 0x00}}, {{0x80, 0x3C, 0x00}}},
    };
    JackPeer peer;
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string name = "Flujo " + std::to_string(index++);
        const auto pair = make_pair(name);
        ASSERT_TRUE(peer.connect(out_port(name), peer.input_name()));
        for (const auto& bytes : c.sends) ASSERT_TRUE(ports::send(pair.source, bytes).has_value());
        EXPECT_EQ(bytes_of(peer.take(c.events.size())), c.events);
    }
}

TEST_F(Ports, WhatThePeerSendsReachesTheQueueOfItsDestinationInOrder) {
    const auto main_pair = make_pair("Retorno");
    const auto mackie_pair = make_pair("Retorno MCU", ports::PairKind::Mackie);
    JackPeer peer(2);
    ASSERT_TRUE(peer.connect(peer.output_name(0), in_port("Retorno")));
    ASSERT_TRUE(peer.connect(peer.output_name(1), in_port("Retorno MCU")));

    const Bytes led{0xB0, 0x10, 0x7F}, pad{0x90, 0x24, 0x40}, play{0x90, 0x5E, 0x7F};
    const Bytes query{0xF0, 0x00, 0x00, 0x66, 0x14, 0x00, 0xF7};
    ASSERT_TRUE(peer.send(0, led));
    ASSERT_TRUE(peer.send(1, play));
    ASSERT_TRUE(peer.send(0, pad));
    ASSERT_TRUE(peer.send(1, query));

    EXPECT_EQ(take_from(*main_pair.queue, 6), fixtures::concat({led, pad}));
    EXPECT_EQ(take_from(*mackie_pair.queue, 10), fixtures::concat({play, query}));
}

TEST_F(Ports, PortsShowUnderTheirNamesAndGoWithThePair) {
    JackPeer peer;
    {
        const auto pair = make_pair("Maschine Mikro");
        EXPECT_TRUE(peer.is_output(out_port("Maschine Mikro")));
        EXPECT_TRUE(peer.has_port(in_port("Maschine Mikro")));
        EXPECT_FALSE(peer.is_output(in_port("Maschine Mikro")));
    }
    EXPECT_FALSE(peer.has_port(out_port("Maschine Mikro")));
    EXPECT_FALSE(peer.has_port(in_port("Maschine Mikro")));
}

TEST_F(Ports, WhatWasSentBeforeThePairGoesStillReachesThePeer) {
    // The release of every held note is the last thing a run sends.
    JackPeer peer;
    {
        const auto pair = make_pair("Final");
        ASSERT_TRUE(peer.connect(out_port("Final"), peer.input_name()));
        ASSERT_TRUE(ports::send(pair.source, NOTE_OFF).has_value());
    }
    EXPECT_THAT(bytes_of(peer.take(1)), ElementsAre(NOTE_OFF));
}

TEST_F(Ports, CreationFailureNamesThePortAndTheStatus) {
    const auto taken = make_pair("Ocupado");
    const struct {
        ports::PairKind kind;
        const char* message;
    } cases[] = {
        {ports::PairKind::Main, "no se pudo crear el puerto MIDI de salida (OSStatus {})"},
        {ports::PairKind::Mackie, "no se pudo crear el puerto de control de salida (OSStatus {})"},
    };
    for (const auto& c : cases) {
        const auto pair = ports::create_pair(client_, "Ocupado", c.kind);
        ASSERT_FALSE(pair.has_value());
        EXPECT_EQ(pair.error().message(), fmt::format(fmt::runtime(c.message), status(kMIDIIDNotUnique)));
    }
}

// JACK cuts a port name that is too long; a DAW would show the cut name, and the
// second port of a pair might not be made at all. Such a name is refused whole.
// The driver's own name for the status, and what our CoreMIDI layer refuses such a
// name with, are one number.
static_assert(ports::UNUSABLE_PORT_NAME == coremidi::kParamErr);

TEST_F(Ports, NamesThatJackCannotCarryWholeAreRefusedBeforeAnythingIsMade) {
    const std::size_t limit = coremidi::endpoint_name_limit(client_);
    // "zembrad:" and " out" inside the 256 bytes that a JACK server keeps of a full name.
    ASSERT_EQ(limit, 256u - 8u - 4u);

    std::string multibyte;
    while (multibyte.size() <= limit) multibyte += "ñ";  // two bytes each: over by bytes, not letters
    const struct {
        const char* what;
        std::string name;
        ports::PairKind kind;
        const char* message;
    } refused[] = {
        {"one byte too many", std::string(limit + 1, 'a'), ports::PairKind::Main,
         "no se pudo crear el puerto MIDI de salida (OSStatus -50)"},
        {"300 letters", std::string(300, 'b'), ports::PairKind::Mackie,
         "no se pudo crear el puerto de control de salida (OSStatus -50)"},
        {"multibyte letters", multibyte, ports::PairKind::Main,
         "no se pudo crear el puerto MIDI de salida (OSStatus -50)"},
    };
    JackPeer peer;
    for (const auto& c : refused) {
        SCOPED_TRACE(c.what);
        const auto pair = ports::create_pair(client_, c.name, c.kind);
        ASSERT_FALSE(pair.has_value());
        EXPECT_EQ(pair.error().message(), c.message);
        EXPECT_THAT(
            pair.error().causes(),
            ElementsAre(fmt::format("el nombre de puerto \"{}\" ocupa {} bytes y JACK admite como mucho {}",
                                    c.name, c.name.size(), limit)));
        EXPECT_THAT(peer.port_names("^zembrad:"), testing::IsEmpty());
    }

    // The longest name that fits shows whole, on both ports.
    const std::string longest(limit, 'c');
    const auto pair = make_pair(longest);
    EXPECT_TRUE(peer.is_output(out_port(longest)));
    EXPECT_TRUE(peer.has_port(in_port(longest)));
    EXPECT_THAT(peer.port_names("^zembrad:"),
                testing::UnorderedElementsAre(out_port(longest), in_port(longest)));
}

TEST_F(Ports, SendToAnEndpointThatIsNoSourceIsRefused) {
    const auto pair = make_pair("Destino");
    const auto sent = ports::send(pair.destination, NOTE_ON);
    ASSERT_FALSE(sent.has_value());
    EXPECT_EQ(sent.error().message(), "CoreMIDI rechazó el envío (OSStatus -10832)");
}

// Told at once, then at most every 10 s with what was lost meanwhile.
TEST_F(Ports, AMessageJackCannotCarryIsToldOnItsPort) {
    const auto pair = make_pair("Grande");
    // A whole system-exclusive message as large as JACK's MIDI buffer itself.
    Bytes sysex(32 * 1024, 0x01);
    sysex.front() = 0xF0;
    sysex.back() = 0xF7;
    const auto told = [](std::string_view lost) {
        return fmt::format("MIDI: {} para JACK en el puerto \"Grande out\".\n", lost);
    };

    ASSERT_TRUE(ports::send(pair.source, sysex).has_value());
    EXPECT_THAT(lines_->take(1), ElementsAre(told("se perdió 1 mensaje saliente demasiado grande")));
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(ports::send(pair.source, sysex).has_value());
    // Each loss is told within a second or so (the next pass of the client's thread).
    EXPECT_THAT(lines_->take(1, 2500ms), testing::IsEmpty()) << "held back for 10 s";
    seconds_ += 10;
    diagnostics_->poll();
    EXPECT_THAT(lines_->take(1), ElementsAre(told("se perdieron 2 mensajes salientes demasiado grandes")));
}

TEST_F(Ports, PortsComeBackWhenTheServerRestarts) {
    const auto pair = make_pair("Regreso");
    server_->stop();

    EXPECT_THAT(lines_->take(1),
                ElementsAre("Se perdió la conexión con el servidor JACK; se reintentará cada segundo.\n"));

    // While the server is gone, sending fails and says why.
    Result<> sent;
    const auto deadline = Clock::now() + 5s;
    while ((sent = ports::send(pair.source, NOTE_ON)).has_value() && Clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    ASSERT_FALSE(sent.has_value());
    EXPECT_EQ(sent.error().message(),
              fmt::format("CoreMIDI rechazó el envío (OSStatus {})", status(kMIDIServerStartErr)));

    // The driver lets go of its dead JACK client half a second after the server went.
    // libjack cannot close a dead client in one thread while another client of the
    // same process opens on the new server, so the new server waits for that.
    std::this_thread::sleep_for(1s);
    server_->start();
    JackPeer peer(1);
    const auto back_by = Clock::now() + 10s;
    while (!(peer.has_port(out_port("Regreso")) && peer.has_port(in_port("Regreso"))) &&
           Clock::now() < back_by)
        std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(peer.has_port(out_port("Regreso")));
    EXPECT_THAT(lines_->take(1),
                ElementsAre("Conexión con el servidor JACK recuperada; puertos MIDI restablecidos.\n"));
    ASSERT_TRUE(peer.connect(out_port("Regreso"), peer.input_name()));
    ASSERT_TRUE(peer.connect(peer.output_name(0), in_port("Regreso")));

    ASSERT_TRUE(ports::send(pair.source, NOTE_ON).has_value());
    EXPECT_THAT(bytes_of(peer.take(1)), ElementsAre(NOTE_ON));
    ASSERT_TRUE(peer.send(0, NOTE_OFF));
    EXPECT_EQ(take_from(*pair.queue, 3), NOTE_OFF);
}

}  // namespace
