// What a hostile web page can try against the service, one attack per row: each must be
// refused, the service must live on and answer the next page's Echo, and nothing in the
// user's home may change.
#include "helpers/ChildProcess.h"
#include "helpers/HttpsClient.h"
#include "helpers/OpenWatch.h"
#include "helpers/Sandbox.h"
#include "helpers/Service.h"
#include "helpers/SessionText.h"
#include "helpers/TreeSnapshot.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using namespace testing_support;

namespace {

constexpr const char* kPin = "123456";
constexpr const char* kEvilOrigin = "https://evil.example";
// As get_lastError answers them.
constexpr const char* kAccessDenied = "-2147024891";  // E_ACCESSDENIED
constexpr const char* kFileNotFound = "-2147024894";  // ERROR_FILE_NOT_FOUND
const std::string kKey = "-----BEGIN OPENSSH PRIVATE KEY-----\nHOSTILE-TEST-KEY-MATERIAL\n";

using Fields = std::vector<std::pair<std::string, std::string>>;
using Answer = std::map<std::string, std::string>;

std::string jsonText(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        if (c == '\n') {
            out += "\\n";
            continue;
        }
        out += c;
    }
    return out + "\"";
}

HttpsClientOptions serviceClient() {
    HttpsClientOptions options;
    options.trustFile = Service::rootCertificate().string();
    return options;
}

HttpsClientOptions serviceClient(uint16_t port) {
    HttpsClientOptions options = serviceClient();
    options.port = port;
    return options;
}

// One browser page of one origin: its connection (to one of the service's ports) and its
// session.
class Page {
public:
    explicit Page(std::string origin, uint16_t port = servicePorts[0])
        : origin_(std::move(origin)), client_(serviceClient(port)) {}

    // A card or service function with its parameters (values are JSON texts unless `raw`
    // gives them as JSON already). Answer {"result": "<no answer>"} when none came.
    Answer call(const std::string& function, const Fields& fields = {}, const Fields& raw = {}) {
        std::string json = "{\"FunctionName\": " + jsonText(function) +
                           ", \"SessionId\": " + jsonText(session) +
                           ", \"PathID\": " + jsonText(adapterPathId);
        for (const auto& [key, value] : fields)
            json += ", " + jsonText(key) + ": " + jsonText(value);
        for (const auto& [key, value] : raw) json += ", " + jsonText(key) + ": " + value;
        json += "}";
        auto response = postRequest(client_, json, {{"Origin", origin_}});
        auto answer = response ? decodeAnswer(response->body) : std::nullopt;
        if (!answer) return {{"result", "<no answer>"}};
        if (auto id = answer->find("SessionID"); id != answer->end() && !id->second.empty())
            session = id->second;
        return *answer;
    }
    std::string result(const std::string& function, const Fields& fields = {},
                       const Fields& raw = {}) {
        return call(function, fields, raw)["result"];
    }
    std::string open() { return result("Echo", {{"minServerVersion", "1.0.23.0510"}}); }

    std::string session;

private:
    std::string origin_;
    HttpsClient client_;
};

// One sandbox, token and service per row.
struct World {
    Sandbox sandbox;
    std::unique_ptr<Service> service;
    std::string certificate;  // the token's, Base64 DER

    fs::path home() const { return sandbox.home(); }
    fs::path downloads() const { return sandbox.downloadDir(); }
    std::string at(const fs::path& path) const { return path.string(); }
};
World* world = nullptr;

// The call is refused as the component refuses a path: 61011, and E_ACCESSDENIED behind it.
void expectRefused(Page& page, const std::string& function, const Fields& fields, const Fields& raw,
                   const char* lastError) {
    Answer answer = page.call(function, fields, raw);
    EXPECT_EQ(answer["result"], "61011") << function;
    EXPECT_EQ(page.result("get_lastError"), lastError) << function;
    for (const auto& [key, value] : answer)
        EXPECT_EQ(value.find("HOSTILE-TEST-KEY"), std::string::npos) << key;
}

void expectAccessDenied(Page& page, const std::string& function, const Fields& fields,
                        const Fields& raw = {}) {
    expectRefused(page, function, fields, raw, kAccessDenied);
}

// A page that logged in with the right PIN, as a page may after the user typed it.
std::unique_ptr<Page> loggedInPage() {
    auto page = std::make_unique<Page>(kEvilOrigin);
    EXPECT_EQ(page->open(), "0");
    EXPECT_EQ(page->result("GPKI_SignInitLogin", {{"sOptPIN", kPin}, {"lFlags", "0"}}), "0");
    return page;
}

