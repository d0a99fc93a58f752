#pragma once

#include <functional>
#include <list>
#include <mutex>
#include <set>
#include <thread>

namespace varnhold::model {

// Runs closures on the main (GUI) thread, in the order posted. Any thread may post.
class MainQueue {
  public:
    virtual ~MainQueue() = default;
    virtual void post(std::function<void()> task) = 0;
};

// Runs closures off the main thread.
class Background {
  public:
    virtual ~Background() = default;
    virtual void run(std::function<void()> task) = 0;
};

// One thread per task; waits for the running ones when destroyed, so tasks
// must end soon once told to stop.
class ThreadBackground final : public Background {
  public:
    ~ThreadBackground() override {
        std::list<std::thread> threads;
        {
            std::lock_guard lock(m_mutex);
            threads.swap(m_threads);
        }
        for (auto& t : threads)
            t.join();
    }
    void run(std::function<void()> task) override {
        std::lock_guard lock(m_mutex);
        // Reap threads that are done, so a long session does not pile them up.
        for (auto it = m_threads.begin(); it != m_threads.end();) {
            auto done = m_done.find(it->get_id());
            if (done != m_done.end()) {
                it->join();
                m_done.erase(done);
                it = m_threads.erase(it);
            } else {
                ++it;
            }
        }
        m_threads.emplace_back([this, task = std::move(task)] {
            task();
            std::lock_guard lock(m_mutex);
            m_done.insert(std::this_thread::get_id());
        });
    }

  private:
    std::mutex m_mutex;
    std::list<std::thread> m_threads;
    std::set<std::thread::id> m_done;
};

} // namespace varnhold::model
