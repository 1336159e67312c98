#include "output.hpp"

#include <algorithm>
#include <utility>

#include "hid_text.hpp"
#include "threads.hpp"

namespace zembrad::output {

namespace {

// One report copied out of `Pending`, so the write happens without the lock.
struct Report {
    std::array<std::uint8_t, controller::DISPLAY_REPORT_SIZE> bytes;
    std::size_t size = 0;

    template <std::size_t N>
    void assign(const std::array<std::uint8_t, N>& report) {
        static_assert(N <= controller::DISPLAY_REPORT_SIZE);
        std::copy(report.begin(), report.end(), bytes.begin());
        size = N;
    }
    std::span<const std::uint8_t> view() const { return {bytes.data(), size}; }
};

// The LED report first, then the screen bands from the top. Empties the place taken.
bool take_next(Pending& pending, Report& report) {
    if (pending.led) {
        report.assign(*pending.led);
        pending.led.reset();
        return true;
    }
    for (auto& band : pending.display) {
        if (band) {
            report.assign(*band);
            band.reset();
            return true;
        }
    }
    return false;
}

void write_until_stopped(Shared& shared, Writer& writer) {
    Report report;
    while (true) {
        {
            std::unique_lock lock(shared.mutex);
            shared.wake.wait(lock, [&] { return take_next(shared.pending, report) || shared.pending.stop; });
            if (report.size == 0) return;  // nothing taken: stop was asked and all is written
        }
        Result<> written;
        try {
            written = writer(report.view());
        } catch (...) {
            // A writer that throws has failed like one that returns an error.
            written = fail("excepción al escribir en la controladora");
        }
        if (!written) {
            // The owner sees the flag and ends the session; the reason stays with it.
            {
                std::lock_guard lock(shared.mutex);
                shared.failure = std::move(written.error());
            }
            shared.failed.store(true);
            return;
        }
        report.size = 0;
    }
}

}  // namespace

Output::Output(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

Result<Output> Output::start_with(Writer writer) {
    Output output(std::make_shared<Shared>());
    auto thread = threads::start([shared = output.shared_, writer = std::move(writer)]() mutable {
        write_until_stopped(*shared, writer);
        // Whatever the writer owns (the device handle) goes with the thread.
        writer = nullptr;
    });
    // Refused, the body (and the writer in it) has already gone with the failed start.
    if (!thread) {
        return std::unexpected(system_error(thread.error())
                                   .context("no se pudo arrancar el hilo de escritura de la controladora"));
    }
    output.thread_.emplace(std::move(*thread));
    return output;
}

Result<Output> Output::start(hid_device* handle) {
    std::shared_ptr<hid_device> device(handle, [](hid_device* h) { hid_close(h); });
    return start_with([device = std::move(device)](std::span<const std::uint8_t> report) -> Result<> {
        if (hid_write(device.get(), report.data(), report.size()) < 0)
            return std::unexpected(Error("hid_write", {hid_error_text(device.get())}));
        return {};
    });
}

Output& Output::operator=(Output&& other) noexcept {
    if (this != &other) {
        stop();
        shared_ = std::move(other.shared_);
        thread_ = std::move(other.thread_);
        other.thread_.reset();
    }
    return *this;
}

Output::~Output() { stop(); }

void Output::submit(controller::Leds& leds, controller::Display& display) {
    if (!leds.dirty() && !display.is_dirty()) return;
    if (!shared_) return;
    // Taken before locking: the lock then covers only the copies into Pending.
    std::optional<controller::LedReport> led;
    if (leds.dirty()) led = leds.take_report();
    controller::DisplayReports bands;
    if (display.is_dirty()) bands = display.take_reports();
    {
        std::lock_guard lock(shared_->mutex);
        if (led) shared_->pending.led = *led;
        for (std::size_t band = 0; band < bands.size(); ++band)
            if (bands[band]) shared_->pending.display[band] = std::move(bands[band]);
    }
    shared_->wake.notify_one();
}

bool Output::failed() const { return shared_ && shared_->failed.load(); }

std::optional<Error> Output::failure() const {
    if (!shared_) return std::nullopt;
    std::lock_guard lock(shared_->mutex);
    return shared_->failure;
}

void Output::stop() {
    if (!shared_) return;
    {
        std::lock_guard lock(shared_->mutex);
        shared_->pending.stop = true;
    }
    shared_->wake.notify_one();
    if (thread_) {
        if (thread_->joinable()) thread_->join();
        thread_.reset();
    }
}

void Output::finish() && {
    stop();
    thread_.reset();
    shared_.reset();
}

}  // namespace zembrad::output
