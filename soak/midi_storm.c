// A JACK client that sends MIDI into one port as fast as JACK carries it: every
// process cycle it fills its output buffer with the events of a pattern, taken in
// turn, until the buffer refuses one. The soak runs use it to play a DAW gone wild;
// a Python client cannot fill a buffer within a cycle on a loaded machine.
//
//   zembrad_midi_storm DESTINATION PATTERN FINAL [LISTEN]
//
// DESTINATION is the full name of the JACK input port to flood, PATTERN and FINAL
// are files of MIDI events, one event a line as hexadecimal bytes ("f0 00 66 f7").
// LISTEN, if given, is an output port whose events are counted (the answers).
// The server is the one JACK_DEFAULT_SERVER names; none is ever started.
//
// Standard input drives it: "start" begins the storm; "end" (or the end of input)
// stops the pattern and sends FINAL once, right behind the last pattern event, in
// order. It then prints one line on standard output and exits:
//
//   done events=N final=M cycles=C full_cycles=F started=T0 ended=T1 received=R
//
// with C the cycles from the start on, F those whose buffer was filled to the
// brim, T0 the first cycle of the storm and T1 the cycle that took the last FINAL
// event, in seconds of CLOCK_MONOTONIC (time.monotonic() in Python), and R the
// events that came out of LISTEN from the start on.

#define _POSIX_C_SOURCE 200809L

#include <errno.h>
#include <jack/jack.h>
#include <jack/midiport.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

enum { IDLE, STORM, FINAL, DONE };

typedef struct {
    unsigned char* bytes;  // every event, back to back
    size_t* offsets;       // count + 1 entries
    size_t count;
} Events;

typedef struct {
    jack_port_t* out;
    jack_port_t* in;
    Events pattern;
    Events final;
    size_t next;        // pattern event for the next write
    size_t final_sent;  // FINAL events written so far
    _Atomic int state;
    _Atomic uint64_t events;
    _Atomic uint64_t cycles;
    _Atomic uint64_t full_cycles;
    _Atomic uint64_t received;
    _Atomic int64_t started_ns;
    _Atomic int64_t ended_ns;
} Storm;

static void pause_ms(long ms) {
    const struct timespec pause = {ms / 1000, (ms % 1000) * 1000000};
    nanosleep(&pause, NULL);
}

static int64_t now_ns(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000000000 + ts.tv_nsec;
}

static void* grow(void* block, size_t bytes) {
    void* grown = realloc(block, bytes);
    if (grown == NULL) {
        fputs("zembrad_midi_storm: out of memory\n", stderr);
        exit(1);
    }
    return grown;
}

static int parse_events(const char* path, Events* events) {
    FILE* file = fopen(path, "r");
    if (file == NULL) {
        fprintf(stderr, "zembrad_midi_storm: %s: %s\n", path, strerror(errno));
        return -1;
    }
    size_t capacity = 1024, offsets_capacity = 256;
    events->bytes = grow(NULL, capacity);
    events->offsets = grow(NULL, offsets_capacity * sizeof(size_t));
    events->count = 0;
    events->offsets[0] = 0;
    size_t used = 0;
    char line[4096];
    while (fgets(line, sizeof line, file) != NULL) {
        const size_t start = used;
        char* cursor = line;
        for (;;) {
            char* end = NULL;
            const unsigned long value = strtoul(cursor, &end, 16);
            if (end == cursor) break;
            if (value > 0xFF) {
                fprintf(stderr, "zembrad_midi_storm: %s: not a byte: %lx\n", path, value);
                fclose(file);
                return -1;
            }
            if (used == capacity) events->bytes = grow(events->bytes, capacity *= 2);
            events->bytes[used++] = (unsigned char)value;
            cursor = end;
        }
        if (used == start) continue;  // a blank line
        if (events->count + 2 > offsets_capacity)
            events->offsets = grow(events->offsets, (offsets_capacity *= 2) * sizeof(size_t));
        events->offsets[++events->count] = used;
    }
    fclose(file);
    return 0;
}

