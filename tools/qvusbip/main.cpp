// qvusbip: serves the emulated players of a simulated computer as USB devices over USB/IP on
// 127.0.0.1, and imports them into the local kernel's virtual host controller.
//
//   qvusbip serve DIR [--port N] [--quiet]   DIR: a player folder, or a folder of player folders
//   qvusbip stick IMAGE... [--port N] [--quiet]   plain USB sticks over disk image files
//   qvusbip attach [--port N] [--once] [--vhci DIR]
//   qvusbip list [--port N]
//   qvusbip redir DIR --socket PATH[:full]... [--control PATH] [--plug PORT=NAME]...  (--help)
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#ifdef QV_HAVE_USBREDIR
#include "QvRedirMain.h"
#endif
#include "QvUsbipAttach.h"
#include "QvUsbipServer.h"
#include "QvUsbStick.h"
#include "platform/sim/QvSimPlayerFolder.h"

namespace {

// Set from the signal handler and read by the loops that should end: Attach tests it itself, while
// Serve and ServeSticks hand it to Server::Run. The handler does nothing else, so saving and
// cleanup happen in normal code after the loop returns.
std::atomic<bool> g_stop{false};
void OnSignal(int) { g_stop = true; }

int Usage() {
    std::fprintf(stderr,
                 "usage: qvusbip serve DIR [--port N] [--quiet]\n"
                 "       qvusbip stick IMAGE... [--port N] [--quiet]\n"
                 "       qvusbip attach [--port N] [--once] [--vhci DIR]\n"
                 "       qvusbip list [--port N]\n"
                 "       qvusbip redir DIR --socket PATH[:full]... [--control PATH] [--plug PORT=NAME]...\n"
                 "       qvusbip redir --help\n");
    // Wrong usage exits with 2, which a script can tell from the 1 given for a failure at run
    // time.
    return 2;
}

// Player folders: DIR itself, or its subfolders (one level, and one below), by name.
std::vector<std::string> PlayerFolders(const std::string& dir) {
    namespace fs = std::filesystem;
    // A directory that is itself a player folder is the whole answer, and nothing below it is
    // searched.
    if (qvsim::PlayerFolder::IsPlayerFolder(dir)) return {dir};
    std::vector<std::string> out;
    std::error_code ec;
    // With ec, a directory that cannot be opened gives an empty walk instead of an exception, and
    // Serve then reports that it found no player folder. The iterator goes down through all
    // levels, including below folders already taken.
    for (const auto& e : fs::recursive_directory_iterator(dir, ec)) {
        if (!e.is_directory()) continue;
        const std::string p = e.path().string();
        if (qvsim::PlayerFolder::IsPlayerFolder(p)) out.push_back(p);
    }
    // Directory iteration has no defined order, so sorting the paths keeps the order of the served
    // players the same between runs.
    std::sort(out.begin(), out.end());
    return out;
}

int Serve(const std::string& dir, std::uint16_t port, bool quiet) {
    // Owns the folders while the served entries hold bare pointers into them. It is declared
    // before the server, so it is destroyed after it, and the pointers stay valid for the server's
    // whole life.
    std::vector<std::unique_ptr<qvsim::PlayerFolder>> folders;
    std::vector<qvusbip::ServedPlayer> served;
    for (const std::string& p : PlayerFolders(dir)) {
        auto f = std::make_unique<qvsim::PlayerFolder>();
        std::string error;
        // One folder that fails to open ends the command, rather than serving the remaining ones
        // without it.
        if (!f->Open(p, error)) {
            std::fprintf(stderr, "qvusbip: %s: %s\n", p.c_str(), error.c_str());
            return 1;
        }
        // The save callback captures this plain pointer because f is moved into the vector below.
        // The move leaves the PlayerFolder object at the same address.
        qvsim::PlayerFolder* folder = f.get();
        qvusbip::ServedPlayer s;
        s.name = std::filesystem::path(p).filename().string();
        s.player = &folder->Player();
        s.save = [folder] {
            std::string error;
            // The lock is held across the check and the save, and released on failure too, since
            // an error is only printed and does not leave the callback.
            folder->Lock();
            if (!folder->SaveIfChanged(error)) std::fprintf(stderr, "qvusbip: saving %s: %s\n", folder->Dir().c_str(), error.c_str());
            folder->Unlock();
        };
        served.push_back(std::move(s));
        folders.push_back(std::move(f));
    }
    if (served.empty()) {
        std::fprintf(stderr, "qvusbip: no player folder in %s\n", dir.c_str());
        return 1;
    }
    qvusbip::Server server(std::move(served));
    if (!quiet) server.SetLog([](const std::string& line) { std::fprintf(stderr, "qvusbip: %s\n", line.c_str()); });
    if (int err = server.Listen(port)) {
        std::fprintf(stderr, "qvusbip: listen on 127.0.0.1:%u: %s\n", port, std::strerror(err));
        return 1;
    }
    // Installed only once listening has succeeded; until then a signal keeps its default action
    // and ends the process at once, before anything has been served.
    std::signal(SIGTERM, OnSignal);
    std::signal(SIGINT, OnSignal);
    // Counts folders because served has been moved from, and prints the port the server reports
    // rather than the one asked for.
    std::fprintf(stderr, "qvusbip: serving %zu player(s) on 127.0.0.1:%u\n", folders.size(), server.Port());
    server.Run(g_stop);
    // A last save once Run has returned, for changes that no save callback has written yet. It
    // takes the same lock as the callback.
    for (auto& f : folders) {
        std::string error;
        f->Lock();
        f->SaveIfChanged(error);
        f->Unlock();
    }
    return 0;
}

// Plain sticks: every command they refuse and every write is logged, for a test to see.
int ServeSticks(const std::vector<std::string>& images, std::uint16_t port, bool quiet) {
    // Keeps the sticks alive for the server, which gets only bare pointers; as in Serve, it must
    // be declared before the server.
    std::vector<std::unique_ptr<qvusbip::Stick>> sticks;
    std::vector<qvusbip::ServedPlayer> served;
    for (const std::string& image : images) {
        auto stick = std::make_unique<qvusbip::Stick>();
        if (int err = stick->Open(image)) {
            std::fprintf(stderr, "qvusbip: %s: %s\n", image.c_str(), std::strerror(err));
            return 1;
        }
        // Set regardless of quiet, which silences only the server's own lines further down.
        stick->SetLog([](const std::string& line) { std::fprintf(stderr, "qvusbip: %s\n", line.c_str()); });
        qvusbip::ServedPlayer s;
        s.name = stick->Name();
        s.stick = stick.get();
        served.push_back(std::move(s));
        sticks.push_back(std::move(stick));
    }
    qvusbip::Server server(std::move(served));
    if (!quiet) server.SetLog([](const std::string& line) { std::fprintf(stderr, "qvusbip: %s\n", line.c_str()); });
    if (int err = server.Listen(port)) {
        std::fprintf(stderr, "qvusbip: listen on 127.0.0.1:%u: %s\n", port, std::strerror(err));
        return 1;
    }
    std::signal(SIGTERM, OnSignal);
    std::signal(SIGINT, OnSignal);
    std::fprintf(stderr, "qvusbip: serving %zu stick(s) on 127.0.0.1:%u\n", sticks.size(), server.Port());
    server.Run(g_stop);
    return 0;
}

int Attach(std::uint16_t port, bool once, const std::string& vhci) {
    std::signal(SIGTERM, OnSignal);
    std::signal(SIGINT, OnSignal);
    // At least one pass is made. With once the loop ends before the sleep; otherwise the stop flag
    // is tested after it, so a signal may take about 200 ms plus the running pass to have effect.
    do {
        qvusbip::AttachOffered(port, vhci);
        if (once) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    } while (!g_stop);
    return 0;
}

int List(std::uint16_t port) {
    std::vector<qvusbip::wire::DeviceRecord> list;
    // Any failed request is reported as a missing server. An empty list from a running one prints
    // nothing and exits with 0.
    if (!qvusbip::RequestDeviceList(port, list)) {
        std::fprintf(stderr, "qvusbip: no server on 127.0.0.1:%u\n", port);
        return 1;
    }
    for (const auto& d : list) {
        // The ids are padded to four hex digits, so a vendor id of 0x5ac prints as 05ac. One
        // class/subclass/protocol triple per interface follows, then the path.
        std::printf("%s %04x:%04x", d.busid.c_str(), d.idVendor, d.idProduct);
        for (const auto& i : d.interfaces) std::printf(" %02x/%02x/%02x", i.cls, i.subClass, i.protocol);
        std::printf(" %s\n", d.path.c_str());
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return Usage();
    const std::string cmd = argv[1];
#ifdef QV_HAVE_USBREDIR
    // Handled before the option loop, because redir parses its own arguments; it gets those after
    // the subcommand name.
    if (cmd == "redir") return RunRedir(argc - 2, argv + 2);
#else
    if (cmd == "redir") {
        std::fprintf(stderr, "qvusbip: built without usbredir (install libusbredirparser-dev and rebuild)\n");
        return 1;
    }
#endif
    // 3240 is the port registered for USB/IP.
    std::uint16_t port = 3240;
    bool once = false, quiet = false;
    std::string vhci = "/sys/devices/platform/vhci_hcd.0";
    std::vector<std::string> rest;
    for (int i = 2; i < argc; ++i) {
        const std::string a = argv[i];
        // An option that lacks its value fails this test and lands in rest, so "list --port" has
        // one positional argument and ends in the usage text.
        if (a == "--port" && i + 1 < argc) {
            port = static_cast<std::uint16_t>(std::strtoul(argv[++i], nullptr, 10));
        } else if (a == "--once") {
            once = true;
        } else if (a == "--quiet") {
            quiet = true;
        } else if (a == "--vhci" && i + 1 < argc) {
            vhci = argv[++i];
        } else {
            // Unknown options are collected here as well, and "attach --foo" is therefore turned
            // down by the empty check below.
            rest.push_back(a);
        }
    }
    // The options are parsed alike for all these commands, and one that a command has no use for,
    // such as --once with serve, is ignored.
    if (cmd == "serve" && rest.size() == 1) return Serve(rest[0], port, quiet);
    if (cmd == "stick" && !rest.empty()) return ServeSticks(rest, port, quiet);
    if (cmd == "attach" && rest.empty()) return Attach(port, once, vhci);
    if (cmd == "list" && rest.empty()) return List(port);
    return Usage();
}
