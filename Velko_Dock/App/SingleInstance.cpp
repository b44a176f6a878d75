#include "Velko_Dock/App/SingleInstance.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDeadlineTimer>
#include <QLocalServer>
#include <QLocalSocket>
#include <QThread>
#include <QVariant>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Support/Paths.hpp"

namespace velko {

namespace {
constexpr char reopenMessage[] = "reopen\n";
constexpr char acknowledgement[] = "ok\n";
constexpr qsizetype maxMessage = 64;
}  // namespace

SingleInstance::SingleInstance(std::string folder, std::string name, QObject* parent)
    : QObject(parent), folder_(std::move(folder)), name_(std::move(name)) {}

SingleInstance::~SingleInstance() {
    if (server_) server_->close();
}

std::string SingleInstance::defaultFolder() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime && runtime[0] == '/') return runtime;
    return support::paths::cachesFolder();
}

std::string SingleInstance::lockPath() const { return support::files::join(folder_, name_ + ".lock"); }
std::string SingleInstance::socketPath() const { return support::files::join(folder_, name_ + ".socket"); }

namespace {

// Without a place for the lock no copy could ever run: it runs unguarded, and the user hears why.
SingleInstance::Role unguarded(const char* what, const std::string& place, int error) {
    std::fprintf(stderr, "Velko Dock: %s %s (%s); not checking for another copy\n", what, place.c_str(),
                 std::strerror(error));
    return SingleInstance::Role::primary;
}

// Why the lock file could not be taken: 0 when another process holds it, -1 when no one does any more.
int lockRefusal(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return errno;
    int rc;
    do {
        rc = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    const int error = rc == 0 ? -1 : errno == EWOULDBLOCK ? 0 : errno;
    ::close(fd);
    return error;
}

}  // namespace

SingleInstance::Role SingleInstance::claim(int connectAttempts, int acknowledgeMilliseconds) {
    if (!support::files::exists(folder_)) {
        support::files::createDirectories(folder_);
        ::chmod(folder_.c_str(), 0700);
    }
    struct stat st {};
    if (::stat(folder_.c_str(), &st) != 0) return unguarded("cannot keep its lock in", folder_, errno);
    if (!S_ISDIR(st.st_mode)) return unguarded("cannot keep its lock in", folder_, ENOTDIR);
    if (::access(folder_.c_str(), W_OK) != 0) return unguarded("cannot keep its lock in", folder_, errno);
    // Only a lock another copy holds means another copy: anything else is the lock file's own fault.
    for (int attempt = 0;; ++attempt) {
        lock_.emplace(lockPath(), support::files::FileLock::Mode::exclusiveNonBlocking);
        if (lock_->locked()) break;
        lock_.reset();
        const int refusal = lockRefusal(lockPath());
        if (refusal == 0)
            return handOver(connectAttempts, acknowledgeMilliseconds) ? Role::handedOver : Role::unreachable;
        // The copy that held it has just ended: taken again.
        if (refusal < 0 && attempt < 3) continue;
        return unguarded("cannot take its lock", lockPath(), refusal < 0 ? EAGAIN : refusal);
    }

    server_ = std::make_unique<QLocalServer>();
    // Only this user's processes may connect.
    server_->setSocketOptions(QLocalServer::UserAccessOption);
    const QString path = QString::fromStdString(socketPath());
    // Whoever had the lock before has ended: its socket is stale.
    QLocalServer::removeServer(path);
    if (!server_->listen(path)) {
        std::fprintf(stderr, "Velko Dock: cannot listen on %s: %s\n", socketPath().c_str(),
                     server_->errorString().toLocal8Bit().constData());
        return Role::primary;
    }
    QObject::connect(server_.get(), &QLocalServer::newConnection, this, [this] {
        while (QLocalSocket* socket = server_->nextPendingConnection()) {
            QObject::connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
            QObject::connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
                // The one message there is; anything else, or too much, ends the connection.
                QByteArray buffer = socket->property("buffer").toByteArray() + socket->readAll();
                if (buffer.size() > maxMessage) {
                    socket->abort();
                    return;
                }
                const qsizetype end = buffer.indexOf('\n');
                if (end < 0) {
                    socket->setProperty("buffer", buffer);
                    return;
                }
                const bool reopen = buffer.left(end + 1) == QByteArray(reopenMessage);
                // The answer tells the later launch that this copy is alive and took the request.
                if (reopen) socket->write(acknowledgement, sizeof acknowledgement - 1);
                socket->disconnectFromServer();
                if (reopen) emit reopenRequested();
            });
        }
    });
    return Role::primary;
}

bool SingleInstance::handOver(int attempts, int acknowledgeMilliseconds) {
    const QString path = QString::fromStdString(socketPath());
    for (int i = 0; i < attempts; ++i) {
        QLocalSocket socket;
        socket.connectToServer(path);
        if (socket.waitForConnected(1000)) {
            // A copy that is stopped, or whose main thread is stuck, still has its connection accepted
            // by the system: only its answer shows that it will reopen.
            QDeadlineTimer deadline(acknowledgeMilliseconds);
            socket.write(reopenMessage, sizeof reopenMessage - 1);
            while (socket.bytesToWrite() > 0 && !deadline.hasExpired() &&
                   socket.waitForBytesWritten(int(deadline.remainingTime()))) {
            }
            QByteArray answer;
            while (!answer.contains('\n') && answer.size() < maxMessage && !deadline.hasExpired()) {
                if (socket.bytesAvailable() == 0 && !socket.waitForReadyRead(int(deadline.remainingTime()))) break;
                answer += socket.readAll();
            }
            socket.abort();
            return answer.startsWith(acknowledgement);
        }
        if (i + 1 < attempts) QThread::msleep(100);
    }
    return false;
}

}  // namespace velko