// Real-time: no locks, no allocation, nothing that blocks.
static int process(jack_nframes_t frames, void* arg) {
    Storm* storm = arg;
    void* out = jack_port_get_buffer(storm->out, frames);
    jack_midi_clear_buffer(out);
    int state = atomic_load(&storm->state);
    if (state == IDLE) return 0;
    atomic_fetch_add(&storm->cycles, 1);
    if (storm->in != NULL) {
        void* in = jack_port_get_buffer(storm->in, frames);
        atomic_fetch_add(&storm->received, jack_midi_get_event_count(in));
    }
    if (state == DONE) return 0;
    if (atomic_load(&storm->started_ns) == 0) atomic_store(&storm->started_ns, now_ns());

    uint64_t written = 0;
    int full = 0;
    if (state == STORM && storm->pattern.count > 0) {
        for (;;) {
            const Events* p = &storm->pattern;
            const size_t begin = p->offsets[storm->next], size = p->offsets[storm->next + 1] - begin;
            if (jack_midi_event_write(out, 0, p->bytes + begin, size) != 0) {
                full = 1;
                break;
            }
            ++written;
            storm->next = (storm->next + 1) % p->count;
            // "end" may come while the buffer still has room: FINAL follows at once.
            if (atomic_load(&storm->state) != STORM) break;
        }
        state = atomic_load(&storm->state);
    }
    if (state == FINAL) {
        const Events* f = &storm->final;
        while (storm->final_sent < f->count) {
            const size_t begin = f->offsets[storm->final_sent],
                         size = f->offsets[storm->final_sent + 1] - begin;
            if (jack_midi_event_write(out, 0, f->bytes + begin, size) != 0) {
                full = 1;
                break;
            }
            ++written;
            ++storm->final_sent;
        }
        if (storm->final_sent == f->count) {
            atomic_store(&storm->ended_ns, now_ns());
            atomic_store(&storm->state, DONE);
        }
    }
    atomic_fetch_add(&storm->events, written);
    if (full) atomic_fetch_add(&storm->full_cycles, 1);
    return 0;
}

// libjack reports every event that does not fit on standard error; a full buffer is
// what the storm is after.
static void quiet(const char* message) { (void)message; }

int main(int argc, char** argv) {
    if (argc < 4 || argc > 5) {
        fprintf(stderr, "usage: %s DESTINATION PATTERN FINAL [LISTEN]\n", argv[0]);
        return 2;
    }
    static Storm storm;
    if (parse_events(argv[2], &storm.pattern) != 0 || parse_events(argv[3], &storm.final) != 0) return 2;

    jack_set_error_function(quiet);
    jack_set_info_function(quiet);
    jack_status_t status;
    jack_client_t* client = jack_client_open("storm", JackNoStartServer, &status);
    if (client == NULL) {
        fprintf(stderr, "zembrad_midi_storm: no JACK server (status 0x%x)\n", (unsigned)status);
        return 1;
    }
    storm.out = jack_port_register(client, "out", JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
    if (argc == 5) storm.in = jack_port_register(client, "in", JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0);
    if (storm.out == NULL || (argc == 5 && storm.in == NULL)) {
        fprintf(stderr, "zembrad_midi_storm: cannot register ports\n");
        jack_client_close(client);
        return 1;
    }
    jack_set_process_callback(client, process, &storm);
    if (jack_activate(client) != 0) {
        fprintf(stderr, "zembrad_midi_storm: cannot activate the client\n");
        jack_client_close(client);
        return 1;
    }
    if (jack_connect(client, jack_port_name(storm.out), argv[1]) != 0 ||
        (argc == 5 && jack_connect(client, argv[4], jack_port_name(storm.in)) != 0)) {
        fprintf(stderr, "zembrad_midi_storm: cannot connect to %s\n", argv[1]);
        jack_client_close(client);
        return 1;
    }
    printf("ready\n");
    fflush(stdout);

    char line[64];
    while (fgets(line, sizeof line, stdin) != NULL) {
        if (strncmp(line, "start", 5) == 0) {
            int idle = IDLE;
            atomic_compare_exchange_strong(&storm.state, &idle, STORM);
        } else if (strncmp(line, "end", 3) == 0) {
            break;
        }
    }
    // Without a storm, FINAL goes out alone.
    atomic_store(&storm.state, FINAL);
    while (atomic_load(&storm.state) != DONE) pause_ms(1);
    // Two more cycles: what was written has reached the destination and its answers are counted.
    const uint64_t cycles = atomic_load(&storm.cycles);
    for (int i = 0; i < 5000 && atomic_load(&storm.cycles) < cycles + 2; ++i) pause_ms(1);
    jack_deactivate(client);

    printf("done events=%llu final=%zu cycles=%llu full_cycles=%llu started=%.6f ended=%.6f received=%llu\n",
           (unsigned long long)atomic_load(&storm.events), storm.final_sent,
           (unsigned long long)atomic_load(&storm.cycles),
           (unsigned long long)atomic_load(&storm.full_cycles), atomic_load(&storm.started_ns) / 1e9,
           atomic_load(&storm.ended_ns) / 1e9, (unsigned long long)atomic_load(&storm.received));
    fflush(stdout);
    jack_client_close(client);
    return 0;
}
