// Test peer. Usage:
//   tessaroll_ipc_peer receive <channel> <marker folder> [final|ignore|lockflag|exit]...
//     Starts the instruction receiver on <channel> and writes one marker file per handler
//     that runs ("final", "start", "stop", "restart", "lock-1"/"lock-0") into the folder.
//     final:    registers a final function that takes 300 ms, marks, and ends the peer.
//     ignore:   registers a final function that does nothing (the peer stays).
//     lockflag: registers a lock flag and marks its changes.
//     exit:     registers no final function (a Suicide ends the process directly).
//   tessaroll_ipc_peer crash <dump folder> <prefix> [fault|double-free|in-log]
//     Installs the crash handler with a keep count of 3, writes the monotonic time in
//     nanoseconds and a line break to standard output, and crashes:
//     fault:       (the default) a store to an unmapped address, SIGSEGV.
//     double-free: frees a block twice after a thread has run, so that the allocator
//                  aborts (SIGABRT) while it holds its arena lock.
//     in-log:      logs a text at an unmapped address, SIGSEGV inside the logger's lock
//                  (logging must be configured for the "IpcPeer" prefix).
//     stuck:       as fault, with a crash entry that never returns run before the report.
#include <time.h>
#include <unistd.h>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "TessarollUtil/Log.h"
#include "TessarollUtil/Logger.h"
#include "TessarollUtil/Message.h"
#include "core/Forensic.h"

namespace {

std::string markerFolder;
std::atomic<bool> done{false};
std::atomic<uint8_t> lockFlag{0};

void mark(const std::string& name) {
    std::ofstream(markerFolder + "/" + name) << "1";
}

int receive(int argc, char** argv) {
    const char* channel = argv[2];
    markerFolder = argv[3];
    bool watchLock = false;
    IPCHandlers.startFunction = [] { mark("start"); };
    IPCHandlers.stopFunction = [] { mark("stop"); };
    IPCHandlers.restartFunction = [] { mark("restart"); };
    for (int i = 4; i < argc; ++i) {
        std::string option = argv[i];
        if (option == "final") {
            IPCHandlers.finalFunction = [] {
                std::this_thread::sleep_for(std::chrono::milliseconds(300));
                mark("final");
                done = true;
            };
        } else if (option == "ignore") {
            IPCHandlers.finalFunction = [] { mark("ignored"); };
        } else if (option == "lockflag") {
            IPCHandlers.lockFlag = &lockFlag;
            watchLock = true;
        }
    }
    setLog("IpcPeer");
    startIPCReceiver(channel);
    mark("ready");
    uint8_t seen = 0;
    while (!done) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (watchLock && lockFlag.load() != seen) {
            seen = lockFlag.load();
            mark("lock-" + std::to_string(seen));
        }
    }
    return 0;
}

// An unmapped address that is not null (a null access would be caught before the fault by
// the undefined-behaviour checks).
constexpr uintptr_t kUnmapped = 16;

void doubleFree() {
    // With a second thread seen, the allocator locks its arena around a free.
    std::thread([] {}).join();
    // Too large for the per-thread cache and the fast bins; the second block keeps the
    // first from merging into the top of the heap. Volatile hides the fault from the compiler.
    void* volatile block = std::malloc(4000);
    void* volatile after = std::malloc(64);
    std::free(block);
    std::free(block);
    std::free(after);
}

struct StuckEntry : VZ::OS::Win32::Forensic::Detail::IExceptionCallBack {
    void call(const CrashContext*) override {
        for (;;) pause();
    }
};

int crash(int argc, char** argv) {
    using namespace VZ::OS::Win32::Forensic;
    const std::string how = argc >= 5 ? argv[4] : "fault";
    if (how == "in-log" && !setLog("IpcPeer")) return 3;
    auto& handler = getForensicInstance();
    handler.setFilterInstaller(std::make_unique<Detail::ExceptionHandler::UEF>());
    handler.filterInstaller()->call();
    handler.add(std::make_unique<CrashDumpCallBack>(3, argv[2], argv[3]));
    if (how == "stuck") handler.add(std::make_unique<StuckEntry>());
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    std::printf("%lld\n", static_cast<long long>(now.tv_sec) * 1'000'000'000LL + now.tv_nsec);
    std::fflush(stdout);
    if (how == "double-free") {
        doubleFree();
    } else if (how == "in-log") {
        const char* volatile nowhere = reinterpret_cast<const char*>(kUnmapped);
        logPrint(1, "%s", nowhere);
    } else {
        volatile int* volatile nowhere = reinterpret_cast<volatile int*>(kUnmapped);
        *nowhere = 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 4 && std::strcmp(argv[1], "receive") == 0) return receive(argc, argv);
    if (argc >= 4 && std::strcmp(argv[1], "crash") == 0) return crash(argc, argv);
    std::fprintf(
        stderr,
        "usage: %s receive <channel> <marker folder> [options] | crash <folder> <prefix> [how]\n",
        argv[0]);
    return 2;
}
