// A private JACK server and a JACK peer client for tests and benchmarks of the ports.
//
// The server runs the dummy driver under a unique name; JACK_DEFAULT_SERVER points
// every client of this process at it. The peer plays the DAW: it records what
// reaches its input port and sends what it is given out of its output ports, all
// from its process callback through lock-free rings.
#pragma once

#include <fcntl.h>
#include <jack/jack.h>
#include <jack/midiport.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#if defined(__SANITIZE_THREAD__)
#define JACK_TESTING_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define JACK_TESTING_TSAN 1
#endif
#endif
#ifdef JACK_TESTING_TSAN
#include <sanitizer/tsan_interface.h>
#endif

namespace jack_testing {

// JACK runs the clients that share a port buffer one after the other; ThreadSanitizer
// cannot see that ordering, so each process cycle states it for the buffers it uses.
inline void buffer_taken(void* buffer) {
#ifdef JACK_TESTING_TSAN
    __tsan_acquire(buffer);
#else
    (void)buffer;
#endif
}
inline void buffer_done(void* buffer) {
#ifdef JACK_TESTING_TSAN
    __tsan_release(buffer);
#else
    (void)buffer;
#endif
}

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A name no other test process uses.
inline std::string unique_server_name(const char* purpose) {
    static std::atomic<int> counter{0};
    return std::string("zembrad-") + purpose + "-" + std::to_string(getpid()) + "-" +
           std::to_string(counter++);
}

// Whether a client can reach the server named by JACK_DEFAULT_SERVER right now.
inline bool server_answers() {
    jack_status_t status{};
    jack_client_t* probe = jack_client_open("probe", JackNoStartServer, &status);
    if (probe == nullptr) return false;
    jack_client_close(probe);
    return true;
}

// `jackd --no-realtime --sync -n NAME -d dummy -r 48000 -p 256` under a name of its
// own, stopped when it goes (or when the process that started it dies).
//
// JACK's registry of servers has room for eight at once, and a server that does not
// stop cleanly keeps its entry; so the server is always stopped with SIGTERM, and is
// told to stop when the test process dies.
class JackServer {
public:
    explicit JackServer(const char* purpose) : name_(unique_server_name(purpose)) {}
    ~JackServer() { stop(); }
    JackServer(const JackServer&) = delete;
    JackServer& operator=(const JackServer&) = delete;

    const std::string& name() const { return name_; }
    // The server's process, to stop and continue it (a stalled server); -1 while none runs.
    pid_t pid() const { return pid_; }
    static constexpr int RATE = 48000;
    static constexpr int PERIOD = 256;

    // Starts jackd (again, after stop), points JACK_DEFAULT_SERVER at it and waits
    // until a client can connect. Throws when it does not come up.
    void start() {
        setenv("JACK_DEFAULT_SERVER", name_.c_str(), 1);
        const std::string jackd = find_jackd();
        const std::string rate = std::to_string(RATE), period = std::to_string(PERIOD);
        // Synchronous mode: a cycle waits for every client, so a loaded machine makes
        // cycles late instead of losing what a client was late to take.
        std::vector<std::string> args = {jackd, "--no-realtime", "--sync", "--timeout", "5000", "-n",  name_,
                                         "-d",  "dummy",         "-r",     rate,        "-p",   period};
        std::vector<char*> argv;
        for (auto& arg : args) argv.push_back(arg.data());
        argv.push_back(nullptr);
        const pid_t parent = getpid();
        const pid_t child = fork();
        if (child < 0) throw std::runtime_error("jackd could not be started");
        if (child == 0) {
            // Only async-signal-safe calls here. A test that crashes takes its server along.
            prctl(PR_SET_PDEATHSIG, SIGTERM);
            if (getppid() != parent) _exit(127);
            const int null = open("/dev/null", O_RDWR);
            dup2(null, STDIN_FILENO);
            dup2(null, STDOUT_FILENO);
            dup2(null, STDERR_FILENO);
            execv(argv[0], argv.data());
            _exit(127);
        }
        pid_ = child;
        const auto deadline = Clock::now() + 15s;
        while (!server_answers()) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                throw std::runtime_error("jackd ended at start-up (is JACK's registry of servers full?)");
            }
            if (Clock::now() > deadline) {
                stop();
                throw std::runtime_error("jackd did not answer");
            }
            std::this_thread::sleep_for(20ms);
        }
    }

    void stop() {
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        const auto deadline = Clock::now() + 10s;
        int status = 0;
        while (waitpid(pid_, &status, WNOHANG) == 0) {
            if (Clock::now() > deadline) {
                kill(pid_, SIGKILL);
                waitpid(pid_, &status, 0);
                break;
            }
            std::this_thread::sleep_for(10ms);
        }
        pid_ = -1;
    }

