/*
 * Judges what a folder or file is and whether it can go, and finds what takes space or has grown
 * in a scanned tree. kind() maps a path to advice through an ordered chain of rules in which the
 * first match wins. treeAdvice() and collectChanges() walk the tree with it, using a set of
 * container folders to decide where to go deeper and where to report a folder as a whole. find()
 * and graft() locate and replace a part of the tree while keeping the totals above it right. Sums
 * saturate instead of overflowing.
 */
#include "MiratCore/Disk/DiskAdvice.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <string_view>

#include <unicode/unistr.h>

#include "MiratCore/Cleanup/Uninstall.hpp"
#include "MiratCore/Foundation/InfoPlist.hpp"

namespace mirat::DiskUsage {

namespace {

constexpr const char* kStoragePane = "x-apple.systempreferences:com.apple.settings.Storage";
constexpr const char* kAccountPane = "x-apple.systempreferences:com.apple.systempreferences.AppleIDSettings";

// One folder, written relative to the home folder, whose contents can be built or downloaded
// again, with its name in English and Russian.
struct Regrowable {
    const char* folder;
    const char* what;
    const char* whatRu;
};

// The number must equal the count of rows. With a larger one the extra rows hold null pointers,
// which kind() would join to a path.
constexpr std::array<Regrowable, 12> kRegrowable{{
    {"Library/Developer/Xcode/DerivedData", "Xcode build data", "Данные сборки Xcode"},
    {"Library/Developer/CoreSimulator/Caches", "Simulator caches", "Кэши симуляторов"},
    {"Library/Developer/Xcode/iOS DeviceSupport", "iOS device symbols", "Символы устройств iOS"},
    {"Library/Developer/Xcode/watchOS DeviceSupport", "watchOS device symbols", "Символы устройств watchOS"},
    {".npm", "npm cache", "Кэш npm"},
    {".gradle/caches", "Gradle caches", "Кэши Gradle"},
    {".cache", "Tool caches", "Кэши инструментов"},
    {".cargo/registry", "Rust packages", "Пакеты Rust"},
    {"go/pkg/mod", "Go modules", "Модули Go"},
    {".m2/repository", "Maven packages", "Пакеты Maven"},
    {".pub-cache", "Dart packages", "Пакеты Dart"},
    {".cocoapods", "CocoaPods specs", "Спецификации CocoaPods"},
}};

template <std::size_t N>
bool oneOf(std::string_view s, const std::array<std::string_view, N>& list) {
    return std::find(list.begin(), list.end(), s) != list.end();
}

// Here too the numbers must match the entries: a spare entry is an empty text, which in the
// extension lists would match every file without an extension.
constexpr std::array<std::string_view, 4> kBuildFolders{"node_modules", ".build", "DerivedData", "Pods"};
constexpr std::array<std::string_view, 7> kVirtualDisks{"vmwarevm", "utm", "pvm", "vbox", "qcow2", "vdi", "vmdk"};
constexpr std::array<std::string_view, 3> kDiskIndexes{".Spotlight-V100", ".fseventsd", ".DocumentRevisions-V100"};
constexpr std::array<std::string_view, 6> kAppLibraries{"dtbase2", "dtsparse", "lrcat", "fcpbundle", "logicx", "aplibrary"};
constexpr std::array<std::string_view, 5> kInstallers{"dmg", "pkg", "mpkg", "xip", "iso"};

bool startsWith(std::string_view s, std::string_view prefix) {
    return s.size() >= prefix.size() && s.compare(0, prefix.size(), prefix) == 0;
}
bool endsWith(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}
// The path is the folder or lies under it.
bool within(std::string_view path, std::string_view folder) {
    // The slash check keeps "/a/bc" out of "/a/b", and the size is compared first so that the
    // index stays in range. The folder is expected without a trailing slash: "/a/" would not hold
    // "/a/b".
    return path == folder ||
           (path.size() > folder.size() && startsWith(path, folder) && path[folder.size()] == '/');
}

std::string lower(const std::string& text) {
    // Extensions are compared in lower case, so "Disk.VMDK" meets the entry "vmdk". Whole names
    // are compared as they are.
    auto u = icu::UnicodeString::fromUTF8(text);
    u.toLower();
    std::string out;
    u.toUTF8String(out);
    return out;
}

Kind make(Safety safety, Action action, const char* what, const char* whatRu, const char* how, const char* howRu) {
    return Kind{safety, what, whatRu, how, howRu, std::move(action)};
}

// Sums that real disks never bring near the limits; a corrupt snapshot must not make them undefined.
std::int64_t saturatingSub(std::int64_t a, std::int64_t b) {
    std::int64_t r;
    if (!__builtin_sub_overflow(a, b, &r)) return r;
    // An overflow can only go one way for a given sign of b: taking away a negative number passes
    // the top, taking away a positive one the bottom. In saturatingAdd() it is the reverse.
    return b < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}
std::int64_t saturatingAdd(std::int64_t a, std::int64_t b) {
    std::int64_t r;
    if (!__builtin_add_overflow(a, b, &r)) return r;
    return b < 0 ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
}

}  // namespace

std::string pathExtension(const std::string& path) {
    const std::string name = lastPathComponent(path);
    const std::size_t dot = name.rfind('.');
    // A dot at the start marks a hidden name and no extension, so ".cache" gives nothing, while
    // "a.tar.gz" gives "gz".
    if (dot == std::string::npos || dot == 0 || name == "/") return {};
    return name.substr(dot + 1);
}

// "/a/b/" gives "/a", "/a" and "/" give "/", and a single name without a slash gives an empty
// text. treeAdvice() compares the result with container paths, so it must not end in a slash.
std::string deletingLastPathComponent(const std::string& path) {
    std::size_t end = path.size();
    while (end > 1 && path[end - 1] == '/') --end;
    if (end == 1 && path[0] == '/') return "/";
    const std::size_t slash = end == 0 ? std::string::npos : path.rfind('/', end - 1);
    if (slash == std::string::npos) return {};
    if (slash == 0) return "/";
    // Repeated slashes before the last component go as well: "/a//b" gives "/a".
    std::size_t cut = slash;
    while (cut > 1 && path[cut - 1] == '/') --cut;
    return path.substr(0, cut);
}

// The order of the rules matters: narrow ones stand before the wider ones that would also match.
// The result depends on the path, and for application bundles on their Info.plist; sizes play no
// part.
Kind kind(const std::string& path, const std::string& home) {
    const std::string name = lastPathComponent(path);
    const std::string ext = lower(pathExtension(path));
    const std::string library = home + "/Library";

    // Matches only this exact path, and its text speaks for more than the folder itself, such as
    // snapshots and folders not counted.
    if (path == "/System")
        return make(Safety::keep, Action::settings(kStoragePane),
                    "macOS, swap, snapshots, other users and the folders not counted",
                    "macOS, своп, снимки, другие пользователи и непосчитанные папки",
                    "macOS manages its part; local Time Machine snapshots are freed by macOS itself when space runs "
                    "low. Folders not counted (Desktop, Documents, app data, Mail…) are in here too: allow them to "
                    "see their sizes.",
                    "Свою часть ведёт macOS; локальные снимки Time Machine она удаляет сама, когда места мало. Сюда "
                    "же входят непосчитанные папки («Рабочий стол», «Документы», данные программ, «Почта»…): "
                    "разрешите их, чтобы увидеть размеры.");
    // Must precede the rule for hidden folders in the home folder, which would otherwise ask for a
    // review of the Trash.
    if (within(path, home + "/.Trash") || name == ".Trashes")
        return make(Safety::safe, Action::reveal(path), "Trash", "Корзина", "Empty the Trash in Finder.",
                    "Очистите Корзину в Finder.");
    // Placed before the Library and hidden-folder rules because these rows lie inside both:
    // "~/.npm/x" is an npm cache here and would otherwise be data of a command-line tool.
    for (const auto& row : kRegrowable)
        if (within(path, home + "/" + row.folder))
            return make(Safety::safe, Action::cleanup(), row.what, row.whatRu,
                        "Rebuilt or downloaded again when needed. Remove in Clean up.",
                        "Пересоберётся или скачается заново. Удаляется в «Очистке».");
    if (within(path, library + "/Caches"))
        return make(Safety::safe, Action::cleanup(), "Cache", "Кэш",
                    "Apps rebuild their caches. Clean up removes the developer ones; others: quit the app, then move "
                    "the folder to the Trash.",
                    "Программы пересоздают кэш сами. Кэши разработки удаляет «Очистка»; остальные — закройте "
                    "программу и перенесите папку в Корзину.");
    if (within(path, library + "/Logs"))
        return make(Safety::safe, Action::reveal(path), "Logs", "Журналы", "Old logs can go.",
                    "Старые журналы можно удалить.");
    // Goes by the name of the last component alone, wherever it is. The folder itself matches and
    // a path inside it does not: "p/node_modules" is a build folder, "p/node_modules/x" is judged
    // by the later rules.
    if (oneOf(name, kBuildFolders))
        return make(Safety::safe, Action::cleanup(), "Build folder of a project", "Папка сборки проекта",
                    "Restored by npm install / swift build / pod install. Clean up removes idle ones.",
                    "Восстановится через npm install / swift build / pod install. Неиспользуемые удаляет «Очистка».");
    // Device backups, Xcode archives and simulator devices need more care than caches but can be
    // thinned out, so they are taken before the wider Library rules that say keep.
    if (within(path, library + "/Application Support/MobileSync"))
        return make(Safety::review, Action::reveal(path), "iPhone and iPad backups", "Резервные копии iPhone и iPad",
                    "Delete old backups in Finder → your device → Manage Backups, never in this folder.",
                    "Старые копии удаляйте в Finder → устройство → «Управлять резервными копиями», не в этой папке.");
    if (within(path, library + "/Developer/Xcode/Archives"))
        return make(Safety::review, Action::reveal(path), "Xcode archives", "Архивы Xcode",
                    "Needed to read crash reports of builds you shipped. Delete old ones in Xcode → Window → "
                    "Organizer.",
                    "Нужны, чтобы читать отчёты о сбоях выпущенных сборок. Старые удаляйте в Xcode → Window → "
                    "Organizer.");
    if (within(path, library + "/Developer/CoreSimulator/Devices"))
        return make(Safety::review, Action::reveal(path), "Simulator devices", "Устройства симуляторов",
                    "Each holds its apps and data. Delete unused ones in Xcode → Window → Devices and Simulators; "
                    "Clean up removes those of removed iOS versions.",
                    "В каждом — его программы и данные. Ненужные удаляйте в Xcode → Window → Devices and "
                    "Simulators; устройства удалённых версий iOS удаляет «Очистка».");
    // Only the library bundle itself matches. It stands before the Library and Downloads rules, so
    // a photo library kept there is still recognised.
    if (endsWith(name, ".photoslibrary"))
        return make(Safety::keep, Action::reveal(path), "Photos library", "Медиатека «Фото»",
                    "Never delete files inside. Delete photos in Photos, or turn on Photos → Settings → iCloud → "
                    "Optimize Mac Storage.",
                    "Ничего не удаляйте внутри. Удаляйте снимки в «Фото» или включите «Фото» → Настройки → iCloud → "
                    "«Оптимизировать хранилище Mac».");
    if (within(path, home + "/Music/Music") || within(path, home + "/Music/iTunes"))
        return make(Safety::keep, Action::reveal(path), "Music library", "Медиатека «Музыки»",
                    "Manage it in the Music app.", "Управляйте ею в «Музыке».");
    if (within(path, library + "/Mail"))
        return make(Safety::keep, Action::settings(kStoragePane), "Mail", "Почта",
                    "Delete old messages with large attachments in Mail; do not delete these files.",
                    "Удаляйте старые письма с крупными вложениями в «Почте»; файлы здесь не трогайте.");
    if (within(path, library + "/Messages"))
        return make(Safety::keep, Action::settings(kStoragePane), "Messages attachments", "Вложения «Сообщений»",
                    "Review them in System Settings → General → Storage → Messages.",
                    "Просмотрите их в Системных настройках → Основные → Хранилище → Сообщения.");
    if (within(path, library + "/Mobile Documents"))
        return make(Safety::keep, Action::settings(kAccountPane), "iCloud Drive", "iCloud Drive",
                    "Deleting here deletes it from iCloud on all devices. To free space keep it in iCloud: Remove "
                    "Download in Finder, or Optimize Mac Storage in iCloud settings.",
                    "Удаление здесь удаляет файл из iCloud на всех устройствах. Чтобы освободить место, оставьте его "
                    "в iCloud: «Удалить загруженную копию» в Finder или «Оптимизировать хранилище Mac» в настройках "
                    "iCloud.");
    if (within(path, library + "/CloudStorage"))
        return make(Safety::keep, Action::reveal(path), "Cloud drive (Google Drive, OneDrive, Dropbox…)",
                    "Облачный диск (Google Диск, OneDrive, Dropbox…)",
                    "Deleting here deletes it in the cloud. Free space with the provider's online-only / stream "
                    "setting.",
                    "Удаление здесь удаляет файл в облаке. Место освобождайте настройкой «только онлайн» / потоковой "
                    "передачей у самого сервиса.");
    if (within(path, library + "/Containers") || within(path, library + "/Group Containers"))
        return make(Safety::keep, Action::reveal(path), "App data (sandboxed apps)", "Данные программ (песочница)",
                    "Each app keeps its documents, chats and settings here. Clear them inside the app, or remove the "
                    "whole app with Uninstall.",
                    "Здесь документы, переписки и настройки программ. Очищайте их в самой программе или удалите "
                    "программу целиком через «Удалить программу».");
    if (within(path, library + "/Application Support"))
        return make(Safety::keep, Action::reveal(path), "App data", "Данные программ",
                    "Settings and data of apps; removed together with the app by Uninstall.",
                    "Настройки и данные программ; удаляются вместе с программой через «Удалить программу».");
    // The catch-all for the Library. It has to stay after the other Library rules, and what
    // follows only sees paths outside that folder.
    if (within(path, library))
        return make(Safety::keep, Action::reveal(path), kAccountData, "Настройки и системные данные вашей учётной записи",
                    "Do not delete by hand.", "Вручную не удаляйте.");
    // Docker.raw is named in full because its extension says too little to be listed with the
    // others.
    if (oneOf(ext, kVirtualDisks) || name == "Docker.raw")
        return make(Safety::review, Action::reveal(path), "Virtual machine disk", "Диск виртуальной машины",
                    "Delete the virtual machine in its app (VMware, UTM, Parallels, Docker), not the file.",
                    "Удаляйте виртуальную машину в её программе (VMware, UTM, Parallels, Docker), а не файл.");
    if (endsWith(path, ".app") && (within(path, "/Applications") || within(path, home + "/Applications"))) {
        // Stays empty when the Info.plist cannot be read or holds no identifier, and the lookup is
        // then made with the empty text.
        std::string identifier;
        if (auto plist = InfoPlist::read(path + "/Contents/Info.plist"))
            identifier = plist->text("CFBundleIdentifier").value_or("");
        if (Uninstall::excludedBundleIDs().count(identifier))
            return make(Safety::keep, Action::none(), "Part of macOS", "Часть macOS", "Cannot be removed.",
                        "Удалить нельзя.");
        // treeAdvice() recognises this action and limits how many applications it lists.
        return make(Safety::review, Action::uninstall(path), "App", "Программа",
                    "Not needed any more? Remove it with its files: Uninstall.",
                    "Больше не нужна? Удалите вместе с её файлами: «Удалить программу».");
    }
    // Only the two folders themselves; bundles inside them were handled just before.
    if (path == "/Applications" || path == home + "/Applications")
        return make(Safety::review, Action::reveal(path), "Apps", "Программы",
                    "Remove the ones you do not use with Uninstall.", "Ненужные удаляйте через «Удалить программу».");
    if (oneOf(name, kDiskIndexes))
        return make(Safety::keep, Action::none(), "Disk index kept by macOS", "Служебный индекс macOS на диске",
                    "Managed by macOS.", "Этим управляет macOS.");
    if (name == "Backups.backupdb" || ext == "backup" || ext == "sparsebundle")
        return make(Safety::keep, Action::reveal(path), "Time Machine backups", "Резервные копии Time Machine",
                    "Delete old backups only in Time Machine (or let it thin them out), never in Finder.",
                    "Старые копии удаляйте только в Time Machine (или пусть она прореживает сама), не в Finder.");
    // Reached by hidden items of the home folder that no earlier rule claimed, such as "~/.ssh",
    // while "~/.cargo/registry" has already been answered as Rust packages.
    if (startsWith(path, home + "/.") && !within(path, home + "/.Trash"))
        return make(Safety::review, Action::reveal(path), "Data of a command-line tool (hidden folder)",
                    "Данные программы командной строки (скрытая папка)",
                    "Settings, history and downloads of a tool such as an AI agent or a package manager. Clear it "
                    "with the tool's own commands.",
                    "Настройки, история и загрузки инструмента — AI-агента, менеджера пакетов. Очищайте его "
                    "собственными командами.");
    if (oneOf(ext, kAppLibraries))
        return make(Safety::keep, Action::reveal(path), "Database or library of an app (DEVONthink, Lightroom, Final Cut…)",
                    "База или библиотека программы (DEVONthink, Lightroom, Final Cut…)",
                    "Never delete files inside; delete items in the app, or move the whole library with the app's "
                    "help.",
                    "Ничего не удаляйте внутри; удаляйте записи в самой программе или переносите библиотеку целиком "
                    "по её инструкции.");
    // A disk image or package inside an application bundle is part of that application, so a path
    // through ".app/" is left to the later rules.
    if (oneOf(ext, kInstallers) && path.find(".app/") == std::string::npos)
        return make(Safety::safe, Action::reveal(path), "Installer", "Установщик",
                    "Once the app is installed the installer can go; download it again if needed.",
                    "После установки установщик можно удалить; при необходимости скачайте заново.");
    // Comes after the rules by type, so an installer in Downloads is called safe to remove while
    // an ordinary document there asks for a review.
    if (within(path, home + "/Downloads"))
        return make(Safety::review, Action::reveal(path), "Downloads", "Загрузки",
                    "Your downloads: sort them and delete what you no longer need.",
                    "Ваши загрузки: разберите и удалите ненужное.");
    // The last resort, so every path gets an answer. treeAdvice() and collectChanges() know this
    // kind by its text kYourFiles and look inside such folders; the text must come from that
    // constant.
    return make(Safety::review, Action::reveal(path), kYourFiles, "Ваши файлы",
                "Yours to decide: keep, move to another drive or delete.",
                "Решать вам: оставить, перенести на другой диск или удалить.");
}

// ---- tree advice ----

void treeAdvice(const Node& node, const std::string& home, const std::set<std::string>& containers,
                std::vector<Advice>& rows, int& appRows) {
    // Neither the node nor anything below it is looked at when it is small or locked.
    if (node.bytes < kSmallestAdvice || node.lock) return;
    Kind k = kind(node.path, home);
    const std::string parent = deletingLastPathComponent(node.path);
    auto visitChildren = [&] {
        for (const auto& child : node.children) treeAdvice(child, home, containers, rows, appRows);
    };
    // A container is too broad to advise on, so only what it holds can become a row.
    if (containers.count(node.path)) return visitChildren();
    // A plain folder in /Applications may group several bundles, so it is opened to reach them.
    if (parent == "/Applications" && !endsWith(node.path, ".app")) return visitChildren();
    // Part of the Library without a rule of its own gets no row, but a folder deeper down may have
    // one.
    if (k.what == kAccountData) return visitChildren();
    if (k.what == kYourFiles) {
        // Marks where the rows of this subtree begin, so that only those are summed below.
        const std::size_t before = rows.size();
        visitChildren();
        std::int64_t inside = 0;
        for (std::size_t i = before; i < rows.size(); ++i) inside = saturatingAdd(inside, rows[i].bytes);
        // What the rows inside do not already cover, so that no byte is advised twice.
        const std::int64_t remainder = saturatingSub(node.bytes, inside);
        // Only a folder directly in a container gets the remainder. With the home folder as a
        // container, take ~/Work of 50 GB, in it a folder "a" of 30 GB and in that a node_modules
        // of 12 GB. "a" adds no row, and ~/Work is listed with 50 - 12 = 38 GB after the 12 GB
        // row. Both must reach kSmallestAdvice.
        if (containers.count(parent) && remainder >= kSmallestAdvice)
            rows.push_back({node.path, node.name, remainder, std::move(k)});
        return;
    }
    // The counter is shared by the whole walk and rises only for applications. Starting from 0,
    // the first eight met are listed and the ninth and later ones are dropped.
    if (k.action.kind == Action::Case::uninstall && ++appRows >= 9) return;
    rows.push_back({node.path, node.name, node.bytes, std::move(k)});
}

// ---- growth ----

std::set<std::string> growthContainers(const std::string& home) {
    // Folders whose growth says little by itself. Caches, Application Support and the Applications
    // folders have kinds of their own, so only their place in this set lets collectChanges()
    // follow a change down to a single program's folder.
    return {home,
            "/Applications",
            home + "/Applications",
            home + "/Library",
            home + "/Library/Caches",
            home + "/Library/Application Support",
            home + "/Library/Developer",
            home + "/Library/Developer/Xcode",
            home + "/Library/Developer/CoreSimulator"};
}

namespace {

std::int64_t growth(const Node& node, const std::map<std::string, std::int64_t>* sizes) {
    if (node.lock) return 0;
    // Without earlier sizes the recent bytes recorded in the node stand in for the difference.
    if (!sizes) return node.recentBytes;
    auto it = sizes->find(node.path);
    // A path unknown earlier counts with its full size. 5 GB now and 3 GB before gives 2 GB, a new
    // folder of 5 GB gives 5 GB, and a folder that shrank gives a negative number.
    return saturatingSub(node.bytes, it == sizes->end() ? 0 : it->second);
}

}  // namespace

void collectChanges(const Node& node, const std::map<std::string, std::int64_t>* sizes, std::int64_t minimum,
                    const std::set<std::string>& containers, const std::string& home, std::vector<Change>& rows) {
    const std::int64_t g = growth(node, sizes);
    // The walk ends here for a folder that grew too little as a whole, whatever its children did.
    if (g < minimum) return;
    // Children from half the minimum upwards help to explain the growth, though only those that
    // reach the full minimum can get a row.
    const std::int64_t half = minimum / 2;
    std::vector<std::pair<const Node*, std::int64_t>> collected;
    for (const auto& child : node.children) {
        const std::int64_t cg = growth(child, sizes);
        if (cg >= half) collected.emplace_back(&child, cg);
    }
    // Decides whether the node may be replaced by its children. The set is asked first, which
    // spares the call to kind() for containers; an application, a cache or another recognised
    // folder is reported whole.
    bool breakable = containers.count(node.path) > 0;
    if (!breakable) {
        const std::string what = kind(node.path, home).what;
        breakable = what == kYourFiles || what == kAccountData;
    }
    if (breakable) {
        // 128 bits, because ten times a sum of sizes, or six times a saturated growth, can exceed
        // 64 bits.
        __int128 sum = 0;
        bool reaches = false;
        for (const auto& [child, cg] : collected) {
            sum += cg;
            reaches = reaches || cg >= minimum;
        }
        // The children replace the folder when they explain at least 60 percent of its growth and
        // one of them reaches the minimum. With a minimum of 100 MB and a growth of 200 MB,
        // children of 90 and 60 MB cover 150 of the 120 MB needed, but neither reaches 100, so the
        // folder itself is the row.
        if (sum * 10 >= static_cast<__int128>(g) * 6 && reaches) {
            // With children of 110 and 60 MB instead, only the first is followed. The rest of the
            // folder's growth gets no row, so the rows need not add up to the total.
            for (const auto& [child, cg] : collected)
                if (cg >= minimum) collectChanges(*child, sizes, minimum, containers, home, rows);
            return;
        }
    }
    rows.push_back({node.path, node.name, g});
}

std::vector<Change> changes(const Node& root, const std::map<std::string, std::int64_t>* sizes, std::int64_t minimum,
                            std::size_t limit, const std::string& home) {
    const auto containers = growthContainers(home);
    std::vector<Change> rows;
    // Starts at the children, so the root never appears as a change itself.
    for (const auto& child : root.children) collectChanges(child, sizes, minimum, containers, home, rows);
    // Sorted before cutting so that the limit keeps the largest changes. The stable sort leaves
    // equal ones in tree order.
    std::stable_sort(rows.begin(), rows.end(), [](const Change& a, const Change& b) { return a.bytes > b.bytes; });
    if (rows.size() > limit) rows.resize(limit);
    return rows;
}

// ---- find and graft ----

namespace {

bool holds(const std::string& outer, const std::string& path) { return within(path, outer); }

}  // namespace

const Node* Node::find(const Node& tree, const std::string& path) {
    if (tree.path == path) return &tree;
    // Only a child whose path leads to the wanted one is entered, so the search follows one branch
    // instead of the whole tree. The pointer returned refers into the tree and lasts only as long
    // as the tree is not changed; graft() also reorders children.
    for (const auto& child : tree.children)
        if (holds(child.path, path))
            if (const Node* found = find(child, path)) return found;
    return nullptr;
}

bool Node::graft(const Node& subtree, Node& tree) {
    if (tree.path == subtree.path) {
        Node copy = subtree;  // the subtree may be a part of the tree itself
        tree = std::move(copy);
        return true;
    }
    for (auto& child : tree.children) {
        if (!holds(child.path, subtree.path)) continue;
        // Kept now because grafting overwrites the child, and the difference is what the parent
        // has to take over.
        const std::int64_t bytesBefore = child.bytes;
        const std::int64_t recentBefore = child.recentBytes;
        if (!graft(subtree, child)) continue;
        // Each level above takes the change over as the calls return: a child going from 10 to 14
        // GB lifts a parent of 100 GB to 104. Using the difference keeps bytes that the parent
        // counts outside its listed children.
        tree.bytes = saturatingAdd(tree.bytes, saturatingSub(child.bytes, bytesBefore));
        tree.recentBytes = saturatingAdd(tree.recentBytes, saturatingSub(child.recentBytes, recentBefore));
        // Must come after the totals are updated, because sorting moves the nodes and child may
        // then refer to a different one. It keeps the largest first.
        std::stable_sort(tree.children.begin(), tree.children.end(),
                         [](const Node& a, const Node& b) { return a.bytes > b.bytes; });
        return true;
    }
    // No node has the subtree's path, and the tree is left as it was; a missing folder is not
    // added.
    return false;
}

}  // namespace mirat::DiskUsage
