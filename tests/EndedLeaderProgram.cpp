// A process whose main thread ends while a second thread sleeps on, until the process is killed.
#include <pthread.h>
#include <unistd.h>

namespace {

void* sleepOn(void*) {
    for (;;) ::pause();
}

}  // namespace

int main() {
    pthread_t thread;
    if (::pthread_create(&thread, nullptr, sleepOn, nullptr) != 0) return 1;
    ::pthread_exit(nullptr);
}
