#!/usr/bin/python3
"""Websocket server stand-in on 127.0.0.1 (ws, or wss with --cert/--key).

Prints "PORT <n>" once listening. Modes:
  echo       every message is sent back as it came
  fragments  on each message, sends "abc"+"defg"+"hijkl" as one message in three frames
  record     writes the upgrade request's path, headers and sub-protocol to --record, then echoes
  reply-close  answers the first message with --reply and closes
  silent     accepts and never answers
  noread     accepts and never reads, so the client's writes back up
  oversize   on the first message, sends one message of --size bytes in
             fragments of --fragment bytes
"""
import argparse
import asyncio
import ssl
import sys

import websockets


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--mode", default="echo")
    parser.add_argument("--cert")
    parser.add_argument("--key")
    parser.add_argument("--record")
    parser.add_argument("--reply", default="bye")
    parser.add_argument("--subprotocol", action="append", default=[])
    parser.add_argument("--size", type=int, default=0)
    parser.add_argument("--fragment", type=int, default=1 << 20)
    args = parser.parse_args()

    async def handler(ws, path):
        if args.mode == "record":
            with open(args.record, "w") as out:
                out.write("PATH " + path + "\n")
                for name, value in ws.request_headers.raw_items():
                    out.write("HEADER " + name + ": " + value + "\n")
                out.write("SUBPROTOCOL " + str(ws.subprotocol) + "\n")
        if args.mode == "noread":
            await ws.wait_closed()
            return
        try:
            async for message in ws:
                if args.mode in ("echo", "record"):
                    await ws.send(message)
                elif args.mode == "fragments":
                    await ws.send(iter([b"abc", b"defg", b"hijkl"]))
                elif args.mode == "oversize":
                    chunks = []
                    left = args.size
                    while left > 0:
                        n = min(left, args.fragment)
                        chunks.append(b"z" * n)
                        left -= n
                    await ws.send(iter(chunks))
                elif args.mode == "reply-close":
                    await ws.send(args.reply.encode())
                    await ws.close()
                    return
        except websockets.exceptions.ConnectionClosed:
            pass

    context = None
    if args.cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.cert, args.key)
    server = await websockets.serve(handler, "127.0.0.1", 0, ssl=context,
                                    subprotocols=args.subprotocol or None,
                                    max_size=None, compression=None,
                                    max_queue=1 if args.mode == "noread" else 32)
    port = server.sockets[0].getsockname()[1]
    print("PORT %d" % port, flush=True)
    # Ends when the test closes our standard input or kills us.
    loop = asyncio.get_running_loop()
    await loop.run_in_executor(None, sys.stdin.read)
    server.close()


asyncio.run(main())
