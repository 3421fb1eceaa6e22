// What pages that press the service hard cost the others, over HTTPS against the staged main
// program with the test adapter:
//   - a new session while 31 sessions each run a long card call (goal: p50 under 50 ms,
//     worst under 200 ms);
//   - a new session into a full, quiet table and a new session opened and released, each
//     side by side with an Echo on an open session (goal: both within 4x);
//   - 36 concurrent 63 MB Echo requests (what one browser keeps open: 6 connections x 3 ports
//     x 2 host names): the service's peak resident memory (goal: under 600 MB) and the worst
//     Echo of another page meanwhile (goal: under 0.5 s);
//   - a mixed soak with heavy calls (6 MB in and out): resident memory once idle after it
//     (goal: within 64 MB) and its growth per 1,000 operations (goal: under 10 KiB); with
//     TESSAROLL_BENCH_ALLOCATORS=1 also on jemalloc and mimalloc, preloaded with their decay
//     settings (the service's own set-up of glibc's allocator then does nothing).
// Run under the ports lock, in its own network, as bench_service is.
// Each figure is one line: BENCH<TAB>figure<TAB>value
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Tessaroll/Listener.h"
#include "helpers/HttpsClient.h"
#include "helpers/Sandbox.h"
#include "helpers/Service.h"

using namespace testing_support;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

const char* const pageOrigin = "https://localhost:8443";
constexpr int sessionSlotCount = 32;

struct Target {
    std::string address;
    uint16_t port;
};

// The six listeners: each port on 127.0.0.1 and ::1.
std::vector<Target> listeners() {
    std::vector<Target> all;
    for (uint16_t port : servicePorts) {
        all.push_back({"127.0.0.1", port});
        all.push_back({"::1", port});
    }
    return all;
}

HttpsClientOptions optionsFor(const Target& target) {
    HttpsClientOptions options;
    options.address = target.address;
    options.port = target.port;
    options.timeoutSeconds = 120;
    return options;
}

std::string formOf(const std::string& json) {
    return formBody({{"Parameter", base64Encode(json)}});
}

HttpHeaders headersFor(const std::string& origin) {
    return {{"Origin", origin},
            {"Connection", "keep-alive"},
            {"Content-Type", "application/x-www-form-urlencoded"}};
}

const std::string newSessionEcho =
    R"({"FunctionName": "Echo", "PathID": "5D27C0A91B3E4F68A2C7E0B9146D83F2", "minServerVersion": "1.0.23.0510"})";

std::optional<std::map<std::string, std::string>> post(HttpsClient& client, const std::string& json,
                                                       const std::string& origin = pageOrigin) {
    auto response = client.request("POST", "/", headersFor(origin), formOf(json));
    if (!response || response->status != 200) return std::nullopt;
    return decodeAnswer(response->body);
}

std::optional<std::string> openSession(HttpsClient& client,
                                       const std::string& origin = pageOrigin) {
    auto answer = post(client, newSessionEcho, origin);
    if (!answer || (*answer)["result"] != "0") return std::nullopt;
    return (*answer)["SessionID"];
}

bool call(HttpsClient& client, const std::string& session, const std::string& function,
          const std::string& more = "", const std::string& origin = pageOrigin) {
    auto answer = post(
        client,
        R"({"SessionId": ")" + session + R"(", "FunctionName": ")" + function + "\"" + more + "}",
        origin);
    return answer.has_value();
}

long statusKiB(pid_t pid, const char* field) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with(field)) return std::stol(line.substr(std::strlen(field)));
    return -1;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

double milliseconds(Clock::duration duration) {
    return std::chrono::duration<double, std::milli>(duration).count();
}

void report(const std::string& figure, double value, int decimals = 1) {
    std::printf("BENCH\t%s\t%.*f\n", figure.c_str(), decimals, value);
    std::fflush(stdout);
}

