// The cause under a MIDI client that could not be made: on Linux, which JACK
// server was looked for and what to do about it.
#include <CoreMIDI/CoreMIDI.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <string>

#include "platform.hpp"

namespace zembrad::platform {
namespace {

TEST(JackServerHint, NamesTheServerLookedForAndHowToGetOne) {
    const struct {
        const char* server;  // JACK_DEFAULT_SERVER, nullptr when unset
        const char* first_line;
    } cases[] = {
        {nullptr,
         "no está en marcha el servidor JACK por defecto («default»; JACK_DEFAULT_SERVER no está definida)."},
        {"",
         "no está en marcha el servidor JACK por defecto («default»; JACK_DEFAULT_SERVER no está definida)."},
        {"estudio", "no está en marcha el servidor JACK «estudio» (el que nombra JACK_DEFAULT_SERVER)."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.server ? c.server : "(unset)");
        const std::string hint = jack_server_hint(c.server);
        EXPECT_EQ(hint.substr(0, hint.find('\n')), c.first_line);
        // How to start one, or use PipeWire's JACK layer for one command or for all.
        for (const char* what : {"`jackd -d alsa`", "`pw-jack zembrad run`", "pipewire-jack",
                                 "/usr/share/doc/pipewire/README.Debian"}) {
            EXPECT_NE(hint.find(what), std::string::npos) << what;
        }
        EXPECT_NE(hint.back(), '\n');  // the error report ends the cause's line itself
    }
}

TEST(JackServerHint, OnlyUnderAMissingServerAndOnlyOnLinux) {
    setenv("JACK_DEFAULT_SERVER", "estudio", 1);
    const auto missing = midi_client_hint(kMIDIServerStartErr);
    const auto other = midi_client_hint(kMIDINotPermitted);
    unsetenv("JACK_DEFAULT_SERVER");
    EXPECT_EQ(other, std::nullopt);
    if (this_platform() == Platform::Linux) {
        EXPECT_EQ(missing, jack_server_hint("estudio"));
    } else {
        EXPECT_EQ(missing, std::nullopt);
    }
}

}  // namespace
}  // namespace zembrad::platform
