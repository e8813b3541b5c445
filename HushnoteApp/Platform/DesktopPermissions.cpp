#include "HushnoteApp/Platform/DesktopPermissions.h"

#include <asio/async_result.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <memory>

namespace hushnote {

DesktopPermissions::DesktopPermissions(Executor blocking, KeystrokeSender& keystrokes, AudioCaptureSource& microphone,
    LaunchAtLoginController& launchAtLogin)
    : blocking_(std::move(blocking))
    , keystrokes_(keystrokes)
    , microphoneSource_(microphone)
    , launchAtLogin_(launchAtLogin)
{
}

bool DesktopPermissions::isAccessibilityTrusted()
{
    return keystrokes_.canDeliver();
}

asio::awaitable<void> DesktopPermissions::requestAccessibility()
{
    const auto executor = co_await asio::this_coro::executor;
    co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
        [this, executor](auto handler) {
            auto waiting = std::make_shared<decltype(handler)>(std::move(handler));
            keystrokes_.prepare([waiting, executor](bool) {
                // Resumed from the loop, not from inside the sender's callback.
                asio::post(executor, [waiting]() mutable { std::move (*waiting)(); });
            });
        },
        asio::use_awaitable);
}

bool DesktopPermissions::isLaunchAtLoginEnabled()
{
    return launchAtLogin_.status() == LoginItemStatus::enabled;
}

asio::awaitable<bool> DesktopPermissions::requestMicrophone()
{
    if (microphone_ == PermissionState::authorized) {
        co_return true;
    }
    // Unlike a one-time system prompt, a refusal here can change at any moment (a microphone
    // plugged in, the sound server started), so every request checks again.
    bool accepted = false;
    try {
        accepted = co_await runBlocking(blocking_, [&source = microphoneSource_] {
            source.open();
            return true;
        });
    } catch (...) {
        accepted = false;
    }
    microphone_ = accepted ? PermissionState::authorized : PermissionState::denied;
    co_return accepted;
}

} // namespace hushnote