ServiceOptions testAdapterService(std::map<std::string, std::string> environment = {}) {
    ServiceOptions options;
    options.logging = false;
    options.adapter = BENCH_TEST_ADAPTER;
    options.environment = std::move(environment);
    return options;
}

// ---- a new session while 31 sessions run long calls ----------------------------------------

bool newSessionWhileSessionsAreBusy(const Sandbox& sandbox) {
    Service service(sandbox, testAdapterService());
    if (!service.waitListening()) return false;
    const std::vector<Target> six = listeners();
    std::vector<std::unique_ptr<HttpsClient>> callers;
    std::vector<std::string> sessions;
    for (int i = 0; i < sessionSlotCount - 1; ++i) {
        callers.push_back(std::make_unique<HttpsClient>(optionsFor(six[i % six.size()])));
        auto session = openSession(*callers.back());
        if (!session) return false;
        sessions.push_back(*session);
    }
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < callers.size(); ++i)
        threads.emplace_back(
            [&, i] { call(*callers[i], sessions[i], "TestAdapter_Sleep", R"(, "ms": "30000")"); });
    // Every long call sent, and given the time to reach its session.
    while (!std::all_of(callers.begin(), callers.end(),
                        [](const auto& caller) { return caller->sentBytes() > 0; }))
        std::this_thread::yield();
    std::this_thread::sleep_for(500ms);

    HttpsClient page(optionsFor(six[1]));
    std::vector<double> times;
    for (int i = 0; i < 40; ++i) {
        const auto start = Clock::now();
        auto session = openSession(page, "https://newcomer" + std::to_string(i) + ".example");
        times.push_back(milliseconds(Clock::now() - start));
        if (!session) {
            std::fprintf(stderr, "no new session while the others were busy\n");
            return false;
        }
    }
    report("New session while 31 sessions run a long call, p50 (ms)", median(times));
    report("New session while 31 sessions run a long call, worst (ms)",
           *std::max_element(times.begin(), times.end()));
    service.stop(1s);
    for (auto& thread : threads) thread.join();
    return true;
}

// ---- the quiet table -----------------------------------------------------------------------

// Median microseconds of `timed` over `rounds`, `after` untimed after each.
double medianMicroseconds(int rounds, const std::function<std::optional<std::string>()>& timed,
                          const std::function<void(const std::string&)>& after) {
    std::vector<double> times;
    for (int i = 0; i < rounds; ++i) {
        const auto start = Clock::now();
        auto result = timed();
        times.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        if (!result) return -1;
        after(*result);
    }
    return median(times);
}

// With the installed adapter and card component, as pages meet them.
bool quietTable(const Sandbox& sandbox) {
    ServiceOptions options;
    options.logging = false;
    Service service(sandbox, options);
    if (!service.waitListening()) return false;
    HttpsClient client(optionsFor(listeners().front()));
    std::vector<std::string> sessions;
    for (int i = 0; i < sessionSlotCount; ++i) {
        auto session = openSession(client);
        if (!session) return false;
        sessions.push_back(*session);
    }
    const std::string echo =
        R"({"SessionId": ")" + sessions.back() + R"(", "FunctionName": "Echo"})";
    auto echoOnce = [&]() -> std::optional<std::string> {
        return post(client, echo) ? std::optional<std::string>("") : std::nullopt;
    };
    // Each timed request is followed by an untimed one and 2 ms without requests, as pages
    // open sessions when they load (the service makes the next session's adapter meanwhile).
    auto pause = [] { std::this_thread::sleep_for(2ms); };
    auto echoing = [&] {
        return medianMicroseconds(200, echoOnce, [&](const std::string&) {
            echoOnce();
            pause();
        });
    };
    // Into the full table: each new session pushes out the one idle the longest.
    auto intoFullTable = [&] {
        return medianMicroseconds(
            200, [&] { return openSession(client); },
            [&](const std::string&) {
                echoOnce();
                pause();
            });
    };
    auto openedAndReleased = [&] {
        return medianMicroseconds(
            200, [&] { return openSession(client); },
            [&](const std::string& session) {
                call(client, session, "TessarollForceRelease");
                pause();
            });
    };
    for (auto [figure, opening] : {std::pair<const char*, std::function<double()>>{
                                       "New session into a full table", intoFullTable},
                                   {"New session opened and released", openedAndReleased}}) {
        std::vector<double> opened, echoed, ratios;
        for (int run = 0; run < 5; ++run) {
            const double first = run % 2 ? echoing() : opening();
            const double second = run % 2 ? opening() : echoing();
            opened.push_back(run % 2 ? second : first);
            echoed.push_back(run % 2 ? first : second);
            ratios.push_back(opened.back() / echoed.back());
        }
        report(std::string(figure) + " p50 (us)", median(opened), 0);
        report(std::string(figure) + ": Echo p50 beside it (us)", median(echoed), 0);
        report(std::string(figure) + " against Echo (x)", median(ratios), 2);
    }
    return true;
}

