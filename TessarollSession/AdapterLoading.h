// Which adapter a new session loads and how: the path table, the slot's own copy (the spare
// made ahead, else a copy made now), the installed library as the fallback, its entry points.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "TessarollSession/SessionTable.h"

class SpareAdapter;

struct AdapterPath {
    std::string folder;
    std::string adapterName;
};

// The adapter of the path table that `pathId` (or, without one, the requested `path`)
// names. Nothing: refused (61009).
std::optional<AdapterPath> knownAdapterPath(std::string_view pathId, AdapterPath path);

// Loads the slot's adapter: its own copy first, the installed library when the copy
// cannot be made or loaded. False when neither loads.
bool loadAdapter(LoadedAdapter& adapter, SpareAdapter& spare, const std::string& libraryPath,
                 const std::string& copyPath);

// The adapter's entry points; false when it has neither.
bool findEntryPoints(LoadedAdapter& adapter);
