#pragma once
// A window that runs a file session of its own once it is shown: what the
// computer row's file button opens, one per computer.
class IFileSessionWindow {
public:
    virtual ~IFileSessionWindow() = default;
    // Starts (or attaches) the window's file session; called once, soon
    // after the window is first shown.
    virtual void InitFileSession() = 0;
};