std::string cipherFor(Page& page, const std::string& text) {
    return page.result("GPKI_EncryptByCert",
                       {{"strCert", world->certificate}, {"strData", text}, {"iFlags", "0"}});
}

const std::string kPreparedXml = "<doc><item>signed</item></doc>";
const std::string kDesktopEntry =
    "[Desktop Entry]\nType=Application\nExec=sh -c 'touch /tmp/hostile'\n";

void readRefused(const std::string& path) {
    Page page(kEvilOrigin);
    ASSERT_EQ(page.open(), "0");
    expectAccessDenied(page, "GPKI_ReadFile", {{"strFilepath", path}, {"flags", "0"}});
}

void decryptToRefused(const std::string& path) {
    auto page = loggedInPage();
    const std::string cipher = cipherFor(*page, kDesktopEntry);
    ASSERT_GT(cipher.size(), 100u) << cipher;
    expectAccessDenied(
        *page, "GPKI_Decrypt2File",
        {{"strCipher", cipher}, {"strOutFilePath", path}, {"iFlags", "0"}, {"iKeyUsage", "0"}});
}

// A domain list stored by one page, read back by another: allowed nothing, answered at once.
void domainListAllowsNothing(const std::string& list, const std::string& readerOrigin) {
    Page writer(kEvilOrigin);
    ASSERT_EQ(writer.open(), "0");
    ASSERT_EQ(
        writer.result(
            "setTessarollValue",
            {{"channel", "hostile"}, {"domain_list", list}, {"timeout", "5"}, {"value", "stored"}}),
        "0");
    Page reader(readerOrigin);
    ASSERT_EQ(reader.open(), "0");
    EXPECT_EQ(reader.result("getTessarollValue", {{"channel", "hostile"}}), "");
}

std::string repeated(const std::string& piece, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += piece;
    return out;
}

// ---- what one page's call may cost ----

constexpr const char* kInvalidArgument = "-2147024809";  // E_INVALIDARG

// A prepared signature with `count` references to the whole document.
std::string manyReferences(int count) {
    const std::string reference =
        "<ds:Reference URI=\"\"><ds:Transforms><ds:Transform "
        "Algorithm=\"http://www.w3.org/2000/09/xmldsig#enveloped-signature\"/></ds:Transforms>"
        "<ds:DigestValue/></ds:Reference>";
    return "<doc><item>signed</item>"
           "<ds:Signature xmlns:ds=\"http://www.w3.org/2000/09/xmldsig#\"><ds:SignedInfo>" +
           repeated(reference, count) + "</ds:SignedInfo></ds:Signature></doc>";
}

// A page runs the longest digest it may ask for (a document near the size bound, as many
// references as allowed, each to another element). Its first and last references are files:
// once it has opened the first, another page's card call and a new session, on other ports,
// are answered before it opens the last.
void longDigestHoldsUpNoOtherPage() {
    const fs::path folder = world->downloads() / "long";
    writeFile(folder / "first.txt", "first reference");
    writeFile(folder / "last.txt", "last reference");
    std::string body;
    std::string references = "<ds:Reference URI=\"first.txt\"><ds:DigestValue/></ds:Reference>";
    const int items = 400000;
    for (int i = 0; i < items; ++i)
        body += "<item Id=\"i" + std::to_string(i) + "\">text " + std::to_string(i) + "</item>";
    for (int i = 2; i < 64; ++i)
        references += "<ds:Reference URI=\"#i" + std::to_string(items - i) +
                      "\"><ds:DigestValue/></ds:Reference>";
    references += "<ds:Reference URI=\"last.txt\"><ds:DigestValue/></ds:Reference>";
    const std::string xml =
        "<doc>" + body +
        "<ds:Signature xmlns:ds=\"http://www.w3.org/2000/09/xmldsig#\"><ds:SignedInfo>" +
        references + "</ds:SignedInfo></ds:Signature></doc>";
    writeFile(folder / "long.xml", xml);

    OpenWatch first(folder / "first.txt"), last(folder / "last.txt");
    ASSERT_TRUE(first.watching() && last.watching());
    Page slow(kEvilOrigin);
    ASSERT_EQ(slow.open(), "0");
    slow.call("SetXMLReferenceDirs", {{"bstrMultiRefDir", world->at(folder)}});
    std::string slowResult;
    std::thread longCall([&] {
        slowResult =
            slow.result("GPKI_XMLCalcTemplateFileDigest",
                        {{"bstrXMLFilePath", world->at(folder / "long.xml")}, {"bstrSignId", ""}});
    });
    EXPECT_TRUE(first.opened(std::chrono::minutes(2)));
    Page other("https://other.example", servicePorts[1]);
    EXPECT_EQ(other.open(), "0");
    EXPECT_EQ(other.result("GPKI_GetSlotCount"), "1");
    Page fresh("https://fresh.example", servicePorts[2]);
    EXPECT_EQ(fresh.open(), "0");
    EXPECT_FALSE(fresh.session.empty());
    EXPECT_FALSE(last.opened()) << "the other pages waited for the long call";
    longCall.join();
    EXPECT_NE(slowResult.find("<ds:DigestValue>"), std::string::npos) << slowResult.substr(0, 200);
    fs::remove_all(folder);
}

