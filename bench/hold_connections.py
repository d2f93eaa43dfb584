# Opens connections to the control server and holds them silent, for the benchmarks: the
# first <heads> send an unfinished head of <head bytes>, the next <idle> a request line only.
# Touches <ready> once all are open, waits for <done> to exist, then writes to "<done>.alive"
# how many the server still held (not closed from its side).
# Usage: python3 hold_connections.py <url> <heads> <head bytes> <idle> <ready> <done>
import os, resource, socket, sys, time

url, heads, head_bytes, idle, ready, done = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]), sys.argv[5], sys.argv[6]
hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
host, port = url.split("//")[1].split(":")
line = b"GET /stats HTTP/1.1\r\nHost: x\r\n"
head = line + b"X-Pad: " + b"p" * max(0, head_bytes - len(line) - 7)
socks = []
for i in range(heads + idle):
    s = socket.create_connection((host, int(port)))
    s.settimeout(30)
    try:
        s.sendall(head if i < heads else line)
    except OSError:
        pass  # closed by the server to admit a newer one
    socks.append(s)
open(ready, "w").close()
while not os.path.exists(done):
    time.sleep(0.1)
alive = 0
for s in socks:
    s.setblocking(False)
    try:
        alive += 1 if s.recv(1) else 0
    except BlockingIOError:
        alive += 1
    except OSError:
        pass
open(done + ".alive", "w").write(str(alive))
