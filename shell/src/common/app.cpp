#include "shell/app.hpp"

#include <condition_variable>
#include <mutex>

namespace shell {
namespace {

// One dispatch_wait: the waiter and the loop agree on whether `fn` runs. A
// waiter that gives up (stop requested) first marks the call abandoned, so
// that `fn`, which may refer to the waiter's stack, can never run afterwards.
struct Rendezvous {
  enum class State { queued, running, done, abandoned, dropped };
  std::mutex mutex;
  std::condition_variable changed;
  State state = State::queued;

  void set(State s) {
    {
      std::lock_guard lock(mutex);
      state = s;
    }
    changed.notify_all();
  }
};

// Held by the dispatched call alone: when the loop destroys the call without
// running it, the waiter learns so at once.
struct DropNotice {
  std::shared_ptr<Rendezvous> r;
  explicit DropNotice(std::shared_ptr<Rendezvous> rendezvous) : r(std::move(rendezvous)) {}
  DropNotice(const DropNotice&) = delete;
  DropNotice& operator=(const DropNotice&) = delete;
  ~DropNotice() {
    {
      std::lock_guard lock(r->mutex);
      if (r->state != Rendezvous::State::queued) return;
      r->state = Rendezvous::State::dropped;
    }
    r->changed.notify_all();
  }
};

}  // namespace

Status App::dispatch_wait(std::function<void()> fn) {
  if (on_loop_thread()) return fail("dispatch_wait called on the event-loop thread would never return");
  const StopSignal& stop = stop_signal();
  if (stop.stop_requested()) return fail("the program is ending");
  auto r = std::make_shared<Rendezvous>();
  auto notice = std::make_shared<DropNotice>(r);
  if (!dispatch([fn = std::move(fn), r, notice] {
        {
          std::lock_guard lock(r->mutex);
          if (r->state != Rendezvous::State::queued) return;
          r->state = Rendezvous::State::running;
        }
        struct Done {
          Rendezvous& r;
          ~Done() { r.set(Rendezvous::State::done); }
        } done{*r};
        fn();
      }))
    return fail("the event loop has ended");
  notice.reset();
  auto wake = stop.on_stop([r] {
    std::lock_guard lock(r->mutex);
    r->changed.notify_all();
  });
  std::unique_lock lock(r->mutex);
  r->changed.wait(lock, [&] {
    return r->state == Rendezvous::State::done || r->state == Rendezvous::State::dropped ||
           (r->state == Rendezvous::State::queued && stop.stop_requested());
  });
  switch (r->state) {
    case Rendezvous::State::done: return {};
    case Rendezvous::State::dropped: return fail("the event loop ended before running the call");
    default:
      r->state = Rendezvous::State::abandoned;
      return fail("the program is ending");
  }
}

}  // namespace shell

namespace shell {

Status App::run_on_loop(std::function<void()> fn) {
  if (on_loop_thread()) {
    fn();
    return {};
  }
  if (!dispatch(std::move(fn))) return fail("the event loop has ended");
  return {};
}

std::string App::builtin_url(std::string_view page) const { return pages_origin() + "/" + std::string(page); }

std::string App::start_address(std::string_view url_or_page) const {
  return url_or_page.find(':') == std::string_view::npos ? builtin_url(url_or_page) : std::string(url_or_page);
}

}  // namespace shell