// ---- 36 concurrent large bodies ----------------------------------------------------------

bool largeBodies(const Sandbox& sandbox) {
    Service service(sandbox, testAdapterService());
    if (!service.waitListening()) return false;
    const std::vector<Target> six = listeners();
    HttpsClient other(optionsFor(six[0]));
    const auto otherSession = openSession(other, "https://other.example");
    if (!otherSession) return false;
    // 63 MB on the wire: the field's Base64 of 47 MB of JSON.
    const std::string large = formOf(
        R"({"FunctionName": "Echo", "PathID": "5D27C0A91B3E4F68A2C7E0B9146D83F2", "data": ")" +
        std::string(47u * 1024 * 1024, 'x') + "\"}");
    std::atomic<int> running{36}, answered{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 36; ++i)
        threads.emplace_back([&, i] {
            HttpsClient client(optionsFor(six[static_cast<std::size_t>(i) % six.size()]));
            auto response = client.request("POST", "/", headersFor(pageOrigin), large);
            if (response && response->status == 200) ++answered;
            --running;
        });
    std::vector<double> echoes;
    const std::string echo = R"({"SessionId": ")" + *otherSession + R"(", "FunctionName": "Echo"})";
    while (running > 0) {
        const auto start = Clock::now();
        if (!post(other, echo, "https://other.example")) return false;
        echoes.push_back(milliseconds(Clock::now() - start));
        std::this_thread::sleep_for(20ms);
    }
    for (auto& thread : threads) thread.join();
    report("36 concurrent 63 MB requests: answered", answered, 0);
    report("36 concurrent 63 MB requests: peak resident memory (MB)",
           static_cast<double>(statusKiB(service.process().pid(), "VmHWM:")) / 1024);
    report("36 concurrent 63 MB requests: another page's Echo worst (ms)",
           *std::max_element(echoes.begin(), echoes.end()));
    std::this_thread::sleep_for(2s);
    report("36 concurrent 63 MB requests: resident memory 2 s after (MB)",
           static_cast<double>(statusKiB(service.process().pid(), "VmRSS:")) / 1024);
    return true;
}

// ---- the mixed soak ----------------------------------------------------------------------