private:
    static std::string find_jackd() {
        const char* path = std::getenv("PATH");
        std::string dirs = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
        std::size_t start = 0;
        while (start <= dirs.size()) {
            const std::size_t end = std::min(dirs.find(':', start), dirs.size());
            const std::string candidate = dirs.substr(start, end - start) + "/jackd";
            if (access(candidate.c_str(), X_OK) == 0) return candidate;
            start = end + 1;
        }
        throw std::runtime_error("jackd is not installed");
    }

    std::string name_;
    pid_t pid_ = -1;
};

// Single producer, single consumer, fixed records; never blocks or allocates.
template <std::size_t N>
class EventRing {
public:
    struct Event {
        Clock::time_point time;
        std::size_t port = 0;
        std::vector<std::uint8_t> bytes;  // filled on the consumer side only
    };

    bool push(Clock::time_point time, std::size_t port, const std::uint8_t* data, std::size_t size) {
        const std::size_t head = head_.load(std::memory_order_relaxed);
        if (head - tail_.load(std::memory_order_acquire) == N || size > MAX_BYTES) return false;
        Slot& slot = slots_[head % N];
        slot.time = time;
        slot.port = port;
        slot.size = size;
        std::copy(data, data + size, slot.data.begin());
        head_.store(head + 1, std::memory_order_release);
        return true;
    }

    // Copies out the oldest record; the raw form serves the real-time consumer.
    bool pop_raw(std::size_t& port, std::uint8_t* data, std::size_t& size) {
        const std::size_t tail = tail_.load(std::memory_order_relaxed);
        if (tail == head_.load(std::memory_order_acquire)) return false;
        const Slot& slot = slots_[tail % N];
        port = slot.port;
        size = slot.size;
        std::copy(slot.data.begin(), slot.data.begin() + slot.size, data);
        tail_.store(tail + 1, std::memory_order_release);
        return true;
    }

    bool pop(Event& event) {
        const std::size_t tail = tail_.load(std::memory_order_relaxed);
        if (tail == head_.load(std::memory_order_acquire)) return false;
        const Slot& slot = slots_[tail % N];
        event.time = slot.time;
        event.port = slot.port;
        event.bytes.assign(slot.data.begin(), slot.data.begin() + slot.size);
        tail_.store(tail + 1, std::memory_order_release);
        return true;
    }

    static constexpr std::size_t MAX_BYTES = 512;

private:
    struct Slot {
        Clock::time_point time;
        std::size_t port = 0;
        std::size_t size = 0;
        std::array<std::uint8_t, MAX_BYTES> data{};
    };
    std::vector<Slot> slots_ = std::vector<Slot>(N);
    std::atomic<std::size_t> head_{0};
    std::atomic<std::size_t> tail_{0};
};

// A JACK client "peer" with MIDI port "in" and output ports "out0" .. "out<N-1>".
class JackPeer {
public:
    using Event = EventRing<4096>::Event;

    explicit JackPeer(std::size_t outputs = 1) {
        jack_status_t status{};
        client_ = jack_client_open("peer", JackNoStartServer, &status);
        if (client_ == nullptr) throw std::runtime_error("the JACK peer could not connect");
        name_ = jack_get_client_name(client_);
        input_ = jack_port_register(client_, "in", JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0);
        for (std::size_t i = 0; i < outputs; ++i)
            outputs_.push_back(jack_port_register(client_, ("out" + std::to_string(i)).c_str(),
                                                  JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0));
        jack_set_process_callback(client_, &JackPeer::process, this);
        jack_set_xrun_callback(client_, &JackPeer::xrun, this);
        if (jack_activate(client_) != 0) throw std::runtime_error("the JACK peer could not start");
    }
    ~JackPeer() { jack_client_close(client_); }
    JackPeer(const JackPeer&) = delete;
    JackPeer& operator=(const JackPeer&) = delete;

