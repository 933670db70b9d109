#!/usr/bin/python3
"""A system bus that holds its caller: it takes a connection, makes the file
ACCEPTED (so a test knows the program waits on the bus) and answers nothing
until the file RELEASE exists; then it closes the connection, removes both
files and takes the next one.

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
while True:
    connection, _ = server.accept()
    open(accepted, "w").close()
    while not os.path.exists(release):
        time.sleep(0.02)
    os.remove(accepted)
    os.remove(release)
    connection.close()