// Eight pages at once, each with its own session, which it releases at the end; each round: Echo,
// the value store, a 6 MB call in and out, a new session released again. Returns the operations
// made.
long soak(const std::vector<Target>& six, int rounds) {
    std::atomic<long> operations{0};
    const std::string heavyText(6u * 1024 * 1024, 'h');
    std::vector<std::thread> threads;
    for (int page = 0; page < 8; ++page)
        threads.emplace_back([&, page] {
            HttpsClient client(optionsFor(six[static_cast<std::size_t>(page) % six.size()]));
            const std::string origin = "https://page" + std::to_string(page) + ".example";
            auto session = openSession(client, origin);
            if (!session) return;
            for (int round = 0; round < rounds; ++round) {
                call(client, *session, "Echo", "", origin);
                call(client, *session, "setTessarollValue",
                     R"(, "channel": "c)" + std::to_string(page) +
                         R"(", "domain_list": "example", "timeout": "1", "value": "v")",
                     origin);
                call(client, *session, "getTessarollValue",
                     R"(, "channel": "c)" + std::to_string(page) + "\"", origin);
                call(client, *session, "TestAdapter_Echo", R"(, "text": ")" + heavyText + "\"",
                     origin);
                if (auto fresh = openSession(client, origin))
                    call(client, *fresh, "TessarollForceRelease", "", origin);
                operations += 6;
            }
            // The page goes: an idle service holds no session.
            call(client, *session, "TessarollForceRelease", "", origin);
        });
    for (auto& thread : threads) thread.join();
    return operations;
}

bool mixedSoak(const Sandbox& sandbox, const std::string& name,
               std::map<std::string, std::string> environment) {
    Service service(sandbox, testAdapterService(std::move(environment)));
    if (!service.waitListening()) return false;
    const pid_t pid = service.process().pid();
    const std::vector<Target> six = listeners();
    // Idle after each of twelve soaks: the first four bring every thread, arena and cache the
    // load needs to the size it keeps, the growth is taken over the other eight.
    constexpr int warmSoaks = 4, soaks = 12;
    std::vector<long> idle;
    long operations = 0;
    for (int round = 0; round < soaks; ++round) {
        const long made = soak(six, 40);
        if (round >= warmSoaks) operations += made;
        std::this_thread::sleep_for(3s);
        idle.push_back(statusKiB(pid, "VmRSS:"));
    }
    const long warm = idle[warmSoaks - 1], after = idle.back();
    report(name + ": idle resident memory after the soak (MB)", static_cast<double>(after) / 1024);
    report(name + ": of which anonymous (heap, stacks) (MB)",
           static_cast<double>(statusKiB(pid, "RssAnon:")) / 1024);
    report(name + ": peak resident memory (MB)",
           static_cast<double>(statusKiB(pid, "VmHWM:")) / 1024);
    report(name + ": growth per 1,000 operations (KiB)",
           static_cast<double>(after - warm) * 1000 / static_cast<double>(operations));
    return service.process().running();
}

}  // namespace

int main() {
    Sandbox sandbox;
    const char* only = std::getenv("TESSAROLL_BENCH_ONLY");
    auto wanted = [only](const char* part) { return !only || std::strstr(part, only); };
    bool ok = true;
    if (wanted("busy")) ok = newSessionWhileSessionsAreBusy(sandbox) && ok;
    if (wanted("quiet")) ok = quietTable(sandbox) && ok;
    if (wanted("large")) ok = largeBodies(sandbox) && ok;
    if (wanted("soak")) {
        ok = mixedSoak(sandbox, "Soak", {}) && ok;
        if (std::getenv("TESSAROLL_BENCH_ALLOCATORS")) {
            const std::string lib = "/usr/lib/x86_64-linux-gnu/";
            const std::map<std::string, std::map<std::string, std::string>> setups = {
                {"Soak, jemalloc decay 1 s",
                 {{"LD_PRELOAD", lib + "libjemalloc.so.2"},
                  {"MALLOC_CONF",
                   "background_thread:true,dirty_decay_ms:1000,muzzy_decay_ms:0,narenas:2"}}},
                {"Soak, mimalloc purge 100 ms",
                 {{"LD_PRELOAD", lib + "libmimalloc.so.2"},
                  {"MIMALLOC_PURGE_DELAY", "100"},
                  {"MIMALLOC_RESET_DELAY", "100"}}},
            };
            for (const auto& [name, environment] : setups)
                ok = mixedSoak(sandbox, name, environment) && ok;
        }
    }
    return ok ? 0 : 1;
}
