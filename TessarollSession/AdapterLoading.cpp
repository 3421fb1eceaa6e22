#include "TessarollSession/AdapterLoading.h"

#include <filesystem>
#include <system_error>

#include "TessarollSession/SpareAdapter.h"
#include "TessarollUtil/Log.h"
#include "TessarollUtil/System.h"
#include "TessarollUtil/Text.h"

namespace fs = std::filesystem;

namespace {

struct AdapterLocation {
    const char* id;
    const char* folder;
    const char* adapterName;
};
constexpr AdapterLocation adapterPathTable[] = {
    {"5D27C0A91B3E4F68A2C7E0B9146D83F2", "ZEFAGPKI", "ZEFAVZDediGPKICryptATLAdapter"},
};

void logActive(const char* message, bool active) {
    writeNormalLog(message, active ? "Active" : "Inactive");
}

// The slot's own copy of the adapter, loaded: the spare made ahead when one is ready, else
// a copy made now. Empty when neither can be had.
SharedLibrary loadOwnCopy(SpareAdapter& spare, const std::string& libraryPath,
                          const std::string& copyPath, std::string& reason) {
    if (SharedLibrary ready = spare.take(libraryPath, copyPath)) {
        writeNormalLog("Copy adapter state: ", "Success");
        writeNormalLog("Copied adapter: ", "Active");
        return ready;
    }
    const std::string copy = copyLibrary(libraryPath, copyPath);
    if (copy.empty()) {
        writeWarningLog("Copy adapter state: ", "Fail");
        return {};
    }
    writeNormalLog("Copy adapter state: ", "Success");
    SharedLibrary library = SharedLibrary::open(copy, &reason);
    if (library) {
        writeNormalLog("Copied adapter: ", "Active");
        return library;
    }
    writeWarningLog("Copied adapter: ", "Inactive");
    // A copy that is not in use would block this slot's next copy.
    std::error_code ec;
    fs::remove(copyPath, ec);
    return {};
}

}  // namespace

std::optional<AdapterPath> knownAdapterPath(std::string_view pathId, AdapterPath path) {
    const AdapterLocation& table = adapterPathTable[0];
    if (!pathId.empty()) {
        writeNormalLog("Path id mode: ", "Active");
        if (equalsIgnoringCase(pathId, table.id)) path = {table.folder, table.adapterName};
    } else {
        writeNormalLog("Path id check location mode: ", "Active");
        if (!equalsIgnoringCase(path.folder, table.folder) ||
            !equalsIgnoringCase(path.adapterName, table.adapterName)) {
            writeWarningLog("Path table compare: ", "Fail");
            writeWarningLog("Lib: ", table.folder);
            writeWarningLog("Component: ", table.adapterName);
            writeNormalLog("Out of path table connection: ", "Reject");
            return std::nullopt;
        }
        writeWarningLog("Path table compare: ", "Success");
        writeWarningLog("Lib: ", table.folder);
        writeWarningLog("Component: ", table.adapterName);
        // File names here are case-sensitive: load the table's spelling of what matched.
        path = {table.folder, table.adapterName};
    }
    if (path.folder.empty() || path.adapterName.empty()) {
        writeNormalLog("No path information connection: ", "Reject");
        return std::nullopt;
    }
    return path;
}

// Loads the slot's adapter: its own copy first, the installed library when the copy
// cannot be made or loaded. False when neither loads.
bool loadAdapter(LoadedAdapter& adapter, SpareAdapter& spare, const std::string& libraryPath,
                 const std::string& copyPath) {
    std::string reason;
    SharedLibrary library = loadOwnCopy(spare, libraryPath, copyPath, reason);
    std::string loadedPath = library ? copyPath : std::string();
    if (!library) {
        library = SharedLibrary::open(libraryPath, &reason);
        if (library) {
            writeNormalLog("Origin adapter: ", "Active");
            loadedPath = libraryPath;
        }
    }
    if (!library) {
        writeWarningLog("Origin adapter: ", "Inactive");
        if (isLogOn()) {
            if (fileExists(libraryPath))
                writeNormalLog("Origin adpater: ", "Exist");
            else
                writeErrorLog("Origin adpater: ", "Not Exist");
            if (fileExists(copyPath))
                writeNormalLog("Copied adpater: ", "Exist");
            else
                writeErrorLog("Copied adpater: ", "Not Exist");
        }
        writeErrorLog("Adapter load error reason: ", reason);
        return false;
    }
    adapter.dllPath = cutToBuffer(loadedPath, dllPathLimit + 1);
    adapter.library = std::move(library);
    return true;
}

// The adapter's entry points; false when it has neither.
bool findEntryPoints(LoadedAdapter& adapter) {
    findAdapterEntryPoints(adapter, adapter.library);
    if (isLogOn()) {
        logActive("Json string callMethod: ", adapter.callMethod != nullptr);
        logActive("Json map callMethod: ", adapter.callJsonMapMethod != nullptr);
    }
    if (adapter.callJsonMapMethod) {
        writeNormalLog("Json map init: ", "Active");
    } else if (adapter.callMethod) {
        writeNormalLog("Json string init: ", "Active");
    } else {
        writeWarningLog("All callMethod load fail", "");
        return false;
    }
    return true;
}
