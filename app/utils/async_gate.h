#pragma once
// A one-shot gate for coroutines: `co_await gate.wait()` suspends until
// open() is called (or continues at once when it already was). Waiters are
// resumed synchronously inside open(), in the order they arrived. Used to
// run queued operations one after another.
#include <coroutine>
#include <vector>

namespace drovel::app {

class AsyncGate {
 public:
  bool isOpen() const { return m_open; }

  void open() {
    if (m_open) return;
    m_open = true;
    auto waiters = std::move(m_waiters);
    m_waiters.clear();
    for (auto h : waiters) h.resume();
  }

  struct Awaiter {
    AsyncGate* gate;
    bool await_ready() const noexcept { return gate->m_open; }
    void await_suspend(std::coroutine_handle<> h) { gate->m_waiters.push_back(h); }
    void await_resume() const noexcept {}
  };
  Awaiter wait() { return Awaiter{this}; }

 private:
  bool m_open = false;
  std::vector<std::coroutine_handle<>> m_waiters;
};

}  // namespace drovel::app
