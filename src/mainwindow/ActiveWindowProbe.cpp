#include "mainwindow/ActiveWindowProbe.h"

#include "common/Logger.h"

extern "C" {
#include <xdo.h>
}

int64_t ActiveWindowOwnerPid() {
    xdo_t* xdo = xdo_new(nullptr);
    if (!xdo) {
        LOG_ERROR("Failed initializing xdo");
        return -1;
    }
    Window window = 0;
    int64_t pid = 0;
    // Without a window manager nobody sets the active-window property: the
    // call fails and no window counts as active.
    if (xdo_get_active_window(xdo, &window) == XDO_SUCCESS && window != 0)
        pid = xdo_get_pid_window(xdo, window);
    xdo_free(xdo);
    return pid;
}