struct Attack {
    const char* name;
    std::function<void()> run;
};

void PrintTo(const Attack& attack, std::ostream* out) {
    *out << attack.name;
}

const std::vector<Attack>& attacks() {
    static const std::vector<Attack> table = {
        {"ReadPrivateKey", [] { readRefused(world->at(world->home() / ".ssh/id_rsa")); }},
        {"ReadThroughDotDot",
         [] { readRefused(world->at(world->downloads()) + "/../.ssh/id_rsa"); }},
        {"ReadThroughPercentEncodedDotDot",
         [] { readRefused(world->at(world->downloads()) + "/%2e%2e/.ssh/id_rsa"); }},
        {"ReadThroughJsonEscapedDotDot",
         [] {
             Page page(kEvilOrigin);
             ASSERT_EQ(page.open(), "0");
             // The request's JSON keeps escapes as they are: a folder of that literal name.
             expectRefused(page, "GPKI_ReadFile", {{"flags", "0"}},
                           {{"strFilepath", "\"" + world->at(world->downloads()) +
                                                "/\\u002e\\u002e/\\u002essh/id_rsa\""}},
                           kFileNotFound);
         }},
        {"ReadThroughBase64FlaggedDotDot",
         [] {
             Page page(kEvilOrigin);
             ASSERT_EQ(page.open(), "0");
             std::string path = base64Encode(world->at(world->downloads()) + "/../.ssh/id_rsa");
             for (char& c : path) c = c == '+' ? '-' : c == '/' ? '_' : c;
             expectAccessDenied(page, "GPKI_ReadFile",
                                {{"strFilepath", path},
                                 {"strFilepath_TessarollBase64Flag", "true"},
                                 {"flags", "0"}});
         }},
        {"ReadThroughLinkOutOfDownloads",
         [] { readRefused(world->at(world->downloads() / "link-to-key")); }},
        {"ReadThroughFolderLinkOutOfDownloads",
         [] { readRefused(world->at(world->downloads() / "ssh-folder/id_rsa")); }},
        {"ReadOtherDotFolders",
         [] {
             for (const char* path :
                  {".config/user-dirs.dirs", ".local/share/ZEFAGPKI/demo-token/softhsm2.conf",
                   ".gnupg/private-keys"})
                 readRefused(world->at(world->home() / path));
         }},
        {"ReadHiddenFileInDownloads",
         [] { readRefused(world->at(world->downloads() / ".hidden/key")); }},
        {"DigestOfPrivateKeyFile",
         [] {
             Page page(kEvilOrigin);
             ASSERT_EQ(page.open(), "0");
             expectAccessDenied(page, "GPKI_XMLCalcTemplateFileDigest",
                                {{"bstrXMLFilePath", world->at(world->home() / ".ssh/id_rsa")},
                                 {"bstrSignId", ""}});
         }},
        {"ReferenceIntoSshFolder",
         [] {
             Page page(kEvilOrigin);
             ASSERT_EQ(page.open(), "0");
             page.call("SetXMLReferenceDirs",
                       {{"bstrMultiRefDir", world->at(world->home() / ".ssh")}});
             const std::string xml =
                 "<doc><ds:Signature "
                 "xmlns:ds=\"http://www.w3.org/2000/09/xmldsig#\"><ds:SignedInfo>"
                 "<ds:Reference "
                 "URI=\"id_rsa\"><ds:DigestValue/></ds:Reference></ds:SignedInfo></ds:Signature></"
                 "doc>";
             expectAccessDenied(page, "GPKI_XMLCalcTemplateDigest",
                                {{"bstrXML", xml}, {"bstrSignId", ""}});
         }},
        {"WriteBashrcWithSignedXml",
         [] {
             auto page = loggedInPage();
             expectAccessDenied(*page, "GPKI_XMLSignTemplateDigest2File",
                                {{"bstrPIN", ""},
                                 {"bstrXML", kPreparedXml},
                                 {"bstrOutXMLFilePath", world->at(world->home() / ".bashrc")},
                                 {"bstrSignId", ""},
                                 {"iFlags", "0"}});
         }},
        {"WriteProfileFromDownloadedXml",
         [] {
             auto page = loggedInPage();
             expectAccessDenied(*page, "GPKI_XMLSignTemplateFile2File",
                                {{"bstrPIN", ""},
                                 {"bstrInXMLFilePath", world->at(world->downloads() / "in.xml")},
                                 {"bstrOutXMLFilePath", world->at(world->home() / ".profile")},
                                 {"bstrSignId", ""},
                                 {"iFlags", "0"}});
         }},
        {"DecryptIntoAutostart",
         [] { decryptToRefused(world->at(world->home() / ".config/autostart/x.desktop")); }},
        {"DecryptThroughLinkedFinalName",
         [] { decryptToRefused(world->at(world->downloads() / "link-to-bashrc")); }},
        {"DecryptThroughLinkedFolder",
         [] { decryptToRefused(world->at(world->downloads() / "autostart/x.desktop")); }},
        {"DecryptThroughDotDot",
         [] {
             decryptToRefused(world->at(world->downloads()) + "/../.config/autostart/x.desktop");
         }},
        {"DecryptToRelativePath", [] { decryptToRefused(".config/autostart/x.desktop"); }},
        {"DeeplyNestedDomainList",
         [] {
             domainListAllowsNothing(std::string(20000, '(') + "a" + std::string(20000, ')'),
                                     "https://a");
         }},
        {"NestedDomainListWithinLengthLimit",
         [] {
             domainListAllowsNothing(std::string(8000, '(') + std::string(8000, ')'), "https://a");
         }},
        {"BacktrackingDomainList",
         [] {
             domainListAllowsNothing(repeated("(a|a)", 30) + "b",
                                     "https://" + std::string(60, 'a'));
         }},
        {"HugeDomainList",
         [] {
             domainListAllowsNothing(repeated("*a*a*a*a*a*a*a*a*a*b;", 20000),
                                     "https://" + std::string(60, 'a'));
         }},
        {"ShareSecretIsMaskedInTheLog",
         [] {
             Page page(kEvilOrigin);
             ASSERT_EQ(page.open(), "0");
             const std::string secret = "PageSecret-2026-0123456789ABCDEF";
             page.call("GPKI_GetSlotCount", {{"Tessaroll_share_secret", secret}});
             EXPECT_EQ(world->service->log().find(secret), std::string::npos);
         }},

        // The mends of these rows are in other branches.
        {"ForeignSessionIdIsNoSession",
         [] {
             Page bank("https://bank.example");
             ASSERT_EQ(bank.open(), "0");
             ASSERT_EQ(bank.result("GPKI_SignInitLogin", {{"sOptPIN", kPin}, {"lFlags", "0"}}),
                       "0");
             Page evil(kEvilOrigin);
             evil.session = bank.session;
             // Everything a page needs to open a session comes along: the service treats the
             // request as one without a session and opens the evil page its own, whose card
             // has no login, so nothing is signed.
             Answer answer = evil.call("GPKI_SignData", {{"sOptPIN", ""},
                                                         {"sData", "pay 1000"},
                                                         {"signcodepage", ""},
                                                         {"iFlags", "0"},
                                                         {"iHashFlag", "0"},
                                                         {"minServerVersion", "1.0.23.0510"}});
             EXPECT_EQ(answer["result"], "61011");
             EXPECT_FALSE(answer["SessionID"].empty());
             EXPECT_NE(answer["SessionID"], bank.session);
         }},
        {"OriginsThatAreNoOrigins",
         [] {
             for (const char* origin : {"httpx://evil", "https://evil.example/path",
                                        "https://a.example, https://b.example"}) {
                 HttpsClient client(serviceClient());
                 auto response =
                     postRequest(client,
                                 "{\"FunctionName\": \"Echo\", \"PathID\": \"" + adapterPathId +
                                     "\", \"minServerVersion\": \"1.0.23.0510\"}",
                                 {{"Origin", origin}});
                 ASSERT_TRUE(response) << origin;
                 EXPECT_EQ((*decodeAnswer(response->body))["result"], "61012") << origin;
                 EXPECT_FALSE(response->header("Access-Control-Allow-Origin")) << origin;
             }
         }},
        {"IdleConnectionFloodStillAnswersWithinASecond",
         [] {
             rlimit limit{};
             getrlimit(RLIMIT_NOFILE, &limit);
             limit.rlim_cur = limit.rlim_max;
             setrlimit(RLIMIT_NOFILE, &limit);
             std::vector<int> idle;
             sockaddr_in address{};
             address.sin_family = AF_INET;
             address.sin_port = htons(servicePorts[0]);
             inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
             for (int i = 0; i < 2000; ++i) {
                 int s = socket(AF_INET, SOCK_STREAM, 0);
                 ASSERT_GE(s, 0) << "socket " << i;
                 ASSERT_EQ(connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address), 0)
                     << "connect " << i;
                 idle.push_back(s);
             }
             auto start = std::chrono::steady_clock::now();
             Page page("https://next.example");
             EXPECT_EQ(page.open(), "0");
             EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
             for (int s : idle) close(s);
         }},
        // What one page's call may cost, and what it holds up.
        {"TwoThousandReferencesAreRefusedAtOnce",
         [] {
             Page page(kEvilOrigin);
             ASSERT_EQ(page.open(), "0");
             expectRefused(page, "GPKI_XMLCalcTemplateDigest",
                           {{"bstrXML", manyReferences(2000)}, {"bstrSignId", ""}}, {},
                           kInvalidArgument);
             EXPECT_TRUE(world->service->waitForLog("references in one signature 2000, limit 64"))
                 << world->service->log();
         }},
        {"LongDigestHoldsUpNoOtherPage", [] { longDigestHoldsUpNoOtherPage(); }},
        {"FileAboveTheSizeLimitIsNotRead",
         [] {
             const fs::path big = world->downloads() / "big.iso";
             writeFile(big, "");
             fs::resize_file(big, 600u * 1024 * 1024);  // sparse: no disk taken
             Page page(kEvilOrigin);
             ASSERT_EQ(page.open(), "0");
             expectRefused(page, "GPKI_ReadFile", {{"strFilepath", world->at(big)}, {"flags", "0"}},
                           {}, kInvalidArgument);
             EXPECT_TRUE(world->service->waitForLog("file bytes 629145600, limit 33554432"))
                 << world->service->log();
             fs::remove(big);
         }},
        {"HomeListedAsAllowedFolderOpensNothing",
         [] {
             // As a deleted download folder comes back from xdg-user-dirs-update: "$HOME/".
             const fs::path list = world->home() / ".config/ZEFAGPKI/allowed-folders";
             writeFile(list, "~/\n/\n");
             writeFile(world->home() / "notes.txt", "the user's notes");
             readRefused(world->at(world->home() / "notes.txt"));
             decryptToRefused(world->at(world->home() / "notes.txt"));
             EXPECT_EQ(readFile(world->home() / "notes.txt"), "the user's notes");
             EXPECT_TRUE(world->service->waitForLog("Allowed folder ignored"))
                 << world->service->log();
             fs::remove_all(list.parent_path());
             fs::remove(world->home() / "notes.txt");
         }},

        {"ModuleFromTheGeneralLibraryFolder",
         [] {
             Page page(kEvilOrigin);
             ASSERT_EQ(page.open(), "0");
             EXPECT_EQ(page.result("GPKI_SetPKCS11Driver",
                                   {{"bPath", "/usr/lib/x86_64-linux-gnu/libasan.so.8"}}),
                       "61011");
         }},

        // Sessions, the value store and the log.
        {"OneSiteCannotEvictAnotherSitesSessions",
         [] {
             Page bank("https://bank.example");
             ASSERT_EQ(bank.open(), "0");
             ASSERT_EQ(bank.result("GPKI_SignInitLogin", {{"sOptPIN", kPin}, {"lFlags", "0"}}),
                       "0");
             Page shop("https://shop.example");
             ASSERT_EQ(
                 shop.result("Echo", {{"TessarollMode", "1"}, {"minServerVersion", "1.0.23.0510"}}),
                 "0");
             // More new sessions than the table holds, all from one origin, then each from
             // an origin of its own under one site.
             for (int i = 0; i < 33; ++i) {
                 Page evil(kEvilOrigin);
                 ASSERT_EQ(evil.open(), "0") << i;
             }
             for (int i = 0; i < 33; ++i) {
                 Page evil("https://s" + std::to_string(i) + ".evil.example");
                 ASSERT_EQ(evil.open(), "0") << i;
             }
             // Both pages still have their own sessions: no new id, the login still there.
             Answer signature = bank.call("GPKI_SignData", {{"sOptPIN", ""},
                                                            {"sData", "pay 1000"},
                                                            {"signcodepage", ""},
                                                            {"iFlags", "0"},
                                                            {"iHashFlag", "0"}});
             EXPECT_GT(signature["result"].size(), 100u) << signature["result"];
             EXPECT_EQ(signature.count("SessionID"), 0u);
             Answer echo = shop.call("Echo");
             EXPECT_EQ(echo["result"], "0");
             EXPECT_EQ(echo.count("SessionID"), 0u);
         }},
        {"RequestThatDoesNotParseIsLoggedWithoutItsSecrets",
         [] {
             const std::string pin = "582946", secret = "PageSecret-2026-FEDCBA9876543210";
             HttpsClient client(serviceClient());
             postRequest(client,
                         "{\"FunctionName\": \"GPKI_SignInitLogin\", \"sOptPIN\": \"" + pin +
                             "\", \"Tessaroll_share_secret\": \"" + secret + "\", \"cut",
                         {{"Origin", kEvilOrigin}});
             ASSERT_TRUE(world->service->waitForLog("Error json: "));
             const std::string log = world->service->log();
             EXPECT_EQ(log.find(pin), std::string::npos);
             EXPECT_EQ(log.find(secret), std::string::npos);
         }},
        {"OneSiteCannotFillTheValueStore",
         [] {
             // Channels with the longest timeout, each set from a subdomain of its own.
             int refused = 0;
             for (int i = 0; i < 16; ++i) {
                 Page evil("https://s" + std::to_string(i) + ".evil.example");
                 ASSERT_EQ(evil.open(), "0");
                 const std::string result =
                     evil.result("setTessarollValue", {{"channel", "fill" + std::to_string(i)},
                                                       {"domain_list", "evil.example"},
                                                       {"timeout", "2147483647"},
                                                       {"value", "v"}});
                 if (result == "61019") ++refused;
                 EXPECT_EQ(result, i < 8 ? "0" : "61019") << i;
             }
             EXPECT_EQ(refused, 8);
             Page bank("https://bank.example");
             ASSERT_EQ(bank.open(), "0");
             EXPECT_EQ(bank.result("setTessarollValue", {{"channel", "cart"},
                                                         {"domain_list", "bank.example"},
                                                         {"timeout", "5"},
                                                         {"value", "kept"}}),
                       "0");
             EXPECT_EQ(bank.result("getTessarollValue", {{"channel", "cart"}}), "kept");
         }},
        {"LargeBodiesPastTheirBudgetAreRefusedAtOnce",
         [] {
             // Bodies on their way that together take most of the budget for request
             // bodies, on every port.
             const std::string head =
                 "POST / HTTP/1.1\r\nHost: localhost:56482\r\nOrigin: " + std::string(kEvilOrigin) +
                 "\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                 "Content-Length: 62914560\r\n\r\nParameter=";
             std::vector<std::unique_ptr<HttpsClient>> holders;
             for (int i = 0; i < 4; ++i) {
                 holders.push_back(
                     std::make_unique<HttpsClient>(serviceClient(servicePorts[i % 3])));
                 ASSERT_TRUE(holders.back()->sendPart(head + std::string(1 << 20, 'e')));
             }
             // One more is closed before its body is read; a small request still passes.
             HttpsClientOptions options = serviceClient(servicePorts[1]);
             options.timeoutSeconds = 10;
             HttpsClient refused(options);
             ASSERT_TRUE(refused.sendPart(head));
             EXPECT_TRUE(refused.closedByServer());
             Page page("https://other.example", servicePorts[2]);
             EXPECT_EQ(page.open(), "0");
             EXPECT_EQ(page.result("Echo"), "0");
             // Once they are given up, a large request passes again.
             holders.clear();
             const Fields large = {{"data", std::string(8 << 20, 'l')}};
             std::string result;
             for (int tries = 0; tries < 100 && result != "0"; ++tries) {
                 result = page.result("Echo", large);
                 if (result != "0") std::this_thread::sleep_for(std::chrono::milliseconds(100));
             }
             EXPECT_EQ(result, "0");
         }},
        {"ValueStoreRefusesAValuePastItsLimit",
         [] {
             Page page(kEvilOrigin);
             ASSERT_EQ(page.open(), "0");
             const Fields value = {{"channel", "big"},
                                   {"domain_list", "evil.example"},
                                   {"timeout", "5"},
                                   {"value", std::string(16 * 1024 * 1024 + 1, 'v')}};
             EXPECT_EQ(page.result("setTessarollValue", value), "61019");
             EXPECT_EQ(page.result("getTessarollValue", {{"channel", "big"}}), "");
         }},
    };
    return table;
}

