#!/usr/bin/python3
"""A system bus that holds its caller: it takes each connection and answers
nothing until the file RELEASE exists, then closes it (and every later one at
once). ACCEPTED is made when the first connection has come, so a test knows
the program is waiting on the bus.

    held-bus.py SOCKET ACCEPTED RELEASE
"""
import os
import socket
import sys
import time

path, accepted, release = sys.argv[1:4]
server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
server.bind(path)
server.listen(8)
held = []
while True:
    connection, _ = server.accept()
    held.append(connection)
    if not os.path.exists(accepted):
        open(accepted, "w").close()
    while not os.path.exists(release):
        time.sleep(0.02)
    for c in held:
        c.close()
    held.clear()
