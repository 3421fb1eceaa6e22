// How long the monitor's start-up spends on a configuration file of 300 MB (against the
// usual three lines), and how long the staged monitor takes to end with its main program
// and its watchdog on SIGTERM (against the worker's end instruction), on a virtual display.
// Each figure is the median of five runs. The monitor ends programs by name: run it in a
// process namespace of its own (bash scripts/bench.sh, or unshare -p -f --mount-proc).
// One row per figure: BENCH<TAB>figure<TAB>ours<TAB>reference<TAB>ratio.
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "TessarollMonitor/MonitorConfig.h"
#include "TessarollMonitor/MonitorState.h"
#include "TessarollUtil/Message.h"
#include "helpers/ChildProcess.h"
#include "helpers/Sandbox.h"
#include "platform/Channel.h"
#include "platform/Process.h"

using namespace testing_support;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

constexpr int kRuns = 5;

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

template <typename F>
double milliseconds(F&& work) {
    const auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
        .count();
}

// Median microseconds of the start-up read of a configuration file made by `make`.
double configReadUs(const fs::path& file, const std::function<void()>& make) {
    std::vector<double> runs;
    for (int run = 0; run < kRuns; ++run) {
        MonitorState state;
        MonitorState* previous = useMonitorState(&state);
        state.config.path = file.string();
        fs::remove(file);
        make();
        runs.push_back(1000 * milliseconds([] { readConfig(); }));
        useMonitorState(previous);
    }
    return median(runs);
}

void printRow(const char* figure, double ours, double reference) {
    std::printf("BENCH\t%s\t%.1f\t%.1f\t%.2f\n", figure, ours, reference, ours / reference);
}

bool runs(const char* program) {
    return !findProcessesByName(program, false).empty();
}

// A virtual display of its own: the first number that no server holds.
std::unique_ptr<ChildProcess> startDisplay(std::string& display) {
    for (int number = 420; number < 480; ++number) {
        const std::string n = std::to_string(number);
        if (fs::exists("/tmp/.X" + n + "-lock") || fs::exists("/tmp/.X11-unix/X" + n)) continue;
        display = ":" + n;
        auto server = std::make_unique<ChildProcess>(
            "/usr/bin/Xvfb", std::vector<std::string>{display, "-nolisten", "tcp"});
        if (waitUntil([&] { return fs::exists("/tmp/.X11-unix/X" + n); }, 20s)) return server;
    }
    return nullptr;
}

// Median milliseconds from `end` until the monitor, its main program and its watchdog have
// gone; nothing when the monitor does not come up or does not end.
std::optional<double> endMs(const Sandbox& sandbox, const std::string& display,
                            const std::function<void(ChildProcess&)>& end) {
    std::vector<double> times;
    for (int run = 0; run < kRuns; ++run) {
        ChildProcess monitor(fs::path(TESSAROLL_STAGE_DIR) / "ZEFAGPKITessarollMonitor", {},
                             {{"DISPLAY", display},
                              {"DBUS_SESSION_BUS_ADDRESS",
                               "unix:path=" + (sandbox.runtimeDir() / "no-session-bus").string()}});
        const bool up = waitUntil(
            [&] {
                return findChannel(kChannelMonitorWindow).has_value() &&
                       findChannel(kChannelMain).has_value() &&
                       findChannel(kChannelWatchdog).has_value();
            },
            30s);
        if (!up) return std::nullopt;
        bool ended = false;
        times.push_back(milliseconds([&] {
            end(monitor);
            ended = monitor.wait(15s).has_value() && waitUntil([] {
                        return !runs("ZEFAGPKITessarollMain") && !runs("ZEFAGPKITessarollWorker");
                    });
        }));
        if (!ended) return std::nullopt;
    }
    return median(times);
}

}  // namespace

int main() {
    Sandbox sandbox;
    const fs::path config = sandbox.root() / "ZEFAGPKITessarollConfig";
    const std::string lines = "isScreenShot=false\nsilentmode=true\nautocheckupdate=true\n";
    const double usual = configReadUs(config, [&] { writeFile(config, lines); });
    const double huge = configReadUs(config, [&] {
        writeFile(config, lines);
        fs::resize_file(config, 300u << 20);
    });
    printRow("start-up read of a 300 MB configuration file (vs the usual three lines) (us)", huge,
             usual);

    // The monitor's configuration: no notices on the virtual display.
    writeFile(sandbox.dataHome() / "ZEFAGPKITessarollMain" / "ZEFAGPKITessarollConfig", lines);
    std::string display;
    const std::unique_ptr<ChildProcess> server = startDisplay(display);
    if (!server) {
        std::fprintf(stderr, "no virtual display could be started\n");
        return 1;
    }
    const std::optional<double> signal =
        endMs(sandbox, display, [](ChildProcess& monitor) { monitor.signal(SIGTERM); });
    const std::optional<double> instruction = endMs(sandbox, display, [](ChildProcess&) {
        sendIPCMsgWin(kSenderWorker, kChannelMonitorWindow, kInstructionSuicide);
    });
    // Asked, not killed: the server takes its lock and socket away.
    server->signal(SIGTERM);
    server->wait(10s);
    if (!signal || !instruction) {
        std::fprintf(stderr, "the monitor did not come up or did not end\n");
        return 1;
    }
    printRow("monitor, main program and watchdog ended by SIGTERM (vs the end instruction) (ms)",
             *signal, *instruction);
    return 0;
}
