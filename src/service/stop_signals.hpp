#pragma once
// The orderly stop: SIGTERM and SIGINT (on Windows the console's Ctrl+C, Ctrl+Break and close
// events) call `stop` once, on a thread of their own; a second one while the stop runs ends the
// process at once. Create it first in main(), before any other thread starts, so that no other
// thread takes the signals.
#include <functional>

namespace qel {

class stop_signals {
  public:
    stop_signals();
    ~stop_signals();
    stop_signals(const stop_signals&) = delete;
    stop_signals& operator=(const stop_signals&) = delete;

    // What the first signal does. Until it is set, a signal ends the process at once: there is
    // nothing to keep yet.
    void on_stop(std::function<void()> stop);
    // Called when the stop is over (Windows holds a closing console until then).
    void stopped();

    struct impl;

  private:
    // The process's one, never freed: the thread that takes the signals (on Windows, the one the
    // system starts for a console event) may still use it while the process ends.
    impl* impl_;
};

}  // namespace qel
