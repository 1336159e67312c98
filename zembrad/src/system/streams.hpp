// The process's standard streams: kept open from the start, and written so that
// a failed write is told rather than lost; and, while the driver runs, one thread
// that writes its lines, so that a stream that blocks never holds up the music.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "error.hpp"

namespace zembrad::streams {

// Opens the null device on whichever of descriptors 0, 1 and 2 is closed. Run
// before anything else is opened: a file that took one of those numbers would
// receive what the program writes to that stream.
Result<> keep_standard_descriptors_open();

// Writes the whole text to standard output. A closed pipe ends the process through
// SIGPIPE; any other failure (a full disk, a revoked terminal) is the error
// "no se pudo escribir en la salida estándar" over the system's.
Result<> write_stdout(std::string_view text);

// A count in a line, with the verb and the noun agreeing with it as Spanish wants:
// counted(1, "se omitió {} línea", "se omitieron {} líneas") is "se omitió 1 línea".
std::string counted(std::uint64_t count, std::string_view one, std::string_view many);

// The two streams a run writes lines to.
enum class Stream : std::uint8_t {
    Output,  // standard output: the event lines
    Error,   // standard error: every other line
};
inline constexpr std::size_t STREAM_COUNT = 2;

// The run's lines on their way to the standard streams. A terminal stopped with
// Ctrl-S, or a pipe that nobody reads, blocks a write for as long as it likes: the
// run thread and the MIDI thread must never be the ones waiting. They hand each
// line to a bounded queue, and one thread of its own writes them, in the order
// given, each with one write call.
//
// When the queue is full the line is dropped and counted; once the writer gets
// past the point where lines went missing, it tells how many on standard error.
// Before `start`, and after a `finish` that emptied the queue, a line is written
// at once on the caller's thread, as the one-shot commands do.
class LineQueue {
public:
    // Writes one line to a stream: 0, or the system's error number.
    using Write = std::function<int(Stream stream, std::string_view line)>;

    // How much may wait: enough for every burst a run makes, little enough that a
    // stream blocked for hours costs no more.
    static constexpr std::size_t MAX_BYTES = 64 * 1024;
    static constexpr std::size_t MAX_LINES = 1024;

    explicit LineQueue(Write write = write_standard);
    ~LineQueue();
    LineQueue(const LineQueue&) = delete;
    LineQueue& operator=(const LineQueue&) = delete;

    // Starts the writer thread, which blocks every signal. The system's refusal is
    // the error.
    Result<> start();

    // Hands over one line; never waits on the stream.
    void push(Stream stream, std::string_view line) noexcept;

    // Waits at most `grace` for every line handed over to be written, and ends the
    // writer thread when that happened (true). When the stream still blocks, the
    // thread is left to it and what waits is dropped (false): a stop never waits
    // for a stream longer than that. From then on nothing more is queued.
    bool finish(std::chrono::milliseconds grace);

    // The default writer: files::write_all to descriptor 1 or 2.
    static int write_standard(Stream stream, std::string_view line) noexcept;

private:
    struct Line {
        Stream stream;
        std::string text;
        // Lines dropped right after this one, by stream.
        std::uint64_t dropped_after[STREAM_COUNT] = {};
    };
    enum class State : std::uint8_t { Direct, Queued, Finished, Abandoned };

    void serve();
    void report_dropped(const std::uint64_t (&dropped)[STREAM_COUNT]);

    Write write_;
    std::mutex mutex_;  // everything below; never held during a write
    std::condition_variable changed_;
    State state_ = State::Direct;
    bool stopping_ = false;
    bool writing_ = false;
    std::deque<Line> lines_;
    std::size_t bytes_ = 0;
    std::optional<std::thread> thread_;
};

// The run's own queue, to the process's standard streams. Never destroyed: a
// writer left blocked on a stream may still hold it as the process exits.
LineQueue& run_lines();

}  // namespace zembrad::streams
