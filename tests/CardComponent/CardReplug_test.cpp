// A card pulled and put back while the service runs: pages reach it again over HTTPS without
// a restart of the service.
#include "helpers/ChildProcess.h"
#include "helpers/HttpsClient.h"
#include "helpers/Sandbox.h"
#include "helpers/Service.h"
#include "helpers/SessionText.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace fs = std::filesystem;
using namespace testing_support;

namespace {

constexpr const char* kPin = "123456";
constexpr const char* kFailed = "61011";

using Fields = std::vector<std::pair<std::string, std::string>>;

// One page's session: calls by name with text parameters, answers the "result".
class Page {
public:
    Page() : client_(clientOptions()) {}

    std::string result(const std::string& function, const Fields& fields = {}) {
        std::string json = "{\"FunctionName\": \"" + function + "\", \"SessionId\": \"" + session_ +
                           "\", \"PathID\": \"" + adapterPathId + "\"";
        for (const auto& [key, value] : fields) json += ", \"" + key + "\": \"" + value + "\"";
        json += "}";
        auto response = postRequest(client_, json, {{"Origin", "https://bank.example"}});
        auto answer = response ? decodeAnswer(response->body) : std::nullopt;
        if (!answer) return "<no answer>";
        if (auto id = answer->find("SessionID"); id != answer->end() && !id->second.empty())
            session_ = id->second;
        return (*answer)["result"];
    }
    std::string open() { return result("Echo", {{"minServerVersion", "1.0.23.0510"}}); }
    std::string sign() {
        return result("GPKI_SignData", {{"sOptPIN", kPin},
                                        {"sData", "put back"},
                                        {"signcodepage", ""},
                                        {"iFlags", "0"},
                                        {"iHashFlag", "0"}});
    }

private:
    static HttpsClientOptions clientOptions() {
        HttpsClientOptions options;
        options.trustFile = Service::rootCertificate().string();
        return options;
    }
    HttpsClient client_;
    std::string session_;
};

bool isSignature(const std::string& answer) {
    return answer.size() > 200 &&
           answer.find_first_not_of(
               "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=") ==
               std::string::npos;
}

// The demo token made once in the sandbox; the service started on it.
class PutBackCard : public ::testing::Test {
protected:
    void SetUp() override {
        int status = 1;
        const std::string made =
            shell("bash " TESSAROLL_SOURCE_DIR "/scripts/demo-token.sh 2>&1", &status);
        ASSERT_EQ(status, 0) << made;
        const fs::path demo = sandbox_.dataHome() / "ZEFAGPKI/demo-token";
        for (const auto& entry : fs::directory_iterator(demo / "tokens")) folder_ = entry.path();
        ASSERT_FALSE(folder_.empty());
        aside_ = demo / folder_.filename();
        aside_ += ".pulled";
        ServiceOptions options;
        options.environment = {{"SOFTHSM2_CONF", (demo / "softhsm2.conf").string()}};
        service_ = std::make_unique<Service>(sandbox_, options);
        ASSERT_TRUE(service_->waitListening()) << service_->log();
    }

    // As a card is pulled from its reader: the token's folder leaves SoftHSM2's token folder.
    void pull() { fs::rename(folder_, aside_); }
    void putBack() { fs::rename(aside_, folder_); }

    Sandbox sandbox_;
    fs::path folder_, aside_;
    std::unique_ptr<Service> service_;
};

TEST_F(PutBackCard, IsReachedAgainByTheFirstCallAfterItsReturn) {
    Page page, other;
    ASSERT_EQ(page.open(), "0");
    ASSERT_EQ(other.open(), "0");
    ASSERT_EQ(page.result("GPKI_GetSlotCount"), "1") << service_->log();
    ASSERT_TRUE(isSignature(page.sign())) << service_->log();

    const struct {
        const char* call;
        std::function<void(Page&)> firstCallBack;
    } cases[] = {
        {"GPKI_SignData", [](Page& p) { EXPECT_TRUE(isSignature(p.sign())); }},
        {"GPKI_EnumCertsToString",
         [](Page& p) {
             EXPECT_GT(p.result("GPKI_EnumCertsToString", {{"iFlags", "0"}}).size(), 200u);
         }},
        {"GPKI_GetSlotCount", [](Page& p) { EXPECT_EQ(p.result("GPKI_GetSlotCount"), "1"); }},
        {"DetectReplug",
         [](Page& p) {
             EXPECT_NE(p.result("DetectReplug", {{"iFlags", "0"}, {"iReplugTime", "0"}}), kFailed);
             EXPECT_TRUE(isSignature(p.sign()));
         }},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.call);
        pull();
        EXPECT_EQ(page.sign(), kFailed);
        EXPECT_EQ(page.result("GPKI_EnumCertsToString", {{"iFlags", "0"}}), kFailed);
        EXPECT_EQ(page.result("GPKI_GetSlotCount"), "0");
        putBack();
        k.firstCallBack(page);
        // Another page's session, idle meanwhile, signs at once too.
        EXPECT_TRUE(isSignature(other.sign()));
    }
}

}  // namespace
