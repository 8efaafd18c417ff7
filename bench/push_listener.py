#!/usr/bin/python3
"""A bare listener on the cloud stand-in's push gateway, for
bench/policy_push_bench.cpp: connects with the headers the gateway wants,
prints "connected", then for every message the monotonic clock in
nanoseconds (the clock the benchmark reads too), one line each.

  push_listener.py URL CA_FILE TOKEN DEVICE_UUID USER_AGENT PROTOCOL
"""
import asyncio
import ssl
import sys
import time

import websockets


async def main(url, ca, token, device, agent, protocol):
    context = ssl.create_default_context(cafile=ca)
    headers = {"User-Agent": agent, "X-VN-DevUUID": device,
               "Authorization": "Bearer " + token}
    async with websockets.connect(url, ssl=context, extra_headers=headers,
                                  subprotocols=[protocol]) as ws:
        print("connected", flush=True)
        async for _message in ws:
            print(time.monotonic_ns(), flush=True)


if __name__ == "__main__":
    if len(sys.argv) != 7:
        sys.stderr.write(__doc__)
        sys.exit(2)
    try:
        asyncio.run(main(*sys.argv[1:7]))
    except (KeyboardInterrupt, websockets.ConnectionClosed):
        pass
