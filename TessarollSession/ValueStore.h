// The value store: 16 channels where pages of an open session park a small text,
// encrypted in memory with a key that is new in every store, readable again by pages
// whose origin is in the channel's domain list, with a sliding idle timeout. A value holds
// at most valueSizeLimit bytes and all values together valueStoreSizeLimit, so pages
// cannot pin memory without bound, and one site holds at most half of the channels, so no
// site can fill the store for the others. Timeouts run on the monotonic clock: a step of the
// system's clock neither ends nor prolongs them. Thread-safe: one short lock around each call.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "TessarollUtil/Secure.h"

inline constexpr int valueChannelCount = 16;
// Channels one site may hold at once.
inline constexpr int valueChannelsPerSite = valueChannelCount / 2;
// Bytes of one value as the page sends it: a quarter of the store, well inside a request.
inline constexpr std::size_t valueSizeLimit = 16u * 1024 * 1024;
// Bytes that all channels together keep, counted as stored (encrypted, padding included).
inline constexpr std::size_t valueStoreSizeLimit = 64u * 1024 * 1024;

struct ValueChannel {
    std::optional<std::string> channelName;  // absent: the channel is free
    std::optional<std::string> domainList;   // ";"-separated allow-list entries
    std::string site;                        // the site that took the channel
    int32_t timeoutMinutes = 0;              // 0: never times out
    int64_t expiry = 0;                      // on the store's monotonic clock; 0 without timeout
    std::vector<unsigned char> encryptedValue;
    uint32_t valueLength = 0;
};

class ValueStore {
public:
    // Whole seconds.
    using Clock = std::function<int64_t()>;
    static int64_t monotonicClock();
    static int64_t wallClock();  // seconds since 1970, as the log shows times

    // A fresh key and IV (the first 16 bytes of the IV are used); timeouts run on
    // `monotonic`, and the log shows them on `wall`.
    explicit ValueStore(Clock monotonic = monotonicClock, Clock wall = wallClock);
    ~ValueStore();
    ValueStore(const ValueStore&) = delete;
    ValueStore& operator=(const ValueStore&) = delete;

    // 0 stored; 61005 a missing argument or a negative timeout; 61019 the store is full (no
    // channel free, or no room for the value's bytes even after the channels that may be
    // reclaimed), or the value is longer than valueSizeLimit; 61011 the channel holds a live
    // value and `origin` is not in its domain list; 61019 too when the channel is new (or
    // timed out) and the site of `origin` holds valueChannelsPerSite live channels already.
    // A refused value changes nothing.
    int set(const std::optional<std::string>& channel, const std::optional<std::string>& domainList,
            int32_t timeoutMinutes, const std::optional<std::string>& value,
            std::string_view origin);

    // The value; an empty text when there is no such channel, the origin is refused or the
    // value has timed out; nullopt when decryption fails.
    std::optional<SecretString> get(const std::optional<std::string>& channel,
                                    const std::optional<std::string>& origin);

    // A copy of channel `index`, for tests.
    ValueChannel channel(int index);

private:
    int findChannel(std::string_view name) const;
    int unusedChannel() const;
    bool reclaimable(int index, int64_t current) const;
    bool live(const ValueChannel& channel, int64_t current) const;
    int channelsHeldBy(const std::string& site, int64_t current) const;
    int64_t wallTime(int64_t monotonic);
    int reclaimTimedOutChannels();
    bool roomFor(std::size_t bytes, int replaced);
    void clear(int index);

    Clock now_;
    Clock wall_;
    std::mutex lock_;
    std::array<ValueChannel, valueChannelCount> channels_;
    std::array<uint8_t, 32> key_{};
    std::array<uint8_t, 32> iv_{};
};
