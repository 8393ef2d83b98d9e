// A polling loop with at most one request in flight: the next round starts only after the
// previous one finished and its pause passed. Failures stretch the pause, so a service that is
// down is not hammered, and the loop keeps trying so the page recovers by itself.

export class Poller {
    /**
     * task: async function doing one round. intervalMs: pause between rounds.
     * onError(error), onSuccess(): called after each round.
     */
    constructor(task, intervalMs, { onError = () => {}, onSuccess = () => {}, maxPauseMs = 15000 } = {}) {
        this.task = task;
        this.intervalMs = intervalMs;
        this.onError = onError;
        this.onSuccess = onSuccess;
        this.maxPauseMs = maxPauseMs;
        this.failures = 0;
        this.running = false;
        this.inFlight = false;
        this.again = false;
        this.wake = null;
        // Counts the starts: a loop stopped while its request was out ends when that request
        // does, even if the poller was started again meanwhile.
        this.starts = 0;
    }

    start() {
        if (this.running) return;
        this.running = true;
        this.starts += 1;
        this.loop(this.starts);
    }

    stop() {
        this.running = false;
        this.wake?.();
    }

    /** Runs a round soon: at once when idle, right after the current one when one runs. */
    now() {
        if (this.inFlight) this.again = true;
        else this.wake?.();
    }

    pause() {
        // Hidden tabs poll less; failures back off up to maxPauseMs.
        const base = document.hidden ? this.intervalMs * 5 : this.intervalMs;
        if (!this.failures) return base;
        return Math.min(this.maxPauseMs, base * 2 ** Math.min(this.failures, 6));
    }

    async loop(start) {
        const current = () => this.running && start === this.starts;
        while (current()) {
            this.inFlight = true;
            try {
                await this.task();
                this.failures = 0;
                this.onSuccess();
            } catch (error) {
                this.failures += 1;
                this.onError(error);
            }
            this.inFlight = false;
            if (!current()) break;
            if (this.again) {
                this.again = false;
                continue;
            }
            await new Promise((resolve) => {
                const timer = setTimeout(resolve, this.pause());
                this.wake = () => {
                    clearTimeout(timer);
                    resolve();
                };
            });
            this.wake = null;
        }
    }
}
