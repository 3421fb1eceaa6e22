// A name part that no other test program running beside this one has. As root every test
// program runs in a process namespace of its own, where each has the same small pid, so a
// pid alone no longer tells two programs' files, locks and channels apart.
#pragma once

#include <unistd.h>

#include <random>
#include <string>

namespace testing_support {

inline const std::string& runId() {
    static const std::string id = [] {
        std::random_device random;
        return std::to_string(::getpid()) + "r" + std::to_string(random() % 100000000);
    }();
    return id;
}

}  // namespace testing_support
