/*
 * Reports process exits through a callback, using Linux pidfds, which become readable when their
 * process ends. watch() adds a pidfd to an epoll set; a reader thread polls that set and posts a
 * drain to the serial queue, and the drain takes the ready events and calls onExit. The reader
 * then waits until the drain is done. Posted work holds the state weakly, so destroying the
 * watcher, even from within onExit, ends the reader and turns late drains into nothing.
 */
#include "MiratCore/Foundation/ExitWatcher.hpp"

#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace mirat {

namespace {
int openPidfd(std::int32_t pid) {
#ifdef SYS_pidfd_open
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
    (void)pid;
    errno = ENOSYS;
    return -1;
#endif
}
}  // namespace

// mutex guards the watched set, the callback and closed; readerMutex guards just the two flags.
// The reader never takes mutex, so the destructor can join it even while a drain on the same
// thread holds that lock.
struct ExitWatcher::State {
    // Recursive: onExit may call watch() or destroy the watcher from inside drain().
    mutable std::recursive_mutex mutex;
    int kq = -1;
    std::map<std::int32_t, int> pidfds;  // the watched set, with each process's pidfd
    OnExit onExit;
    bool closed = false;

    std::shared_ptr<SerialQueue> queue;
    int wakeFd = -1;
    std::thread reader;
    std::mutex readerMutex;
    std::condition_variable readerWake;
    bool drainPending = false;
    bool stopping = false;

    void drain() {
        std::lock_guard lock(mutex);
        while (!closed && kq >= 0) {
            epoll_event events[16] = {};
            // A time-out of 0 takes what is ready without blocking. With 20 exits the rounds bring
            // 16, then 4, then 0, which ends the loop.
            int n = ::epoll_wait(kq, events, 16, 0);
            if (n <= 0) break;
            for (int i = 0; i < n && !closed; ++i) {
                auto pid = static_cast<std::int32_t>(events[i].data.u64);
                auto it = pidfds.find(pid);
                if (it == pidfds.end()) continue;
                ::epoll_ctl(kq, EPOLL_CTL_DEL, it->second, nullptr);
                ::close(it->second);
                // Forgotten before the callback runs, so onExit can watch the same number again
                // and get a new pidfd instead of the answer that it is already watched.
                pidfds.erase(it);
                if (onExit) onExit(pid, 0);
            }
        }
    }

    void readerLoop(std::weak_ptr<State> self) {
        for (;;) {
            // Both descriptors are read without a lock: they are set before this thread starts and
            // change only after it is joined.
            pollfd fds[2] = {{kq, POLLIN, 0}, {wakeFd, POLLIN, 0}};
            int r = ::poll(fds, 2, -1);
            if (r < 0) {
                if (errno == EINTR) continue;
                return;
            }
            if (fds[1].revents) return;
            if (!(fds[0].revents & POLLIN)) {
                if (fds[0].revents) return;  // the event queue broke
                continue;
            }
            {
                std::lock_guard lock(readerMutex);
                // Set before posting. The other way round, a fast drain could clear the flag first
                // and the reader would wait for a drain that had already happened.
                drainPending = true;
            }
            queue->async([self] {
                auto s = self.lock();
                if (!s) return;
                s->drain();
                {
                    std::lock_guard lock(s->readerMutex);
                    s->drainPending = false;
                }
                s->readerWake.notify_all();
            });
            // The queue stays readable until drained; wait for the drain before polling again.
            std::unique_lock lock(readerMutex);
            readerWake.wait(lock, [this] { return !drainPending || stopping; });
            if (stopping) return;
        }
    }
};

ExitWatcher::ExitWatcher(std::shared_ptr<SerialQueue> queue, OnExit onExit) : state_(std::make_shared<State>()) {
    State& s = *state_;
    s.queue = queue ? std::move(queue) : SerialQueue::standard();
    s.onExit = std::move(onExit);
    s.kq = ::epoll_create1(EPOLL_CLOEXEC);
    s.wakeFd = ::eventfd(0, EFD_CLOEXEC);
    if (s.kq >= 0 && s.wakeFd >= 0) {
        // The reader holds only a weak reference in what it posts: a watcher that is gone is not kept
        // alive by its own events, and a late event does nothing.
        s.reader = std::thread(&State::readerLoop, state_.get(), std::weak_ptr<State>(state_));
    }
}

ExitWatcher::~ExitWatcher() {
    State& s = *state_;
    {
        std::lock_guard lock(s.readerMutex);
        // The reader may be in either of two waits: this flag ends the one for a drain, and the
        // write to wakeFd ends the poll.
        s.stopping = true;
    }
    s.readerWake.notify_all();
    if (s.wakeFd >= 0) {
        std::uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(s.wakeFd, &one, sizeof one);
    }
    // Joined before the descriptors are closed, or the reader could poll a number that has since
    // been given to something else.
    if (s.reader.joinable()) s.reader.join();
    std::lock_guard lock(s.mutex);
    // When onExit destroys the watcher, the drain further up the stack sees this on return and
    // leaves its loop.
    s.closed = true;
    for (auto& [pid, fd] : s.pidfds) ::close(fd);
    s.pidfds.clear();
    if (s.kq >= 0) ::close(s.kq);
    if (s.wakeFd >= 0) ::close(s.wakeFd);
    s.kq = s.wakeFd = -1;
}

bool ExitWatcher::watch(std::int32_t pid) {
    State& s = *state_;
    std::lock_guard lock(s.mutex);
    if (pid <= 0) return false;
    if (s.pidfds.count(pid)) return true;
    if (s.kq < 0 || s.closed) return false;
    int fd = openPidfd(pid);
    if (fd < 0) return false;
    epoll_event event{};
    // A pidfd stays readable after the exit; one-shot delivery reports it once. A process that has
    // exited but is not yet reaped can still be added, and its event arrives at once.
    event.events = EPOLLIN | EPOLLONESHOT;
    event.data.u64 = static_cast<std::uint64_t>(pid);
    if (::epoll_ctl(s.kq, EPOLL_CTL_ADD, fd, &event) != 0) {
        ::close(fd);
        return false;
    }
    s.pidfds.emplace(pid, fd);
    return true;
}

void ExitWatcher::drain() {
    auto keep = state_;  // onExit may destroy the watcher while this runs
    keep->drain();
}

void ExitWatcher::setOnExit(OnExit onExit) {
    std::lock_guard lock(state_->mutex);
    state_->onExit = std::move(onExit);
}

std::set<std::int32_t> ExitWatcher::watched() const {
    std::lock_guard lock(state_->mutex);
    std::set<std::int32_t> out;
    for (const auto& [pid, fd] : state_->pidfds) out.insert(pid);
    return out;
}

int ExitWatcher::kq() const {
    std::lock_guard lock(state_->mutex);
    return state_->kq;
}

}  // namespace mirat
