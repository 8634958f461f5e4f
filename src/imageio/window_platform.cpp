/*
 * Predicts whether Qt could open a window, from the environment, the plugin files on disk and the
 * displays or devices themselves, without starting Qt. require_window_platform takes the entries
 * of platform_list in turn and passes them to judge, which looks for the plugin first and then for
 * the resource that platform needs. An empty problem string means success throughout. The first
 * entry without a problem ends the search; the reasons of those before it are gathered for the
 * error.
 */
#include "imageio/window_platform.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <xcb/xcb.h>

namespace imageio {

namespace {

// An unset variable and an empty one look the same to the callers. The null that getenv returns
// for an unset one must not reach std::string's constructor.
std::string environment(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

// Empty parts are kept and there is at least one part, so judge may take front() of the result:
// "a::b" gives "a", "" and "b", and an empty text gives one empty part.
std::vector<std::string> split(std::string_view text, char separator) {
    std::vector<std::string> parts;
    for (std::size_t start = 0;;) {
        const std::size_t end = text.find(separator, start);
        // For the last part end is npos, and substr cuts the huge length down to what is left of
        // the text.
        parts.emplace_back(text.substr(start, end - start));
        if (end == std::string_view::npos) return parts;
        start = end + 1;
    }
}

std::string lower(std::string text) {
    // tolower is undefined for negative values other than EOF, hence the unsigned char parameter.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return text;
}

// The platforms Qt would try, in order, as it chooses them itself.
std::vector<std::string> platform_list() {
    const std::string chosen = environment("QT_QPA_PLATFORM");
    if (!chosen.empty()) return split(chosen, ';');
    if (environment("XDG_SESSION_TYPE") == "wayland") {
        const std::string desktops =
            lower(environment("XDG_CURRENT_DESKTOP") + " " + environment("XDG_SESSION_DESKTOP"));
        // Qt 5 keeps xcb on GNOME's Wayland sessions.
        if (desktops.find("gnome") == std::string::npos) return {"wayland", "xcb"};
    }
    return {"xcb"};
}

// The plugin file of each platform this check knows; Qt finds the others by names that
// cannot be told from here.
std::string plugin_file(const std::string& name) {
    static const std::pair<std::string_view, std::string_view> files[] = {
        {"xcb", "libqxcb.so"},
        {"offscreen", "libqoffscreen.so"},
        {"minimal", "libqminimal.so"},
        {"vnc", "libqvnc.so"},
        {"linuxfb", "libqlinuxfb.so"},
        {"eglfs", "libqeglfs.so"},
        {"minimalegl", "libqminimalegl.so"},
        {"wayland", "libqwayland-generic.so"},
        {"wayland-egl", "libqwayland-egl.so"},
        {"wayland-xcomposite-egl", "libqwayland-xcomposite-egl.so"},
        {"wayland-xcomposite-glx", "libqwayland-xcomposite-glx.so"},
    };
    for (const auto& [platform, file] : files)
        if (platform == name) return std::string(file);
    // judge reports an empty file name as a plugin that is not installed, so an unknown platform
    // counts as one that gives no window.
    return "";
}

// Where Qt looks for platform plugins: its own folder, then the folders the environment adds.
bool plugin_installed(const std::string& file) {
    std::vector<std::filesystem::path> folders{std::filesystem::path(KESTRIX_QT_PLUGIN_DIR) / "platforms"};
    // This folder is searched as it stands, while those of QT_PLUGIN_PATH hold the plugins in a
    // subfolder named platforms.
    if (const std::string extra = environment("QT_QPA_PLATFORM_PLUGIN_PATH"); !extra.empty())
        folders.emplace_back(extra);
    // An unset variable splits into one empty part, which without the test would add the relative
    // folder "platforms".
    for (const std::string& folder : split(environment("QT_PLUGIN_PATH"), ':'))
        if (!folder.empty()) folders.push_back(std::filesystem::path(folder) / "platforms");
    // With an error code exists returns false instead of throwing, so a folder that cannot be read
    // counts as one without the plugin.
    std::error_code ignored;
    return std::any_of(folders.begin(), folders.end(), [&](const std::filesystem::path& folder) {
        return std::filesystem::exists(folder / file, ignored);
    });
}

std::string x11_problem() {
    const std::string display = environment("DISPLAY");
    if (display.empty()) return "no display available (DISPLAY is not set)";
    // xcb_connect returns a connection object even when it fails, so the error is asked of that
    // object, and it has to be disconnected in both cases.
    xcb_connection_t* connection = xcb_connect(display.c_str(), nullptr);
    const bool reachable = xcb_connection_has_error(connection) == 0;
    xcb_disconnect(connection);
    return reachable ? "" : "cannot connect to display " + display;
}

std::string wayland_problem() {
    if (!environment("WAYLAND_SOCKET").empty()) return "";  // a connection handed down by the parent
    std::string socket_path = environment("WAYLAND_DISPLAY");
    if (socket_path.empty()) socket_path = "wayland-0";
    // A relative name belongs to the runtime folder: wayland-0 with /run/user/1000 gives
    // /run/user/1000/wayland-0.
    if (socket_path.front() != '/') {
        const std::string runtime = environment("XDG_RUNTIME_DIR");
        if (runtime.empty()) return "no Wayland display available (XDG_RUNTIME_DIR is not set)";
        socket_path = runtime + "/" + socket_path;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The path needs room for a terminating zero, so one exactly as long as sun_path is refused
    // too. The zero itself comes from address{}, since copy writes none.
    if (socket_path.size() >= sizeof address.sun_path) return "cannot connect to Wayland display " + socket_path;
    socket_path.copy(address.sun_path, socket_path.size());
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Connecting tells a listening compositor from a socket file left behind by one that has
    // ended.
    const bool reachable = fd >= 0 && connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    if (fd >= 0) close(fd);
    return reachable ? "" : "cannot connect to Wayland display " + socket_path;
}

std::string framebuffer_problem(const std::vector<std::string>& arguments) {
    // The last fb= argument wins: "linuxfb:fb=/dev/fb1" tries /dev/fb1 instead of this default.
    std::string device = "/dev/fb0";
    for (const std::string& argument : arguments)
        if (argument.starts_with("fb=")) device = argument.substr(3);
    const int fd = open(device.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return "the Qt platform 'linuxfb' needs a framebuffer device, and " + device + " cannot be opened";
    close(fd);
    return "";
}

std::string gpu_problem(const std::string& name) {
    std::error_code ignored;
    // When the folder cannot be opened, the iterator made with an error code equals the end, so
    // the loop is skipped and the problem is returned.
    for (const auto& entry : std::filesystem::directory_iterator("/dev/dri", ignored))
        if (entry.path().filename().string().starts_with("card")) return "";
    return "the Qt platform '" + name + "' needs a GPU display device (/dev/dri/card*), and there is none";
}

// Why one entry of the list would give no window ("" when it would), and whether Qt
// then ends the process instead of trying the next entry.
struct Verdict {
    std::string problem;
    bool ends_process = false;
};

// "LinuxFB:fb=/dev/fb1" gives the name linuxfb and the argument "fb=/dev/fb1". The plugin test
// comes before the device tests and leaves ends_process false, because Qt passes over a missing
// plugin even for the platforms whose missing device ends the process.
Verdict judge(const std::string& entry) {
    std::vector<std::string> arguments = split(entry, ':');
    const std::string name = lower(arguments.front());
    arguments.erase(arguments.begin());
    const std::string file = plugin_file(name);
    if (file.empty() || !plugin_installed(file)) return {"the Qt platform plugin '" + name + "' is not installed"};
    if (name == "xcb") return {x11_problem()};
    // The prefix takes in the wayland-egl and wayland-xcomposite variants, which need the same
    // compositor socket.
    if (name.starts_with("wayland")) return {wayland_problem()};
    if (name == "linuxfb") return {framebuffer_problem(arguments), true};
    if (name == "eglfs" || name == "minimalegl") return {gpu_problem(name), true};
    return {};  // offscreen, minimal and vnc draw into memory
}

}  // namespace

void require_window_platform() {
    const std::vector<std::string> platforms = platform_list();
    std::string problems;
    for (const std::string& entry : platforms) {
        const Verdict verdict = judge(entry);
        if (verdict.problem.empty()) return;
        // An entry that ends the process stops the search even if a later one would work, since Qt
        // would not reach that one.
        if (platforms.size() == 1 || verdict.ends_process) throw std::runtime_error("imshow: " + verdict.problem);
        problems += (problems.empty() ? "" : "; ") + entry + ": " + verdict.problem;
    }
    throw std::runtime_error("imshow: no Qt platform can open a window (" + problems + ")");
}

}  // namespace imageio
