#pragma once
// The login item as an XDG autostart entry: <autostart folder>/<application id>.desktop, whose command
// line starts this program with a marker argument, so that a launch by the session at login can be
// told from any other. The autostart folder is $XDG_CONFIG_HOME/autostart ($XDG_CONFIG_HOME when it
// is an absolute path, else ~/.config).
#include <optional>
#include <string>
#include <vector>

#include "platform/LoginItem.hpp"

namespace platform {

class LinuxLoginItem : public LoginItem {
public:
    // The argument the entry adds to the command line.
    static constexpr const char* loginMarker = "--login-item";

    // program: the executable the entry starts; empty means this process's own executable.
    // autostartFolder: empty means the folder named above.
    LinuxLoginItem(std::string applicationId, std::string displayName, std::string program = {},
                   std::string autostartFolder = {});

    LoginItemStatus status() override;
    bool registerItem() override;
    bool unregisterItem() override;
    // There is no common place for autostart settings on Linux desktops; nothing opens.
    void openSystemSettingsLoginItems() override;
    bool launchedAsLoginItem(const std::vector<std::string>& arguments) override;

    std::string entryPath() const;
    static std::string defaultAutostartFolder();
    static std::string currentExecutable();

    // The command-line field of a desktop entry for these arguments, and back (nothing when the field
    // is malformed). Exposed for tests.
    static std::optional<std::string> execField(const std::vector<std::string>& arguments);
    static std::optional<std::vector<std::string>> parseExecField(const std::string& field);

private:
    std::string applicationId_;
    std::string displayName_;
    std::string program_;
    std::string folder_;
};

}  // namespace platform
