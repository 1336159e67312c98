// Diagnostic lines: best-effort writes, and the limit on lines repeated at will.
#include "diagnostics.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <string>
#include <vector>

#include "files.hpp"

namespace zembrad::diagnostics {
namespace {

using namespace std::chrono_literals;
using testing::ElementsAre;
using testing::IsEmpty;
using Clock = RateLimiter::Clock;

const Clock::time_point T0{};

TEST(RateLimiter, FirstLineThenOneSummaryPerPeriodThenLinesAgainAfterQuiet) {
    // (seconds since start, what happens): a line is admitted or held; a poll
    // returns the summary's count, or 0.
    enum class Do { Line, Poll };
    const struct {
        double at;
        Do what;
        std::uint64_t expected;  // Line: 1 when written; Poll: the count due
    } timeline[] = {
        {0.0, Do::Line, 1},   // the first line goes out as it is
        {0.0, Do::Poll, 0},   // nothing held
        {0.1, Do::Line, 0},   // held
        {5.0, Do::Line, 0},   // held
        {9.9, Do::Poll, 0},   // not yet a period since the first line
        {9.95, Do::Line, 0},  // held
        {10.0, Do::Poll, 3},  // a period since the line: one summary of the three
        {10.0, Do::Poll, 0},  // once
        {12.0, Do::Line, 0},  // within a period of the summary: held
        {19.9, Do::Poll, 0},  //
        {20.0, Do::Poll, 1},  // the next summary, a period after the last
        {30.0, Do::Poll, 0},  // quiet: no summary without lines
        {30.5, Do::Line, 1},  // after a quiet period a line goes out as it is again
        {31.0, Do::Line, 0},  //
        {45.0, Do::Line, 0},  // late: the due summary will count it too
        {45.0, Do::Poll, 2},  //
    };
    RateLimiter limiter;
    for (const auto& step : timeline) {
        SCOPED_TRACE(testing::Message() << "at " << step.at << " s");
        const auto now =
            T0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(step.at));
        if (step.what == Do::Line) {
            EXPECT_EQ(limiter.admit(now) ? 1u : 0u, step.expected);
        } else {
            EXPECT_EQ(limiter.due(now), step.expected);
        }
    }
}

TEST(RateLimiter, CountsStandForSeveralOccurrences) {
    RateLimiter limiter;
    EXPECT_TRUE(limiter.admit(T0, 5));
    EXPECT_FALSE(limiter.admit(T0 + 1s, 7));
    EXPECT_FALSE(limiter.admit(T0 + 2s, 11));
    EXPECT_EQ(limiter.held(), 18u);
    EXPECT_EQ(limiter.take_held(), 18u);  // the end of the run: due or not
    EXPECT_EQ(limiter.take_held(), 0u);
    EXPECT_EQ(limiter.due(T0 + 60s), 0u);
}

class DiagnosticsTest : public testing::Test {
protected:
    Diagnostics diagnostics{[this](std::string_view line) { lines.emplace_back(line); },
                            [this] { return now; }};
    std::vector<std::string> lines;
    Clock::time_point now = T0;
};

TEST_F(DiagnosticsTest, EachKindHasItsOwnLimitAndSummary) {
    for (int i = 0; i < 1000; ++i) {
        diagnostics.line(Repeated::UnknownButtonBit, "bit de botón desconocido: {} = {}\n", 9, i % 2 == 0);
        diagnostics.line(Repeated::QueryAnswered,
                         "Mackie Control: el DAW envió la consulta 00 (modelo 14); respondida.\n");
    }
    diagnostics.line(Repeated::ReplyFailed, "No se pudo responder al saludo de Mackie Control: {}\n",
                     "causa");
    EXPECT_THAT(lines, ElementsAre("bit de botón desconocido: 9 = true\n",
                                   "Mackie Control: el DAW envió la consulta 00 (modelo 14); respondida.\n",
                                   "No se pudo responder al saludo de Mackie Control: causa\n"));
    lines.clear();

    now += 9s;
    diagnostics.poll();
    EXPECT_THAT(lines, IsEmpty());
    now += 1s;
    diagnostics.poll();
    EXPECT_THAT(lines,
                ElementsAre("bit de botón desconocido: se omitieron 999 avisos más.\n",
                            "Mackie Control: se omitieron 999 avisos más de consultas respondidas.\n"));
    lines.clear();

    diagnostics.line(Repeated::ReplyFailed, "No se pudo responder al saludo de Mackie Control: {}\n", "otra");
    diagnostics.line(Repeated::UnknownButtonBit, "bit de botón desconocido: {} = {}\n", 10, true);
    diagnostics.finish();  // the run ends: whatever is held is told, due or not
    EXPECT_THAT(lines, ElementsAre("No se pudo responder al saludo de Mackie Control: otra\n",
                                   "bit de botón desconocido: se omitió 1 aviso más.\n"));
}

TEST_F(DiagnosticsTest, DroppedMessagesAreCountedPerPort) {
    const auto dropped = [](std::uint64_t count, std::string_view port) {
        return "MIDI: se descartaron " + std::to_string(count) + " mensajes del DAW en el puerto \"" +
               std::string(port) + "\" (cola llena); las luces conservan el último valor.\n";
    };
    diagnostics.dropped("Mikro", 0);  // nothing dropped: nothing said
    diagnostics.dropped("Mikro", 40);
    diagnostics.dropped("Mikro Control", 7);
    diagnostics.dropped("Mikro", 100);
    diagnostics.dropped("Mikro", 5);
    diagnostics.dropped("Mikro Control", 1);
    EXPECT_THAT(lines, ElementsAre(dropped(40, "Mikro"), dropped(7, "Mikro Control")));
    lines.clear();
    now += 10s;
    diagnostics.poll();
    EXPECT_THAT(lines, ElementsAre(dropped(105, "Mikro"),
                                   "MIDI: se descartó 1 mensaje del DAW en el puerto \"Mikro Control\" (cola "
                                   "llena); las luces conservan el último valor.\n"));
}

TEST_F(DiagnosticsTest, LossesAreCountedPerPortAndPlace) {
    // The MIDI system's own losses on the ports of one pair, beside a queue's drops.
    diagnostics.lost(Lost::Incoming, "Mikro in", 3);
    diagnostics.lost(Lost::Outgoing, "Mikro out", 1);
    diagnostics.lost(Lost::Incoming, "Mikro in", 4);
    diagnostics.dropped("Mikro in", 2);  // same name, another place: a limit of its own
    EXPECT_THAT(
        lines,
        ElementsAre("MIDI: se perdieron 3 mensajes entrantes (búfer lleno) en el puerto \"Mikro in\".\n",
                    "MIDI: se perdió 1 mensaje saliente demasiado grande para JACK en el "
                    "puerto \"Mikro out\".\n",
                    "MIDI: se descartaron 2 mensajes del DAW en el puerto \"Mikro in\" (cola llena); "
                    "las luces conservan el último valor.\n"));
    lines.clear();
    now += 10s;
    diagnostics.poll();
    EXPECT_THAT(
        lines,
        ElementsAre("MIDI: se perdieron 4 mensajes entrantes (búfer lleno) en el puerto \"Mikro in\".\n"));
}

// The MIDI system's thread may still report while the run ends: nothing may follow
// the run's last line.
TEST_F(DiagnosticsTest, NothingIsWrittenOnceTheRunHasTold) {
    diagnostics.lost(Lost::Incoming, "Mikro in", 1);
    diagnostics.lost(Lost::Incoming, "Mikro in", 1);
    lines.clear();
    diagnostics.finish();
    EXPECT_THAT(lines,
                ElementsAre("MIDI: se perdió 1 mensaje entrante (búfer lleno) en el puerto \"Mikro in\".\n"));
    lines.clear();

    now += 60s;
    diagnostics.lost(Lost::Incoming, "Mikro in", 1);
    diagnostics.line(Repeated::UnknownButtonBit, "bit de botón desconocido: {} = {}\n", 9, true);
    diagnostics.say("Se perdió la conexión con el servidor JACK; se reintentará cada segundo.\n");
    diagnostics.poll();
    diagnostics.finish();
    EXPECT_THAT(lines, IsEmpty());
}

// Standard error on a full disk, or a pipe whose reader is gone: the line is lost,
// and nothing else happens (no exception, no signal).
TEST(WriteStderr, AFailedWriteLosesTheLineAndNothingElse) {
    const auto previous = std::signal(SIGPIPE, SIG_IGN);  // as the run does
    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    close(pipe_fds[0]);
    const struct {
        const char* what;
        int fd;
    } targets[] = {{"/dev/full", open("/dev/full", O_WRONLY | O_CLOEXEC)},
                   {"a pipe nobody reads", pipe_fds[1]}};
    const int saved = dup(STDERR_FILENO);
    for (const auto& target : targets) {
        SCOPED_TRACE(target.what);
        ASSERT_GE(target.fd, 0);
        EXPECT_NE(files::write_all(target.fd, "línea\n"), 0);
        ASSERT_GE(dup2(target.fd, STDERR_FILENO), 0);
        write_stderr("línea perdida\n");
        say("otra línea perdida: {}\n", 1);
        dup2(saved, STDERR_FILENO);
        close(target.fd);
    }
    // Only those lines are lost: the next line to a working stream arrives whole.
    int readable[2];
    ASSERT_EQ(pipe(readable), 0);
    ASSERT_GE(dup2(readable[1], STDERR_FILENO), 0);
    write_stderr("después\n");
    say("y {}\n", "otra");
    dup2(saved, STDERR_FILENO);
    close(readable[1]);
    char buffer[64];
    const ssize_t got = read(readable[0], buffer, sizeof buffer);
    close(readable[0]);
    EXPECT_EQ(std::string(buffer, got > 0 ? static_cast<std::size_t>(got) : 0), "después\ny otra\n");
    close(saved);
    std::signal(SIGPIPE, previous);
}

TEST(WriteStderr, WritesTheWholeLine) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const std::string line = "Sesión interrumpida: " + std::string(300, 'x') + "\n";
    EXPECT_EQ(files::write_all(fds[1], line), 0);
    close(fds[1]);
    std::string read_back(line.size() + 1, '\0');
    const auto n = read(fds[0], read_back.data(), read_back.size());
    close(fds[0]);
    ASSERT_GE(n, 0);
    read_back.resize(static_cast<std::size_t>(n));
    EXPECT_EQ(read_back, line);
}

}  // namespace
}  // namespace zembrad::diagnostics
