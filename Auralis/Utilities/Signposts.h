#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

namespace auralis {

// Named intervals around the engine's long operations, for profilers. Every begin and end is
// a static probe (provider "auralis", probes "interval_begin" and "interval_end", arguments:
// the interval's name and its identifier) that perf or bpftrace can attach to and that costs
// a no-op instruction when nobody does, and is also reported to an optional in-process
// observer.
class Signposter {
public:
    enum class Edge { begin, end };
    using Observer = std::function<void(std::string_view name, std::uint64_t identifier, Edge edge)>;

    // An open interval; it ends when end() is called or, at the latest, when it is destroyed,
    // so an interval around a failing or cancelled operation still ends.
    class Interval {
    public:
        Interval(Interval&& other) noexcept;
        Interval& operator=(Interval&&) = delete;
        Interval(const Interval&) = delete;
        Interval& operator=(const Interval&) = delete;
        ~Interval();

        void end();
        std::uint64_t identifier() const { return identifier_; }

    private:
        friend class Signposter;
        Interval(const char* name, std::uint64_t identifier);

        const char* name_;
        std::uint64_t identifier_;
        bool open_;
    };

    // `name` must outlive the interval (a string literal).
    static Interval beginInterval(const char* name);
    // An empty observer removes the current one. Called on the thread that begins or ends.
    static void setObserver(Observer observer);
};

} // namespace auralis
