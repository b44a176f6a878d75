#include "MiratCore/Foundation/SignalSource.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace mirat {

struct SignalSource::State {
    int signo = 0;
    std::shared_ptr<SerialQueue> queue;
    std::function<void()> handler;
    std::atomic<bool> cancelled{false};
    // Held while the handler runs, so cancel() can wait for a running call to end.
    std::recursive_mutex running;
};

namespace {

// The self-pipe: the process-level handler may only do async-signal-safe work, so it writes the
// signal number into a pipe and a reader thread does the rest.
std::atomic<int> gWriteFd{-1};
std::once_flag gPipeOnce;

std::mutex gRegistryMutex;
std::vector<std::weak_ptr<SignalSource::State>>& registry() {
    static auto* r = new std::vector<std::weak_ptr<SignalSource::State>>();
    return *r;
}

extern "C" void onSignal(int signo) {
    int saved = errno;
    int fd = gWriteFd.load(std::memory_order_relaxed);
    if (fd >= 0) {
        auto byte = static_cast<unsigned char>(signo);
        // A full pipe already holds a wake-up; dropping this byte loses nothing but a repeat.
        [[maybe_unused]] ssize_t n = ::write(fd, &byte, 1);
    }
    errno = saved;
}

void deliver(const std::set<int>& signals) {
    std::vector<std::shared_ptr<SignalSource::State>> targets;
    {
        std::lock_guard lock(gRegistryMutex);
        auto& r = registry();
        r.erase(std::remove_if(r.begin(), r.end(), [](const auto& w) { return w.expired(); }), r.end());
        for (const auto& w : r)
            if (auto s = w.lock(); s && signals.count(s->signo) && !s->cancelled) targets.push_back(s);
    }
    for (auto& s : targets) {
        s->queue->async([s] {
            std::lock_guard lock(s->running);
            if (!s->cancelled) s->handler();
        });
    }
}

void readerLoop(int readFd) {
    unsigned char buf[64];
    for (;;) {
        ssize_t n = ::read(readFd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        deliver(std::set<int>(buf, buf + n));
    }
}

void ensurePipe() {
    std::call_once(gPipeOnce, [] {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return;
        ::fcntl(fds[1], F_SETFL, ::fcntl(fds[1], F_GETFL) | O_NONBLOCK);
        gWriteFd.store(fds[1]);
        // Lives as long as the process: signals can arrive until the very end.
        std::thread(readerLoop, fds[0]).detach();
    });
}

void installHandler(int signo) {
    ensurePipe();
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(signo, &action, nullptr);
}

}  // namespace

SignalSource::SignalSource(std::shared_ptr<State> state) : state_(std::move(state)) {}

SignalSource::~SignalSource() { cancel(); }

int SignalSource::signal() const { return state_->signo; }

void SignalSource::cancel() {
    state_->cancelled = true;
    // Waits for a handler call in progress, unless the caller is that handler.
    std::lock_guard lock(state_->running);
}

namespace CaughtSignal {

std::unique_ptr<SignalSource> make(int signo, std::shared_ptr<SerialQueue> queue, std::function<void()> handler) {
    installHandler(signo);
    auto state = std::make_shared<SignalSource::State>();
    state->signo = signo;
    state->queue = queue ? std::move(queue) : SerialQueue::standard();
    state->handler = std::move(handler);
    {
        std::lock_guard lock(gRegistryMutex);
        registry().push_back(state);
    }
    return std::make_unique<SignalSource>(std::move(state));
}

void rearm(int signo) { installHandler(signo); }

}  // namespace CaughtSignal
}  // namespace mirat