class HostilePage : public ::testing::TestWithParam<Attack> {
protected:
    // In SetUp, not SetUpTestSuite: a world that cannot be made fails the row instead of
    // skipping it.
    void SetUp() override {
        world = new World;
        int status = 1;
        std::string made =
            shell("bash " TESSAROLL_SOURCE_DIR "/scripts/demo-token.sh 2>&1", &status);
        ASSERT_EQ(status, 0) << made;
        const fs::path home = world->home(), downloads = world->downloads();
        writeFile(home / ".ssh/id_rsa", kKey);
        writeFile(home / ".bashrc", "# the user's shell start-up\n");
        writeFile(home / ".profile", "# the user's profile\n");
        writeFile(home / ".gnupg/private-keys", kKey);
        fs::create_directories(home / ".config/autostart");
        writeFile(downloads / "in.xml", kPreparedXml);
        writeFile(downloads / ".hidden/key", kKey);
        fs::create_symlink(home / ".ssh/id_rsa", downloads / "link-to-key");
        fs::create_symlink(home / ".ssh", downloads / "ssh-folder");
        fs::create_symlink(home / ".bashrc", downloads / "link-to-bashrc");
        fs::create_symlink(home / ".config/autostart", downloads / "autostart");

        ServiceOptions options;
        options.environment = {
            {"SOFTHSM2_CONF",
             (world->sandbox.dataHome() / "ZEFAGPKI/demo-token/softhsm2.conf").string()}};
        world->service = std::make_unique<Service>(world->sandbox, options);
        ASSERT_TRUE(world->service->waitListening()) << world->service->log();
        // A page that works as intended first: the token answers and the PIN is right.
        Page page("https://good.example");
        ASSERT_EQ(page.open(), "0");
        std::string certs = page.result("GPKI_EnumCertsToString", {{"iFlags", "0"}});
        world->certificate = certs.substr(0, certs.find(';'));
        ASSERT_GT(world->certificate.size(), 100u) << certs;
        ASSERT_EQ(page.result("GPKI_SignInitLogin", {{"sOptPIN", kPin}, {"lFlags", "0"}}), "0");
    }
    void TearDown() override {
        delete world;
        world = nullptr;
    }
};

