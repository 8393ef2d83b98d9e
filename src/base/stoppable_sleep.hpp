#pragma once
// A background thread that sleeps between rounds and must stop at once when asked (the reader's
// poll, the history writer's round, the MQTT publisher's wait for the broker).
//
// Not std::jthread with the stop_token wait of std::condition_variable_any: that wait registers
// a std::stop_callback, and with mingw-w64's libstdc++ (GCC 12, no futex: GCC bug 106183) the
// callback's destructor can miss the wake-up it waits for while the stopping thread still runs the
// callback. The stopped thread then sleeps forever, and the join with it.
#include <chrono>
#include <concepts>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

namespace qel {

// The stop request a stoppable_thread hands to the function it runs.
class stop_signal {
  public:
    void request_stop() {
        {
            std::lock_guard lock(mutex_);
            stopped_ = true;
        }
        wake_.notify_all();
    }

    bool stop_requested() const {
        std::lock_guard lock(mutex_);
        return stopped_;
    }

    // Sleeps `period`, or less when the stop is requested meanwhile; true when the thread goes on.
    bool sleep_unless_stopped(std::chrono::milliseconds period) {
        std::unique_lock lock(mutex_);
        return !wake_.wait_for(lock, period, [this] { return stopped_; });
    }

  private:
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    bool stopped_ = false;
};

// A thread that runs `body(stop_signal&)`. Destroying it, assigning to it or stop() requests the
// stop and joins the thread, as std::jthread does.
class stoppable_thread {
  public:
    stoppable_thread() = default;

    template <class Body>
    requires std::invocable<Body&, stop_signal&>
    explicit stoppable_thread(Body body)
        : signal_(std::make_unique<stop_signal>()),
          thread_([body = std::move(body), signal = signal_.get()]() mutable { body(*signal); }) {}

    stoppable_thread(stoppable_thread&&) noexcept = default;
    stoppable_thread& operator=(stoppable_thread&& other) noexcept {
        stop();
        signal_ = std::move(other.signal_);
        thread_ = std::move(other.thread_);
        return *this;
    }
    ~stoppable_thread() { stop(); }

    void stop() {
        if (signal_) signal_->request_stop();
        if (thread_.joinable()) thread_.join();
    }

  private:
    std::unique_ptr<stop_signal> signal_;  // the thread's, where it stays while the thread runs
    std::thread thread_;
};

inline bool sleep_unless_stopped(stop_signal& stop, std::chrono::milliseconds period) {
    return stop.sleep_unless_stopped(period);
}

}  // namespace qel
