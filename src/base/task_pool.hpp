#pragma once
// A few threads that run tasks handed to them, for work that goes on beside its caller (a long
// reply's next reads). Started with the first task; stopped and joined when destroyed, after
// the tasks already handed over. Few and lasting threads, not one per task: each thread's memory
// is reused task after task.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <type_traits>
#include <vector>

namespace qel {

class task_pool {
  public:
    task_pool(std::size_t threads, std::size_t places) : size_(threads), places_(places) {}
    task_pool(const task_pool&) = delete;
    task_pool& operator=(const task_pool&) = delete;
    ~task_pool() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        for (auto& t : threads_) t.join();
    }

    // Room for the results waiting in all callers' hands together: a caller takes a place
    // before it hands a task over and gives it back once it took the result, so that many slow
    // callers hold no more than a few results in all. False when none is free: do it yourself.
    bool take_place() {
        std::lock_guard lock(mutex_);
        if (places_ == 0) return false;
        --places_;
        return true;
    }
    void give_place() {
        std::lock_guard lock(mutex_);
        ++places_;
    }

    // Runs `f` on one of the threads; its value (or what it throws) comes through the future.
    template <typename F>
    auto run(F f) -> std::future<std::invoke_result_t<F>> {
        auto task = std::make_shared<std::packaged_task<std::invoke_result_t<F>()>>(std::move(f));
        auto result = task->get_future();
        {
            std::lock_guard lock(mutex_);
            if (threads_.empty()) {
                for (std::size_t i = 0; i < size_; ++i) threads_.emplace_back([this] { work(); });
            }
            tasks_.emplace_back([task] { (*task)(); });
        }
        wake_.notify_one();
        return result;
    }

  private:
    void work() {
        for (;;) {
            std::function<void()> task;
            {
                std::unique_lock lock(mutex_);
                wake_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
                if (tasks_.empty()) return;
                task = std::move(tasks_.front());
                tasks_.pop_front();
            }
            task();
        }
    }

    const std::size_t size_;
    std::mutex mutex_;  // guards tasks_, threads_, places_ and stopping_
    std::condition_variable wake_;
    std::deque<std::function<void()>> tasks_;
    std::vector<std::thread> threads_;
    std::size_t places_;
    bool stopping_ = false;
};

}  // namespace qel
