#pragma once
// One running copy per user. The first copy holds a lock file and listens on a local socket beside
// it; a later launch finds the lock taken, tells the running copy to reopen (it then shows its
// settings window) and ends, so there is never a second copy with the same hot keys and monitors.
#include <QObject>

#include <memory>
#include <optional>
#include <string>

#include "Support/Files.hpp"

class QLocalServer;

namespace velko {

class SingleInstance : public QObject {
    Q_OBJECT
public:
    enum class Role {
        primary,     // this is the running copy
        handedOver,  // another copy runs and acknowledged the request to reopen
        unreachable  // another copy holds the lock but did not answer in time; this one must not run either
    };

    // folder: where the lock file and the socket are (created when missing, only for this user);
    // name: the application's identifier.
    SingleInstance(std::string folder, std::string name, QObject* parent = nullptr);
    ~SingleInstance() override;

    // $XDG_RUNTIME_DIR when it is an absolute path, else the caches folder ($XDG_CACHE_HOME, ~/.cache).
    static std::string defaultFolder();

    // Takes the lock and listens, or hands over to the copy that has it. `connectAttempts` tries
    // 100 ms apart cover a running copy that has not started listening yet. The hand-over counts only
    // when the running copy answers within `acknowledgeMilliseconds` of the connection. A folder or
    // lock file that cannot be used (a file in the folder's place) is named on standard error with the
    // system's reason, and this copy runs unguarded: primary.
    Role claim(int connectAttempts = 20, int acknowledgeMilliseconds = 2000);

    std::string lockPath() const;
    std::string socketPath() const;

signals:
    // A later launch asked this copy to reopen.
    void reopenRequested();

private:
    bool handOver(int attempts, int acknowledgeMilliseconds);

    std::string folder_;
    std::string name_;
    std::optional<support::files::FileLock> lock_;
    std::unique_ptr<QLocalServer> server_;
};

}  // namespace velko