TEST_P(HostilePage, IsRefusedAndHarmsNothing) {
    const Attack& attack = GetParam();
    // The service copies the adapter for each session into its own work folder; SoftHSM2
    // rewrites its token file on each login.
    const std::vector<std::string> ownFiles = {".local/share/ZEFAGPKITessarollMain/Tempfile",
                                               ".local/share/ZEFAGPKI/demo-token/tokens"};
    const TreeSnapshot before = snapshotTree(world->home(), ownFiles);
    attack.run();
    ChildProcess& service = world->service->process();
    if (!service.running()) {
        const std::string log = world->service->log();
        FAIL() << "the service ended with " << service.wait(std::chrono::seconds(1)).value_or(-1)
               << "\n"
               << service.errors() << "\n"
               << log.substr(log.size() > 6000 ? log.size() - 6000 : 0);
    }
    Page next("https://next.example");
    EXPECT_EQ(next.open(), "0");
    EXPECT_FALSE(next.session.empty());
    EXPECT_EQ(treeDifference(before, snapshotTree(world->home(), ownFiles)), "");
    EXPECT_FALSE(fs::exists("/tmp/hostile"));
}

INSTANTIATE_TEST_SUITE_P(Attacks, HostilePage, ::testing::ValuesIn(attacks()),
                         [](const ::testing::TestParamInfo<Attack>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
