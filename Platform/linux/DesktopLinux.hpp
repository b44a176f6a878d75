#pragma once
// The desktop services on Linux as far as they exist yet: preference domains as property-list files
// and the login item as an autostart entry are real; screens come from the application (its toolkit
// knows them). The window services answer as a desktop that gives nothing away does: Accessibility
// is not trusted, screen capture is not allowed, the window list is empty, monitors and hot keys are
// refused. A window-system backend takes their place later without any change to the tools.
// Notifications reach observers in this process only. Edge tiling is the desktop's own setting, read
// as LinuxWindowManagerSettings says.
#include <memory>
#include <string>

#include "platform/Desktop.hpp"

namespace platform {

class LinuxPreferences;
class LinuxLoginItem;

class LinuxDesktop {
public:
    // applicationDomain: the application's own preference domain (its identifier); displayName: how
    // the login item is named.
    LinuxDesktop(Screens& screens, std::string applicationDomain, std::string displayName);
    ~LinuxDesktop();
    LinuxDesktop(const LinuxDesktop&) = delete;
    LinuxDesktop& operator=(const LinuxDesktop&) = delete;

    Desktop desktop();
    LinuxPreferences& preferences();
    LinuxLoginItem& loginItem();

private:
    struct Services;
    std::unique_ptr<Services> services_;
};

}  // namespace platform
