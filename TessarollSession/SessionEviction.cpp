// Which session a full table gives up, and the pins that keep a running call's session in
// its slot.
#include <map>

#include "TessarollSession/SessionTable.h"

SessionTable::Pin& SessionTable::Pin::operator=(Pin&& other) noexcept {
    if (this != &other) {
        release();
        table_ = std::exchange(other.table_, nullptr);
        index_ = other.index_;
    }
    return *this;
}

void SessionTable::Pin::release() {
    if (table_) std::exchange(table_, nullptr)->unpin(index_);
}

// A session whose call has ended counts as used now, so eviction takes the one idle the
// longest.
void SessionTable::unpin(int index) {
    std::lock_guard lock(lock_);
    Slot& slot = slots_[static_cast<std::size_t>(index)];
    if (--slot.pins == 0 && !slot.owner.empty()) slot.age = ageCounter_++;
}

int SessionTable::oldestLocked() const {
    int oldest = -1;
    uint64_t best = freeSessionAge;
    for (int i = 0; i < sessionSlotCount; ++i) {
        const uint64_t age = slots_[static_cast<std::size_t>(i)].age;
        if (age < best) {
            best = age;
            oldest = i;
        }
    }
    return oldest;
}

// With every slot taken, the slot a newcomer of `site` takes: of the sessions running no
// call, one of the site that holds the most sessions, and of that site the one idle the
// longest (among sites that hold as many, the session idle the longest of them all). A
// site holding fewer sessions than the newcomer's own is never pushed out, so a site whose
// own sessions are all busy cannot take another site's idle one. -1: no session may go.
int SessionTable::evictionCandidateLocked(const std::string& site) const {
    std::map<std::string_view, int> held;
    for (const Slot& slot : slots_)
        if (!slot.owner.empty()) ++held[slot.site];
    const int own = held[site];
    int chosen = -1;
    int chosenHeld = 0;
    for (int i = 0; i < sessionSlotCount; ++i) {
        const Slot& slot = slots_[static_cast<std::size_t>(i)];
        if (slot.owner.empty() || slot.pins > 0) continue;
        const int count = held[slot.site];
        if (slot.site != site && count < own) continue;
        if (chosen < 0 || count > chosenHeld ||
            (count == chosenHeld && slot.age < slots_[static_cast<std::size_t>(chosen)].age)) {
            chosen = i;
            chosenHeld = count;
        }
    }
    return chosen;
}
