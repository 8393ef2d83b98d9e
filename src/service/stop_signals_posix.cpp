#include <pthread.h>
#include <signal.h>
#include <spdlog/spdlog.h>

#include <csignal>
#include <mutex>
#include <thread>

#include "service/stop_signals.hpp"

namespace qel {

struct stop_signals::impl {
    std::mutex mutex;  // guards stop and stopping
    std::function<void()> stop;
    bool stopping = false;
    sigset_t set{};
    std::thread waiter;  // never joined: it waits for signals for the process's life
};

namespace {

stop_signals::impl* process_signals = nullptr;  // kept reachable for the process's life

// The signal's own default: the process ends as the signal would have ended it.
[[noreturn]] void end_by(int signal) {
    std::signal(signal, SIG_DFL);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, signal);
    pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
    std::raise(signal);
    std::_Exit(128 + signal);
}

}  // namespace

stop_signals::stop_signals() : impl_(new impl()) {
    process_signals = impl_;
    sigemptyset(&impl_->set);
    sigaddset(&impl_->set, SIGTERM);
    sigaddset(&impl_->set, SIGINT);
    // Blocked here and in every thread started after, so that only the waiter takes them.
    pthread_sigmask(SIG_BLOCK, &impl_->set, nullptr);
    impl_->waiter = std::thread([self = impl_] {
        for (;;) {
            int signal = 0;
            if (sigwait(&self->set, &signal) != 0) continue;
            std::function<void()> stop;
            {
                std::lock_guard lock(self->mutex);
                if (!self->stop || self->stopping) end_by(signal);
                self->stopping = true;
                stop = self->stop;
            }
            spdlog::info("Stopping: storing what the sensor sent, then closing");
            stop();
        }
    });
    impl_->waiter.detach();
}

stop_signals::~stop_signals() = default;

void stop_signals::on_stop(std::function<void()> stop) {
    std::lock_guard lock(impl_->mutex);
    impl_->stop = std::move(stop);
}

void stop_signals::stopped() {}

}  // namespace qel
