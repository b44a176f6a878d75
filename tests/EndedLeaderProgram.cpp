// A process whose main thread ends while a second thread sleeps on, until the process is killed. The
// second thread holds the number of bytes given as the argument, touched before the main thread ends.
#include <pthread.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace {

void* sleepOn(void*) {
    for (;;) ::pause();
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t bytes = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 0;
    void* held = bytes ? std::malloc(bytes) : nullptr;
    if (bytes && !held) return 1;
    if (held) std::memset(held, 1, bytes);
    pthread_t thread;
    if (::pthread_create(&thread, nullptr, sleepOn, held) != 0) return 1;
    ::pthread_exit(nullptr);
}
