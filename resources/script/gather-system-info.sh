#!/bin/sh
# Writes a short report of this system into the current folder for a
# debug-log upload: the OS release, the kernel, the USB service unit's state
# and the free space. Nothing else is collected.
cat /etc/os-release > os-release.txt 2>/dev/null
uname -a > uname.txt 2>/dev/null
{
    systemctl is-active QXUsb.service 2>/dev/null
    systemctl is-active QXUsbOp.service 2>/dev/null
} > usb-service.txt
df -h . > disk-free.txt 2>/dev/null
exit 0
