/*
 * Overrides one environment variable for the life of the object. The constructor records the value
 * present at that moment (or that it was unset), then applies the new one through setenv or
 * unsetenv. The destructor reapplies what was recorded, so nested overrides of one name unwind
 * properly when destroyed in reverse order.
 */
#pragma once

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>

namespace hushnote::testing {

// Sets (or, given no value, clears) an environment variable for one scope and restores the
// previous value afterwards.
class ScopedEnvironment {
public:
    ScopedEnvironment(std::string name, std::optional<std::string> value) : name_(std::move(name))
    {
        if (const char* old = std::getenv(name_.c_str())) {
            previous_ = old;
        }
        set(value);
    }
    ScopedEnvironment(std::string name, const char* value)
        : ScopedEnvironment(std::move(name), value ? std::optional<std::string>(value) : std::nullopt)
    {
    }
    ~ScopedEnvironment() { set(previous_); }

    // Copying is deleted so that one recorded value is never restored by two objects.
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

private:
    void set(const std::optional<std::string>& value) const
    {
        if (value) {
            ::setenv(name_.c_str(), value->c_str(), 1);
        } else {
            ::unsetenv(name_.c_str());
        }
    }

    std::string name_;
    std::optional<std::string> previous_;
};

} // namespace hushnote::testing
