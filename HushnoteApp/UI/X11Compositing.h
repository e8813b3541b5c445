#pragma once

namespace hushnote::ui {

// Whether windows with an alpha channel are blended with what lies below them: on X11 only
// while a compositing manager owns the _NET_WM_CM_S<screen> selection (without one their
// transparent pixels show black); other platforms (Wayland) always composite.
bool desktopComposites();

} // namespace hushnote::ui