    std::string input_name() const { return name_ + ":in"; }
    std::string output_name(std::size_t i) const { return name_ + ":out" + std::to_string(i); }

    // Connects two ports by full name and waits until the graph has run with it.
    bool connect(const std::string& from, const std::string& to) {
        if (jack_connect(client_, from.c_str(), to.c_str()) != 0) return false;
        wait_cycles(3);
        return true;
    }

    bool has_port(const std::string& full_name) const {
        return jack_port_by_name(client_, full_name.c_str()) != nullptr;
    }

    // Queued here, written as one event in the next process cycle.
    bool send(std::size_t output, const std::vector<std::uint8_t>& message) {
        return outgoing_.push(Clock::now(), output, message.data(), message.size());
    }

    // Waits until `count` events have arrived (or the limit passes), then two more
    // cycles for any extra ones; returns everything received since the last call.
    std::vector<Event> take(std::size_t count, std::chrono::milliseconds limit = 5000ms) {
        const auto deadline = Clock::now() + limit;
        while (collect() < count && Clock::now() < deadline) std::this_thread::sleep_for(200us);
        wait_cycles(2);
        collect();
        return std::exchange(received_, {});
    }

    // Full names of the ports whose names match the regular expression `pattern`.
    std::vector<std::string> port_names(const std::string& pattern) const {
        std::vector<std::string> names;
        const char** found = jack_get_ports(client_, pattern.c_str(), nullptr, 0);
        for (const char** name = found; name != nullptr && *name != nullptr; ++name)
            names.emplace_back(*name);
        jack_free(found);
        return names;
    }

    bool is_output(const std::string& full_name) const {
        jack_port_t* port = jack_port_by_name(client_, full_name.c_str());
        return port != nullptr && (jack_port_flags(port) & JackPortIsOutput) != 0;
    }

    // Cycles that JACK could not finish in time (the load of the machine); what was
    // under way in them may be lost.
    std::uint64_t xruns() const { return xruns_.load(); }

    void wait_cycles(std::uint64_t cycles) {
        const std::uint64_t until = cycles_.load() + cycles;
        const auto deadline = Clock::now() + 5s;
        while (cycles_.load() < until && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
    }

private:
    std::size_t collect() {
        Event event;
        while (incoming_.pop(event)) received_.push_back(std::move(event));
        return received_.size();
    }

    static int xrun(void* self) {
        static_cast<JackPeer*>(self)->xruns_.fetch_add(1);
        return 0;
    }

    static int process(jack_nframes_t frames, void* self) {
        auto& peer = *static_cast<JackPeer*>(self);
        const auto now = Clock::now();
        void* in = jack_port_get_buffer(peer.input_, frames);
        buffer_taken(in);
        const std::uint32_t count = jack_midi_get_event_count(in);
        for (std::uint32_t i = 0; i < count; ++i) {
            jack_midi_event_t event;
            if (jack_midi_event_get(&event, in, i) == 0)
                peer.incoming_.push(now, 0, event.buffer, event.size);
        }
        buffer_done(in);
        std::array<void*, 8> out{};
        for (std::size_t i = 0; i < peer.outputs_.size() && i < out.size(); ++i) {
            out[i] = jack_port_get_buffer(peer.outputs_[i], frames);
            buffer_taken(out[i]);
            jack_midi_clear_buffer(out[i]);
        }
        std::size_t port = 0, size = 0;
        std::array<std::uint8_t, EventRing<4096>::MAX_BYTES> bytes;
        while (peer.outgoing_.pop_raw(port, bytes.data(), size))
            if (port < peer.outputs_.size() && port < out.size())
                jack_midi_event_write(out[port], 0, bytes.data(), size);
        for (std::size_t i = 0; i < peer.outputs_.size() && i < out.size(); ++i) buffer_done(out[i]);
        peer.cycles_.fetch_add(1);
        return 0;
    }

    jack_client_t* client_ = nullptr;
    std::string name_;
    jack_port_t* input_ = nullptr;
    std::vector<jack_port_t*> outputs_;
    EventRing<4096> incoming_;
    EventRing<4096> outgoing_;
    std::vector<Event> received_;
    std::atomic<std::uint64_t> cycles_{0};
    std::atomic<std::uint64_t> xruns_{0};
};

}  // namespace jack_testing
