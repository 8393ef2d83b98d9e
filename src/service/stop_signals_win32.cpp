#include <spdlog/spdlog.h>
#include <windows.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>

#include "service/stop_signals.hpp"

namespace qel {

struct stop_signals::impl {
    std::mutex mutex;  // guards everything below
    std::condition_variable done;
    std::function<void()> stop;
    bool stopping = false;
    bool stopped = false;
};

namespace {

stop_signals::impl* current = nullptr;

// Runs on a thread the system starts for the event. The process ends when a close event's
// handler returns, so that one waits until the stop is over.
BOOL WINAPI on_console_event(DWORD event) {
    switch (event) {
        case CTRL_C_EVENT:
        case CTRL_BREAK_EVENT:
        case CTRL_CLOSE_EVENT:
        case CTRL_LOGOFF_EVENT:
        case CTRL_SHUTDOWN_EVENT:
            break;
        default:
            return FALSE;
    }
    auto* self = current;
    std::function<void()> stop;
    {
        std::lock_guard lock(self->mutex);
        if (!self->stop || self->stopping) std::_Exit(1);
        self->stopping = true;
        stop = self->stop;
    }
    spdlog::info("Stopping: storing what the sensor sent, then closing");
    stop();
    std::unique_lock lock(self->mutex);
    self->done.wait(lock, [self] { return self->stopped; });
    return TRUE;
}

}  // namespace

stop_signals::stop_signals() : impl_(std::make_unique<impl>()) {
    current = impl_.get();
    ::SetConsoleCtrlHandler(&on_console_event, TRUE);
}

// A close event's handler may still be waking up as the process ends: what it uses stays.
stop_signals::~stop_signals() { static_cast<void>(impl_.release()); }

void stop_signals::on_stop(std::function<void()> stop) {
    std::lock_guard lock(impl_->mutex);
    impl_->stop = std::move(stop);
}

void stop_signals::stopped() {
    std::lock_guard lock(impl_->mutex);
    impl_->stopped = true;
    impl_->done.notify_all();
}

}  // namespace qel
